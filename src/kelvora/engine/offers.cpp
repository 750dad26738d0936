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

OfferTotals offer_totals(const Records& packs) {
  OfferTotals totals;
  for (const auto& pack : packs) {
    const Value* best = best_offer(pack);
    if (best == nullptr) continue;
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
  return totals;
}

EvidenceCounts evidence_counts(const Records& packs) {
  EvidenceCounts counts;
  for (const auto& pack : packs) {
    const Value* evidence = find_member(pack, "evidence");
    const Value* grade = evidence && evidence->is_object() ? find_member(*evidence, "grade") : nullptr;
    if (grade == nullptr || !grade->is_string()) continue;
    const std::string& name = grade->get_ref<const std::string&>();
    if (name == models::EVIDENCE_HIGH)
      ++counts.high;
    else if (name == models::EVIDENCE_MEDIUM)
      ++counts.medium;
    else if (name == models::EVIDENCE_LOW)
      ++counts.low;
  }
  return counts;
}

}  // namespace kelvora::engine
