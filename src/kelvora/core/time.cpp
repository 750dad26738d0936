#include "kelvora/core/time.hpp"

#include <fmt/format.h>

#include <ctime>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora {

namespace {

using std::chrono::days;
using std::chrono::microseconds;
using std::chrono::seconds;

std::string format_parts(Instant instant, bool with_fraction, std::string_view offset) {
  const auto day = std::chrono::floor<days>(instant);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<microseconds> time{instant - day};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                time.hours().count(), time.minutes().count(), time.seconds().count());
  if (with_fraction && time.subseconds().count() != 0)
    out += fmt::format(".{:06d}", time.subseconds().count());
  out += offset;
  return out;
}

// The years an instant may fall in, as ISO 8601 texts of four digits allow.
constexpr int MIN_YEAR = 1;
constexpr int MAX_YEAR = 9999;

[[noreturn]] void invalid(std::string_view text) {
  throw InvalidArgumentError(fmt::format("Invalid isoformat string: {}", kelvora::quoted(text)));
}

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool done() const { return pos_ >= text_.size(); }
  char peek() const { return done() ? '\0' : text_[pos_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  int digits(std::size_t count) {
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = peek();
      if (c < '0' || c > '9') invalid(text_);
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }
  bool at_digit() const { return peek() >= '0' && peek() <= '9'; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string format_iso(Instant instant) { return format_parts(instant, true, "+00:00"); }

std::string format_iso_seconds(Instant instant) { return format_parts(instant, false, "+00:00"); }

std::string format_iso_compact_z(Instant instant) { return format_parts(instant, false, "Z"); }

Instant parse_iso(std::string_view text) {
  Cursor in(text);
  const int year = in.digits(4);
  if (!in.take('-')) invalid(text);
  const int month = in.digits(2);
  if (!in.take('-')) invalid(text);
  const int day_of_month = in.digits(2);
  if (year < MIN_YEAR) throw InvalidArgumentError(fmt::format("year 0 is out of range: {}", kelvora::quoted(text)));
  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day_of_month)}};
  if (!ymd.ok()) invalid(text);
  Instant instant = std::chrono::sys_days{ymd};
  if (in.done()) return instant;
  if (!in.take('T') && !in.take(' ')) invalid(text);

  const int hour = in.digits(2);
  int minute = 0, second = 0;
  long micros = 0;
  if (!in.take(':')) invalid(text);
  minute = in.digits(2);
  if (in.take(':')) {
    second = in.digits(2);
    if (in.take('.') || in.take(',')) {
      if (!in.at_digit()) invalid(text);
      long scale = 100000;
      while (in.at_digit()) {
        micros += scale * in.digits(1);
        scale /= 10;
      }
    }
  }
  if (hour > 23 || minute > 59 || second > 59) invalid(text);
  instant += std::chrono::hours{hour} + std::chrono::minutes{minute} + seconds{second} +
             microseconds{micros};

  if (in.take('Z') || in.take('z')) {
    if (!in.done()) invalid(text);
    return instant;
  }
  if (in.done()) return instant;
  const char sign = in.peek();
  if (!in.take('+') && !in.take('-')) invalid(text);
  const int offset_hours = in.digits(2);
  int offset_minutes = 0;
  if (in.take(':')) {
    offset_minutes = in.digits(2);
  } else if (in.at_digit()) {
    offset_minutes = in.digits(2);
  }
  if (!in.done() || offset_hours > 23 || offset_minutes > 59) invalid(text);
  const auto offset = std::chrono::hours{offset_hours} + std::chrono::minutes{offset_minutes};
  const Instant utc = sign == '+' ? instant - offset : instant + offset;
  // An offset can carry the first or the last day of the calendar out of it.
  const int utc_year = static_cast<int>(std::chrono::year_month_day{std::chrono::floor<days>(utc)}.year());
  if (utc_year < MIN_YEAR || utc_year > MAX_YEAR)
    throw InvalidArgumentError(fmt::format("date value out of range: {}", kelvora::quoted(text)));
  return utc;
}

Instant SystemClock::now() const {
  return std::chrono::time_point_cast<microseconds>(std::chrono::system_clock::now());
}

const Clock& default_clock() {
  static const SystemClock clock;
  return clock;
}

std::string format_local_iso(Instant instant) {
  const auto since_epoch = instant.time_since_epoch();
  const auto whole = std::chrono::floor<seconds>(since_epoch);
  const auto micros = (since_epoch - whole).count();
  const std::time_t t = static_cast<std::time_t>(whole.count());
  std::tm local{};
  localtime_r(&t, &local);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (micros != 0) out += fmt::format(".{:06d}", micros);
  return out;
}

}  // namespace kelvora
