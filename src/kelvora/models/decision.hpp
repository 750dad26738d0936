#pragma once
// Typed form of a decision pack (version "3.0"): the current VM of one workload and every
// candidate offer compared with it. `to_record` writes the keys in their fixed order and
// absent values as null, never omitted.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvora/core/value.hpp"

namespace kelvora::models {

/// Hours in a month for monthly and yearly costs, unless configured otherwise.
inline constexpr std::int64_t DEFAULT_HOURS_PER_MONTH = 730;

inline constexpr const char* DECISION_PACK_VERSION = "3.0";
inline constexpr const char* DECISION_PACK_DESCRIPTION =
    "Simplified decision pack for AI evaluation. Contains Workload (current VM) and Candidates "
    "(alternative VM options).";
inline constexpr const char* WORKLOAD_DESCRIPTION =
    "Current virtual machine configuration and utilization characteristics";
inline constexpr const char* DECISION_PACK_ID_PREFIX = "dp_";

struct CurrentVM {
  std::string provider, region, instance_type;
  std::optional<double> vcpu, memory_gb;
  std::string operating_system = "Linux";
};

struct CpuUtilisation {
  std::optional<double> average_percent, peak_percent, p50_percent, p95_percent, p99_percent,
      min_percent;
};

struct WorkloadCharacteristics {
  std::string pattern, workload_type, burstiness;
  std::optional<double> coefficient_of_variation, utilization_efficiency;
};

struct ObservationWindow {
  std::optional<double> observation_hours, datapoints, data_completeness;
};

struct Constraints {
  std::string data_residency, criticality, latency_sensitivity, environment;
};

struct CurrentCost {
  double price_per_hour_usd = 0.0, price_per_month_usd = 0.0, price_per_year_usd = 0.0;
};

struct WorkloadSummary {
  std::string workload_id;
  std::string workload_description = WORKLOAD_DESCRIPTION;
  CurrentVM current_vm;
  CpuUtilisation cpu_utilization;
  WorkloadCharacteristics characteristics;
  ObservationWindow observation;
  Constraints constraints;
  std::optional<CurrentCost> current_cost;
};

struct CostComparison {
  double candidate_price_per_hour_usd = 0.0, candidate_price_per_month_usd = 0.0,
         candidate_price_per_year_usd = 0.0, cost_change_per_hour_usd = 0.0,
         cost_change_per_month_usd = 0.0, cost_change_per_year_usd = 0.0;
  std::optional<double> savings_percent;
};

struct ResourceComparison {
  std::optional<double> vcpu_ratio, memory_ratio;
  std::optional<std::string> vcpu_change, memory_change;
};

struct Changes {
  std::optional<bool> provider_change, region_change;
};

struct DecisionCandidate {
  std::string provider, region, instance_type;
  std::optional<double> vcpu, memory_gb;
  std::string operating_system = "Linux";
  std::optional<CostComparison> cost_comparison;
  std::optional<ResourceComparison> resource_comparison;
  Changes changes;
  std::string selection_band;
};

struct DecisionPackMetadata {
  std::int64_t total_candidates = 0;
  std::int64_t assumed_hours_per_month = DEFAULT_HOURS_PER_MONTH;
  std::string currency = "USD";
};

/// Grades of the evidence behind a pack, strongest first.
inline constexpr const char* EVIDENCE_HIGH = "high";
inline constexpr const char* EVIDENCE_MEDIUM = "medium";
inline constexpr const char* EVIDENCE_LOW = "low";

/// What the recommendation rests on: how much CPU history there was, whether memory was
/// measured and the current price known, and the grade these earn with the reasons in words.
struct Evidence {
  std::string grade = EVIDENCE_LOW;
  std::vector<std::string> reasons = {};
  std::optional<double> cpu_completeness = {};  ///< fraction of the window with CPU samples
  std::optional<double> window_hours = {};
  bool memory_history = false;
  bool baseline_price_found = false;
  /// Candidates with less memory than the current size while memory was not measured.
  std::int64_t unmeasured_memory_cuts = 0;
  /// The size a memory cut is measured against (the baseline's memory).
  std::optional<double> current_memory_gb = {};
  /// The memory floor candidates had to meet: "history", "provisioned" or "none".
  std::string memory_rule = "none";
  std::optional<double> memory_floor_gb = {};

  bool operator==(const Evidence&) const = default;
};

struct DecisionPack {
  std::string decision_pack_version = DECISION_PACK_VERSION;
  std::string decision_pack_id;
  std::string generated_at;  ///< local time without offset
  std::string description = DECISION_PACK_DESCRIPTION;
  WorkloadSummary workload;
  std::vector<DecisionCandidate> candidates;
  DecisionPackMetadata metadata;
  /// Written after `metadata`; a pack read from an older dump has none.
  std::optional<Evidence> evidence;
  /// A pack a dump held in a shape the fields above cannot give back exactly, kept as it
  /// was read so a replay writes it back unchanged; the fields then keep their defaults.
  std::optional<Value> kept;

  /// The pack of a dump record: typed when `to_record` gives the record back exactly,
  /// otherwise kept as it is.
  static DecisionPack read(Value record);
  /// Reads a pack record. Missing keys take the defaults above; a value of the wrong type
  /// is an `InvalidArgumentError`.
  static DecisionPack from_record(const Value& record);
  /// The pack's record (for a kept pack, the value as it was read).
  Value to_record() const;
};

}  // namespace kelvora::models
