#pragma once
// The best offer of a decision pack and the totals over a scan's packs: one rule for the
// console summary and the HTML report, so both name the same offer for a workload.

#include <cstdint>
#include <vector>

#include "kelvora/core/value.hpp"
#include "kelvora/models/decision.hpp"

namespace kelvora::engine {

/// The candidate of `pack` with the strictly highest numeric `savings_percent` in its
/// `cost_comparison` (the first of equals; not-a-number never wins), or nullptr when no
/// candidate has one. Entries that are not maps are skipped; the result is a member of the
/// pack's `candidates`.
const Value* best_offer(const Value& pack);

/// Monthly costs over the packs whose current cost and best-offer price are both known.
struct OfferTotals {
  double current_monthly_usd = 0.0;
  double best_monthly_usd = 0.0;
  /// Packs that added to the two sums; both sums mean nothing while this is 0.
  std::int64_t priced_packs = 0;
  /// Packs whose best offer lies in another cloud than the current VM (priced or not).
  std::int64_t cross_cloud = 0;

  double monthly_saving_usd() const { return current_monthly_usd - best_monthly_usd; }
};

/// Sums `packs` in order from 0.0 without rounding. A pack without a best offer adds
/// nothing; cloud names compare without case, and an empty one never counts as a move.
/// Typed packs are read by their fields, kept ones by the rules above, with one result.
OfferTotals offer_totals(const std::vector<models::DecisionPack>& packs);

/// The current VM's `price_per_month_usd`, when it is a number.
const Value* current_monthly_cost(const Value& pack);

/// The offer's `candidate_price_per_month_usd`, when it is a number.
const Value* offer_monthly_price(const Value& candidate);

/// A `provider` member in lower case; missing, null or empty gives the empty text.
std::string cloud_key(const Value& record);

/// Decision packs per evidence grade; packs without a known grade are not counted.
struct EvidenceCounts {
  std::int64_t high = 0, medium = 0, low = 0;
  std::int64_t graded() const { return high + medium + low; }
};

/// Typed packs are counted by their evidence, kept ones by their record's `evidence.grade`.
EvidenceCounts evidence_counts(const std::vector<models::DecisionPack>& packs);

}  // namespace kelvora::engine
