#pragma once
// Typed form of one candidate row: one VM offer for one workload, beside the workload's
// baseline and the band that selected it.

#include <optional>
#include <string>

#include "kelvora/core/value.hpp"

namespace kelvora::models {

/// The fifteen columns every candidate row starts with, in order; the offer's price
/// columns follow.
inline constexpr const char* CANDIDATE_LEAD_COLUMNS[] = {
    "workload_id",
    "baseline_provider",
    "baseline_region",
    "baseline_instance",
    "baseline_price_per_hour_usd",
    "baseline_vcpu",
    "baseline_memory_gb",
    "baseline_resolved",
    "baseline_os",
    "band",
    "workload_avg_cpu",
    "workload_p95_cpu",
    "workload_cv",
    "workload_type",
    "workload_burstiness",
};

struct CandidateRecord {
  std::string workload_id;
  std::string baseline_provider, baseline_region, baseline_instance;
  std::optional<double> baseline_price_per_hour_usd, baseline_vcpu, baseline_memory_gb;
  bool baseline_resolved = true;
  std::string baseline_os = "Unknown";
  std::string band;
  std::optional<double> workload_avg_cpu, workload_p95_cpu, workload_cv;
  std::string workload_type, workload_burstiness;
  std::string provider, instance;
  std::optional<double> vcpu, memory_gb;
  std::string region;
  std::string os = "Unknown";
  double price_per_hour_usd = 0.0;
  std::string source_file;

  /// Reads a candidate row; the offer's fields come from the price columns (`Provider`,
  /// `vCPU`, …) or from their own names. The baseline price and the three workload
  /// figures turn null, the empty text and NaN into null. A missing `workload_id` or a
  /// value of the wrong type is an `InvalidArgumentError`.
  static CandidateRecord from_record(const Value& row);
  /// The candidate columns in order (fifteen lead columns, then the eight price columns).
  Value to_record() const;
};

}  // namespace kelvora::models
