#pragma once
// The CPU block of a raw workload record, shared by the AWS, Azure and GCP discoveries:
// statistics over the look-back window's 5-minute samples, the three classification
// labels and the utilisation efficiency.
//
// An adapter reads "now" once (UTC), builds the window with `observation_window`, queries
// its monitoring service for that window, then:
//
//   auto metrics = analysis::compute_cpu_metrics(series, window);
//   if (!metrics) return;                      // no samples: the VM yields no record
//   analysis::append_cpu_analysis(record, *metrics, thresholds);

#include <cstdint>
#include <optional>
#include <vector>

#include "kelvora/analysis/classification.hpp"
#include "kelvora/core/time.hpp"
#include "kelvora/core/value.hpp"
#include "kelvora/models/workload.hpp"

namespace kelvora::analysis {

/// Samples per hour at one sample per 5 minutes.
inline constexpr std::int64_t SAMPLES_PER_HOUR = 60 / 5;

/// The monitoring samples of one VM, each list in time order.
struct CpuSeries {
  std::vector<double> averages = {};  ///< per-interval averages (required for a record)
  std::vector<double> maxima = {};    ///< per-interval maxima, where the service gives them
  std::vector<double> minima = {};    ///< per-interval minima, where the service gives them
};

struct SampleWindow {
  Instant start;
  Instant end;
  std::int64_t hours = models::DEFAULT_OBSERVATION_HOURS;
};

/// The window from `now` − `hours` to `now`.
SampleWindow observation_window(Instant now, std::int64_t hours);

/// The statistics block, or nullopt when `series.averages` is empty. The peak is the
/// highest maximum (the highest average without maxima), the minimum likewise; with fewer
/// than five samples p50 is the mean and p95/p99 the peak.
std::optional<models::CpuMetrics> compute_cpu_metrics(const CpuSeries& series,
                                                      const SampleWindow& window);

/// `avg_cpu` ÷ 100 when it is greater than 0, else 0.0.
double utilization_efficiency(double avg_cpu);

/// Appends to `record`, in this order: the thirteen metric keys, `workload_type`,
/// `pattern`, `burstiness` (under `thresholds`) and
/// `utilization_efficiency`. Labels and efficiency use the unrounded statistics.
void append_cpu_analysis(Value& record, const models::CpuMetrics& metrics,
                         const ClassificationThresholds& thresholds);

}  // namespace kelvora::analysis
