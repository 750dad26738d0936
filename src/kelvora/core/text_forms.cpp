#include "kelvora/core/text_forms.hpp"

#include <locale.h>
#include <stdlib.h>
#include <wctype.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "kelvora/core/json_io.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora {

namespace {

constexpr char32_t CAPITAL_I_WITH_DOT = 0x130;
constexpr char32_t CAPITAL_SIGMA = 0x3A3;
constexpr char32_t SMALL_FINAL_SIGMA = 0x3C2;
constexpr char32_t COMBINING_DOT_ABOVE = 0x307;
constexpr char32_t LAST_ASCII = 0x7F;
// Room for any double in fixed notation with a few decimals (the largest has 309 digits).
constexpr std::size_t FIXED_BUFFER_SIZE = 400;

// Character classes come from the C library's UTF-8 locale; it is opened once and never
// freed (it lives as long as the process). Without it only ASCII is classified.
locale_t utf8_locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

// Numbers are always read with a point as the decimal separator, whatever the process
// locale says.
locale_t c_numeric_locale() {
  static const locale_t locale = newlocale(LC_NUMERIC_MASK, "C", locale_t{});
  return locale;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) > LAST_ASCII) return false;
  return true;
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(next_code_point(text, pos));
  return out;
}

char32_t lower_char(char32_t c) {
  if (c <= LAST_ASCII) return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
  const locale_t locale = utf8_locale();
  if (locale == locale_t{}) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale));
}

bool is_cased(char32_t c) {
  if (c <= LAST_ASCII) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  const locale_t locale = utf8_locale();
  if (locale == locale_t{}) return false;
  const auto w = static_cast<wint_t>(c);
  return towlower_l(w, locale) != w || towupper_l(w, locale) != w;
}

// Σ at the end of a word (a cased letter before it, none after it) lower-cases to ς.
bool is_final_sigma(const std::u32string& text, std::size_t index) {
  const bool cased_before = index > 0 && is_cased(text[index - 1]);
  const bool cased_after = index + 1 < text.size() && is_cased(text[index + 1]);
  return cased_before && !cased_after;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Validates decimal/exponent notation and drops the underscores that may separate digits.
// Returns false for anything else (hex, stray letters, misplaced separators).
bool clean_number(std::string_view text, std::string& out) {
  bool mantissa_digit = false;
  bool point = false;
  bool exponent = false;
  bool exponent_digit = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_digit(c)) {
      (exponent ? exponent_digit : mantissa_digit) = true;
      out += c;
    } else if (c == '_') {
      if (i == 0 || i + 1 >= text.size() || !is_digit(text[i - 1]) || !is_digit(text[i + 1]))
        return false;
    } else if (c == '.') {
      if (point || exponent) return false;
      point = true;
      out += c;
    } else if (c == 'e' || c == 'E') {
      if (exponent || !mantissa_digit) return false;
      exponent = true;
      out += 'e';
      if (i + 1 < text.size() && (text[i + 1] == '+' || text[i + 1] == '-')) out += text[++i];
    } else {
      return false;
    }
  }
  return mantissa_digit && (!exponent || exponent_digit);
}

}  // namespace

std::string real_text(double number) {
  if (std::isnan(number)) return "nan";
  if (std::isinf(number)) return number > 0 ? "inf" : "-inf";
  return json::format_real(number);
}

std::string text_form(const Value& value) {
  switch (value.type()) {
    case Value::value_t::string:
      return value.get_ref<const std::string&>();
    case Value::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Value::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Value::value_t::number_float:
      return real_text(value.get<double>());
    case Value::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i) out += ", ";
        out += literal_form(value[i]);
      }
      return out + "]";
    }
    case Value::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += kelvora::quoted(key) + ": " + literal_form(item);
      }
      return out + "}";
    }
    default:
      return "None";
  }
}

std::string literal_form(const Value& value) {
  if (value.is_string()) return kelvora::quoted(value.get_ref<const std::string&>());
  return text_form(value);
}

