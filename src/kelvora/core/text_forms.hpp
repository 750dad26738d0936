#pragma once
// How loosely typed record values read as text and as numbers, wherever the analysis, the
// pipeline or a report template compares, formats or converts them.
//
// Records come from many sources (cloud APIs, dumps, hand-made files), so every stage
// reads a value through these few rules instead of assuming its JSON type. The text forms
// follow Python's str() and repr(), which the record files and reports were first written
// with.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/core/value.hpp"

namespace kelvora {

/// The text form of a value: a text itself; an integer in decimal; a real in its shortest
/// round-trip form with "nan", "inf" and "-inf"; booleans "True"/"False"; null "None";
/// lists and maps in their literal form (`['a', 1]`, `{'k': 'v'}`).
std::string text_form(const Value& value);
/// The literal form of a value: a text quoted (`'a'`), anything else as `text_form`.
std::string literal_form(const Value& value);

/// The shortest round-trip form of a real ("2.0", "0.0416", "1e-05"), with "nan", "inf"
/// and "-inf" for the non-finite values.
std::string real_text(double number);

/// White space at both ends removed, Unicode white space included (NO-BREAK SPACE, the
/// ideographic space, the information separators …).
std::string_view strip_text(std::string_view text);
/// Splits at runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view text);

/// Unicode lower case (İ becomes "i̇", a final Σ becomes ς).
std::string lower_text(std::string_view text);
/// Unicode letters and digits count; everything else (marks, punctuation, symbols,
/// white space) does not.
bool is_letter_or_digit(char32_t code_point);

/// A text read as a real: decimal or exponent notation, an optional sign, "inf",
/// "infinity" and "nan" in any case, single underscores between digits, surrounding white
/// space ignored. Anything else is nullopt.
std::optional<double> parse_real(std::string_view text);
/// A value read as a real: numbers as they are, booleans as 1.0/0.0, texts by
/// `parse_real`; null, lists and maps give nullopt.
std::optional<double> to_real(const Value& value);

/// Fixed-point text with exactly `decimals` digits after the point (none when 0), rounded
/// correctly from the binary value with exact ties to the even digit; "nan", "inf",
/// "-inf" for the non-finite values. `sign` adds an explicit "+" to non-negative numbers.
enum class Sign { Auto, Always };
std::string format_fixed(double number, int decimals, Sign sign = Sign::Auto);

/// `number` rounded to `decimals` places as a real: the nearest decimal with that many
/// places, exact ties to even, computed from the binary value (0.125 → 0.12, -0.001 → -0.0).
double round_to(double number, int decimals);

/// True for null and for a NaN real.
bool is_null_or_nan(const Value& value);

/// Whether a value counts as given: null, false, 0, 0.0, "" and empty containers do not;
/// NaN does.
bool is_truthy(const Value& value);

}  // namespace kelvora
