#pragma once
// Structured logging: named events with ordered key=value fields.
//
// Without set-up every event is rendered as one text line on standard error. A sink can be
// swapped in (tests capture events; the logging set-up renders JSON or text to standard
// output with a level threshold).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvora/core/time.hpp"
#include "kelvora/core/value.hpp"

namespace kelvora::log {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

std::string_view level_name(Level level);  // "debug", "info", "warning", "error", "critical"

using Fields = std::vector<std::pair<std::string, Value>>;

struct Event {
  std::string logger;
  Level level;
  std::string name;
  Fields fields;
  Instant time;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
};

/// Installs `sink` for the whole process and returns the previous one; nullptr restores
/// the default console sink.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

/// Where the default sink writes each rendered line (standard error unless a status line
/// is showing, which prints lines above itself).
using LineWriter = std::function<void(std::string_view line)>;
LineWriter set_line_writer(LineWriter writer);

void emit(Level level, std::string_view logger, std::string_view event, Fields fields = {});

/// Holds the events emitted on the constructing thread while alive instead of passing them
/// to the sink, so work done on several threads can be told in a fixed order afterwards
/// (`replay`). Buffers nest: the innermost one of a thread holds.
class ThreadBuffer {
 public:
  ThreadBuffer();
  ~ThreadBuffer();
  ThreadBuffer(const ThreadBuffer&) = delete;
  ThreadBuffer& operator=(const ThreadBuffer&) = delete;
  /// The events held so far, in emission order; the buffer is left empty.
  std::vector<Event> take();

 private:
  std::vector<Event> events_;
  ThreadBuffer* outer_;
  friend void emit(Level, std::string_view, std::string_view, Fields);
  friend void replay(std::vector<Event>);
};

/// Passes events held by a `ThreadBuffer` on, in order, as if emitted now on this thread
/// (with their own times).
void replay(std::vector<Event> events);

/// "[warning] engine_aws_pricing_failed error='…'" — the event name and every field.
std::string render_text(const Event& event);
/// One JSON object: event, the fields, level, logger, timestamp.
std::string render_json(const Event& event);

/// A logger named after its module.
class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  void debug(std::string_view event, Fields fields = {}) const { emit(Level::Debug, name_, event, std::move(fields)); }
  void info(std::string_view event, Fields fields = {}) const { emit(Level::Info, name_, event, std::move(fields)); }
  void warning(std::string_view event, Fields fields = {}) const { emit(Level::Warning, name_, event, std::move(fields)); }
  void error(std::string_view event, Fields fields = {}) const { emit(Level::Error, name_, event, std::move(fields)); }

 private:
  std::string name_;
};

/// Records every event while alive (tests).
class Capture : public Sink {
 public:
  Capture();
  ~Capture() override;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  void write(const Event& event) override { events_.push_back(event); }
  const std::vector<Event>& events() const { return events_; }
  std::vector<std::string> names() const;
  /// The first event with this name, or nullptr.
  const Event* find(std::string_view name) const;
  /// The field's value of the first event with this name (null when absent).
  Value field(std::string_view name, std::string_view key) const;

 private:
  struct Forward;
  std::vector<Event> events_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace kelvora::log
