#pragma once
// Timing and memory figures shared by the benchmark programs.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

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

/// Resident memory of this process now, in bytes (0 when /proc cannot tell).
inline long resident_bytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * ::sysconf(_SC_PAGESIZE);
}

}  // namespace kelvora::bench
