#include "kelvora/report/filters.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "kelvora/core/text.hpp"

namespace kelvora::report {

namespace {

enum class Grouping { None, Thousands };

constexpr std::string_view EXPANDED_SUFFIX = "_expanded";

/// The selection bands of candidate generation, as a reader calls them.
constexpr std::pair<std::string_view, std::string_view> BAND_NAMES[] = {
    {"idle_workload", "Idle"},
    {"low_utilization", "Low utilisation"},
    {"normal", "Normal utilisation"},
    {"high_utilization", "High utilisation"},
    {"current_only", "Current size only"},
};

/// An optional sign, digits with an optional point (".5" and "5." included), an optional
/// exponent: the decimal forms a person writes.
bool is_decimal(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

std::optional<double> parse_decimal(std::string_view text) {
  text = trim(text);
  if (!is_decimal(text)) return std::nullopt;
  // strtod rounds correctly and takes magnitudes beyond the double range to infinity or
  // zero, as reading a decimal should.
  const std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

/// The fixed-point text of `number`, or nothing for a value that has no digits to show.
std::optional<std::string> fixed(double number, int places, Grouping grouping, Sign sign) {
  if (!std::isfinite(number)) return std::nullopt;
  const char* format = sign == Sign::Always ? "%+.*f" : "%.*f";
  const int length = std::snprintf(nullptr, 0, format, places, number);
  if (length < 0) return std::nullopt;
  std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
  std::snprintf(buffer.data(), buffer.size(), format, places, number);
  std::string text(buffer.data(), static_cast<std::size_t>(length));
  if (grouping == Grouping::None) return text;

  const std::size_t digits_start = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  std::size_t digits_end = text.find('.');
  if (digits_end == std::string::npos) digits_end = text.size();
  std::string out(text, 0, digits_start);
  const std::size_t count = digits_end - digits_start;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0 && (count - i) % 3 == 0) out += ',';
    out += text[digits_start + i];
  }
  out.append(text, digits_end);
  return out;
}

std::optional<int> places_of(const Value& places) {
  if (!places.is_number_integer()) return std::nullopt;
  if (places.is_number_unsigned()) {
    const auto value = places.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(MAX_DECIMAL_PLACES)) return std::nullopt;
    return static_cast<int>(value);
  }
  const auto value = places.get<std::int64_t>();
  if (value < 0 || value > MAX_DECIMAL_PLACES) return std::nullopt;
  return static_cast<int>(value);
}

std::string or_no_value(const std::optional<std::string>& text) {
  return text ? *text : std::string(NO_VALUE);
}

Value input_of(const TemplateValue& value) {
  const Value* json = value.json();
  if (json != nullptr) return json->is_array() || json->is_object() ? Value(nullptr) : *json;
  return nullptr;  // undefined, or a list or map built for the template
}

}  // namespace

std::optional<double> filter_number(const Value& value) {
  switch (value.type()) {
    case Value::value_t::boolean: return value.get<bool>() ? 1.0 : 0.0;
    case Value::value_t::number_integer: return static_cast<double>(value.get<std::int64_t>());
    case Value::value_t::number_unsigned: return static_cast<double>(value.get<std::uint64_t>());
    case Value::value_t::number_float: return value.get<double>();
    case Value::value_t::string: return parse_decimal(value.get_ref<const std::string&>());
    default: return std::nullopt;
  }
}

std::string money(const Value& value, Sign sign) {
  const auto number = filter_number(value);
  if (!number) return std::string(NO_VALUE);
  const auto text = fixed(*number, 2, Grouping::Thousands, sign);
  if (!text) return std::string(NO_VALUE);
  // The sign stands before the currency, a negative one as a true minus sign.
  if (text->front() == '-') return std::string(MINUS_SIGN) + "$" + text->substr(1);
  if (text->front() == '+') return "+$" + text->substr(1);
  return "$" + *text;
}

std::string band_name(const Value& value) {
  if (!value.is_string()) return std::string(NO_VALUE);
  std::string_view code = trim(value.get_ref<const std::string&>());
  if (code.empty()) return std::string(NO_VALUE);
  const bool widened = code.size() > EXPANDED_SUFFIX.size() && code.ends_with(EXPANDED_SUFFIX);
  if (widened) code.remove_suffix(EXPANDED_SUFFIX.size());
  for (const auto& [band, words] : BAND_NAMES)
    if (code == band) return widened ? std::string(words) + ", widened" : std::string(words);
  return std::string(value.get_ref<const std::string&>());
}

std::string pct(const Value& value, Sign sign) {
  const auto number = filter_number(value);
  if (!number) return std::string(NO_VALUE);
  const auto text = fixed(*number, 1, Grouping::None, sign);
  return text ? *text + "%" : std::string(NO_VALUE);
}

std::string num(const Value& value, const Value& places) {
  const auto number = filter_number(value);
  const auto precision = places_of(places);
  if (!number || !precision) return std::string(NO_VALUE);
  return or_no_value(fixed(*number, *precision, Grouping::Thousands, Sign::NegativeOnly));
}

void add_number_filters(Environment& environment) {
  environment.add_filter("money", [](const TemplateValue& input, const FilterArgs& args) {
    const TemplateValue* sign = args.find(0, "signed");
    const bool always = sign != nullptr && truthy(*sign);
    return TemplateValue(Value(money(input_of(input), always ? Sign::Always : Sign::NegativeOnly)));
  });
  environment.add_filter("band", [](const TemplateValue& input, const FilterArgs&) {
    return TemplateValue(Value(band_name(input_of(input))));
  });
  environment.add_filter("pct", [](const TemplateValue& input, const FilterArgs& args) {
    const TemplateValue* sign = args.find(0, "signed");
    const bool always = sign != nullptr && truthy(*sign);
    return TemplateValue(Value(pct(input_of(input), always ? Sign::Always : Sign::NegativeOnly)));
  });
  environment.add_filter("num", [](const TemplateValue& input, const FilterArgs& args) {
    const TemplateValue* places = args.find(0, "places");
    return TemplateValue(Value(num(input_of(input), places ? input_of(*places) : Value(1))));
  });
}

}  // namespace kelvora::report
