#include "kelvora/core/json_io.hpp"

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/filereadstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <sys/stat.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <charconv>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora::json {

// ---------------------------------------------------------------------------------------
// Writer

namespace {

// Appends Python's repr of a finite or special double: shortest round-trip digits, fixed
// notation for exponents -4..15, else d.ddde±XX.
void append_real(std::string& out, double number) {
  if (std::isnan(number)) {
    out += "NaN";
    return;
  }
  if (std::isinf(number)) {
    out += number > 0 ? "Infinity" : "-Infinity";
    return;
  }
  char sci[40];
  const auto result = std::to_chars(sci, sci + sizeof sci, number, std::chars_format::scientific);
  // The text is laid out here and appended once: appending a character at a time is what a
  // dump of millions of prices would spend its time on.
  char text[48];
  char* t = text;
  const char* p = sci;
  if (*p == '-') {
    *t++ = '-';
    ++p;
  }
  // Digits without the point, then the decimal exponent.
  char digits[24];
  std::size_t n = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  ++p;
  const bool negative_exponent = *p == '-';
  ++p;
  int exponent = 0;
  for (; p < result.ptr; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative_exponent) exponent = -exponent;

  const auto put = [&t](const char* from, std::size_t count) {
    std::memcpy(t, from, count);
    t += count;
  };
  if (exponent < -4 || exponent >= 16) {
    *t++ = digits[0];
    if (n > 1) {
      *t++ = '.';
      put(digits + 1, n - 1);
    }
    *t++ = 'e';
    *t++ = exponent < 0 ? '-' : '+';
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) *t++ = '0';
    t = std::to_chars(t, text + sizeof text, magnitude).ptr;
  } else if (exponent >= 0) {
    const auto int_digits = static_cast<std::size_t>(exponent) + 1;
    if (n <= int_digits) {
      put(digits, n);
      std::memset(t, '0', int_digits - n);
      t += int_digits - n;
      put(".0", 2);
    } else {
      put(digits, int_digits);
      *t++ = '.';
      put(digits + int_digits, n - int_digits);
    }
  } else {
    put("0.", 2);
    std::memset(t, '0', static_cast<std::size_t>(-exponent - 1));
    t += -exponent - 1;
    put(digits, n);
  }
  out.append(text, t);
}

}  // namespace

std::string format_real(double number) {
  std::string out;
  append_real(out, number);
  return out;
}

void write_real(std::string& out, double number) { append_real(out, number); }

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

