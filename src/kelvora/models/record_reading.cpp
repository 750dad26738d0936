/*
 * Turns loosely typed record cells into typed values and back. A caller looks a cell up with
 * `given` or `first_present` and hands the pointer to an `optional_...` reader, which treats a
 * null pointer and a null cell alike as not given; the `..._or` and `required_text` forms build on
 * that result with a fallback or an error. Pointers lead into the caller's record, so they hold
 * only while it lives unchanged.
 */
#include "kelvora/models/record_reading.hpp"

#include <fmt/format.h>

#include <cmath>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/core/text_forms.hpp"

namespace kelvora::models::detail {

namespace {

[[noreturn]] void wrong_type(std::string_view key, std::string_view expected, const Value& value) {
  throw InvalidArgumentError(
      fmt::format("{}: expected {}, got {}", key, expected, text_form(value)));
}

// Largest magnitude at which every integral double converts to int64 exactly.
constexpr double INTEGER_LIMIT = 9.2e18;

}  // namespace

const Value* given(const Value& record, std::string_view key) {
  const auto found = record.find(key);
  if (found == record.end() || found->is_null()) return nullptr;
  return &*found;
}

// Stops at the first key that exists, so a null there hides a later key that has a value: with
// {"a": null, "b": 1} and keys a, b the result is the null cell.
const Value* first_present(const Value& record, std::initializer_list<std::string_view> keys) {
  for (const auto key : keys) {
    const auto found = record.find(key);
    if (found != record.end()) return &*found;
  }
  return nullptr;
}

std::optional<std::string> optional_text(const Value* value, std::string_view key) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) wrong_type(key, "text", *value);
  return value->get<std::string>();
}

// The fallback replaces a missing or null cell; an empty text is a value and comes back as it is.
std::string text_or(const Value* value, std::string_view key, std::string_view fallback) {
  return optional_text(value, key).value_or(std::string(fallback));
}

std::string required_text(const Value* value, std::string_view key) {
  auto text = optional_text(value, key);
  if (!text) throw InvalidArgumentError(fmt::format("{}: field required", key));
  return *text;
}

// Booleans and texts go through `to_real` too, and a text it cannot read raises the same error as
// a list or map.
std::optional<double> optional_real(const Value* value, std::string_view key) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_string() && value->get_ref<const std::string&>().empty()) return std::nullopt;
  if (!value->is_string() && !value->is_number() && !value->is_boolean())
    wrong_type(key, "a number", *value);
  const auto number = to_real(*value);
  if (!number) wrong_type(key, "a number", *value);
  return number;
}

double real_or(const Value* value, std::string_view key, double fallback) {
  return optional_real(value, key).value_or(fallback);
}

std::optional<std::int64_t> optional_integer(const Value* value, std::string_view key) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  // Integer cells skip the detour through a double, which would round beyond 2^53:
  // 9007199254740993 would become 9007199254740992.
  if (value->is_number_integer()) return value->get<std::int64_t>();
  const auto number = optional_real(value, key);
  if (!number) return std::nullopt;
  // A real or text must hold a whole number: 4.0 gives 4, while 4.5, NaN and infinity are refused.
  // The limit lies below 2^63, so the cast is defined.
  if (!std::isfinite(*number) || std::trunc(*number) != *number ||
      std::fabs(*number) > INTEGER_LIMIT)
    wrong_type(key, "an integer", *value);
  return static_cast<std::int64_t>(*number);
}

std::int64_t integer_or(const Value* value, std::string_view key, std::int64_t fallback) {
  return optional_integer(value, key).value_or(fallback);
}

Value text_value(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(nullptr);
}
Value real_value(const std::optional<double>& number) {
  return number ? Value(*number) : Value(nullptr);
}
Value integer_value(const std::optional<std::int64_t>& number) {
  return number ? Value(*number) : Value(nullptr);
}

const Value& require_object(const Value& record, std::string_view what) {
  if (!record.is_object())
    throw InvalidArgumentError(
        fmt::format("{} must be a map, got {}", what, text_form(record)));
  return record;
}

bool identical(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  if (a.is_number_float()) {
    const double x = a.get<double>(), y = b.get<double>();
    // NaN never equals itself, so two NaNs are matched here by hand.
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return x == y && std::signbit(x) == std::signbit(y);
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Both maps are walked in step, so the same members in another order are not identical.
    auto j = b.items().begin();
    for (const auto& [key, value] : a.items()) {
      if (key != j.key() || !identical(value, j.value())) return false;
      ++j;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!identical(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace kelvora::models::detail
