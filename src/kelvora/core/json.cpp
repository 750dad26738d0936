#include "kelvora/core/json.hpp"

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/filereadstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora::json {

// ---------------------------------------------------------------------------------------
// Writer

std::string format_real(double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "Infinity" : "-Infinity";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number,
                                    std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const bool negative = sci.front() == '-';
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(negative ? 1 : 0, e_pos - (negative ? 1 : 0)))
    if (c != '.') digits += c;
  int exponent = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0),
                  sci.data() + sci.size(), exponent);

  std::string out = negative ? "-" : "";
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out;
  }
  if (exponent >= 0) {
    const auto int_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_digits) {
      out += digits;
      out.append(int_digits - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_digits);
      out += '.';
      out.append(digits, int_digits);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += HEX[(unit >> 12) & 0xF];
  out += HEX[(unit >> 8) & 0xF];
  out += HEX[(unit >> 4) & 0xF];
  out += HEX[unit & 0xF];
}

void newline(std::string& out, const WriteOptions& options, int depth) {
  if (options.indent < 0) return;
  out += '\n';
  out.append(static_cast<std::size_t>(options.indent) * static_cast<std::size_t>(depth), ' ');
}

}  // namespace

void write_string(std::string& out, std::string_view text, Escape escape) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x80) {
      const std::size_t start = pos;
      const char32_t cp = next_code_point(text, pos);
      if (escape == Escape::Utf8) {
        if (cp == 0xFFFD && pos - start == 1)
          append_utf8(out, cp);  // a stray byte cannot be written as UTF-8 text
        else
          out.append(text.substr(start, pos - start));
      } else if (cp >= 0x10000) {
        const char32_t v = cp - 0x10000;
        append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
        append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
      } else {
        append_u_escape(out, static_cast<unsigned>(cp));
      }
      continue;
    }
    ++pos;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (byte < 0x20 || (byte == 0x7F && escape == Escape::Ascii))
          append_u_escape(out, byte);
        else
          out += static_cast<char>(byte);
    }
  }
  out += '"';
}

void write_to(std::string& out, const Value& value, WriteOptions options, int depth) {
  using Type = Value::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded: out += "null"; return;
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Type::number_integer: {
      char buffer[24];
      auto r = std::to_chars(buffer, buffer + sizeof buffer, value.get<std::int64_t>());
      out.append(buffer, r.ptr);
      return;
    }
    case Type::number_unsigned: {
      char buffer[24];
      auto r = std::to_chars(buffer, buffer + sizeof buffer, value.get<std::uint64_t>());
      out.append(buffer, r.ptr);
      return;
    }
    case Type::number_float: out += format_real(value.get<double>()); return;
    case Type::string: write_string(out, value.get_ref<const std::string&>(), options.escape); return;
    case Type::binary: {
      const auto& bytes = value.get_binary();
      write_string(out, std::string(bytes.begin(), bytes.end()), options.escape);
      return;
    }
    case Type::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += options.indent < 0 ? ", " : ",";
        first = false;
        newline(out, options, depth + 1);
        write_to(out, item, options, depth + 1);
      }
      newline(out, options, depth);
      out += ']';
      return;
    }
    case Type::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += options.indent < 0 ? ", " : ",";
        first = false;
        newline(out, options, depth + 1);
        write_string(out, key, options.escape);
        out += ": ";
        write_to(out, item, options, depth + 1);
      }
      newline(out, options, depth);
      out += '}';
      return;
    }
  }
}

std::string write(const Value& value, WriteOptions options) {
  std::string out;
  write_to(out, value, options, 0);
  return out;
}

// ---------------------------------------------------------------------------------------
// Reader

namespace {

// Deeper documents are rejected rather than risking the stack of recursive consumers.
constexpr std::size_t MAX_DEPTH = 512;

class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  bool Null() { return add(Value(nullptr)) != nullptr; }
  bool Bool(bool b) { return add(Value(b)) != nullptr; }
  bool Int(int i) { return add(Value(static_cast<std::int64_t>(i))) != nullptr; }
  bool Uint(unsigned u) { return add(Value(static_cast<std::int64_t>(u))) != nullptr; }
  bool Int64(std::int64_t i) { return add(Value(i)) != nullptr; }
  bool Uint64(std::uint64_t u) {
    if (u <= static_cast<std::uint64_t>(INT64_MAX))
      return add(Value(static_cast<std::int64_t>(u))) != nullptr;
    return add(Value(u)) != nullptr;
  }
  bool Double(double d) { return add(Value(d)) != nullptr; }
  bool String(const char* s, rapidjson::SizeType length, bool) {
    return add(Value(std::string(s, length))) != nullptr;
  }
  bool Key(const char* s, rapidjson::SizeType length, bool) {
    key_.assign(s, length);
    return true;
  }
  bool StartObject() { return open(Value::object()); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Value::array()); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  Value take() { return std::move(root_); }
  bool too_deep() const { return too_deep_; }

 private:
  Value* add(Value&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      parent.get_ref<Value::array_t&>().push_back(std::move(value));
      return &parent.get_ref<Value::array_t&>().back();
    }
    // A repeated key keeps its first position and takes the last value.
    Value& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  bool open(Value&& container) {
    if (stack_.size() >= MAX_DEPTH) {
      too_deep_ = true;
      return false;
    }
    stack_.push_back(add(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
  bool too_deep_ = false;
};

constexpr unsigned PARSE_FLAGS = rapidjson::kParseNanAndInfFlag | rapidjson::kParseFullPrecisionFlag |
                                 rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;

[[noreturn]] void fail(const rapidjson::ParseResult& result, const Builder& builder,
                       std::string_view prefix_text, const std::string& where) {
  // Line and column come from the text up to the error offset.
  std::size_t line = 1, column = 1;
  const std::size_t offset = result.Offset();
  for (std::size_t i = 0; i < offset && i < prefix_text.size(); ++i) {
    if (prefix_text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  const std::string reason = builder.too_deep()
                                 ? fmt::format("nesting deeper than {} levels", MAX_DEPTH)
                                 : std::string(rapidjson::GetParseError_En(result.Code()));
  throw JsonParseError(fmt::format("invalid JSON{}: {} at line {}, column {} (char {})", where,
                                   reason, line, column, offset));
}

}  // namespace

Value parse(std::string_view text) {
  Builder builder;
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(text.data(), text.size());
  const auto result = reader.Parse<PARSE_FLAGS>(stream, builder);
  if (result.IsError()) fail(result, builder, text, "");
  return builder.take();
}

Value parse_file(const std::filesystem::path& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) throw Error(fmt::format("cannot open '{}': {}", path.string(), std::strerror(errno)), "OSError");
  std::vector<char> buffer(1 << 16);
  rapidjson::FileReadStream stream(file.get(), buffer.data(), buffer.size());
  Builder builder;
  rapidjson::Reader reader;
  const auto result = reader.Parse<PARSE_FLAGS>(stream, builder);
  if (result.IsError()) {
    // Re-read only the part before the error to place it.
    std::string prefix(result.Offset(), '\0');
    std::rewind(file.get());
    prefix.resize(std::fread(prefix.data(), 1, prefix.size(), file.get()));
    fail(result, builder, prefix, fmt::format(" in '{}'", path.string()));
  }
  return builder.take();
}

}  // namespace kelvora::json
