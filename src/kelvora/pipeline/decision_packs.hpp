#pragma once
// Decision packs (version "3.0"): per workload, the current VM with its utilisation,
// constraints and cost, and every candidate compared with it in cost and resources.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "kelvora/core/time.hpp"
#include "kelvora/core/value.hpp"
#include "kelvora/models/decision.hpp"
#include "kelvora/pipeline/candidates.hpp"
#include "kelvora/pipeline/evidence.hpp"
#include "kelvora/pipeline/table.hpp"

namespace kelvora::pipeline {

struct DecisionPackOptions {
  /// Hours in a month, for the monthly and yearly figures.
  std::int64_t assumed_hours_per_month = models::DEFAULT_HOURS_PER_MONTH;
  /// Whether the candidates were held to a memory floor, which the evidence records.
  MemoryAware memory_aware = MemoryAware::No;

  bool operator==(const DecisionPackOptions&) const = default;
};

/// One pack per entry of `candidate_sets` that has rows and a profile row, in the map's
/// order. Logs "decision_pack_skipped_empty", "decision_pack_workload_not_found" (both
/// skip the entry), "decision_pack_built", or "decision_pack_error" (the pack is lost).
std::vector<models::DecisionPack> build_decision_packs(const Table& profiles, const CandidateSets& candidate_sets,
                                                       const DecisionPackOptions& options, const Clock& clock);

/// The pack of one workload from its profile row and its candidate set (price ascending).
/// `generated_at` is `clock`'s now in local wall-clock time. The evidence reads the
/// row's memory history keys when it carries them.
models::DecisionPack build_decision_pack(const Value& workload_row, const models::CandidateSet& candidates,
                                         const DecisionPackOptions& options, const Clock& clock);

/// The same from a table of candidate rows (any columns; rows read cell by cell), as a record.
Value build_decision_pack(const Value& workload_row, const Table& candidates,
                          const DecisionPackOptions& options, const Clock& clock);

/// Writes the pack as UTF-8 JSON (two-space indent, non-ASCII unescaped, no final line
/// feed) to "decision_pack_{workload_id}.json" in `out_dir` and returns the path. An id
/// that is not a plain file name is refused.
std::filesystem::path write_decision_pack(const Value& pack, const std::filesystem::path& out_dir);

}  // namespace kelvora::pipeline
