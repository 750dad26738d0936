#pragma once
// Workload labels from CPU statistics: type (by average), burstiness (by coefficient of
// variation) and pattern (by peak-to-average ratio).

#include <string>

#include "kelvora/core/value.hpp"

namespace kelvora::analysis {

inline constexpr double DEFAULT_CPU_LIGHT_THRESHOLD = 20.0;
inline constexpr double DEFAULT_CPU_HEAVY_THRESHOLD = 60.0;
inline constexpr double DEFAULT_BURSTINESS_LOW_THRESHOLD = 0.3;
inline constexpr double DEFAULT_BURSTINESS_HIGH_THRESHOLD = 0.7;

/// The four tunable classification thresholds (CPU in percent, burstiness as a
/// coefficient of variation).
struct ClassificationThresholds {
  double cpu_light = DEFAULT_CPU_LIGHT_THRESHOLD;
  double cpu_heavy = DEFAULT_CPU_HEAVY_THRESHOLD;
  double burstiness_low = DEFAULT_BURSTINESS_LOW_THRESHOLD;
  double burstiness_high = DEFAULT_BURSTINESS_HIGH_THRESHOLD;

  bool operator==(const ClassificationThresholds&) const = default;
};

/// "compute_light" below `light_threshold`, "compute_moderate" below `heavy_threshold`,
/// else "compute_heavy" (so NaN is heavy).
std::string classify_workload_type(double avg_cpu,
                                   double light_threshold = DEFAULT_CPU_LIGHT_THRESHOLD,
                                   double heavy_threshold = DEFAULT_CPU_HEAVY_THRESHOLD);

/// "low" for an average below 1 % (fixed) or a coefficient below `low_threshold`,
/// "moderate" below `high_threshold`, else "high".
std::string classify_burstiness(double coeff_var, double avg_cpu,
                                double low_threshold = DEFAULT_BURSTINESS_LOW_THRESHOLD,
                                double high_threshold = DEFAULT_BURSTINESS_HIGH_THRESHOLD);

/// "idle" (average ≤ 0.5 or peak 0), else by peak ÷ average: "steady" up to 1.5,
/// "cyclical" up to 3, else "spiky". These thresholds are fixed.
std::string classify_pattern(double avg_cpu, double peak_cpu);

struct WorkloadClassification {
  std::string workload_type;
  std::string pattern;
  std::string burstiness;
  /// `workload_type`, `pattern`, `burstiness`, in this order.
  Value to_record() const;
};

/// The three labels under `thresholds`.
WorkloadClassification classify_workload(double avg_cpu, double peak_cpu, double coeff_var,
                                         const ClassificationThresholds& thresholds = {});

}  // namespace kelvora::analysis
