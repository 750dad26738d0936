#pragma once
// Field readers shared by the typed views: a missing key or null is "not given", and a
// value of the wrong type is an InvalidArgumentError naming the key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvora/core/value.hpp"

namespace kelvora::models::detail {

/// The value under `key`, or nullptr when the key is missing or the value is null.
const Value* given(const Value& record, std::string_view key);
/// The value under the first of `keys` that is present (even when null), or nullptr.
const Value* first_present(const Value& record, std::initializer_list<std::string_view> keys);

std::optional<std::string> optional_text(const Value* value, std::string_view key);
std::string text_or(const Value* value, std::string_view key, std::string_view fallback);
std::string required_text(const Value* value, std::string_view key);

/// Numbers, booleans and numeric texts; the empty text counts as not given.
std::optional<double> optional_real(const Value* value, std::string_view key);
double real_or(const Value* value, std::string_view key, double fallback);
/// Integers, integral reals and texts holding either.
std::optional<std::int64_t> optional_integer(const Value* value, std::string_view key);
std::int64_t integer_or(const Value* value, std::string_view key, std::int64_t fallback);

/// `value` as a record value: the text, or null.
Value text_value(const std::optional<std::string>& text);
Value real_value(const std::optional<double>& number);
Value integer_value(const std::optional<std::int64_t>& number);

/// Equal down to the form a dump writes: the kind of number, the sign of a zero, NaN,
/// key order.
bool identical(const Value& a, const Value& b);

/// The record itself, or an InvalidArgumentError when it is not a map.
const Value& require_object(const Value& record, std::string_view what);

}  // namespace kelvora::models::detail