namespace {

// Printable ASCII other than the quote and the backslash goes out as it is.
bool plain_byte(unsigned char byte) { return byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\'; }

}  // namespace

void write_string(std::string& out, std::string_view text, Escape escape) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t run = pos;
    while (run < text.size() && plain_byte(static_cast<unsigned char>(text[run]))) ++run;
    if (run > pos) {
      out.append(text.data() + pos, run - pos);
      pos = run;
      if (pos == text.size()) break;
    }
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
        if (byte < 0x20 || escape == Escape::Ascii)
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
    case Type::number_float: append_real(out, value.get<double>()); return;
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
      for (const auto& [key, item] : value.get_ref<const Value::object_t&>()) {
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

// Builds the document bottom-up: members wait on a scratch stack until their container
// closes, and each container is then allocated once at its final size. Growing vectors
// member by member left most of a large dump's memory as freed fragments.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  bool Null() { return add(Value(nullptr)); }
  bool Bool(bool b) { return add(Value(b)); }
  bool Int(int i) { return add(Value(static_cast<std::int64_t>(i))); }
  bool Uint(unsigned u) { return add(Value(static_cast<std::int64_t>(u))); }
  bool Int64(std::int64_t i) { return add(Value(i)); }
  bool Uint64(std::uint64_t u) {
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return add(Value(static_cast<std::int64_t>(u)));
    return add(Value(u));
  }
  bool Double(double d) { return add(Value(d)); }
  bool String(const char* s, rapidjson::SizeType length, bool) { return add(Value(std::string(s, length))); }
  bool Key(const char* s, rapidjson::SizeType length, bool) {
    keys_.emplace_back(s, length);
    return true;
  }
  bool StartObject() { return open(true); }
  bool EndObject(rapidjson::SizeType) { return close_object(); }
  bool StartArray() { return open(false); }
  bool EndArray(rapidjson::SizeType) { return close_array(); }

  Value take() { return std::move(root_); }
  bool too_deep() const { return too_deep_; }

 private:
  struct Frame {
    std::size_t first_value;
    std::size_t first_key;
  };

  bool add(Value&& value) {
    if (frames_.empty())
      root_ = std::move(value);
    else
      values_.push_back(std::move(value));
    return true;
  }
  bool open(bool) {
    if (frames_.size() >= MAX_DEPTH) {
      too_deep_ = true;
      return false;
    }
    frames_.push_back({values_.size(), keys_.size()});
    return true;
  }
  bool close_array() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    Value array = Value::array();
    auto& items = array.get_ref<Value::array_t&>();
    items.reserve(values_.size() - frame.first_value);
    for (std::size_t i = frame.first_value; i < values_.size(); ++i) items.push_back(std::move(values_[i]));
    values_.resize(frame.first_value);
    return add(std::move(array));
  }
  bool close_object() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    const std::size_t count = values_.size() - frame.first_value;
    Value object = Value::object();
    // ordered_map hides the vector's index operator; work on the vector it is.
    auto& members = static_cast<Value::object_t::Container&>(object.get_ref<Value::object_t&>());
    members.reserve(count);
    std::unordered_map<std::string_view, std::size_t> index;  // only for large objects
    const bool indexed = count > SMALL_OBJECT;
    for (std::size_t i = 0; i < count; ++i) {
      std::string& key = keys_[frame.first_key + i];
      Value& value = values_[frame.first_value + i];
      // A repeated key keeps its first position and takes the last value.
      std::size_t found = members.size();
      if (indexed) {
        if (auto it = index.find(key); it != index.end()) found = it->second;
      } else {
        for (std::size_t m = 0; m < members.size(); ++m)
          if (members[m].first == key) {
            found = m;
            break;
          }
      }
      if (found < members.size()) {
        members[found].second = std::move(value);
      } else {
        members.emplace_back(std::move(key), std::move(value));
        if (indexed) index.emplace(members.back().first, members.size() - 1);
      }
    }
    values_.resize(frame.first_value);
    keys_.resize(frame.first_key);
    return add(std::move(object));
  }

  static constexpr std::size_t SMALL_OBJECT = 16;
  Value root_;
  std::vector<Frame> frames_;
  std::vector<Value> values_;
  std::vector<std::string> keys_;
  bool too_deep_ = false;
};

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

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
  std::string reason = builder.too_deep() ? fmt::format("nesting deeper than {} levels", MAX_DEPTH)
                                          : std::string(rapidjson::GetParseError_En(result.Code()));
  if (!reason.empty() && reason.back() == '.') reason.pop_back();
  throw JsonParseError(fmt::format("invalid JSON{}: {} at line {}, column {} (char {})", where,
                                   reason, line, column, offset));
}

}  // namespace

namespace {

Value parse_text(std::string_view text, const std::string& where) {
  if (text.starts_with(UTF8_BOM)) text.remove_prefix(UTF8_BOM.size());
  Builder builder;
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(text.data(), text.size());
  const auto result = reader.Parse<PARSE_FLAGS>(stream, builder);
  if (result.IsError()) fail(result, builder, text, where);
  return builder.take();
}

}  // namespace

Value parse(std::string_view text) { return parse_text(text, ""); }

Value parse_read(std::string_view text, std::string_view name) {
  return parse_text(text, fmt::format(" in '{}'", name));
}

std::string read_stream(FILE* file, std::string_view name) {
  std::string text;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file);
    text.append(buffer.data(), got);
    if (got < buffer.size()) break;
  }
  if (std::ferror(file)) throw Error(fmt::format("cannot read '{}': {}", name, std::strerror(errno)), "OSError");
  return text;
}

Value parse_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    throw Error(fmt::format("cannot read '{}': {}", path.string(), std::strerror(EISDIR)), "OSError");
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) throw Error(fmt::format("cannot open '{}': {}", path.string(), std::strerror(errno)), "OSError");
  // A pipe or a FIFO can be read only once and never sought in: it is read whole first.
  struct stat status {};
  if (::fstat(::fileno(file.get()), &status) != 0 || !S_ISREG(status.st_mode))
    return parse_read(read_stream(file.get(), path.string()), path.string());
  // Editors on some systems start UTF-8 files with a byte order mark; it is no part of the JSON.
  char head[UTF8_BOM.size()] = {};
  const std::size_t head_size = std::fread(head, 1, sizeof head, file.get());
  const long start = std::string_view(head, head_size) == UTF8_BOM ? static_cast<long>(UTF8_BOM.size()) : 0;
  std::fseek(file.get(), start, SEEK_SET);
  std::vector<char> buffer(1 << 16);
  rapidjson::FileReadStream stream(file.get(), buffer.data(), buffer.size());
  Builder builder;
  rapidjson::Reader reader;
  const auto result = reader.Parse<PARSE_FLAGS>(stream, builder);
  if (std::ferror(file.get()))
    throw Error(fmt::format("cannot read '{}': {}", path.string(), std::strerror(errno)), "OSError");
  if (result.IsError()) {
    // Re-read only the part before the error to place it.
    std::string prefix(result.Offset(), '\0');
    std::fseek(file.get(), start, SEEK_SET);
    prefix.resize(std::fread(prefix.data(), 1, prefix.size(), file.get()));
    fail(result, builder, prefix, fmt::format(" in '{}'", path.string()));
  }
  return builder.take();
}

