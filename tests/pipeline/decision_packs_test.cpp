/*
 * Checks how a decision pack is built from one workload profile row and a table of candidate rows,
 * and how packs are built in bulk, graded for evidence and written to disk. Small helpers produce
 * a default profile and candidate, and each test overrides just the fields it is about. Baseline
 * price, size and region are read from the candidate rows, while usage figures and constraints
 * come from the profile. Sections of a pack are mostly compared as JSON text, so key order and
 * number format are part of what is tested. A fixed clock keeps the timestamp predictable.
 */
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

// Stands for a number that is absent from a table cell. The tests expect it to come out of the
// pack as JSON null, never as a number.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The quarter second is there so that the fractional part of the timestamp shows up in the output
// and can be checked.
const FixedClock PACK_CLOCK{parse_iso("2025-05-01T09:31:00.25Z")};

// Builds with default options, so these packs use 730 hours per month and no memory rule. Tests
// that need other options call build_decision_pack directly.
Value pack_of(const Value& workload_row, const Table& candidates) {
  return build_decision_pack(workload_row, candidates, {}, PACK_CLOCK);
}

// Overrides are merged into the raw row before build_profiles runs, so they pass through the same
// conversion as the defaults. One effect is visible in the worked example: the integer 24 for
// observation_hours is printed as 24.0.
Value profile_row(const char* id, Value overrides = {}) {
  Value raw = json::parse(
      R"({"provider": "AWS", "region": "eu-west-1", "instance_type": "m5.large", "vcpu": 2,
    "memory_gb": null, "environment": "prod", "criticality": "high", "latency_sensitivity": "low",
    "data_residency_requirement": null, "avg_cpu_util": 35.5, "peak_cpu_util": 60.0, "min_cpu_util": 1.0,
    "p50_cpu_util": 30.0, "p95_cpu_util": 55.0, "p99_cpu_util": 58.0, "coefficient_of_variation": 0.3,
    "observation_hours": 24, "datapoint_count": 288, "data_completeness": 1.0, "workload_type": "compute_moderate",
    "pattern": "steady", "burstiness": "moderate", "utilization_efficiency": 0.355})");
  raw["instance_id"] = id;
  // With no overrides given, the default value is not an object and the row stays as it is.
  if (overrides.is_object())
    for (const auto& [key, value] : overrides.items()) raw[key] = value;
  return build_profiles({raw})[0];
}

// Merges three layers: the default baseline fields, then the baseline overrides, then the offer. A
// later layer wins when a key appears twice. The baseline argument can also replace non-baseline
// fields such as the band.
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

// Gives the rows as a Table, which the single-pack builder takes. The bulk builder takes typed
// candidate sets instead, which typed_set_of makes from the same rows.
Table set_of(std::initializer_list<Value> rows) { return Table::from_records(Records(rows)); }

models::CandidateSet typed_set_of(std::initializer_list<Value> rows) {
  return models::CandidateSet::from_rows(set_of(rows).to_array()).value();
}

// The two sizes are passed as Value rather than double so that a test can give an integer, a float
// or NaN and see how each is handled.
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
  // 0.096 × 730 hours gives 70.08 a month, and twelve times that gives 840.96 a year.
  EXPECT_EQ(
      compact(pack["workload"]["current_cost"]),
      R"({"price_per_hour_usd": 0.096, "price_per_month_usd": 70.08, "price_per_year_usd": 840.96})");
  const Value& candidate = pack["candidates"][0];
  // Each figure is rounded on its own, from unrounded input. 0.0832 × 730 is 60.736, shown as
  // 60.74, but the year is 60.736 × 12 = 728.83; starting from the rounded month would give
  // 728.88. The saving is 0.0128 / 0.096 = 13.33 percent, positive although the cost change is
  // negative.
  EXPECT_EQ(
      compact(candidate["cost_comparison"]),
      R"({"candidate_price_per_hour_usd": 0.0832, "candidate_price_per_month_usd": 60.74, )"
      R"("candidate_price_per_year_usd": 728.83, "cost_change_per_hour_usd": -0.0128, )"
      R"("cost_change_per_month_usd": -9.34, "cost_change_per_year_usd": -112.13, "savings_percent": 13.33})");
  // The memory ratio is 4 / 8, using the baseline size on the candidate row, because the profile
  // itself has no memory size. A change of zero still carries a plus sign.
  EXPECT_EQ(
      compact(candidate["resource_comparison"]),
      R"({"vcpu_ratio": 1.0, "memory_ratio": 0.5, "vcpu_change": "+0 vCPU", "memory_change": "-4.0 GB"})");
  // The region counts as unchanged because the candidate is compared with the baseline region on
  // its own row, "EU (Ireland)". The profile spells the same place as eu-west-1, which would not
  // match as text.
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
  // The residency requirement is null in the profile and becomes an empty string here, unlike the
  // missing memory size above, which stays null.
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
  // Date and time to the second take 19 characters, and the point with six digits adds 7. The
  // check starts at character 16, after the hour and minute, so it holds in whatever time zone the
  // test runs.
  EXPECT_EQ(generated.size(), 26u) << generated;
  EXPECT_EQ(generated.substr(16), ":00.250000") << generated;
  EXPECT_EQ(generated.find('+'), std::string::npos);
  const FixedClock whole_second{parse_iso("2025-05-01T09:31:07Z")};
  // On a whole second the fraction is left out altogether, which leaves 19 characters. The empty
  // table also shows that a pack can be built with no candidates.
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
  // The candidate is the current machine itself, so every difference is zero. The saving has the
  // opposite sign to the cost change, which turns 0.0 into -0.0, and the text comparison pins that
  // sign.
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
  // Both rows lack a baseline price, so there is no current cost. The second row keeps the default
  // baseline_resolved of true, with NaN as its price.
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
  // A missing price does not stop the size comparison: 4 against 2 vCPU is still a ratio of 2.0.
  // The candidate's unknown memory blanks the memory half and leaves the vCPU half in place.
  EXPECT_EQ(
      compact(first["resource_comparison"]),
      R"({"vcpu_ratio": 2.0, "memory_ratio": null, "vcpu_change": "+2 vCPU", "memory_change": null})");
  EXPECT_EQ(compact(first["changes"]), R"({"provider_change": false, "region_change": false})");
  const Value& second = pack["candidates"][1];
  // An empty baseline region gives null, meaning the change is unknown, which is different from
  // false.
  EXPECT_EQ(compact(second["changes"]), R"({"provider_change": true, "region_change": null})");
  EXPECT_EQ(second["resource_comparison"]["memory_change"], "+8.0 GB");
}

