#pragma once
// UTC instants: ISO 8601 text in both directions, and the clock seam.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace kelvora {

/// An instant in UTC with microsecond resolution.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

/// "2025-05-01T09:30:00.123456+00:00"; the fraction only when microseconds are not zero.
std::string format_iso(Instant instant);
/// The same, cut to whole seconds: "2025-05-01T09:30:00+00:00".
std::string format_iso_seconds(Instant instant);
/// Bucket-key form "2025-05-01T09:30:00Z".
std::string format_iso_compact_z(Instant instant);

/// Parses ISO 8601 dates and date-times: "2025-05-01", "2025-05-01T09:30",
/// "2025-05-01T09:30:00", any fraction length (cut to microseconds), a "T" or a space
/// between date and time, and an offset "Z", "+HH:MM", "+HHMM" or "+HH". A text without an
/// offset is read as UTC (every instant this tool writes is UTC). Throws
/// `InvalidArgumentError` ("Invalid isoformat string: '…'") for anything else.
Instant parse_iso(std::string_view text);

/// Where "now" comes from; tests fix it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Instant now() const override;
};

class FixedClock final : public Clock {
 public:
  explicit FixedClock(Instant at) : at_(at) {}
  Instant now() const override { return at_; }
  void set(Instant at) { at_ = at; }
  void advance(std::chrono::microseconds by) { at_ += by; }

 private:
  Instant at_;
};

/// The system clock, for callers given no clock of their own. There is no process-wide
/// override: code that tests need to fix takes a `Clock` as a parameter.
const Clock& default_clock();

/// `instant` in local wall-clock time without offset, "2025-05-01T11:30:00.123456"; the
/// fraction only when microseconds are not zero (decision packs).
std::string format_local_iso(Instant instant);

}  // namespace kelvora
