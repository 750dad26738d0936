#include "kelvora/core/time.hpp"

#include <gtest/gtest.h>

#include "kelvora/core/errors.hpp"

namespace kelvora {
namespace {

using namespace std::chrono;

Instant at(int y, unsigned mo, unsigned d, int h, int mi, int s, long us = 0) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

TEST(IsoTime, WritesPythonIsoformat) {
  EXPECT_EQ(format_iso(at(2025, 5, 1, 9, 30, 0, 123456)), "2025-05-01T09:30:00.123456+00:00");
  EXPECT_EQ(format_iso(at(2025, 5, 1, 9, 31, 0)), "2025-05-01T09:31:00+00:00");
  EXPECT_EQ(format_iso(at(2025, 5, 1, 9, 31, 0, 50)), "2025-05-01T09:31:00.000050+00:00");
  EXPECT_EQ(format_iso_seconds(at(2025, 5, 1, 9, 30, 0, 999999)), "2025-05-01T09:30:00+00:00");
  EXPECT_EQ(format_iso_compact_z(at(2025, 5, 1, 9, 30, 7)), "2025-05-01T09:30:07Z");
}

TEST(IsoTime, ParsesTheFormsDumpsCarry) {
  const std::vector<std::pair<std::string, Instant>> cases = {
      {"2025-05-01T09:30:00.123456+00:00", at(2025, 5, 1, 9, 30, 0, 123456)},
      {"2025-05-01T09:30:00Z", at(2025, 5, 1, 9, 30, 0)},
      {"2025-05-01T11:30:00+02:00", at(2025, 5, 1, 9, 30, 0)},
      {"2025-05-01T04:00:00-0530", at(2025, 5, 1, 9, 30, 0)},
      {"2025-05-01T09:30:00.5", at(2025, 5, 1, 9, 30, 0, 500000)},
      {"2025-05-01T09:30:00.123456789Z", at(2025, 5, 1, 9, 30, 0, 123456)},
      {"2025-05-01 09:30", at(2025, 5, 1, 9, 30, 0)},
      {"2025-05-01", at(2025, 5, 1, 0, 0, 0)},
      {"2024-02-29T23:59:59", at(2024, 2, 29, 23, 59, 59)},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_iso(text), expected) << text;
}

TEST(IsoTime, RejectsOtherText) {
  for (const char* bad : {"", "yesterday", "2025-13-01", "2025-02-30", "2025-05-01T25:00", "2025-05-01T09:30:00+",
                          "2025-05-01T09:30:00 extra", "2025/05/01"}) {
    try {
      parse_iso(bad);
      ADD_FAILURE() << bad;
    } catch (const InvalidArgumentError& error) {
      EXPECT_EQ(std::string(error.what()).rfind("Invalid isoformat string: ", 0), 0u) << error.what();
    }
  }
}

TEST(IsoTime, RejectsInstantsOutsideTheCalendar) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0000-01-01", "year 0 is out of range: '0000-01-01'"},
      {"0000-12-31T23:59:59+00:00", "year 0 is out of range: '0000-12-31T23:59:59+00:00'"},
      {"0001-01-01T00:30:00+01:00", "date value out of range: '0001-01-01T00:30:00+01:00'"},
      {"9999-12-31T23:30:00-01:00", "date value out of range: '9999-12-31T23:30:00-01:00'"},
  };
  for (const auto& [text, message] : cases) {
    try {
      parse_iso(text);
      ADD_FAILURE() << text;
    } catch (const InvalidArgumentError& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
  EXPECT_EQ(format_iso(parse_iso("0001-01-01T00:00:00Z")), "0001-01-01T00:00:00+00:00");
  EXPECT_EQ(format_iso(parse_iso("9999-12-31T23:59:59+00:00")), "9999-12-31T23:59:59+00:00");
}

}  // namespace
}  // namespace kelvora
