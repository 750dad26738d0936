/*
 * Checks that the typed workload, pricing, candidate and decision models read generic JSON-like
 * records and write them back as expected. Most tests take one path: a `Value` goes through
 * `from_record`, the typed fields are compared, and `to_record` is checked by key count, key order
 * or written text. How strict reading is depends on the model, since some turn an unusable cell
 * into no value while others throw `InvalidArgumentError`. `DecisionPack` has a second entry,
 * `read`, which holds on to a record it cannot reproduce exactly where `from_record` would type it
 * or throw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/models/candidate.hpp"
#include "kelvora/models/decision.hpp"
#include "kelvora/models/pricing.hpp"
#include "kelvora/models/workload.hpp"

namespace kelvora::models {
namespace {

// NaN is not equal to itself, so the tests below check for a missing value or compare written text
// and do not compare with this constant by `==`.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Lists keys in iteration order. Tests compare the result with ordered lists, so they also fail
// when a record has the right keys in the wrong places.
std::vector<std::string> keys_of(const Value& record) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  return keys;
}

Value gcp_record() {
  return json::parse(R"({
    "provider": "GCP", "region": "europe-west1", "zone": "europe-west1-b", "instance_id": "",
    "instance_name": "web-1", "instance_type": "n2-standard-2", "launch_time": "2025-01-01T00:00:00+00:00",
    "vcpu": null, "memory_gb": null, "environment": "prod", "criticality": "high",
    "latency_sensitivity": "low", "data_residency_requirement": null, "labels": {"team": "a"},
    "avg_cpu_util": 12.5, "peak_cpu_util": 40.0, "min_cpu_util": 1.0, "p50_cpu_util": 11.0,
    "p95_cpu_util": 30.0, "p99_cpu_util": 38.0, "coefficient_of_variation": 0.42,
    "observation_hours": 24, "datapoint_count": 280, "expected_datapoints": 288,
    "data_completeness": 0.9722222222222222, "observation_start": "2025-04-30T09:30:00+00:00",
    "observation_end": "2025-05-01T09:30:00+00:00", "workload_type": "compute_light",
    "pattern": "cyclical", "burstiness": "moderate", "utilization_efficiency": 0.125})");
}

// An empty text and an absent value are different here: `instance_id` is present as "" and stays
// "", while the null `vcpu` and the absent `vm_name` both read as no value. The flat CPU figures
// of the record end up in the nested `metrics`.
TEST(RawWorkload, ReadsARecordAndIgnoresUnnamedKeys) {
  const RawWorkload w = RawWorkload::from_record(gcp_record());
  EXPECT_EQ(w.provider, "GCP");
  EXPECT_EQ(w.instance_id, "");
  EXPECT_FALSE(w.vm_name.has_value());
  EXPECT_FALSE(w.vcpu.has_value());
  EXPECT_EQ(w.metrics.datapoint_count, 280);
  EXPECT_EQ(w.metrics.p95_cpu_util, 30.0);
  EXPECT_EQ(w.to_cpu_metrics(), w.metrics);
  EXPECT_TRUE(w.tags.empty());  // `labels` is not a field of the typed form

  const Value out = w.to_record();
  // The count covers the typed fields plus the three derived values checked below. `labels` is in
  // the input but adds nothing, so a new typed field changes this number while a new unknown input
  // key does not.
  EXPECT_EQ(out.size(), 39u);
  EXPECT_FALSE(out.contains("labels"));
  EXPECT_EQ(out["workload_id"], "");  // instance_id empty, no vm_name
  EXPECT_EQ(out["normalised_region"], "europe-west1");
  EXPECT_EQ(out["normalised_instance_type"], "n2-standard-2");
  const auto keys = keys_of(out);
  // The derived values come after the stored fields, in this order. Adding a field behind them
  // would break this check even if the total above were updated.
  EXPECT_EQ(
      std::vector<std::string>(keys.end() - 3, keys.end()),
      (std::vector<std::string>{"workload_id", "normalised_region", "normalised_instance_type"}));
}

// Azure names its fields differently, so each derived value falls back to the Azure one when the
// common field is empty. `instance_id` has priority: the id is "vm-1" only until "i-1" is set.
TEST(RawWorkload, DerivedValuesFallBackAcrossClouds) {
  RawWorkload azure;
  azure.provider = "Azure";
  azure.vm_name = "vm-1";
  azure.location = "westeurope";
  azure.vm_size = "Standard_D2s_v5";
  EXPECT_EQ(azure.workload_id(), "vm-1");
  EXPECT_EQ(azure.normalised_region(), "westeurope");
  EXPECT_EQ(azure.normalised_instance_type(), "Standard_D2s_v5");
  azure.instance_id = "i-1";
  EXPECT_EQ(azure.workload_id(), "i-1");
}

// Every bad record is a fresh copy of the valid one with a single change, so a throw can only come
// from that change. The last check passes a list where a map is needed.
TEST(RawWorkload, RejectsBadInput) {
  Value unknown = gcp_record();
  unknown["provider"] = "OCI";
  EXPECT_THROW(RawWorkload::from_record(unknown), InvalidArgumentError);
  Value missing = gcp_record();
  missing.erase("provider");
  EXPECT_THROW(RawWorkload::from_record(missing), InvalidArgumentError);
  Value wrong = gcp_record();
  // Text that is no number is an error in this model, unlike in `WorkloadProfile` below, where
  // "abc" simply reads as no value.
  wrong["vcpu"] = "many";
  EXPECT_THROW(RawWorkload::from_record(wrong), InvalidArgumentError);
  EXPECT_THROW(RawWorkload::from_record(Value::array()), InvalidArgumentError);
}

TEST(WorkloadProfile, ConvertsSizesLeniently) {
  struct Case {
    Value vcpu, memory;
    std::optional<std::int64_t> expected_vcpu;
    std::optional<double> expected_memory;
  };
  // Fractions of a vCPU are cut towards zero and not rounded: "4.9" gives 4, and -2.7 gives -2
  // rather than -3. Memory keeps its fraction, so "3.5" stays 3.5. Empty text, null and text that
  // is no number all read as no value.
  const Case cases[] = {
      {"4.0", "3.5", 4, 3.5},
      {"4.9", "16", 4, 16.0},
      {"", "", std::nullopt, std::nullopt},
      {nullptr, nullptr, std::nullopt, std::nullopt},
      {"abc", "n/a", std::nullopt, std::nullopt},
      {-2.7, 8, -2, 8.0},
  };
  for (const auto& c : cases) {
    Value row = {{"workload_id", "w"},      {"provider", "AWS"},
                 {"region", "eu-west-1"},   {"instance_type", "m5.large"},
                 {"vcpu", c.vcpu},          {"memory_gb", c.memory},
                 {"avg_cpu_util", "12.35"}, {"observation_hours", "24"},
                 {"datapoints", "280"},     {"data_residency", nullptr},
                 {"created_time", ""}};
    const auto p = WorkloadProfile::from_record(row);
    EXPECT_EQ(p.vcpu, c.expected_vcpu) << json::write(c.vcpu);
    EXPECT_EQ(p.memory_gb, c.expected_memory) << json::write(c.memory);
    // Numbers given as text are converted for the real and the integer fields alike, so "12.35"
    // becomes 12.35 and "24" becomes 24.
    EXPECT_EQ(p.avg_cpu_util, 12.35);
    EXPECT_EQ(p.observation_hours, 24);
    EXPECT_EQ(p.datapoints, 280);
    // Not in the row, so this shows the default of 0.0; `environment` below falls back to
    // "unknown" in the same way. The null `data_residency` has no value, but the empty
    // `created_time` stays an empty text.
    EXPECT_EQ(p.peak_cpu_util, 0.0);
    EXPECT_FALSE(p.data_residency.has_value());
    EXPECT_EQ(p.created_time, "");
    EXPECT_EQ(p.environment, "unknown");
  }
  // Even a profile with nothing set writes its full set of keys, so the layout of a record does
  // not depend on which fields have values.
  EXPECT_EQ(keys_of(WorkloadProfile{}.to_record()).size(), 29u);
  // Lenient conversion does not extend to identity: a row holding only a provider is refused, not
  // filled with defaults.
  EXPECT_THROW(WorkloadProfile::from_record(Value{{"provider", "AWS"}}), InvalidArgumentError);
}

TEST(NormalisedPricingRecord, AcceptsEitherKeyForm) {
  const auto a = NormalisedPricingRecord::from_record({{"Provider", "AWS"},
                                                       {"Instance", "m5.large"},
                                                       {"vCPU", 2.0},
                                                       {"MemoryGB", nullptr},
                                                       {"Region", "EU (Ireland)"},
                                                       {"OS", "Linux"},
                                                       {"PricePerHourUSD", 0.107},
                                                       {"SourceFile", "aws_pricing_api"}});
  // The same reader takes the lower-case keys, and its fallbacks differ by field. An empty `vcpu`
  // reads as no value, but the price "n/a" becomes 0.0, so a zero price can also mean that no
  // usable price was given. The absent `os` becomes "Unknown".
  const auto b = NormalisedPricingRecord::from_record({{"provider", "Azure"},
                                                       {"instance", "D2s v5"},
                                                       {"vcpu", ""},
                                                       {"memory_gb", "8"},
                                                       {"region", "westeurope"},
                                                       {"price_per_hour_usd", "n/a"}});
  EXPECT_EQ(a.vcpu, 2.0);
  EXPECT_FALSE(a.memory_gb.has_value());
  EXPECT_EQ(a.price_per_hour_usd, 0.107);
  EXPECT_FALSE(b.vcpu.has_value());
  EXPECT_EQ(b.memory_gb, 8.0);
  EXPECT_EQ(b.os, "Unknown");
  EXPECT_EQ(b.price_per_hour_usd, 0.0);
  EXPECT_EQ(b.source_file, "");
  // Writing goes back to the capitalised keys whichever form was read. Comparing text also fixes
  // key order and number form, such as 2.0 and not 2. The raw strings need the `x` delimiter
  // because "EU (Ireland)" contains a bracket followed by a quote, which would end a plain raw
  // string early.
  EXPECT_EQ(
      json::write(a.to_record(), {.indent = -1}),
      R"x({"Provider": "AWS", "Instance": "m5.large", "vCPU": 2.0, "MemoryGB": null, "Region": "EU (Ireland)", )x"
      R"x("OS": "Linux", "PricePerHourUSD": 0.107, "SourceFile": "aws_pricing_api"})x");
  // The first record names a provider other than AWS, Azure or GCP, and the second has no
  // instance. Neither gets a default the way a missing `os` does.
  EXPECT_THROW(
      NormalisedPricingRecord::from_record(
          {{"Provider", "OCI"}, {"Instance", "x"}, {"Region", "r"}, {"PricePerHourUSD", 1.0}}),
      InvalidArgumentError);
  EXPECT_THROW(NormalisedPricingRecord::from_record(
                   {{"Provider", "AWS"}, {"Region", "r"}, {"PricePerHourUSD", 1.0}}),
               InvalidArgumentError);
}

TEST(CandidateRecord, NaNFiguresReadAsNull) {
  const Value row = {{"workload_id", "vm-1"},
                     {"baseline_price_per_hour_usd", NaN},
                     {"baseline_vcpu", 2.0},
                     {"baseline_memory_gb", 8.0},
                     {"baseline_resolved", false},
                     {"workload_avg_cpu", ""},
                     {"workload_p95_cpu", "abc"},
                     {"workload_cv", 0.5},
                     {"Provider", "Azure"},
                     {"Instance", "D2s v5"},
                     {"vCPU", 2},
                     {"MemoryGB", NaN},
                     {"Region", "westeurope"},
                     {"PricePerHourUSD", 0.096}};
  const auto c = CandidateRecord::from_record(row);
  // Three kinds of unusable figure, NaN, empty text and "abc", all end as no value. A caller
  // therefore tests only for presence and need not check for NaN as well.
  EXPECT_FALSE(c.baseline_price_per_hour_usd.has_value());
  EXPECT_FALSE(c.workload_avg_cpu.has_value());
  EXPECT_FALSE(c.workload_p95_cpu.has_value());
  EXPECT_EQ(c.workload_cv, 0.5);
  EXPECT_FALSE(c.baseline_resolved);
  EXPECT_EQ(c.vcpu, 2.0);
  EXPECT_FALSE(c.memory_gb.has_value());
  EXPECT_EQ(c.os, "Unknown");
  EXPECT_EQ(c.source_file, "");
  EXPECT_EQ(c.provider, "Azure");
  // An absent `baseline_resolved` counts as true, so only an explicit false, as in the row above,
  // marks a baseline as unresolved. This line also shows that `workload_id` alone is enough to
  // read a record, while the empty map below is refused.
  EXPECT_TRUE(CandidateRecord::from_record({{"workload_id", "x"}}).baseline_resolved);
  EXPECT_EQ(keys_of(c.to_record()).size(), 23u);
  EXPECT_THROW(CandidateRecord::from_record(Value::object()), InvalidArgumentError);
}

TEST(DecisionPack, WritesEveryKeyAndReadsItBack) {
  DecisionPack pack;
  pack.decision_pack_id = "dp_vm-1";
  pack.generated_at = "2025-05-01T11:30:00.123456";
  pack.workload.workload_id = "vm-1";
  pack.workload.observation.observation_hours = 24.0;
  pack.workload.current_cost = CurrentCost{0.096, 70.08, 840.96};
  DecisionCandidate candidate;
  candidate.provider = "Azure";
  // The figures agree with the current cost above, using 730 hours a month and 8760 a year: 0.0832
  // × 730 = 60.74 and 0.0832 × 8760 = 728.83. Against 0.096 an hour that is -0.0128, -9.34 a month
  // and -112.13 a year, a saving of 0.0128 / 0.096 = 13.33 percent.
  candidate.cost_comparison = CostComparison{0.0832, 60.74, 728.83, -0.0128, -9.34, -112.13, 13.33};
  candidate.resource_comparison = ResourceComparison{1.0, 0.5, "+0 vCPU", "-4.0 GB"};
  candidate.changes = {false, std::nullopt};
  candidate.selection_band = "normal";
  pack.candidates.push_back(candidate);
  // A candidate with nothing set. Its parts must come out as null, and an unset `provider_change`
  // must stay distinct from the explicit false of the first candidate.
  pack.candidates.push_back(DecisionCandidate{});
  pack.metadata.total_candidates = 2;

  const Value record = pack.to_record();
  // The exact list also proves that `evidence` is absent: an unset evidence is left out
  // altogether, unlike the other unset parts, which are written as null.
  EXPECT_EQ(keys_of(record),
            (std::vector<std::string>{"decision_pack_version", "decision_pack_id", "generated_at",
                                      "description", "workload", "candidates", "metadata"}));
  EXPECT_EQ(record["decision_pack_version"], "3.0");
  EXPECT_TRUE(record["candidates"][1]["cost_comparison"].is_null());
  EXPECT_TRUE(record["candidates"][1]["changes"]["provider_change"].is_null());
  EXPECT_TRUE(record["workload"]["current_vm"]["vcpu"].is_null());
  EXPECT_EQ(record["workload"]["current_vm"]["operating_system"], "Linux");
  EXPECT_EQ(json::write(record["workload"]["observation"], {.indent = -1}),
            R"({"observation_hours": 24.0, "datapoints": null, "data_completeness": null})");

  const Value again = DecisionPack::from_record(record).to_record();
  // Comparing written text and not fields catches changes of key order and of number form, for
  // example 24.0 coming back as 24.
  EXPECT_EQ(json::write(again), json::write(record));
  // `from_record` throws when a part has the wrong type. `read` accepts the same kind of record
  // and keeps it as it is, as a later test shows.
  EXPECT_THROW(DecisionPack::from_record(Value{{"candidates", "none"}}), InvalidArgumentError);
}

TEST(DecisionPack, EvidenceComesLastAndSurvivesTheRoundTrip) {
  DecisionPack pack;
  pack.decision_pack_id = "dp_vm-2";
  // Designated initialisers must follow the order in which the members are declared, so reordering
  // the members of `Evidence` stops this from compiling. The 0.92 fits the first reason: 22 of 24
  // hours is 0.9167.
  pack.evidence = Evidence{.grade = EVIDENCE_MEDIUM,
                           .reasons = {"2 of 24 hours missing", "memory 8 → 1 GiB, not measured"},
                           .cpu_completeness = 0.92,
                           .window_hours = 24.0,
                           .memory_history = false,
                           .baseline_price_found = true,
                           .unmeasured_memory_cuts = 3,
                           .current_memory_gb = 8.0,
                           .memory_rule = "provisioned",
                           .memory_floor_gb = 8.0};
  const Value record = pack.to_record();
  EXPECT_EQ(keys_of(record).back(), "evidence");
  EXPECT_EQ(json::write(record["evidence"], {.indent = -1}),
            R"({"grade": "medium", "reasons": ["2 of 24 hours missing", "memory 8 \u2192 1 GiB, not measured"], )"
            R"("cpu_completeness": 0.92, "window_hours": 24.0, "memory_history": false, "baseline_price_found": true, )"
            R"("unmeasured_memory_cuts": 3, "current_memory_gb": 8.0, "memory_rule": "provisioned", "memory_floor_gb": 8.0})");
  const DecisionPack again = DecisionPack::from_record(record);
  EXPECT_EQ(again.evidence, pack.evidence);
  EXPECT_EQ(json::write(again.to_record()), json::write(record));

  // A pack of an older dump has no evidence and gains none on the way through.
  Value older = record;
  older.erase("evidence");
  EXPECT_FALSE(DecisionPack::from_record(older).evidence.has_value());
  EXPECT_EQ(json::write(DecisionPack::from_record(older).to_record()), json::write(older));
  EXPECT_THROW(DecisionPack::from_record(Value{{"evidence", {{"reasons", "none"}}}}), InvalidArgumentError);
  // The text "yes" is not converted to a boolean; evidence is read strictly, like the list of
  // reasons above.
  EXPECT_THROW(DecisionPack::from_record(Value{{"evidence", {{"memory_history", "yes"}}}}), InvalidArgumentError);
}

// A pack read from a dump is typed only when its record comes back exactly; any other
// shape is kept as read, so a replay writes it back unchanged.
TEST(DecisionPack, ReadTypesWhatComesBackExactlyAndKeepsTheRest) {
  DecisionPack typed;
  typed.decision_pack_id = "dp_vm-1";
  typed.workload.workload_id = "vm-1";
  typed.workload.current_vm.vcpu = 2.0;
  // NaN here and the -0.0 below are the values a plain `==` gets wrong: NaN differs from itself,
  // while -0.0 equals 0.0. The pack must still be recognised as coming back exactly.
  typed.workload.cpu_utilization.p95_percent = NaN;
  DecisionCandidate candidate;
  candidate.cost_comparison = CostComparison{0.0832, 60.74, 728.83, -0.0128, -9.34, -112.13, -0.0};
  typed.candidates.push_back(candidate);
  const Value own = typed.to_record();
  DecisionPack graded = typed;
  graded.evidence = Evidence{.grade = EVIDENCE_HIGH, .reasons = {"memory measured"}, .window_hours = 168.0};
  const Value own_with_evidence = graded.to_record();

  // Each call changes its own copy of `own`, so the cases stay independent of each other and of
  // their order.
  const auto edited = [&](auto change) {
    Value record = own;
    change(record);
    return record;
  };
  const struct {
    const char* name;
    Value record;
    // True when `read` must hold the record untyped in `pack.kept`, false when it must fill the
    // typed fields.
    bool kept;
  } cases[] = {
      {"kelvora's own record, NaN and a negative zero included", own, false},
      {"kelvora's own record with evidence", own_with_evidence, false},
      {"evidence that is not a map", edited([](Value& r) { r["evidence"] = "high"; }), true},
      {"evidence with an unknown key", edited([&](Value& r) {
         // Replaces the copy as a whole, because `own` has no evidence map to which a key could be
         // added.
         r = own_with_evidence;
         r["evidence"]["note"] = "by hand";
       }), true},
      {"an integer where a real is written", edited([](Value& r) { r["workload"]["current_vm"]["vcpu"] = 2; }), true},
      {"an unknown key", edited([](Value& r) { r["note"] = "by hand"; }), true},
      {"a missing key", edited([](Value& r) { r.erase("description"); }), true},
      {"keys in another order", edited([](Value& r) {
         // The value is copied out first, since erasing the key destroys it. Adding the key again
         // puts it at the end, which gives the same content in a different order.
         const Value id = r["decision_pack_id"];
         r.erase("decision_pack_id");
         r["decision_pack_id"] = id;
       }), true},
      {"a value of the wrong type", edited([](Value& r) { r["candidates"] = "none"; }), true},
      {"not a map", Value::array({1, 2}), true},
  };
  for (const auto& c : cases) {
    // `read` must not throw for any case, not even for the list. Take the integer case: typed as a
    // real, a `vcpu` of 2 would be written as 2.0, so the record has to be kept for the text
    // comparison below to hold.
    const DecisionPack pack = DecisionPack::read(c.record);
    EXPECT_EQ(pack.kept.has_value(), c.kept) << c.name;
    EXPECT_EQ(json::write(pack.to_record()), json::write(c.record)) << c.name;
    // A kept pack's fields stay at their defaults; a typed one's hold the record.
    EXPECT_EQ(pack.workload.workload_id, c.kept ? "" : "vm-1") << c.name;
    EXPECT_EQ(pack.candidates.size(), c.kept ? 0u : 1u) << c.name;
  }
  EXPECT_EQ(DecisionPack::read(own_with_evidence).evidence, graded.evidence);
  EXPECT_FALSE(DecisionPack::read(own).evidence.has_value());
}

}  // namespace
}  // namespace kelvora::models
