#pragma once
// Candidate generation: for each profiled workload, its current VM size in the price
// table (the baseline), a resource band chosen from its CPU statistics, and the cheapest
// AWS and Azure offers inside that band.
//
// One workload's failure never stops the others: it gets an empty set and an error event.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelvora/core/value.hpp"
#include "kelvora/pipeline/evidence.hpp"
#include "kelvora/models/candidate.hpp"
#include "kelvora/pipeline/price_table.hpp"
#include "kelvora/pipeline/table.hpp"

namespace kelvora::pipeline {

inline constexpr std::int64_t DEFAULT_TOP_N_PER_BAND = 25;

struct CandidateOptions {
  /// The most offers kept in one workload's set.
  std::int64_t top_n_per_band = DEFAULT_TOP_N_PER_BAND;
  /// Whose offers the price table proposes (and whether Google VMs have baselines).
  OfferedClouds offered = {};
  /// With Yes, no candidate has less memory than the workload needs (`memory_floor`).
  MemoryAware memory_aware = MemoryAware::No;

  bool operator==(const CandidateOptions&) const = default;
};

using CandidateSets = models::CandidateSets;

/// The candidate set of every profile row, in table order (only rows whose `workload_id`
/// is in `workload_ids` when that list is not empty), with at most
/// `options.top_n_per_band` rows each. Logs "candidate_set_built" per workload, or
/// "candidate_set_error" and stores an empty set when a workload fails.
CandidateSets build_candidate_sets(const Table& profiles, const PriceTable& prices,
                                   const CandidateOptions& options,
                                   const std::vector<std::string>& workload_ids = {});

/// One workload's candidate set: ascending by price, at most `top_n_per_band` rows, the
/// fifteen workload/baseline columns first. Fails when the baseline is not in the price
/// table and the profile lacks `vcpu` or `memory_gb`. Memory-aware, the band's memory
/// floor is raised to what the workload needs (the row's memory history, else the
/// baseline's memory); a workload of unknown memory keeps the band as it is.
models::CandidateSet build_candidates(const Value& workload_row, const PriceTable& prices,
                                      std::int64_t top_n_per_band = DEFAULT_TOP_N_PER_BAND,
                                      MemoryAware memory_aware = MemoryAware::No);

/// The workload's current offer in the price table (cheapest matching row with a positive
/// price, Linux first). Throws `Error` naming the instance and region when none matches,
/// or the provider when it is neither AWS nor Azure (nor Google, when Google is offered).
Value find_current_instance_row(const Value& workload_row, const PriceTable& prices);

/// False for null and NaN; otherwise whether the value's trimmed, lower-cased text is
/// something other than "", "none" or "unknown".
bool is_residency_constrained(const Value& value);

/// Writes `set` to "candidates_{workload_id}.csv" in `out_dir` (created if missing) and
/// returns the path. An id that is not a plain file name is refused.
std::filesystem::path write_candidate_file(const std::filesystem::path& out_dir,
                                           std::string_view workload_id, const Table& set);

}  // namespace kelvora::pipeline