std::string_view strip_text(std::string_view text) {
  while (!text.empty()) {
    std::size_t pos = 0;
    if (!is_unicode_space(next_code_point(text, pos))) break;
    text.remove_prefix(pos);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           text.size() - start < 4)
      --start;
    std::size_t pos = start;
    const char32_t c = next_code_point(text, pos);
    if (pos != text.size() || !is_unicode_space(c)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  std::size_t piece_start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t here = pos;
    const char32_t c = next_code_point(text, pos);
    if (is_unicode_space(c)) {
      if (piece_start != std::string_view::npos)
        pieces.push_back(text.substr(piece_start, here - piece_start));
      piece_start = std::string_view::npos;
    } else if (piece_start == std::string_view::npos) {
      piece_start = here;
    }
  }
  if (piece_start != std::string_view::npos) pieces.push_back(text.substr(piece_start));
  return pieces;
}

std::string lower_text(std::string_view text) {
  if (is_ascii(text)) return to_lower(text);
  const std::u32string chars = decode(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (c == CAPITAL_I_WITH_DOT) {
      out += 'i';
      append_utf8(out, COMBINING_DOT_ABOVE);
    } else if (c == CAPITAL_SIGMA && is_final_sigma(chars, i)) {
      append_utf8(out, SMALL_FINAL_SIGMA);
    } else {
      append_utf8(out, lower_char(c));
    }
  }
  return out;
}

bool is_letter_or_digit(char32_t c) {
  if (c <= LAST_ASCII)
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const locale_t locale = utf8_locale();
  return locale != locale_t{} && iswalnum_l(static_cast<wint_t>(c), locale) != 0;
}

std::optional<double> parse_real(std::string_view text) {
  text = strip_text(text);
  if (text.empty()) return std::nullopt;
  const bool negative = text.front() == '-';
  if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
  const std::string word = to_lower(text);
  const double sign = negative ? -1.0 : 1.0;
  if (word == "inf" || word == "infinity") return sign * std::numeric_limits<double>::infinity();
  if (word == "nan") return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
  std::string cleaned = negative ? "-" : "";
  if (!clean_number(text, cleaned)) return std::nullopt;
  char* end = nullptr;
  const double number = strtod_l(cleaned.c_str(), &end, c_numeric_locale());
  if (end != cleaned.c_str() + cleaned.size()) return std::nullopt;
  return number;
}

std::optional<double> to_real(const Value& value) {
  switch (value.type()) {
    case Value::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case Value::value_t::number_integer:
      return static_cast<double>(value.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return static_cast<double>(value.get<std::uint64_t>());
    case Value::value_t::number_float:
      return value.get<double>();
    case Value::value_t::string:
      return parse_real(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

std::string format_fixed(double number, int decimals, Sign sign) {
  const std::string plus = (sign == Sign::Always && !std::signbit(number)) ? "+" : "";
  if (std::isnan(number)) return sign == Sign::Always ? "+nan" : "nan";
  if (std::isinf(number)) return number > 0 ? plus + "inf" : "-inf";
  // Fixed notation with a precision converts exactly as printf("%.*f") does in the "C"
  // locale: correctly rounded from the binary value, exact ties to even.
  char buffer[FIXED_BUFFER_SIZE];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed, decimals);
  if (result.ec == std::errc{}) return plus + std::string(buffer, result.ptr);
  const char* pattern = sign == Sign::Always ? "%+.*f" : "%.*f";
  const int length = std::snprintf(nullptr, 0, pattern, decimals, number);
  std::string out(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(out.data(), out.size(), pattern, decimals, number);
  out.resize(static_cast<std::size_t>(length));
  return out;
}

double round_to(double number, int decimals) {
  if (!std::isfinite(number)) return number;
  char buffer[FIXED_BUFFER_SIZE];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed, decimals);
  if (written.ec != std::errc{}) {
    const std::string text = format_fixed(number, decimals);
    return strtod_l(text.c_str(), nullptr, c_numeric_locale());
  }
  double rounded = 0.0;
  std::from_chars(buffer, written.ptr, rounded);
  return rounded;
}

bool is_null_or_nan(const Value& value) {
  return value.is_null() || (value.is_number_float() && std::isnan(value.get<double>()));
}

bool is_truthy(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return false;
    case Value::value_t::boolean:
      return value.get<bool>();
    case Value::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Value::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Value::value_t::number_float:
      return value.get<double>() != 0.0;
    case Value::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object:
      return !value.empty();
    default:
      return false;
  }
}

}  // namespace kelvora
