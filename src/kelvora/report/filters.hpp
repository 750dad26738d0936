#pragma once
// The number filters of the HTML report: `money`, `pct` and `num`.
//
// All three read their input the same way: null gives "—"; numbers are taken as they
// are, booleans as 1 and 0, and a text that reads as a decimal number (white space around
// it allowed) as that number; anything else gives "—". Decimals are correctly rounded from
// the double, an exact tie going to the even digit, and a negative value that rounds to
// zero keeps its minus sign.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvora/core/value.hpp"
#include "kelvora/report/template.hpp"

namespace kelvora::report {

/// What a filter writes for a value it cannot show.
inline constexpr std::string_view NO_VALUE = "—";

/// Most decimal places `num` writes; a larger `places` is not a precision it accepts.
inline constexpr std::int64_t MAX_DECIMAL_PLACES = 100;

enum class Sign { NegativeOnly, Always };

/// "$1,234.50": a dollar sign, commas between groups of three integer digits, two
/// decimals; a negative keeps its minus after the dollar sign ("$-1,234.50").
std::string money(const Value& value);

/// "12.3%": one decimal, no digit grouping; with `Sign::Always` a plus or minus is
/// always written.
std::string pct(const Value& value, Sign sign = Sign::NegativeOnly);

/// "1,234,567.9": commas between digit groups and exactly `places` decimals. A `places`
/// that is not a whole number from 0 to `MAX_DECIMAL_PLACES` gives "—".
std::string num(const Value& value, const Value& places = Value(1));

/// The double a filter reads from `value`, or nothing. Infinite and not-a-number values
/// are read, though the filters show them as "—".
std::optional<double> filter_number(const Value& value);

/// Registers `money`, `pct(signed=false)` and `num(places=1)` with `environment`; an
/// undefined input counts as null.
void add_number_filters(Environment& environment);

}  // namespace kelvora::report
