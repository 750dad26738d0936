#include "kelvora/pipeline/decision_packs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/pipeline/profiling.hpp"

namespace kelvora::pipeline {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

const FixedClock PACK_CLOCK{parse_iso("2025-05-01T09:31:00.25Z")};

Value pack_of(const Value& workload_row, const Table& candidates) {
  return build_decision_pack(workload_row, candidates, {}, PACK_CLOCK);
}

Value profile_row(const char* id, Value overrides = {}) {
  Value raw = json::parse(
      R"({"provider": "AWS", "region": "eu-west-1", "instance_type": "m5.large", "vcpu": 2,
    "memory_gb": null, "environment": "prod", "criticality": "high", "latency_sensitivity": "low",
    "data_residency_requirement": null, "avg_cpu_util": 35.5, "peak_cpu_util": 60.0, "min_cpu_util": 1.0,
    "p50_cpu_util": 30.0, "p95_cpu_util": 55.0, "p99_cpu_util": 58.0, "coefficient_of_variation": 0.3,
    "observation_hours": 24, "datapoint_count": 288, "data_completeness": 1.0, "workload_type": "compute_moderate",
    "pattern": "steady", "burstiness": "moderate", "utilization_efficiency": 0.355})");
  raw["instance_id"] = id;
  if (overrides.is_object())
    for (const auto& [key, value] : overrides.items()) raw[key] = value;
  return build_profiles({raw})[0];
}

Value candidate_row(const char* id, Value offer, Value baseline = {}) {
  Value row = {{"workload_id", id},
               {"baseline_provider", "AWS"},
               {"baseline_region", "EU (Ireland)"},
               {"baseline_instance", "m5.large"},
               {"baseline_price_per_hour_usd", 0.096},
               {"baseline_vcpu", 2.0},
               {"baseline_memory_gb", 8.0},
               {"baseline_resolved", true},
               {"baseline_os", "Linux"},
               {"band", "normal"},
               {"workload_avg_cpu", 35.5},
               {"workload_p95_cpu", 55.0},
               {"workload_cv", 0.3},
               {"workload_type", "compute_moderate"},
               {"workload_burstiness", "moderate"}};
  if (baseline.is_object())
    for (const auto& [key, value] : baseline.items()) row[key] = value;
  for (const auto& [key, value] : offer.items()) row[key] = value;
  return row;
}

Table set_of(std::initializer_list<Value> rows) { return Table::from_records(Records(rows)); }

models::CandidateSet typed_set_of(std::initializer_list<Value> rows) {
  return models::CandidateSet::from_rows(set_of(rows).to_array()).value();
}

Value offer(const char* provider, const char* instance, Value vcpu, Value memory,
            const char* region, double price) {
  return {{"Provider", provider},     {"Instance", instance},
          {"vCPU", std::move(vcpu)},  {"MemoryGB", std::move(memory)},
          {"Region", region},         {"OS", "Linux"},
          {"PricePerHourUSD", price}, {"SourceFile", "aws_pricing_api"}};
}

std::string compact(const Value& value) { return json::write(value, {.indent = -1}); }