TEST(BuildDecisionPack, OddBaselineSizes) {
  struct Case {
    Value baseline;
    const char* resources;
  };
  // A null vCPU count, or text in both sizes, removes the whole comparison. A numeric zero removes
  // just the vCPU half. With -2 the ratio is null, yet the difference is still taken: 2 - (-2)
  // gives +4. The last case shows rounding to two places, 2 / 3 = 0.67.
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
  // The table holds i-1 twice with different environments, so the result shows which of the two
  // rows was used.
  const Table profiles = Table::from_records({
      profile_row("i-1", {{"environment", "first"}}),
      profile_row("i-2"),
      profile_row("i-1", {{"environment", "second"}}),
  });
  CandidateSets sets;
  // Three situations in turn: a workload with a profile but no candidates, one with candidates but
  // no profile, and one with both. The first two are logged and skipped, and do not stop the
  // third.
  sets.assign("i-2", models::CandidateSet{});
  sets.assign("ghost", typed_set_of({candidate_row("ghost", offer("AWS", "x", 1.0, 1.0, "r", 0.1))}));
  sets.assign(
      "i-1",
      typed_set_of({candidate_row("i-1", offer("AWS", "c5.large", 2.0, 4.0, "EU (Ireland)", 0.0832)),
              candidate_row("i-1", offer("AWS", "m5.large", 2.0, 8.0, "EU (London)", 0.1))}));
  // Must exist before the build call, since it collects the log events that the call emits.
  log::Capture capture;
  Records packs;
  for (const auto& pack : build_decision_packs(profiles, sets, {.assumed_hours_per_month = 720}, PACK_CLOCK))
    packs.push_back(pack.to_record());
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0]["workload"]["constraints"]["environment"], "first");
  EXPECT_EQ(packs[0]["metadata"]["assumed_hours_per_month"], 720);
  // 0.096 × 720 = 69.12, so the option reaches the cost figures as well as the metadata.
  EXPECT_EQ(packs[0]["workload"]["current_cost"]["price_per_month_usd"], 69.12);
  EXPECT_EQ(packs[0]["candidates"][1]["changes"]["region_change"], true);
  // The events come in the order in which the sets were assigned above, one for each workload.
  EXPECT_EQ(capture.names(),
            (std::vector<std::string>{"decision_pack_skipped_empty",
                                      "decision_pack_workload_not_found", "decision_pack_built"}));
  EXPECT_EQ(capture.field("decision_pack_built", "candidates"), 2);
  EXPECT_TRUE(build_decision_packs(profiles, CandidateSets{}, {}, PACK_CLOCK).empty());
}

