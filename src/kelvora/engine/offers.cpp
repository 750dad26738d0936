#include "kelvora/engine/offers.hpp"

#include <cmath>
#include <limits>

#include "kelvora/core/json_io.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/core/value_access.hpp"
#include "kelvora/models/decision.hpp"

namespace kelvora::engine {

namespace {

const Value* number_member(const Value* container, const char* key) {
  const Value* value = container ? find_member(*container, key) : nullptr;
  return value != nullptr && value->is_number() ? value : nullptr;
}

}  // namespace

const Value* best_offer(const Value& pack) {
  const Value* candidates = find_member(pack, "candidates");
  if (candidates == nullptr || !candidates->is_array()) return nullptr;
  const Value* best = nullptr;
  // Starting below every number keeps the comparison strict from the first candidate on;
  // a NaN compares false and so never takes the place.
  double best_savings = -std::numeric_limits<double>::infinity();
  for (const auto& candidate : *candidates) {
    if (!candidate.is_object()) continue;
    const Value* savings = number_member(find_member(candidate, "cost_comparison"), "savings_percent");
    if (savings == nullptr) continue;
    const double value = savings->get<double>();
    if (value > best_savings) {
      best = &candidate;
      best_savings = value;
    }
  }
  return best;
}

const Value* current_monthly_cost(const Value& pack) {
  const Value* workload = find_member(pack, "workload");
  return number_member(workload ? find_member(*workload, "current_cost") : nullptr, "price_per_month_usd");
}

const Value* offer_monthly_price(const Value& candidate) {
  return number_member(find_member(candidate, "cost_comparison"), "candidate_price_per_month_usd");
}

std::string cloud_key(const Value& record) {
  const Value* provider = find_member(record, "provider");
  if (provider == nullptr || provider->is_null()) return "";
  if (provider->is_string()) return to_lower(provider->get_ref<const std::string&>());
  return to_lower(json::write(*provider, {json::Escape::Utf8, -1}));
}

namespace {

void add_pack(OfferTotals& totals, const Value& pack) {
  const Value* best = best_offer(pack);
  if (best == nullptr) return;
  const Value* current = current_monthly_cost(pack);
  const Value* offered = offer_monthly_price(*best);
  if (current != nullptr && offered != nullptr) {
    totals.current_monthly_usd += current->get<double>();
    totals.best_monthly_usd += offered->get<double>();
    ++totals.priced_packs;
  }
  const Value* workload = find_member(pack, "workload");
  const Value* current_vm = workload ? find_member(*workload, "current_vm") : nullptr;
  const std::string current_cloud = current_vm ? cloud_key(*current_vm) : "";
  const std::string offer_cloud = cloud_key(*best);
  if (!current_cloud.empty() && !offer_cloud.empty() && current_cloud != offer_cloud) ++totals.cross_cloud;
}

// The rule of `best_offer` on the typed candidates.
const models::DecisionCandidate* typed_best_offer(const models::DecisionPack& pack) {
  const models::DecisionCandidate* best = nullptr;
  double best_savings = -std::numeric_limits<double>::infinity();
  for (const auto& candidate : pack.candidates) {
    if (!candidate.cost_comparison || !candidate.cost_comparison->savings_percent) continue;
    const double value = *candidate.cost_comparison->savings_percent;
    if (value > best_savings) {
      best = &candidate;
      best_savings = value;
    }
  }
  return best;
}

void add_pack(OfferTotals& totals, const models::DecisionPack& pack) {
  if (pack.kept) return add_pack(totals, *pack.kept);
  const models::DecisionCandidate* best = typed_best_offer(pack);
  if (best == nullptr) return;
  if (pack.workload.current_cost) {
    totals.current_monthly_usd += pack.workload.current_cost->price_per_month_usd;
    totals.best_monthly_usd += best->cost_comparison->candidate_price_per_month_usd;
    ++totals.priced_packs;
  }
  const std::string current_cloud = to_lower(pack.workload.current_vm.provider);
  const std::string offer_cloud = to_lower(best->provider);
  if (!current_cloud.empty() && !offer_cloud.empty() && current_cloud != offer_cloud) ++totals.cross_cloud;
}

}  // namespace

OfferTotals offer_totals(const std::vector<models::DecisionPack>& packs) {
  OfferTotals totals;
  for (const auto& pack : packs) add_pack(totals, pack);
  return totals;
}

namespace {

// A grade the counts know; any other text is not counted.
void count_grade(EvidenceCounts& counts, std::string_view grade) {
  if (grade == models::EVIDENCE_HIGH)
    ++counts.high;
  else if (grade == models::EVIDENCE_MEDIUM)
    ++counts.medium;
  else if (grade == models::EVIDENCE_LOW)
    ++counts.low;
}

void count_kept_pack(EvidenceCounts& counts, const Value& pack) {
  const Value* evidence = find_member(pack, "evidence");
  const Value* grade = evidence && evidence->is_object() ? find_member(*evidence, "grade") : nullptr;
  if (grade != nullptr && grade->is_string()) count_grade(counts, grade->get_ref<const std::string&>());
}

}  // namespace

EvidenceCounts evidence_counts(const std::vector<models::DecisionPack>& packs) {
  EvidenceCounts counts;
  for (const auto& pack : packs) {
    if (pack.kept)
      count_kept_pack(counts, *pack.kept);
    else if (pack.evidence)
      count_grade(counts, pack.evidence->grade);
  }
  return counts;
}

}  // namespace kelvora::engine
