#pragma once
// Typed forms of the workload records: the CPU statistics block, the raw workload that
// discovery hands to profiling, and the profile row. The pipeline itself passes the
// record forms; these name the contract and read records for callers that want types.

#include <cstdint>
#include <optional>
#include <string>

#include "kelvora/core/value.hpp"

namespace kelvora::models {

/// The look-back window, in hours, unless configured otherwise.
inline constexpr std::int64_t DEFAULT_OBSERVATION_HOURS = 24;

/// Keys of the CPU statistics block, in record order.
inline constexpr const char* CPU_METRICS_KEYS[] = {
    "avg_cpu_util",
    "peak_cpu_util",
    "min_cpu_util",
    "p50_cpu_util",
    "p95_cpu_util",
    "p99_cpu_util",
    "coefficient_of_variation",
    "observation_hours",
    "datapoint_count",
    "expected_datapoints",
    "data_completeness",
    "observation_start",
    "observation_end",
};

/// CPU utilisation over the look-back window, in percent (0 to 100).
struct CpuMetrics {
  double avg_cpu_util = 0.0;
  double peak_cpu_util = 0.0;
  double min_cpu_util = 0.0;
  double p50_cpu_util = 0.0;
  double p95_cpu_util = 0.0;
  double p99_cpu_util = 0.0;
  double coefficient_of_variation = 0.0;
  std::int64_t observation_hours = DEFAULT_OBSERVATION_HOURS;
  std::int64_t datapoint_count = 0;
  std::int64_t expected_datapoints = 0;
  /// A fraction, not a percentage; may exceed 1. Written as the integer 0 when the window
  /// holds no expected samples.
  double data_completeness = 0.0;
  std::string observation_start;  ///< ISO 8601, UTC, "+00:00"
  std::string observation_end;

  /// Appends the thirteen keys, in order, to `record`.
  void append_to(Value& record) const;
  /// The thirteen keys as one record.
  Value to_record() const;
  bool operator==(const CpuMetrics&) const = default;
};

/// One discovered VM, as discovery hands it to profiling.
struct RawWorkload {
  std::string provider;  ///< "AWS", "Azure" or "GCP"
  std::optional<std::string> instance_id, instance_type, region, availability_zone, launch_time,
      subscription_id, resource_group, vm_name, vm_size, location, created_time;
  std::optional<std::int64_t> vcpu;
  std::optional<double> memory_gb;
  std::string environment = "unknown";
  std::string criticality = "medium";
  std::string latency_sensitivity = "medium";
  std::optional<std::string> data_residency_requirement;
  Value tags = Value::object();  ///< text → text, in the order read
  CpuMetrics metrics;
  std::string workload_type, pattern, burstiness;
  double utilization_efficiency = 0.0;

  /// Reads a raw workload record. Keys it does not name (GCP's `zone`, `instance_name`,
  /// `labels`) are ignored. A missing or unknown provider, or a value of the wrong type,
  /// is an `InvalidArgumentError`.
  static RawWorkload from_record(const Value& record);
  /// Every field in declaration order, then the three derived values.
  Value to_record() const;

  /// `instance_id`, else `vm_name`, else empty.
  std::string workload_id() const;
  /// `region`, else `location`, else empty.
  std::string normalised_region() const;
  /// `instance_type`, else `vm_size`, else empty.
  std::string normalised_instance_type() const;
  CpuMetrics to_cpu_metrics() const { return metrics; }
};

/// One profile row in typed form.
struct WorkloadProfile {
  std::string workload_id, provider, region, instance_type;
  std::optional<std::int64_t> vcpu;
  std::optional<double> memory_gb;
  double avg_cpu_util = 0.0;
  double peak_cpu_util = 0.0;
  std::string pattern;
  std::int64_t observation_hours = DEFAULT_OBSERVATION_HOURS;
  std::int64_t datapoints = 0;
  double min_cpu_util = 0.0, p50_cpu_util = 0.0, p95_cpu_util = 0.0, p99_cpu_util = 0.0;
  double coefficient_of_variation = 0.0;
  double data_completeness = 0.0;
  std::string workload_type, burstiness;
  double utilization_efficiency = 0.0;
  std::string environment = "unknown";
  std::string criticality = "medium";
  std::string latency_sensitivity = "medium";
  std::optional<std::string> data_residency, created_time, launch_time;
  std::optional<double> carbon_intensity_gco2e_kwh, hourly_emissions_kgco2e;
  std::optional<std::string> sustainability_source;

  /// Reads a profile row. `vcpu` and `memory_gb`: null, the empty text or a value that is
  /// not a number give null; `vcpu` is truncated toward zero ("4.0" gives 4). Other
  /// numeric fields take their default for null or the empty text; a text that is not a
  /// number there is an `InvalidArgumentError`, as is a missing required text.
  static WorkloadProfile from_record(const Value& row);
  /// The fields in profile-column order, numbers as numbers.
  Value to_record() const;
};

}  // namespace kelvora::models