// ---------------------------------------------------------------------------------------
// Event parser over a pull source

namespace {

// How many bytes from `p` on, before `end`, need no unescaping: none is a quote, a
// backslash or below 0x20. Sixteen at a time where the machine has SSE2.
std::size_t plain_run_length(const char* p, const char* end) {
  const char* const start = p;
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Unsigned "c <= 0x1F" is "max(c, 0x1F) == 0x1F".
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(chunk, below_space), below_space);
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)), control);
    const int mask = _mm_movemask_epi8(stop);
    if (mask != 0) return static_cast<std::size_t>(p - start) + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    p += 16;
  }
#endif
  while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return static_cast<std::size_t>(p - start);
}

// RapidJSON's stream concept over a `ByteSource`, refilled one window at a time.
class PullStream {
 public:
  using Ch = char;
  explicit PullStream(ByteSource& source) : source_(source), window_(EVENT_READ_CHUNK + 1) { refill(); }

  // The window always ends in a '\0' after its bytes, and at the end of the source it
  // holds only that: one load per character, no bounds test.
  Ch Peek() const { return window_[pos_]; }
  Ch Take() {
    const Ch c = window_[pos_];
    if (++pos_ >= end_) refill();
    return c;
  }

  /// Skips JSON whitespace a window at a time (RapidJSON's own loop takes one call per byte).
  void skip_whitespace() {
    while (!at_end_) {
      const char* p = window_.data() + pos_;
      const char* const end = window_.data() + end_;
      while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
      pos_ = static_cast<std::size_t>(p - window_.data());
      if (pos_ < end_) return;
      refill();
    }
  }
  /// Hands the run of plain text characters at the read position (up to a quote, a
  /// backslash, a control character or the end of the window) to `out` in one piece.
  template <typename Out>
  void copy_plain_run(Out& out) {
    const char* const start = window_.data() + pos_;
    const std::size_t length = plain_run_length(start, window_.data() + end_);
    if (length == 0) return;
    std::memcpy(out.Push(static_cast<rapidjson::SizeType>(length)), start, length);
    pos_ += length;
    if (pos_ >= end_) refill();
  }
  std::size_t Tell() const { return consumed_ + pos_; }
  // Writing is never asked of an input stream.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }
  const Ch* Peek4() const { return nullptr; }

 private:
  void refill() {
    if (at_end_) {
      pos_ = end_;
      return;
    }
    consumed_ += end_;
    pos_ = 0;
    end_ = source_.read(window_.data(), window_.size() - 1);
    window_[end_] = '\0';
    if (end_ == 0) at_end_ = true;
  }

  ByteSource& source_;
  std::vector<char> window_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::size_t consumed_ = 0;
  bool at_end_ = false;
};

// Found by argument-dependent lookup from RapidJSON's reader in place of its generic loop.
void SkipWhitespace(PullStream& stream) { stream.skip_whitespace(); }

}  // namespace
}  // namespace kelvora::json

// RapidJSON copies a string one character at a time through the stream, unless the stream
// can hand over whole runs; this one can.
template <>
template <>
inline void rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator>::
    ScanCopyUnescapedString<kelvora::json::PullStream,
                            rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>,
                                                     rapidjson::CrtAllocator>::StackStream<char>>(
        kelvora::json::PullStream& is, StackStream<char>& os) {
  is.copy_plain_run(os);
}

namespace kelvora::json {
namespace {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points
// past U+10FFFF). Checking the finished texts here is much cheaper than RapidJSON's
// per-character check while parsing, and ASCII runs are tested eight bytes at a time.
bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, p, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    int trailing = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the first trailing byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      trailing = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      trailing = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      trailing = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (end - p <= trailing || p[1] < low || p[1] > high) return false;
    for (int i = 2; i <= trailing; ++i)
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    p += trailing + 1;
  }
  return true;
}