TEST(BuildDecisionPack, WorkedExample) {
  const Value pack = pack_of(
      profile_row("i-1"),
      set_of({candidate_row("i-1", offer("AWS", "c5.large", 2.0, 4.0, "EU (Ireland)", 0.0832))}));
  EXPECT_EQ(pack["decision_pack_version"], "3.0");
  EXPECT_EQ(pack["decision_pack_id"], "dp_i-1");
  EXPECT_EQ(
      compact(pack["workload"]["current_cost"]),
      R"({"price_per_hour_usd": 0.096, "price_per_month_usd": 70.08, "price_per_year_usd": 840.96})");
  const Value& candidate = pack["candidates"][0];
  EXPECT_EQ(
      compact(candidate["cost_comparison"]),
      R"({"candidate_price_per_hour_usd": 0.0832, "candidate_price_per_month_usd": 60.74, )"
      R"("candidate_price_per_year_usd": 728.83, "cost_change_per_hour_usd": -0.0128, )"
      R"("cost_change_per_month_usd": -9.34, "cost_change_per_year_usd": -112.13, "savings_percent": 13.33})");
  EXPECT_EQ(
      compact(candidate["resource_comparison"]),
      R"({"vcpu_ratio": 1.0, "memory_ratio": 0.5, "vcpu_change": "+0 vCPU", "memory_change": "-4.0 GB"})");
  EXPECT_EQ(compact(candidate["changes"]), R"({"provider_change": false, "region_change": false})");
  EXPECT_EQ(candidate["selection_band"], "normal");
  EXPECT_EQ(candidate["operating_system"], "Linux");
  EXPECT_EQ(compact(pack["metadata"]),
            R"({"total_candidates": 1, "assumed_hours_per_month": 730, "currency": "USD"})");

  const Value& workload = pack["workload"];
  EXPECT_EQ(
      compact(workload["current_vm"]),
      R"({"provider": "AWS", "region": "eu-west-1", "instance_type": "m5.large", "vcpu": 2.0, )"
      R"("memory_gb": null, "operating_system": "Linux"})");
  EXPECT_EQ(compact(workload["observation"]),
            R"({"observation_hours": 24.0, "datapoints": 288.0, "data_completeness": 1.0})");
  EXPECT_EQ(
      compact(workload["constraints"]),
      R"({"data_residency": "", "criticality": "high", "latency_sensitivity": "low", "environment": "prod"})");
  EXPECT_EQ(
      compact(workload["cpu_utilization"]),
      R"({"average_percent": 35.5, "peak_percent": 60.0, "p50_percent": 30.0, "p95_percent": 55.0, )"
      R"("p99_percent": 58.0, "min_percent": 1.0})");
  EXPECT_EQ(
      compact(workload["characteristics"]),
      R"({"pattern": "steady", "workload_type": "compute_moderate", "burstiness": "moderate", )"
      R"("coefficient_of_variation": 0.3, "utilization_efficiency": 0.355})");
  // Local wall-clock time of the given clock, without offset.
  const std::string generated = pack["generated_at"];
  EXPECT_EQ(generated.size(), 26u) << generated;
  EXPECT_EQ(generated.substr(16), ":00.250000") << generated;
  EXPECT_EQ(generated.find('+'), std::string::npos);
  const FixedClock whole_second{parse_iso("2025-05-01T09:31:07Z")};
  const std::string whole = build_decision_pack(profile_row("i-1"), Table{}, {}, whole_second)["generated_at"];
  EXPECT_EQ(whole.size(), 19u) << whole;
  EXPECT_EQ(whole.substr(16), ":07") << whole;
}

TEST(BuildDecisionPack, BaselineAloneGivesNegativeZeroSavings) {
  const Value pack =
      pack_of(profile_row("i-1"), set_of({candidate_row("i-1",
                                                                    {{"Provider", "AWS"},
                                                                     {"Instance", "m5.large"},
                                                                     {"vCPU", 2.0},
                                                                     {"MemoryGB", 8.0},
                                                                     {"Region", "EU (Ireland)"},
                                                                     {"OS", "Linux"},
                                                                     {"PricePerHourUSD", 0.096}},
                                                                    {{"band", "current_only"}})}));
  const Value& c = pack["candidates"][0];
  EXPECT_EQ(
      compact(c["cost_comparison"]),
      R"({"candidate_price_per_hour_usd": 0.096, "candidate_price_per_month_usd": 70.08, )"
      R"("candidate_price_per_year_usd": 840.96, "cost_change_per_hour_usd": 0.0, )"
      R"("cost_change_per_month_usd": 0.0, "cost_change_per_year_usd": 0.0, "savings_percent": -0.0})");
  EXPECT_EQ(
      compact(c["resource_comparison"]),
      R"({"vcpu_ratio": 1.0, "memory_ratio": 1.0, "vcpu_change": "+0 vCPU", "memory_change": "+0.0 GB"})");
  EXPECT_EQ(compact(c["changes"]), R"({"provider_change": false, "region_change": false})");
  EXPECT_EQ(c["selection_band"], "current_only");
}

TEST(BuildDecisionPack, UnresolvedBaselineHasNoCostButStillResources) {
  const Value pack = pack_of(
      profile_row("vm-1"),
      set_of({candidate_row("vm-1", offer("Azure", "D4s v5", 4, NaN, "westeurope", 0.192),
                            {{"baseline_price_per_hour_usd", NaN},
                             {"baseline_resolved", false},
                             {"baseline_provider", "Azure"},
                             {"baseline_region", "westeurope"}}),
              candidate_row("vm-1", offer("AWS", "m5.xlarge", 4.0, 16.0, "EU (Ireland)", 0.2),
                            {{"baseline_price_per_hour_usd", NaN},
                             {"baseline_provider", "azure"},
                             {"baseline_region", ""}})}));
  EXPECT_TRUE(pack["workload"]["current_cost"].is_null());
  const Value& first = pack["candidates"][0];
  EXPECT_TRUE(first["cost_comparison"].is_null());
  EXPECT_TRUE(first["memory_gb"].is_null());
  EXPECT_EQ(
      compact(first["resource_comparison"]),
      R"({"vcpu_ratio": 2.0, "memory_ratio": null, "vcpu_change": "+2 vCPU", "memory_change": null})");
  EXPECT_EQ(compact(first["changes"]), R"({"provider_change": false, "region_change": false})");
  const Value& second = pack["candidates"][1];
  EXPECT_EQ(compact(second["changes"]), R"({"provider_change": true, "region_change": null})");
  EXPECT_EQ(second["resource_comparison"]["memory_change"], "+8.0 GB");
}

