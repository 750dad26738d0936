#include "kelvora/settings/logging.hpp"

#include <iostream>
#include <memory>
#include <mutex>

#include "kelvora/core/log.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora::settings {

namespace {

log::Level threshold_of(std::string_view level) {
  const std::string name = to_upper(level);
  if (name == "DEBUG") return log::Level::Debug;
  if (name == "WARNING") return log::Level::Warning;
  if (name == "ERROR") return log::Level::Error;
  if (name == "CRITICAL") return log::Level::Critical;
  return log::Level::Info;
}

class StreamSink final : public log::Sink {
 public:
  StreamSink(std::ostream& out, log::Level threshold, bool json) : out_(out), threshold_(threshold), json_(json) {}
  void write(const log::Event& event) override {
    if (static_cast<int>(event.level) < static_cast<int>(threshold_)) return;
    const std::string line = json_ ? log::render_json(event) : log::render_text(event);
    std::lock_guard guard(mutex_);
    out_ << line << '\n';
    out_.flush();
  }

 private:
  std::ostream& out_;
  log::Level threshold_;
  bool json_;
  std::mutex mutex_;
};

}  // namespace

void setup_logging(std::string_view level, std::string_view format, std::ostream& out) {
  log::set_sink(std::make_shared<StreamSink>(out, threshold_of(level), format == "json"));
}

void setup_logging(std::string_view level, std::string_view format) { setup_logging(level, format, std::cout); }

}  // namespace kelvora::settings