// Forwards RapidJSON's callbacks to the handler and watches the nesting depth.
class Forwarder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Forwarder> {
 public:
  explicit Forwarder(EventHandler& handler) : handler_(handler) {}
  bool Null() { return note(handler_.null()); }
  bool Bool(bool b) { return note(handler_.boolean(b)); }
  bool Int(int i) { return note(handler_.integer(i)); }
  bool Uint(unsigned u) { return note(handler_.integer(static_cast<std::int64_t>(u))); }
  bool Int64(std::int64_t i) { return note(handler_.integer(i)); }
  bool Uint64(std::uint64_t u) {
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return note(handler_.integer(static_cast<std::int64_t>(u)));
    return note(handler_.unsigned_integer(u));
  }
  bool Double(double d) { return note(handler_.real(d)); }
  bool String(const char* s, rapidjson::SizeType length, bool) {
    return well_formed({s, length}) && note(handler_.string({s, length}));
  }
  bool Key(const char* s, rapidjson::SizeType length, bool) {
    return well_formed({s, length}) && note(handler_.key({s, length}));
  }
  bool StartObject() { return open() && note(handler_.start_object()); }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    return note(handler_.end_object());
  }
  bool StartArray() { return open() && note(handler_.start_array()); }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    return note(handler_.end_array());
  }

  bool too_deep() const { return too_deep_; }
  bool stopped() const { return stopped_; }
  bool bad_encoding() const { return bad_encoding_; }

 private:
  bool well_formed(std::string_view text) {
    if (!is_valid_utf8(text)) bad_encoding_ = true;
    return !bad_encoding_;
  }
  bool open() {
    if (++depth_ > MAX_DEPTH) {
      too_deep_ = true;
      return false;
    }
    return true;
  }
  bool note(bool go_on) {
    if (!go_on) stopped_ = true;
    return go_on;
  }

  EventHandler& handler_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  bool stopped_ = false;
  bool bad_encoding_ = false;
};

// Recursive (faster than RapidJSON's iterative mode; the forwarder bounds the depth), and
// without RapidJSON's encoding check, which the forwarder does on each finished text.
constexpr unsigned EVENT_PARSE_FLAGS = rapidjson::kParseNanAndInfFlag | rapidjson::kParseFullPrecisionFlag;

}  // namespace

namespace {

// Parses from `source` with RapidJSON's `flags` added; returns the bytes the stream took.
template <unsigned Flags>
std::size_t parse_with(ByteSource& source, EventHandler& handler) {
  PullStream stream(source);
  Forwarder forwarder(handler);
  rapidjson::Reader reader;
  const auto result = reader.Parse<EVENT_PARSE_FLAGS | Flags>(stream, forwarder);
  if (!result.IsError()) return stream.Tell();
  std::string reason;
  if (forwarder.bad_encoding())
    reason = rapidjson::GetParseError_En(rapidjson::kParseErrorStringInvalidEncoding);
  else if (forwarder.stopped())
    reason = "parsing stopped by its consumer";
  else if (forwarder.too_deep())
    reason = fmt::format("nesting deeper than {} levels", MAX_DEPTH);
  else
    reason = rapidjson::GetParseError_En(result.Code());
  if (!reason.empty() && reason.back() == '.') reason.pop_back();
  throw JsonParseError(fmt::format("invalid JSON: {} (char {})", reason, result.Offset()));
}

}  // namespace

void parse_events(ByteSource& source, EventHandler& handler) { parse_with<0>(source, handler); }

std::size_t parse_leading_value(ByteSource& source, EventHandler& handler) {
  return parse_with<rapidjson::kParseStopWhenDoneFlag>(source, handler);
}

bool ValueBuilder::key(std::string_view text) {
  frames_.back().key.assign(text);
  return true;
}

bool ValueBuilder::start_object() {
  frames_.push_back({Value::object(), {}, {}});
  return true;
}

bool ValueBuilder::start_array() {
  frames_.push_back({Value::array(), {}, {}});
  return true;
}

bool ValueBuilder::end_object() {
  Value done = std::move(frames_.back().container);
  frames_.pop_back();
  return add(std::move(done));
}

bool ValueBuilder::end_array() { return end_object(); }

bool ValueBuilder::add(Value&& value) {
  if (frames_.empty()) {
    root_ = std::move(value);
    done_ = true;
    return true;
  }
  Frame& frame = frames_.back();
  if (frame.container.is_array()) {
    frame.container.get_ref<Value::array_t&>().push_back(std::move(value));
    return true;
  }
  // A repeated key keeps its first position and takes the last value.
  auto& members = static_cast<Value::object_t::Container&>(frame.container.get_ref<Value::object_t&>());
  constexpr std::size_t SMALL_OBJECT = 16;
  if (members.size() < SMALL_OBJECT) {
    for (auto& member : members)
      if (member.first == frame.key) {
        member.second = std::move(value);
        return true;
      }
  } else {
    if (frame.index.empty())
      for (std::size_t m = 0; m < members.size(); ++m) frame.index.emplace(members[m].first, m);
    if (const auto it = frame.index.find(frame.key); it != frame.index.end()) {
      members[it->second].second = std::move(value);
      return true;
    }
    frame.index.emplace(frame.key, members.size());
  }
  members.emplace_back(std::move(frame.key), std::move(value));
  return true;
}

Value ValueBuilder::take() {
  done_ = false;
  return std::move(root_);
}

}  // namespace kelvora::json
