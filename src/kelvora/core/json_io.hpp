#pragma once
// The dump-exact JSON writer and the lenient reader.
//
// The writer produces exactly what Python's json.dumps(obj, indent=2) produces: two-space
// indentation, key order kept, shortest round-trip reals ("730.0", "1e-05"), the bare
// tokens NaN / Infinity / -Infinity, no trailing newline. The reader accepts those tokens
// and keeps key order and the integer/real distinction.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelvora/core/value.hpp"

namespace kelvora::json {

enum class Escape {
  Ascii,  ///< every non-ASCII character as a lower-case \u escape (scan dump, report data)
  Utf8,   ///< non-ASCII written directly (decision-pack files)
};

struct WriteOptions {
  Escape escape = Escape::Ascii;
  int indent = 2;  ///< spaces per level; negative writes everything on one line
};

/// Serialises `value` in the dump format.
std::string write(const Value& value, WriteOptions options = {});
/// Appends the serialisation of `value` at nesting `depth` (for writers that stream
/// several collections into one document).
void write_to(std::string& out, const Value& value, WriteOptions options, int depth = 0);
/// Appends a JSON string literal.
void write_string(std::string& out, std::string_view text, Escape escape = Escape::Ascii);
/// The shortest text that reads back as `number`, in Python's repr form.
std::string format_real(double number);
/// Appends `format_real(number)`.
void write_real(std::string& out, double number);

/// Parses a whole JSON document (NaN, Infinity and -Infinity accepted; a leading UTF-8 byte
/// order mark skipped). Throws `JsonParseError` naming line, column and offset for
/// malformed input.
Value parse(std::string_view text);
/// Parses a file while reading it, without holding its whole text in memory, as `parse`
/// does. A folder or an unreadable file throws `Error` (kind "OSError"). A pipe, a FIFO or a
/// device is read once, whole, and never opened again.
Value parse_file(const std::filesystem::path& path);
/// Parses a text read whole from the input called `name` (a pipe, standard input); errors
/// name it as `parse_file` names a file.
Value parse_read(std::string_view text, std::string_view name);
/// Everything left to read from `file`; a read error throws `Error` (kind "OSError")
/// naming `name`.
std::string read_stream(FILE* file, std::string_view name);

/// A pull source of bytes for the event parser: `read` fills up to `capacity` bytes of
/// `buffer` and returns how many it wrote, 0 only at the end of the input. A failure of the
/// source (a broken download) is thrown from `read` and leaves the parse unchanged.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::size_t read(char* buffer, std::size_t capacity) = 0;
};

/// Receives the events of one document in document order. Texts are valid only during the
/// call. Returning false stops the parse (`parse_events` then throws `JsonParseError`
/// saying so), which lets a consumer give up on input it cannot use.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual bool null() = 0;
  virtual bool boolean(bool value) = 0;
  virtual bool integer(std::int64_t value) = 0;
  /// Integers above the signed 64-bit range.
  virtual bool unsigned_integer(std::uint64_t value) = 0;
  virtual bool real(double value) = 0;
  virtual bool string(std::string_view text) = 0;
  virtual bool key(std::string_view text) = 0;
  virtual bool start_object() = 0;
  virtual bool end_object() = 0;
  virtual bool start_array() = 0;
  virtual bool end_array() = 0;
};

/// Builds one value from the events of it, as `parse` would (a repeated key keeps its
/// first position and takes the last value). For consumers that stream most of a document
/// and want a part of it as a value.
class ValueBuilder : public EventHandler {
 public:
  bool null() override { return add(Value(nullptr)); }
  bool boolean(bool value) override { return add(Value(value)); }
  bool integer(std::int64_t value) override { return add(Value(value)); }
  bool unsigned_integer(std::uint64_t value) override { return add(Value(value)); }
  bool real(double value) override { return add(Value(value)); }
  bool string(std::string_view text) override { return add(Value(std::string(text))); }
  bool key(std::string_view text) override;
  bool start_object() override;
  bool end_object() override;
  bool start_array() override;
  bool end_array() override;

  /// Whether the value is complete.
  bool done() const { return done_; }
  /// The value, leaving the builder ready for the next one.
  Value take();

 private:
  struct Frame {
    Value container;
    std::string key;
    std::unordered_map<std::string, std::size_t> index;  // only for large objects
  };
  bool add(Value&& value);

  std::vector<Frame> frames_;
  Value root_;
  bool done_ = false;
};

/// Size of the window the event parser reads its source through.
inline constexpr std::size_t EVENT_READ_CHUNK = 64 * 1024;

/// Parses one document from `source` while reading it, handing every event to `handler`;
/// memory stays at one read window plus the longest text, whatever the document's size.
/// Accepts what `parse` accepts. Throws `JsonParseError` (with the byte offset) for
/// malformed or truncated input or a handler's stop, and whatever `source` throws.
void parse_events(ByteSource& source, EventHandler& handler);

/// `parse_events` for a source that starts with one JSON value and goes on with anything:
/// the parse ends with that value and returns the bytes it took, whitespace before it
/// included. What follows the value is not judged.
std::size_t parse_leading_value(ByteSource& source, EventHandler& handler);

}  // namespace kelvora::json
