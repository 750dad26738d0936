#pragma once
// The filters of the HTML report: the numbers (`money`, `pct`, `num`) and band names (`band`).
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

/// Written before the dollar sign of a negative amount: U+2212, not a hyphen.
inline constexpr std::string_view MINUS_SIGN = "\u2212";

/// "$1,234.50": a dollar sign, commas between groups of three integer digits, two
/// decimals; a negative amount has a minus sign (U+2212) before the dollar sign
/// ("−$1,234.50"), and with `Sign::Always` a positive one a plus ("+$5.00").
std::string money(const Value& value, Sign sign = Sign::NegativeOnly);

/// A selection band in words ("low_utilization" → "Low utilisation", a widened band
/// "…, widened"); a band it does not know as it stands; "—" for anything but a text.
std::string band_name(const Value& value);

/// "12.3%": one decimal, no digit grouping; with `Sign::Always` a plus or minus is
/// always written.
std::string pct(const Value& value, Sign sign = Sign::NegativeOnly);

/// "1,234,567.9": commas between digit groups and exactly `places` decimals. A `places`
/// that is not a whole number from 0 to `MAX_DECIMAL_PLACES` gives "—".
std::string num(const Value& value, const Value& places = Value(1));

/// The double a filter reads from `value`, or nothing. Infinite and not-a-number values
/// are read, though the filters show them as "—".
std::optional<double> filter_number(const Value& value);

/// Registers `money(signed=false)`, `pct(signed=false)`, `num(places=1)` and `band` with
/// `environment`; an undefined input counts as null.
void add_number_filters(Environment& environment);

}  // namespace kelvora::report
