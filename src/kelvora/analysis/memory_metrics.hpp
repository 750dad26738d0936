#pragma once
// The used-memory block of a raw workload record, shared by the three discoveries. Memory
// history is optional: the platform reports it on Azure, an agent on AWS and Google.
//
//   analysis::MemorySamples samples;           // used percent per interval, in time order
//   analysis::append_memory_analysis(record, source,
//       analysis::compute_memory_metrics(std::move(samples), {"AWS", instance_id}));

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kelvora/analysis/cpu_metrics.hpp"
#include "kelvora/core/value.hpp"

namespace kelvora::analysis {

/// Where a workload's memory history came from.
enum class MemorySource { None, Platform, Agent };

/// "platform", "agent"; null for none.
Value memory_source_value(MemorySource source);

/// Used memory in percent of the VM's memory, one value per interval.
struct MemorySamples {
  std::vector<double> used_percent = {};
  std::size_t unreadable = 0;  ///< values sent that were no number (left out)
};

struct MemoryMetrics {
  double avg = 0.0, peak = 0.0, p95 = 0.0, p99 = 0.0;
  std::int64_t datapoints = 0;
};

/// Azure reports the bytes still available: used percent of `memory_gb` (GiB). Nothing when
/// the size's memory is unknown or not positive, or the value is negative or above it.
std::optional<double> used_percent_from_available(double available_bytes, std::optional<double> memory_gb);

/// The statistics, or nothing without a usable sample. A sample that is not finite or below
/// zero is dropped; one above 100 % is capped at 100 (agents report rounding overshoots).
/// Either logs "memory_samples_adjusted" (warning) once with `dropped` and `capped`.
std::optional<MemoryMetrics> compute_memory_metrics(MemorySamples samples, const SampleSource& source);

/// Appends `memory_source`, `avg_memory_util`, `peak_memory_util`, `p95_memory_util`,
/// `p99_memory_util`, `memory_datapoint_count` (null without metrics; the source is null
/// then too) and `memory_gb_provisioned` (null: the scan fills it in from the price of the
/// current size once prices are known).
void append_memory_analysis(Value& record, MemorySource source, const std::optional<MemoryMetrics>& metrics);

/// The key `append_memory_analysis` leaves for the scan to fill.
inline constexpr const char* MEMORY_GB_PROVISIONED_KEY = "memory_gb_provisioned";

}  // namespace kelvora::analysis
