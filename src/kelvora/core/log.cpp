#include "kelvora/core/log.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

#include "kelvora/core/json_io.hpp"
#include "kelvora/core/redact.hpp"

namespace kelvora::log {

namespace {

std::mutex& lock() {
  static std::mutex m;
  return m;
}

void write_stderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

LineWriter& line_writer() {
  static LineWriter writer = write_stderr;
  return writer;
}

class ConsoleSink final : public Sink {
 public:
  void write(const Event& event) override { line_writer()(render_text(event)); }
};

std::shared_ptr<Sink>& current_sink() {
  static std::shared_ptr<Sink> sink = std::make_shared<ConsoleSink>();
  return sink;
}

bool needs_quotes(std::string_view text) {
  if (text.empty()) return true;
  for (char c : text)
    if (c == ' ' || c == '=' || c == '"' || c == '\'' || static_cast<unsigned char>(c) < 0x20) return true;
  return false;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    case Level::Critical: return "critical";
  }
  return "info";
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard guard(lock());
  auto previous = current_sink();
  current_sink() = sink ? std::move(sink) : std::make_shared<ConsoleSink>();
  return previous;
}

LineWriter set_line_writer(LineWriter writer) {
  std::lock_guard guard(lock());
  auto previous = line_writer();
  line_writer() = writer ? std::move(writer) : LineWriter(write_stderr);
  return previous;
}

namespace {
thread_local ThreadBuffer* thread_buffer = nullptr;

void write_to_sink(const Event& e) {
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard guard(lock());
    sink = current_sink();
  }
  sink->write(e);
}
}  // namespace

ThreadBuffer::ThreadBuffer() : outer_(thread_buffer) { thread_buffer = this; }

ThreadBuffer::~ThreadBuffer() {
  thread_buffer = outer_;
  // Events nobody took are not lost: they go on as the buffer closes.
  replay(std::move(events_));
}

std::vector<Event> ThreadBuffer::take() { return std::exchange(events_, {}); }

void replay(std::vector<Event> events) {
  for (auto& e : events) {
    if (thread_buffer != nullptr)
      thread_buffer->events_.push_back(std::move(e));
    else
      write_to_sink(e);
  }
}

void emit(Level level, std::string_view logger, std::string_view event, Fields fields) {
  for (auto& [key, value] : fields) redact::redact_value(value);
  Event e{std::string(logger), level, std::string(event), std::move(fields), default_clock().now()};
  if (thread_buffer != nullptr) {
    thread_buffer->events_.push_back(std::move(e));
    return;
  }
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard guard(lock());
    sink = current_sink();
  }
  sink->write(e);
}

std::string render_text(const Event& event) {
  std::string out = "[";
  out += level_name(event.level);
  out += "] ";
  out += event.name;
  for (const auto& [key, value] : event.fields) {
    out += ' ';
    out += key;
    out += '=';
    if (value.is_string()) {
      const auto& text = value.get_ref<const std::string&>();
      if (needs_quotes(text))
        json::write_string(out, text, json::Escape::Utf8);
      else
        out += text;
    } else {
      out += json::write(value, {json::Escape::Utf8, -1});
    }
  }
  return out;
}

std::string render_json(const Event& event) {
  Value object = Value::object();
  object["event"] = event.name;
  for (const auto& [key, value] : event.fields) object[key] = value;
  object["level"] = std::string(level_name(event.level));
  object["logger"] = event.logger;
  object["timestamp"] = format_iso(event.time);
  return json::write(object, {json::Escape::Ascii, -1});
}

struct Capture::Forward final : Sink {
  explicit Forward(Capture* owner) : owner_(owner) {}
  void write(const Event& event) override { owner_->write(event); }
  Capture* owner_;
};

Capture::Capture() : previous_(set_sink(std::make_shared<Forward>(this))) {}

Capture::~Capture() { set_sink(previous_); }

std::vector<std::string> Capture::names() const {
  std::vector<std::string> out;
  for (const auto& e : events_) out.push_back(e.name);
  return out;
}

const Event* Capture::find(std::string_view name) const {
  for (const auto& e : events_)
    if (e.name == name) return &e;
  return nullptr;
}

Value Capture::field(std::string_view name, std::string_view key) const {
  if (const Event* e = find(name))
    for (const auto& [k, v] : e->fields)
      if (k == key) return v;
  return nullptr;
}

}  // namespace kelvora::log
