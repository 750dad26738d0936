#pragma once
// The CPU block of a raw workload record, shared by the AWS, Azure and GCP discoveries:
// statistics over the look-back window's 5-minute samples, the three classification
// labels and the utilisation efficiency.
//
// An adapter reads "now" once (UTC), builds the window with `observation_window`, queries
// its monitoring service for that window, then:
//
//   auto metrics = analysis::compute_cpu_metrics(series, window, {"AWS", instance_id});
//   if (!metrics) return;                      // no samples: the VM yields no record
//   analysis::append_cpu_analysis(record, *metrics, thresholds);

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kelvora/analysis/classification.hpp"
#include "kelvora/core/time.hpp"
#include "kelvora/core/value.hpp"
#include "kelvora/models/workload.hpp"

namespace kelvora::analysis {

/// Samples per hour at one sample per 5 minutes.
inline constexpr std::int64_t SAMPLES_PER_HOUR = 60 / 5;

/// Bounds of a CPU sample that can be true, in percent. Shared-core (burstable) VMs report
/// bursts past 100 %; anything outside is a corrupt value, not a reading.
inline constexpr double MIN_CPU_SAMPLE_PERCENT = 0.0;
inline constexpr double MAX_CPU_SAMPLE_PERCENT = 400.0;

/// The monitoring samples of one VM, each list in time order.
struct CpuSeries {
  std::vector<double> averages = {};  ///< per-interval averages (required for a record)
  std::vector<double> maxima = {};    ///< per-interval maxima, where the service gives them
  std::vector<double> minima = {};    ///< per-interval minima, where the service gives them
  std::size_t unreadable = 0;         ///< samples sent that were no number (left out of the lists)
};

/// One monitoring value as a sample: a number, or a text that reads wholly as one (Azure
/// Monitor has sent numbers as text). Nothing for null, an interval without samples; for
/// anything else (booleans, other texts, lists, maps) nothing, and `unreadable` counts it.
std::optional<double> read_cpu_sample(const Value& value, std::size_t& unreadable);

/// True for a sample that can be a CPU utilisation: finite and within the two bounds.
bool plausible_cpu_sample(double percent);

/// Whose samples a series holds, for the log.
struct SampleSource {
  std::string_view provider;     ///< "AWS", "Azure", "GCP"
  std::string_view workload_id;  ///< instance id, or the VM name on Azure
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

/// What the discoveries call: drops from each list the samples that are not
/// `plausible_cpu_sample`, logs "cpu_samples_dropped" (warning) once with `provider`,
/// `workload_id`, `dropped` (those plus the unreadable ones) and `kept` (averages left)
/// when anything went, then computes the block from what is left (nullopt when no
/// average is left).
std::optional<models::CpuMetrics> compute_cpu_metrics(CpuSeries series, const SampleWindow& window,
                                                      const SampleSource& source);

/// `avg_cpu` ÷ 100 when it is greater than 0, else 0.0.
double utilization_efficiency(double avg_cpu);

/// Appends to `record`, in this order: the thirteen metric keys, `workload_type`,
/// `pattern`, `burstiness` (under `thresholds`) and
/// `utilization_efficiency`. Labels and efficiency use the unrounded statistics.
void append_cpu_analysis(Value& record, const models::CpuMetrics& metrics,
                         const ClassificationThresholds& thresholds);

}  // namespace kelvora::analysis