TEST(WriteDecisionPack, Utf8FileNamedAfterTheWorkload) {
  const auto dir = std::filesystem::temp_directory_path() / "kelvora_packs_test" / "out";
  // Clears what an earlier run may have left. The output folder does not exist after this, so the
  // write has to create it.
  std::filesystem::remove_all(dir.parent_path());
  const Value pack = pack_of(
      profile_row("vm-é"),
      set_of({candidate_row("vm-é", offer("AWS", "c5.large", 2.0, 4.0, "EU (Ireland)", 0.0832))}));
  const auto path = write_decision_pack(pack, dir);
  EXPECT_EQ(path, dir / "decision_pack_vm-é.json");
  const std::string text = files::read(path);
  // The file keeps é as UTF-8 instead of escaping it, is indented by two spaces and has no newline
  // at the end.
  EXPECT_EQ(text, json::write(pack, {.escape = json::Escape::Utf8, .indent = 2}));
  EXPECT_NE(text.find("\"dp_vm-é\""), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"workload\": {\n    \"workload_id\""), std::string::npos);

  Value evil = pack;
  // The file name is derived from the pack id, so an id with path separators must raise an error
  // rather than point to a place outside the output folder.
  evil["decision_pack_id"] = "dp_../../x";
  EXPECT_THROW(write_decision_pack(evil, dir), InvalidArgumentError);
  std::filesystem::remove_all(dir.parent_path());
}

// The profile row in the analysis table carries the raw memory history keys beside it.
Value with_memory(Value row, Value p99) {
  // These keys are added to the finished profile row, not to the raw input of build_profiles.
  row["memory_source"] = "cloudwatch_agent";
  row["p99_memory_util"] = std::move(p99);
  return row;
}

TEST(BuildDecisionPack, EvidenceGradesWhatThePackRestsOn) {
  // Both candidates have less memory than the 8 GB baseline, so both count as cuts.
  const Table cut = set_of({candidate_row("i-1", offer("AWS", "c5.large", 2.0, 4.0, "EU (Ireland)", 0.0832)),
                            candidate_row("i-1", offer("AWS", "t3.micro", 2.0, 1.0, "EU (Ireland)", 0.02))});
  const Value unmeasured = pack_of(profile_row("i-1", {{"data_completeness", 0.92}}), cut);
  // 8 percent of 24 hours is 1.92, shown as 1.9. Two cuts are counted, but the reason names just
  // the deepest one, 8 to 1 GiB. The rule is "none" because this pack was not built as
  // memory-aware.
  EXPECT_EQ(compact(unmeasured["evidence"]),
            R"({"grade": "low", "reasons": ["24 hours observed, under the 7 days a high grade needs", )"
            R"("1.9 of 24 hours missing", "no memory history: install the CloudWatch agent to include memory", )"
            R"("memory 8 \u2192 1 GiB, not measured"], "cpu_completeness": 0.92, "window_hours": 24.0, )"
            R"("memory_history": false, "baseline_price_found": true, "unmeasured_memory_cuts": 2, )"
            R"("current_memory_gb": 8.0, "memory_rule": "none", "memory_floor_gb": null})");
  // Measured memory makes the same cuts a decision taken on data: medium for one day.
  const Value measured = pack_of(with_memory(profile_row("i-1"), 30.0), cut);
  EXPECT_EQ(measured["evidence"]["grade"], "medium");
  EXPECT_EQ(measured["evidence"]["unmeasured_memory_cuts"], 0);
  EXPECT_EQ(measured["evidence"]["memory_history"], true);

  // A memory-aware pack records the rule its candidates were held to.
  const Table same = set_of({candidate_row("i-1", offer("Azure", "D2s v5", 2, 8.0, "westeurope", 0.09))});
  struct Case {
    Value row;
    const char* rule;
    Value floor;
  };
  // With a 99th percentile of 40 percent, 8 GB has 3.2 GB in use, and a quarter on top gives the
  // floor of 4.0. Without history the floor is the full current size.
  const Case cases[] = {
      {with_memory(profile_row("i-1", {{"observation_hours", 168}}), 40.0), "history", 4.0},
      {profile_row("i-1", {{"observation_hours", 168}}), "provisioned", 8.0},
  };
  for (const auto& c : cases) {
    const Value pack = build_decision_pack(c.row, same, {.memory_aware = MemoryAware::Yes}, PACK_CLOCK);
    EXPECT_EQ(pack["evidence"]["memory_rule"], c.rule);
    EXPECT_EQ(pack["evidence"]["memory_floor_gb"], c.floor);
  }
  // Unknown current size: no floor, and no cut can be judged.
  const Table unsized = set_of({candidate_row("i-1", offer("AWS", "c5.large", 2.0, 4.0, "EU (Ireland)", 0.0832),
                                              {{"baseline_memory_gb", nullptr}})});
  // The 4 GB candidate cannot be called a cut when the current size is unknown, so the count stays
  // at zero and the grade is not pulled down to low.
  const Value unknown = build_decision_pack(profile_row("i-1"), unsized, {.memory_aware = MemoryAware::Yes}, PACK_CLOCK);
  EXPECT_EQ(unknown["evidence"]["memory_rule"], "none");
  EXPECT_EQ(unknown["evidence"]["unmeasured_memory_cuts"], 0);
  EXPECT_EQ(unknown["evidence"]["grade"], "medium");
}

}  // namespace
}  // namespace kelvora::pipeline
