/*
 * Reduces a VM's used-memory samples to an average, a peak and two percentiles, and writes them to
 * its workload record. Where a service reports free bytes, they are first converted to a used
 * percentage. The samples are then cleaned, logged if anything changed, and summarised; the
 * optional result goes to the append step, which writes the same keys whether or not there are
 * metrics.
 */
#include "kelvora/analysis/memory_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "kelvora/analysis/statistics.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/models/record_builder.hpp"

namespace kelvora::analysis {

namespace {

const log::Logger logger{"kelvora.analysis.memory_metrics"};

constexpr double FULL_PERCENT = 100.0;
constexpr double BYTES_PER_GIB = 1024.0 * 1024.0 * 1024.0;

}  // namespace

Value memory_source_value(MemorySource source) {
  switch (source) {
    case MemorySource::Platform:
      return "platform";
    case MemorySource::Agent:
      return "agent";
    case MemorySource::None:
      break;
  }
  return nullptr;
}

std::optional<double> used_percent_from_available(double available_bytes, std::optional<double> memory_gb) {
  // The size is tested before it is dereferenced and must be positive, because it becomes the
  // divisor below.
  if (!memory_gb || !std::isfinite(*memory_gb) || *memory_gb <= 0.0 || !std::isfinite(available_bytes)) return std::nullopt;
  const double total = *memory_gb * BYTES_PER_GIB;
  if (available_bytes < 0.0 || available_bytes > total) return std::nullopt;
  // With 8 GiB in total and 2 GiB available this is 100 × (1 − 0.25) = 75.
  return FULL_PERCENT * (1.0 - available_bytes / total);
}

std::optional<MemoryMetrics> compute_memory_metrics(MemorySamples samples, const SampleSource& source) {
  std::vector<double>& used = samples.used_percent;
  // Dropping comes before capping, so an infinite value is removed and not turned into 100. NaN
  // has to go as well, as it would spoil the average and the ordering max_element relies on.
  const std::size_t dropped = std::erase_if(used, [](double v) { return !std::isfinite(v) || v < 0.0; }) + samples.unreadable;
  std::size_t capped = 0;
  for (double& v : used) {
    if (v > FULL_PERCENT) {
      v = FULL_PERCENT;
      ++capped;
    }
  }
  // Logged before the empty check, so a VM that loses its last sample here still leaves a trace.
  if (dropped + capped > 0)
    logger.warning("memory_samples_adjusted", {{"provider", std::string(source.provider)},
                                               {"workload_id", std::string(source.workload_id)},
                                               {"dropped", dropped},
                                               {"capped", capped},
                                               {"kept", used.size()}});
  if (used.empty()) return std::nullopt;
  MemoryMetrics m;
  m.avg = std::accumulate(used.begin(), used.end(), 0.0) / static_cast<double>(used.size());
  m.peak = *std::max_element(used.begin(), used.end());
  // There is no minimum sample count: a single sample is its own average, peak and percentiles.
  // For 40 and 60 the p95 is 40 × 0.05 + 60 × 0.95 = 59.
  m.p95 = calculate_percentile(used, 95);
  m.p99 = calculate_percentile(used, 99);
  m.datapoints = static_cast<std::int64_t>(used.size());
  return m;
}

void append_memory_analysis(Value& record, MemorySource source, const std::optional<MemoryMetrics>& metrics) {
  const auto number = [&metrics](double MemoryMetrics::*field) { return metrics ? Value(*metrics.*field) : Value(nullptr); };
  models::append_member(record, "memory_source", memory_source_value(metrics ? source : MemorySource::None));
  models::append_member(record, "avg_memory_util", number(&MemoryMetrics::avg));
  models::append_member(record, "peak_memory_util", number(&MemoryMetrics::peak));
  models::append_member(record, "p95_memory_util", number(&MemoryMetrics::p95));
  models::append_member(record, "p99_memory_util", number(&MemoryMetrics::p99));
  models::append_member(record, "memory_datapoint_count", metrics ? Value(metrics->datapoints) : Value(nullptr));
  // Written as null even when metrics exist, to hold the key's place in the record.
  models::append_member(record, MEMORY_GB_PROVISIONED_KEY, nullptr);
}

}  // namespace kelvora::analysis
