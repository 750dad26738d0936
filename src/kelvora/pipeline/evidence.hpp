#pragma once
// The evidence behind a recommendation: used-memory history read from a workload, the
// memory floor a memory-aware scan holds candidates to, and the grade of a pack.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/core/value.hpp"
#include "kelvora/models/decision.hpp"

namespace kelvora::pipeline {

/// Keys of a raw workload that carry its used-memory history (percent of provisioned
/// memory). The analysis table carries them beside the profile columns.
inline constexpr const char* MEMORY_SOURCE_KEY = "memory_source";
inline constexpr const char* P99_MEMORY_KEY = "p99_memory_util";

/// Whether a scan keeps candidates at or above the memory a workload needs.
enum class MemoryAware : bool { No = false, Yes = true };

/// Windows that earn a grade: a week of samples for high, a day for medium.
inline constexpr double HIGH_EVIDENCE_HOURS = 7 * 24.0;
inline constexpr double MEDIUM_EVIDENCE_HOURS = 24.0;
inline constexpr double HIGH_EVIDENCE_COMPLETENESS = 0.90;
inline constexpr double MEDIUM_EVIDENCE_COMPLETENESS = 0.75;
/// Headroom over the 99th percentile of used memory.
inline constexpr double MEMORY_HEADROOM = 1.25;
inline constexpr double FULL_PERCENT = 100.0;

struct MemoryHistory {
  enum class Fault { None, Negative, OverFull };
  /// A source is named and the 99th percentile is a usable percentage.
  bool present = false;
  /// The 99th percentile of used memory in percent, capped at 100.
  double p99_percent = 0.0;
  Fault fault = Fault::None;
  /// The percentage as reported, when it was out of range.
  double reported_percent = 0.0;
};

/// The used-memory history a row carries: present when `memory_source` is given (not null,
/// not empty) and `p99_memory_util` is a finite number. A negative percentage is ignored
/// (no history), one over 100 is capped at 100; `fault` says which happened.
MemoryHistory read_memory_history(const Value& row);
/// The same from the two cells (null where the row lacks the key).
MemoryHistory read_memory_history(const Value* memory_source, const Value* p99_memory_util);

enum class MemoryRule { None, History, Provisioned };

/// "none", "history", "provisioned".
std::string_view memory_rule_name(MemoryRule rule);

struct MemoryFloor {
  MemoryRule rule = MemoryRule::None;
  std::optional<double> floor_gb;
};

/// The memory a candidate must have: the 99th percentile of used memory × the provisioned
/// memory × 1.25 with history, else the provisioned memory. No floor when the provisioned
/// memory is unknown, not finite or not positive.
MemoryFloor memory_floor(double provisioned_gb, const MemoryHistory& history);

struct EvidenceInputs {
  std::string provider = {};  ///< the workload's cloud ("AWS", "Azure", "GCP")
  std::optional<double> completeness = {}, window_hours = {};
  MemoryHistory memory = {};
  bool baseline_price_found = false;
  std::optional<double> current_memory_gb = {};
  std::vector<std::optional<double>> candidate_memory_gb = {};
  MemoryFloor floor = {};
};

/// The grade and its reasons: "high" with at least 7 days, 90 % complete and memory
/// measured; "medium" with at least 24 hours and 75 % complete; else "low". A candidate
/// with less memory than the current size while memory was not measured makes it "low".
models::Evidence grade_evidence(const EvidenceInputs& inputs);

}  // namespace kelvora::pipeline
