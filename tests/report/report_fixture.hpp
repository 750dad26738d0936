/*
 * Builds the in-memory scan results that the report tests work on. A pair of machines becomes a
 * candidate object, a baseline with its candidates becomes a decision pack record, and that record
 * is read into its typed form and stored in the result. The smaller result derives its profiles
 * and candidate sets from its packs; the larger one starts from the smaller and adds to it, so a
 * change to the smaller shows in both. Monthly, yearly and percentage figures are computed from
 * hourly prices, so editing one price changes several cells.
 */
#pragma once
// A realistic scan result for the report tests: decision packs across AWS and Azure, a
// pack whose baseline price is unknown, a current-only pack, a pack with no cheaper
// offer, a pack without candidates, not-a-number cells and text that needs escaping.

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "kelvora/core/time.hpp"
#include "kelvora/core/value.hpp"
#include "kelvora/engine/result.hpp"

namespace kelvora::report::testing {

// Twelve of these months make 8760 hours, which is 365 days of 24 hours.
inline constexpr int HOURS_PER_MONTH = 730;

// Scales up, rounds to a whole number and scales back, so 66.576 at two places becomes 66.58.
// nearbyint follows the current rounding mode, by default halves to even: 2.5 at zero places gives
// 2. NaN stays NaN, and a negative zero keeps its sign.
inline double round_to(double value, int places) {
  const double scale = std::pow(10.0, places);
  return std::nearbyint(value * scale) / scale;
}

// Serves for the current machine and for an offer alike. Instances are filled by position, so the
// field order matters: swapping vcpu and memory_gb would still compile and quietly exchange the
// numbers.
struct Vm {
  std::string provider;
  std::string region;
  std::string instance;
  double vcpu;
  double memory_gb;
  double price;  // per hour; NaN when unknown
};

/// A candidate object shaped as a decision pack holds it.
inline Value candidate(const Vm& base, const Vm& offer, const std::string& band) {
  Value c = Value::object();
  c["provider"] = offer.provider;
  c["region"] = offer.region;
  c["instance_type"] = offer.instance;
  c["vcpu"] = offer.vcpu;
  c["memory_gb"] = offer.memory_gb;
  c["operating_system"] = "Linux";
  // One unknown price is enough to make the whole comparison null, as a difference with NaN would
  // spread into every change figure. The key itself stays present.
  if (std::isnan(base.price) || std::isnan(offer.price)) {
    c["cost_comparison"] = nullptr;
  } else {
    // Negative when the offer is cheaper. It is kept unrounded and each figure is rounded on its
    // own: 0.0912 against 0.214 is -0.1228, which gives -89.64 a month and -1075.73 a year,
    // whereas twelve rounded months would make -1075.68.
    const double hourly = offer.price - base.price;
    Value cost = Value::object();
    cost["candidate_price_per_hour_usd"] = offer.price;
    cost["candidate_price_per_month_usd"] = round_to(offer.price * HOURS_PER_MONTH, 2);
    cost["candidate_price_per_year_usd"] = round_to(offer.price * HOURS_PER_MONTH * 12, 2);
    cost["cost_change_per_hour_usd"] = round_to(hourly, 4);
    cost["cost_change_per_month_usd"] = round_to(hourly * HOURS_PER_MONTH, 2);
    cost["cost_change_per_year_usd"] = round_to(hourly * HOURS_PER_MONTH * 12, 2);
    // The sign flips so that a saving is positive: -0.1228 on a base of 0.214 gives 57.38, and a
    // dearer offer gives a negative percentage. An equal price yields -0.0. A base of zero cannot
    // be divided by and gets null; both branches are Value because the conditional needs one
    // common type.
    cost["savings_percent"] = base.price > 0 ? Value(round_to(-(hourly / base.price) * 100, 2)) : Value(nullptr);
    c["cost_comparison"] = cost;
  }
  Value resources = Value::object();
  resources["vcpu_ratio"] = round_to(offer.vcpu / base.vcpu, 2);
  resources["memory_ratio"] = round_to(offer.memory_gb / base.memory_gb, 2);
  const double dv = offer.vcpu - base.vcpu;
  const double dm = offer.memory_gb - base.memory_gb;
  resources["vcpu_change"] = (dv < 0 ? "-" : "+") + std::to_string(static_cast<int>(std::abs(dv))) + " vCPU";
  char memory[32];
  // The plus flag prints a sign for growth too: 8 GB against 16 gives "-8.0 GB", equal sizes give
  // "+0.0 GB".
  std::snprintf(memory, sizeof memory, "%+.1f GB", dm);
  resources["memory_change"] = memory;
  c["resource_comparison"] = resources;
  Value changes = Value::object();
  changes["provider_change"] = offer.provider != base.provider;
  changes["region_change"] = offer.region != base.region;
  c["changes"] = changes;
  c["selection_band"] = band;
  return c;
}

/// A decision pack of version 3.0 for `base` with `candidates`.
inline Value pack(const std::string& id, const Vm& base, Value candidates, double avg_cpu) {
  Value workload = Value::object();
  workload["workload_id"] = id;
  workload["workload_description"] = "Current virtual machine configuration and utilization characteristics";
  workload["current_vm"] = {{"provider", base.provider}, {"region", base.region},
                            {"instance_type", base.instance}, {"vcpu", base.vcpu},
                            {"memory_gb", base.memory_gb}, {"operating_system", "Linux"}};
  // The CPU figures are fixed multiples of avg_cpu: 11.5 gives a p95 of about 25.3 and a minimum
  // of about 2.3. They are not rounded.
  workload["cpu_utilization"] = {{"average_percent", avg_cpu}, {"peak_percent", avg_cpu * 3.1},
                                 {"p50_percent", avg_cpu * 0.9}, {"p95_percent", avg_cpu * 2.2},
                                 {"p99_percent", avg_cpu * 2.8}, {"min_percent", avg_cpu * 0.2}};
  workload["characteristics"] = {{"pattern", "cyclical"}, {"workload_type", "compute_light"},
                                 {"burstiness", "moderate"}, {"coefficient_of_variation", 0.42},
                                 {"utilization_efficiency", avg_cpu / 100.0}};
  workload["observation"] = {{"observation_hours", 24.0}, {"datapoints", 288.0}, {"data_completeness", 1.0}};
  workload["constraints"] = {{"data_residency", ""}, {"criticality", "medium"},
                             {"latency_sensitivity", "medium"}, {"environment", "production"}};
  if (std::isnan(base.price)) {
    workload["current_cost"] = nullptr;
  } else {
    workload["current_cost"] = {{"price_per_hour_usd", base.price},
                                {"price_per_month_usd", round_to(base.price * HOURS_PER_MONTH, 2)},
                                {"price_per_year_usd", round_to(base.price * HOURS_PER_MONTH * 12, 2)}};
  }
  Value p = Value::object();
  p["decision_pack_version"] = "3.0";
  p["decision_pack_id"] = "dp_" + id;
  p["generated_at"] = "2025-05-01T11:31:00.250000";
  p["description"] = "Simplified decision pack for AI evaluation. Contains Workload (current VM) and Candidates (alternative VM options).";
  p["workload"] = workload;
  // Read before the list is moved from on the next line; afterwards its size could no longer be
  // relied on.
  const auto total = static_cast<std::int64_t>(candidates.size());
  p["candidates"] = std::move(candidates);
  p["metadata"] = {{"total_candidates", total}, {"assumed_hours_per_month", HOURS_PER_MONTH}, {"currency", "USD"}};
  return p;
}

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

/// Seven packs: AWS and Azure VMs with savings, a cross-cloud move, an unknown baseline,
/// a current-only pack, a pack where everything costs more, one without candidates, and
/// not-a-number cells. The first pack has 12 candidates, more than the page lists.
inline engine::ScanResult realistic_result() {
  engine::ScanResult result;
  result.provider = "all";
  result.started_at = parse_iso("2025-05-01T09:30:00.123456+00:00");
  result.completed_at = parse_iso("2025-05-01T09:31:05.623456+00:00");

  const Vm web{"AWS", "EU (Ireland)", "m5.xlarge", 4, 16, 0.214};
  Value web_candidates = Value::array();
  // Against the base of 0.214, eight offers are cheaper, m6i.xlarge costs the same and three are
  // dearer. They are not sorted by price: 0.115 stands before 0.107.
  const Vm web_offers[] = {
      {"AWS", "EU (Ireland)", "t3.large", 2, 8, 0.0912},
      {"Azure", "westeurope", "Standard_D2as_v5", 2, 8, 0.096},
      {"AWS", "EU (Ireland)", "m6a.large", 2, 8, 0.0972},
      {"AWS", "EU (Frankfurt)", "m6i.large", 2, 8, 0.115},
      {"Azure", "northeurope", "Standard_D2s_v5", 2, 8, 0.107},
      {"AWS", "EU (Ireland)", "t3.xlarge", 4, 16, 0.1824},
      {"Azure", "westeurope", "Standard_B4ms", 4, 16, 0.192},
      {"AWS", "EU (Ireland)", "m6a.xlarge", 4, 16, 0.1944},
      {"AWS", "EU (Ireland)", "m6i.xlarge", 4, 16, 0.214},
      {"Azure", "westeurope", "Standard_D4s_v5", 4, 16, 0.23},
      {"AWS", "EU (Ireland)", "m5.2xlarge", 8, 32, 0.428},
      {"Azure", "westeurope", "Standard_E4s_v5", 4, 32, 0.296},
  };
  for (const auto& offer : web_offers) web_candidates.push_back(candidate(web, offer, "low_utilization"));
  result.decision_packs.push_back(models::DecisionPack::read(pack("i-0a1b2c3d4e5f60718", web, web_candidates, 11.5)));

  // All three offers undercut 0.46. The largest saving, 9.85 percent, is on AWS, so the best
  // choice leaves the current cloud.
  const Vm api{"Azure", "westeurope", "Standard_D8s_v5", 8, 32, 0.46};
  Value api_candidates = Value::array();
  api_candidates.push_back(candidate(api, {"AWS", "EU (Frankfurt)", "m6a.2xlarge", 8, 32, 0.4147}, "normal"));
  api_candidates.push_back(candidate(api, {"Azure", "westeurope", "Standard_D8as_v5", 8, 32, 0.424}, "normal"));
  api_candidates.push_back(candidate(api, {"AWS", "EU (Ireland)", "m5.2xlarge", 8, 32, 0.428}, "normal"));
  result.decision_packs.push_back(models::DecisionPack::read(pack("api-gateway-prod", api, api_candidates, 41.0)));

  // The baseline was not in the price lists: no current cost, no cost comparisons.
  const Vm legacy{"AWS", "EU (Paris)", "m4.large", 2, 8, NaN};
  // Both offers have a price, but the baseline's NaN still nulls their cost comparison. Resources
  // are compared as usual: 4 GB against 8 is a ratio of 0.5.
  Value legacy_candidates = Value::array();
  legacy_candidates.push_back(candidate(legacy, {"AWS", "EU (Paris)", "t3.medium", 2, 4, 0.0456}, "normal"));
  legacy_candidates.push_back(candidate(legacy, {"Azure", "francecentral", "Standard_B2s", 2, 4, 0.0496}, "normal"));
  result.decision_packs.push_back(models::DecisionPack::read(pack("i-legacy-batch", legacy, legacy_candidates, 35.0)));

  // Nothing fitted: the current VM alone, saving -0.0.
  const Vm only{"AWS", "EU (Stockholm)", "c5.large", 2, 4, 0.097};
  Value only_candidates = Value::array();
  only_candidates.push_back(candidate(only, only, "current_only"));
  result.decision_packs.push_back(models::DecisionPack::read(pack("i-0ffee", only, only_candidates, 48.0)));

  // Busy: every offer costs more; the best is the least expensive rise.
  const Vm busy{"Azure", "northeurope", "Standard_F4s_v2", 4, 8, 0.199};
  // The savings here are -10 and -92.96 percent, so the larger number is still the better offer.
  Value busy_candidates = Value::array();
  busy_candidates.push_back(candidate(busy, {"Azure", "northeurope", "Standard_F4as_v6", 4, 8, 0.2189}, "high_utilization"));
  busy_candidates.push_back(candidate(busy, {"AWS", "EU (Ireland)", "c6i.2xlarge", 8, 16, 0.384}, "high_utilization"));
  result.decision_packs.push_back(models::DecisionPack::read(pack("render-farm-7", busy, busy_candidates, 82.0)));

  // Text that must be escaped, and a pack whose candidate list is empty.
  result.decision_packs.push_back(models::DecisionPack::read(pack("café <db> & 'ops'", {"Azure", "swedencentral", "Standard_E2s_v5", 2, 16, 0.126},
                                       Value::array(), 5.0)));

  // Not-a-number cells, as a dump keeps them.
  const Vm odd{"AWS", "EU (London)", "r5.large", 2, 16, 0.148};
  Value odd_candidates = Value::array();
  odd_candidates.push_back(candidate(odd, {"AWS", "EU (London)", "r6a.large", 2, 16, 0.1368}, "normal_expanded"));
  Value nan_candidate = candidate(odd, {"Azure", "uksouth", "Standard_E2as_v5", NaN, NaN, 0.131}, "normal_expanded");
  // The offer's price is known, so cost_comparison is an object and a single cell in it can be
  // overwritten. With a null comparison there would be no such cell. The other cost cells keep
  // their numbers.
  nan_candidate["cost_comparison"]["savings_percent"] = NaN;
  // Assigning replaces the whole object, so these four cells are null while vcpu and memory_gb
  // stay NaN: two kinds of empty cell in one candidate.
  nan_candidate["resource_comparison"] = {{"vcpu_ratio", nullptr}, {"memory_ratio", nullptr},
                                         {"vcpu_change", nullptr}, {"memory_change", nullptr}};
  odd_candidates.push_back(nan_candidate);
  result.decision_packs.push_back(models::DecisionPack::read(pack("i-nan-cells", odd, odd_candidates, 3.0)));

  // Must follow the last pack, since profiles and candidate sets are derived from the packs. Each
  // pack is turned back into a record to read its id, and its set gets one row per candidate: 12
  // for the first pack, none for the one with an empty list.
  for (const auto& typed : result.decision_packs) {
    const Value p = typed.to_record();
    const auto& id = p["workload"]["workload_id"];
    result.profiles.push_back({{"workload_id", id}, {"observation_hours", "24"}});
    Value rows = Value::array();
    for (std::size_t i = 0; i < p["candidates"].size(); ++i)
      rows.push_back({{"workload_id", id}, {"vCPU", NaN}});
    result.candidate_sets.assign(id.get<std::string>(), models::CandidateSet::read(rows));
  }
  return result;
}

/// The realistic result as a scan leaves it: raw workloads with their CPU windows, price
/// rows from two lists, a same-cloud region move (eu-central-1 to EU (Ireland)), and two
/// VMs that got no pack: a Google Cloud VM and an AWS size in a region without prices.
inline engine::ScanResult realistic_result_with_gaps() {
  engine::ScanResult result = realistic_result();

  const Vm moved{"AWS", "EU (Frankfurt)", "m5.2xlarge", 8, 32, 0.46};
  Value moved_candidates = Value::array();
  moved_candidates.push_back(candidate(moved, {"AWS", "EU (Ireland)", "m5.2xlarge", 8, 32, 0.428}, "normal"));
  moved_candidates.push_back(candidate(moved, {"AWS", "EU (Frankfurt)", "m6i.2xlarge", 8, 32, 0.448}, "normal"));
  // Kept as a record so that one field can change before it is read. The candidates were compared
  // while the baseline still said "EU (Frankfurt)", so m6i.2xlarge has region_change false; with
  // the code in the Vm, it would be true.
  Value moved_pack = pack("i-0frankfurt-move", moved, moved_candidates, 40.0);
  // A pack names the VM's region by its code; the price list by its location.
  moved_pack["workload"]["current_vm"]["region"] = "eu-central-1";
  result.decision_packs.push_back(models::DecisionPack::read(moved_pack));
  // The loop in realistic_result() has already run, so the profile and candidate set of this pack
  // are added by hand. The two empty rows match its two candidates.
  result.profiles.push_back({{"workload_id", "i-0frankfurt-move"}, {"observation_hours", "24"}});
  result.candidate_sets.assign("i-0frankfurt-move", models::CandidateSet::read(Value::array({Value::object(), Value::object()})));

  result.profiles.push_back({{"workload_id", "4815162342"}, {"provider", "GCP"}, {"region", "europe-west1"},
                             {"instance_type", "e2-standard-4"}, {"vcpu", ""}, {"memory_gb", ""}});
  result.profiles.push_back({{"workload_id", "i-paris-r5"}, {"provider", "AWS"}, {"region", "eu-west-3"},
                             {"instance_type", "r5.xlarge"}, {"vcpu", "4"}, {"memory_gb", ""}});
  result.candidate_sets.assign("4815162342", models::CandidateSet::read(Value::array()));
  result.candidate_sets.assign("i-paris-r5", models::CandidateSet::read(Value::array()));

  // Must follow the last profile, so that each gets a raw workload: ten of them for eight packs.
  // Profiles that belong to a pack have no provider key, hence the contains() test first.
  for (const auto& profile : result.profiles) {
    const bool gcp = profile.contains("provider") && profile["provider"] == "GCP";
    result.raw_workloads.push_back({{"provider", gcp ? "GCP" : "AWS"},
                                    {"instance_id", profile["workload_id"]},
                                    {"observation_start", "2025-04-30T09:30:00+00:00"},
                                    {"observation_end", "2025-05-01T09:30:00+00:00"}});
  }
  // This is 09:05 UTC, 25 minutes before the other starts, yet as text "10:05" sorts after
  // "09:30". Only a comparison that applies the offsets finds it to be the earliest.
  result.raw_workloads.front()["observation_start"] = "2025-04-30T10:05:00+01:00";  // an offset, and earlier
  // No row names Paris or eu-west-3, which leaves i-paris-r5 without a price. The Azure size reads
  // "D2s v5" here but "Standard_D2s_v5" among the offers.
  result.pricing_records = models::PricingRecords::from_records({
      {{"Provider", "AWS"}, {"Instance", "m5.xlarge"}, {"Region", "EU (Ireland)"}, {"PricePerHourUSD", 0.214},
       {"SourceFile", "aws_pricing_api"}},
      {{"Provider", "AWS"}, {"Instance", "m5.2xlarge"}, {"Region", "EU (Ireland)"}, {"PricePerHourUSD", 0.428},
       {"SourceFile", "aws_pricing_api"}},
      {{"Provider", "Azure"}, {"Instance", "D2s v5"}, {"Region", "westeurope"}, {"PricePerHourUSD", 0.107},
       {"SourceFile", "azure_pricing_api"}},
  });
  return result;
}

}  // namespace kelvora::report::testing
