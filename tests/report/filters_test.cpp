#include "kelvora/report/filters.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kelvora/core/json_io.hpp"

namespace kelvora::report {
namespace {

enum class Filter { Money, MoneySigned, Pct, PctSigned, Num };

struct Case {
  Filter filter;
  Value input;
  Value places;  // for num
  const char* expected;
};

std::string apply(const Case& c) {
  switch (c.filter) {
    case Filter::Money: return money(c.input);
    case Filter::MoneySigned: return money(c.input, Sign::Always);
    case Filter::Pct: return pct(c.input);
    case Filter::PctSigned: return pct(c.input, Sign::Always);
    case Filter::Num: return num(c.input, c.places);
  }
  return "";
}

class NumberFilter : public ::testing::TestWithParam<Case> {};

TEST_P(NumberFilter, Formats) {
  const Case& c = GetParam();
  EXPECT_EQ(apply(c), c.expected) << json::write(c.input, {json::Escape::Utf8, -1});
}

const Value ONE = Value(1);
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// The examples of the report's filter table, with one sign convention for money: a
// negative amount is written with a true minus sign (U+2212) before the dollar sign.
INSTANTIATE_TEST_SUITE_P(
    Examples, NumberFilter,
    ::testing::Values(Case{Filter::Money, 1234.5, ONE, "$1,234.50"},
                      Case{Filter::Money, 0, ONE, "$0.00"},
                      Case{Filter::Money, -1234.5, ONE, "\u2212$1,234.50"},
                      Case{Filter::Money, 0.125, ONE, "$0.12"},
                      Case{Filter::MoneySigned, -208.12, ONE, "\u2212$208.12"},
                      Case{Filter::MoneySigned, 14.5, ONE, "+$14.50"},
                      Case{Filter::MoneySigned, 0, ONE, "+$0.00"},
                      Case{Filter::MoneySigned, nullptr, ONE, "—"},
                      Case{Filter::Pct, 12.345, ONE, "12.3%"},
                      Case{Filter::Pct, 12345.67, ONE, "12345.7%"},
                      Case{Filter::PctSigned, 12.345, ONE, "+12.3%"},
                      Case{Filter::PctSigned, -4, ONE, "-4.0%"},
                      Case{Filter::PctSigned, 0, ONE, "+0.0%"},
                      Case{Filter::PctSigned, -0.04, ONE, "-0.0%"},
                      Case{Filter::Num, 1234567.891, ONE, "1,234,567.9"},
                      Case{Filter::Num, 1234.5, 3, "1,234.500"},
                      Case{Filter::Num, 2.5, 0, "2"},
                      Case{Filter::Money, nullptr, ONE, "—"},
                      Case{Filter::Pct, nullptr, ONE, "—"},
                      Case{Filter::Num, nullptr, ONE, "—"},
                      Case{Filter::Money, "abc", ONE, "—"},
                      Case{Filter::Pct, "abc", ONE, "—"},
                      Case{Filter::Num, "abc", ONE, "—"}));

INSTANTIATE_TEST_SUITE_P(
    InputRules, NumberFilter,
    ::testing::Values(
        // A negative that rounds to zero keeps its sign; exact ties go to the even digit.
        Case{Filter::Money, -0.5, ONE, "\u2212$0.50"},
        Case{Filter::Money, -0.001, ONE, "\u2212$0.00"},
        Case{Filter::Num, -0.4, 0, "-0"},
        Case{Filter::Pct, -0.04, ONE, "-0.0%"},
        Case{Filter::Num, "12.5", 0, "12"},
        Case{Filter::Num, 3.5, 0, "4"},
        Case{Filter::Money, 0.375, ONE, "$0.38"},
        Case{Filter::Money, 2.675, ONE, "$2.67"},  // the double lies below 2.675
        Case{Filter::Money, 1.005, ONE, "$1.00"},  // and below 1.005
        // Booleans count as 1 and 0; texts that read as decimals are converted.
        Case{Filter::Money, true, ONE, "$1.00"},
        Case{Filter::PctSigned, false, ONE, "+0.0%"},
        Case{Filter::Money, " 1234.5\n", ONE, "$1,234.50"},
        Case{Filter::Money, "-.5", ONE, "\u2212$0.50"},
        Case{Filter::Money, "+2.", ONE, "$2.00"},
        Case{Filter::Num, "1e3", 0, "1,000"},
        Case{Filter::Money, "", ONE, "—"},
        Case{Filter::Money, "1,234", ONE, "—"},
        Case{Filter::Money, "nan", ONE, "—"},
        Case{Filter::Money, "0x10", ONE, "—"},
        Case{Filter::Money, "12 5", ONE, "—"},
        Case{Filter::Money, Value::parse(R"({"a": 1})"), ONE, "—"},
        Case{Filter::Money, Value::parse("[1]"), ONE, "—"},
        // Values without digits to show.
        Case{Filter::Money, NaN, ONE, "—"},
        Case{Filter::Pct, INF, ONE, "—"},
        Case{Filter::Num, -INF, ONE, "—"},
        // Grouping on large and negative numbers, integers of either sign type.
        Case{Filter::Num, -1234567.891, ONE, "-1,234,567.9"},
        Case{Filter::Money, 999.999, ONE, "$1,000.00"},
        Case{Filter::Money, Value(std::uint64_t{18446744073709551615u}), ONE, "$18,446,744,073,709,551,616.00"},
        Case{Filter::Num, 123, 0, "123"},
        Case{Filter::Num, 1234, 2, "1,234.00"},
        Case{Filter::Pct, 1234567, ONE, "1234567.0%"},
        // Places that are no precision.
        Case{Filter::Num, 1.5, -1, "—"},
        Case{Filter::Num, 1.5, 1.5, "—"},
        Case{Filter::Num, 1.5, 2.0, "—"},
        Case{Filter::Num, 1.5, "2", "—"},
        Case{Filter::Num, 1.5, true, "—"},
        Case{Filter::Num, 1.5, nullptr, "—"},
        Case{Filter::Num, 1.5, MAX_DECIMAL_PLACES + 1, "—"},
        Case{Filter::Num, 0.5, 20, "0.50000000000000000000"}));

TEST(BandName, SaysTheBandInWords) {
  const std::vector<std::pair<Value, std::string>> cases = {
      {"idle_workload", "Idle"},
      {"low_utilization", "Low utilisation"},
      {"normal", "Normal utilisation"},
      {"high_utilization", "High utilisation"},
      {"current_only", "Current size only"},
      {"low_utilization_expanded", "Low utilisation, widened"},
      {" normal_expanded ", "Normal utilisation, widened"},
      {"_expanded", "_expanded"},
      {"experimental", "experimental"},
      {"", "—"},
      {nullptr, "—"},
      {4, "—"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(band_name(input), expected) << json::write(input);
}

Context values(std::initializer_list<std::pair<const char*, Value>> items) {
  Context context;
  for (const auto& [name, value] : items) context.emplace(name, value);
  return context;
}

TEST(NumberFilters, AreCalledFromTemplatesWithPositionalOrKeywordArguments) {
  Environment env(nullptr);
  add_number_filters(env);
  const auto render = [&](std::string_view source) {
    return env.from_string(source, "t.html.j2")
        .render(values({{"x", 1234.5}, {"s", -4}, {"n", nullptr}, {"m", Value::parse(R"({"a": 1})")}}));
  };
  EXPECT_EQ(render("{{ x | money }} {{ s | pct(true) }} {{ s | pct(signed=true) }} {{ x | pct }}"),
            "$1,234.50 -4.0% -4.0% 1234.5%");
  EXPECT_EQ(render("{{ s | money }} {{ s | money(signed=true) }} {{ x | money(true) }} {{ 3 | band }}"),
            "\u2212$4.00 \u2212$4.00 +$1,234.50 —");
  EXPECT_EQ(render("{{ 0 | pct(signed=1) }} {{ 0 | pct(signed=0) }} {{ 0 | pct(none) }}"), "+0.0% 0.0% 0.0%");
  EXPECT_EQ(render("{{ x | num }} {{ x | num(3) }} {{ x | num(places=0) }} {{ x | num(-1) }}"),
            "1,234.5 1,234.500 1,234 —");
  // Undefined, null, maps and the lists a template builds all show the dash.
  EXPECT_EQ(render("{{ missing | money }} {{ n | pct }} {{ m | num }} {{ [1] | money }} {{ m.a | money }}"),
            "— — — — $1.00");
}

}  // namespace
}  // namespace kelvora::report
