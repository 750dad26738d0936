#include "kelvora/engine/estate_totals.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "kelvora/core/value_access.hpp"
#include "kelvora/engine/offers.hpp"
#include "kelvora/models/workload_ids.hpp"

namespace kelvora::engine {

namespace {

std::string text_member(const Value* record, const char* key) {
  const Value* value = record != nullptr ? find_member(*record, key) : nullptr;
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string{};
}

// Which account each workload belongs to, by cloud and workload id.
using Owners = std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>>;

Owners owners_of(const Records& raw_workloads) {
  Owners owners;
  // Only estates name accounts; a scan of one account pays for no id assignment here.
  if (std::none_of(raw_workloads.begin(), raw_workloads.end(),
                   [](const Value& raw) { return !text_member(&raw, "account").empty(); }))
    return owners;
  const models::WorkloadIds ids = models::assign_workload_ids(raw_workloads);
  for (std::size_t i = 0; i < raw_workloads.size(); ++i) {
    const Value& raw = raw_workloads[i];
    const std::string account = text_member(&raw, "account");
    if (account.empty()) continue;
    owners.emplace(std::make_pair(cloud_key(raw), ids.texts[i]),
                   std::make_pair(account, text_member(&raw, "account_name")));
  }
  return owners;
}

}  // namespace

std::vector<EstateTotals> account_totals(const ScanResult& result) {
  const Owners owners = owners_of(result.raw_workloads);
  std::vector<EstateTotals> totals;
  for (const auto& typed : result.decision_packs) {
    const Value pack = typed.to_record();  // the offer rules read the record form the summary reads
    const Value* workload = find_member(pack, "workload");
    const Value* current_vm = workload != nullptr ? find_member(*workload, "current_vm") : nullptr;
    const std::string cloud = current_vm != nullptr ? cloud_key(*current_vm) : std::string{};
    const auto owner = owners.find({cloud, text_member(workload, "workload_id")});
    const std::string account = owner != owners.end() ? owner->second.first : std::string{};
    auto entry = std::find_if(totals.begin(), totals.end(), [&](const EstateTotals& known) {
      return known.cloud == cloud && known.account == account;
    });
    if (entry == totals.end())
      entry = totals.insert(totals.end(), EstateTotals{.cloud = cloud,
                                                       .account = account,
                                                       .account_name = owner != owners.end() ? owner->second.second : ""});
    ++entry->workloads;
    const Value* best = best_offer(pack);
    const Value* current = current_monthly_cost(pack);
    const Value* offered = best != nullptr ? offer_monthly_price(*best) : nullptr;
    if (current == nullptr || offered == nullptr) continue;
    ++entry->priced;
    entry->current_monthly_usd += current->get<double>();
    entry->recommended_monthly_usd += offered->get<double>();
  }
  return totals;
}

std::vector<EstateTotals> cloud_totals(const std::vector<EstateTotals>& accounts) {
  std::vector<EstateTotals> totals;
  for (const auto& account : accounts) {
    auto entry = std::find_if(totals.begin(), totals.end(),
                              [&](const EstateTotals& known) { return known.cloud == account.cloud; });
    if (entry == totals.end()) entry = totals.insert(totals.end(), EstateTotals{.cloud = account.cloud});
    entry->workloads += account.workloads;
    entry->priced += account.priced;
    entry->current_monthly_usd += account.current_monthly_usd;
    entry->recommended_monthly_usd += account.recommended_monthly_usd;
  }
  return totals;
}

}  // namespace kelvora::engine
