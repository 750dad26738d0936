#pragma once
// Timing and memory figures shared by the benchmark programs.

#include <sys/resource.h>

#include <chrono>

namespace kelvora::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

/// Peak resident memory of this process so far, in MiB (ru_maxrss is KiB on Linux).
inline long peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

}  // namespace kelvora::bench
