#pragma once
// The analysis half of a scan: profiles, candidate sets and decision packs from raw
// workloads and unified pricing records.

#include "kelvora/core/time.hpp"
#include "kelvora/core/value.hpp"
#include "kelvora/models/pricing_records.hpp"
#include "kelvora/pipeline/candidates.hpp"
#include "kelvora/pipeline/decision_packs.hpp"

namespace kelvora::pipeline {

struct AnalysisOptions {
  CandidateOptions candidates = {};
  DecisionPackOptions decision_packs = {};

  bool operator==(const AnalysisOptions&) const = default;
};

struct AnalysisOutput {
  Records profiles;
  CandidateSets candidate_sets;  ///< by workload id, in order
  std::vector<models::DecisionPack> decision_packs;
};

/// Profiles, candidate sets and decision packs from raw workloads and unified pricing
/// records, with the empty-input rules and the table<->row conversions of the scan:
/// no candidates without profiles or prices, no packs without candidate sets; each set
/// holds its workload's lead columns once and the offer cells of every candidate (empty
/// numeric cells NaN).
/// The packs are stamped with `clock`'s now. A field of a profile row or a pricing record
/// holding more than 4096 bytes of text is an `InvalidArgumentError` (it would be copied into
/// every candidate row that uses it).
AnalysisOutput analyse(const Records& raw_workloads, const models::PricingRecords& pricing_records,
                       const AnalysisOptions& options, const Clock& clock);

}  // namespace kelvora::pipeline
