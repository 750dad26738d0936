/*
 * Turns one VM's monitoring samples into the CPU statistics and labels of its workload record.
 * Single values are read into numbers first and gathered into a series; the overload that takes a
 * source then filters the series, logs what went and hands the rest to the overload that does the
 * arithmetic. The resulting metrics are appended to the record, with labels and efficiency derived
 * from the same numbers. An empty list of averages ends this path with nullopt, so the caller must
 * test the result before appending.
 */
#include "kelvora/analysis/cpu_metrics.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "kelvora/analysis/classification.hpp"
#include "kelvora/analysis/statistics.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/text_forms.hpp"

namespace kelvora::analysis {

namespace {

const log::Logger logger{"kelvora.analysis.cpu_metrics"};

// Below this many samples, interpolated percentiles say nothing the mean and peak don't.
constexpr std::size_t MIN_SAMPLES_FOR_PERCENTILES = 5;
constexpr double PERCENT = 100.0;

// The first largest (smallest) value, as a left-to-right scan finds it.
double highest(const std::vector<double>& values) {
  // The list must not be empty, since front() is read unchecked; compute_cpu_metrics tests each
  // list before it calls this or `lowest`.
  double best = values.front();
  for (double v : values)
    if (v > best) best = v;
  return best;
}

double lowest(const std::vector<double>& values) {
  double best = values.front();
  for (double v : values)
    if (v < best) best = v;
  return best;
}

std::size_t drop_implausible(std::vector<double>& samples) {
  return std::erase_if(samples, [](double v) { return !plausible_cpu_sample(v); });
}

}  // namespace

std::optional<double> read_cpu_sample(const Value& value, std::size_t& unreadable) {
  if (value.is_null()) return std::nullopt;
  std::optional<double> number;
  if (value.is_number())
    number = value.get<double>();
  else if (value.is_string())
    number = parse_real(value.get_ref<const std::string&>());
  // Null has already returned above, so a gap in the data is not counted here; a text such as
  // "n/a" or a boolean is.
  if (!number) ++unreadable;
  return number;
}

bool plausible_cpu_sample(double percent) {
  return std::isfinite(percent) && percent >= MIN_CPU_SAMPLE_PERCENT && percent <= MAX_CPU_SAMPLE_PERCENT;
}

std::optional<models::CpuMetrics> compute_cpu_metrics(CpuSeries series, const SampleWindow& window,
                                                      const SampleSource& source) {
  // The lists are filtered independently and may end up with different lengths, which is harmless
  // because nothing pairs them by index. An interval that is corrupt in all three lists counts
  // three times in `dropped`, while `kept` counts averages only.
  const std::size_t dropped = drop_implausible(series.averages) + drop_implausible(series.maxima) +
                              drop_implausible(series.minima) + series.unreadable;
  if (dropped > 0)
    logger.warning("cpu_samples_dropped", {{"provider", std::string(source.provider)},
                                           {"workload_id", std::string(source.workload_id)},
                                           {"dropped", dropped},
                                           {"kept", series.averages.size()}});
  return compute_cpu_metrics(series, window);
}

SampleWindow observation_window(Instant now, std::int64_t hours) {
  return SampleWindow{.start = now - std::chrono::hours(hours), .end = now, .hours = hours};
}

std::optional<models::CpuMetrics> compute_cpu_metrics(const CpuSeries& series,
                                                      const SampleWindow& window) {
  const auto& a = series.averages;
  if (a.empty()) return std::nullopt;
  models::CpuMetrics m;
  double sum = 0.0;
  for (double v : a) sum += v;
  m.avg_cpu_util = sum / static_cast<double>(a.size());
  // Maxima are optional, and a list that was filtered down to nothing also falls back to the
  // averages.
  m.peak_cpu_util = series.maxima.empty() ? highest(a) : highest(series.maxima);
  m.min_cpu_util = series.minima.empty() ? lowest(a) : lowest(series.minima);
  // Percentiles come from the averages, never the maxima. For 10, 20, 30, 40, 50 the p95 rank is
  // 0.95 × 4 = 3.8, giving 40 × 0.2 + 50 × 0.8 = 48.
  if (a.size() >= MIN_SAMPLES_FOR_PERCENTILES) {
    m.p50_cpu_util = calculate_percentile(a, 50);
    m.p95_cpu_util = calculate_percentile(a, 95);
    m.p99_cpu_util = calculate_percentile(a, 99);
  } else {
    m.p50_cpu_util = m.avg_cpu_util;
    m.p95_cpu_util = m.peak_cpu_util;
    m.p99_cpu_util = m.peak_cpu_util;
  }
  m.coefficient_of_variation = coefficient_of_variation(a, m.avg_cpu_util);
  m.observation_hours = window.hours;
  // A 24-hour window expects 24 × 12 = 288 samples, so 144 averages give a completeness of 0.5. A
  // window of zero hours gives 0.0 instead of a division by zero.
  m.expected_datapoints = window.hours * SAMPLES_PER_HOUR;
  m.datapoint_count = static_cast<std::int64_t>(a.size());
  m.data_completeness = m.expected_datapoints > 0 ? static_cast<double>(m.datapoint_count) /
                                                        static_cast<double>(m.expected_datapoints)
                                                  : 0.0;
  m.observation_start = format_iso(window.start);
  m.observation_end = format_iso(window.end);
  return m;
}

double utilization_efficiency(double avg_cpu) { return avg_cpu > 0 ? avg_cpu / PERCENT : 0.0; }

void append_cpu_analysis(Value& record, const models::CpuMetrics& metrics,
                         const ClassificationThresholds& thresholds) {
  metrics.append_to(record);
  const auto labels = classify_workload(metrics.avg_cpu_util, metrics.peak_cpu_util,
                                        metrics.coefficient_of_variation, thresholds);
  record["workload_type"] = labels.workload_type;
  record["pattern"] = labels.pattern;
  record["burstiness"] = labels.burstiness;
  record["utilization_efficiency"] = utilization_efficiency(metrics.avg_cpu_util);
}

}  // namespace kelvora::analysis
