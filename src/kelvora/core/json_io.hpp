#pragma once
// The dump-exact JSON writer and the lenient reader.
//
// The writer produces exactly what Python's json.dumps(obj, indent=2) produces: two-space
// indentation, key order kept, shortest round-trip reals ("730.0", "1e-05"), the bare
// tokens NaN / Infinity / -Infinity, no trailing newline. The reader accepts those tokens
// and keeps key order and the integer/real distinction.

#include <filesystem>
#include <string>
#include <string_view>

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

/// Parses a whole JSON document (NaN, Infinity and -Infinity accepted). Throws
/// `JsonParseError` naming line, column and offset for malformed input.
Value parse(std::string_view text);
/// Parses a file while reading it, without holding its whole text in memory.
Value parse_file(const std::filesystem::path& path);

}  // namespace kelvora::json