TEST(BuildDecisionPack, OddBaselineSizes) {
  struct Case {
    Value baseline;
    const char* resources;
  };
  const Case cases[] = {
      {{{"baseline_vcpu", nullptr}}, "null"},
      {{{"baseline_vcpu", 0.0}},
       R"({"vcpu_ratio": null, "memory_ratio": 0.5, "vcpu_change": null, "memory_change": "-4.0 GB"})"},
      {{{"baseline_vcpu", -2.0}},
       R"({"vcpu_ratio": null, "memory_ratio": 0.5, "vcpu_change": "+4 vCPU", "memory_change": "-4.0 GB"})"},
      {{{"baseline_vcpu", "3"}, {"baseline_memory_gb", "bad"}}, "null"},
      {{{"baseline_vcpu", 3.0}},
       R"({"vcpu_ratio": 0.67, "memory_ratio": 0.5, "vcpu_change": "-1 vCPU", "memory_change": "-4.0 GB"})"},
  };
  for (const auto& c : cases) {
    const Value pack = pack_of(
        profile_row("i-1"),
        set_of({candidate_row("i-1", offer("AWS", "c5.large", 2.0, 4.0, "EU (Ireland)", 0.0832),
                              c.baseline)}));
    EXPECT_EQ(compact(pack["candidates"][0]["resource_comparison"]), c.resources)
        << compact(c.baseline);
  }
}

TEST(BuildDecisionPacks, SkipsEmptyAndUnknownAndUsesTheFirstProfileRow) {
  const Table profiles = Table::from_records({
      profile_row("i-1", {{"environment", "first"}}),
      profile_row("i-2"),
      profile_row("i-1", {{"environment", "second"}}),
  });
  CandidateSets sets;
  sets.assign("i-2", models::CandidateSet{});
  sets.assign("ghost", typed_set_of({candidate_row("ghost", offer("AWS", "x", 1.0, 1.0, "r", 0.1))}));
  sets.assign(
      "i-1",
      typed_set_of({candidate_row("i-1", offer("AWS", "c5.large", 2.0, 4.0, "EU (Ireland)", 0.0832)),
              candidate_row("i-1", offer("AWS", "m5.large", 2.0, 8.0, "EU (London)", 0.1))}));
  log::Capture capture;
  Records packs;
  for (const auto& pack : build_decision_packs(profiles, sets, {.assumed_hours_per_month = 720}, PACK_CLOCK))
    packs.push_back(pack.to_record());
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0]["workload"]["constraints"]["environment"], "first");
  EXPECT_EQ(packs[0]["metadata"]["assumed_hours_per_month"], 720);
  EXPECT_EQ(packs[0]["workload"]["current_cost"]["price_per_month_usd"], 69.12);
  EXPECT_EQ(packs[0]["candidates"][1]["changes"]["region_change"], true);
  EXPECT_EQ(capture.names(),
            (std::vector<std::string>{"decision_pack_skipped_empty",
                                      "decision_pack_workload_not_found", "decision_pack_built"}));
  EXPECT_EQ(capture.field("decision_pack_built", "candidates"), 2);
  EXPECT_TRUE(build_decision_packs(profiles, CandidateSets{}, {}, PACK_CLOCK).empty());
}

TEST(WriteDecisionPack, Utf8FileNamedAfterTheWorkload) {
  const auto dir = std::filesystem::temp_directory_path() / "kelvora_packs_test" / "out";
  std::filesystem::remove_all(dir.parent_path());
  const Value pack = pack_of(
      profile_row("vm-é"),
      set_of({candidate_row("vm-é", offer("AWS", "c5.large", 2.0, 4.0, "EU (Ireland)", 0.0832))}));
  const auto path = write_decision_pack(pack, dir);
  EXPECT_EQ(path, dir / "decision_pack_vm-é.json");
  const std::string text = files::read(path);
  EXPECT_EQ(text, json::write(pack, {.escape = json::Escape::Utf8, .indent = 2}));
  EXPECT_NE(text.find("\"dp_vm-é\""), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"workload\": {\n    \"workload_id\""), std::string::npos);

  Value evil = pack;
  evil["decision_pack_id"] = "dp_../../x";
  EXPECT_THROW(write_decision_pack(evil, dir), InvalidArgumentError);
  std::filesystem::remove_all(dir.parent_path());
}

}  // namespace
}  // namespace kelvora::pipeline
