#include "kelvora/engine/candidate_section.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/engine/result.hpp"
#include "kelvora/pipeline/analysis.hpp"
#include "support/candidates_reference.hpp"

namespace kelvora::engine {
namespace {

const std::string SAMPLE = std::string(KELVORA_SOURCE_DIR) + "/examples/sample-scan.json";

// The section as the writer of generic values writes it at the dump's nesting.
std::string generic_text(const Value& section) {
  std::string out;
  json::write_to(out, section, {}, 1);
  return out;
}

std::string typed_text(const models::CandidateSets& sets) {
  std::string out;
  write_candidate_sets(out, sets, {}, 1);
  return out;
}

// A row as the pipeline writes it, with `changes` applied.
Value row(const char* id, const char* instance, Value changes = Value::object()) {
  Value r = json::parse(R"js({"workload_id": "", "baseline_provider": "AWS", "baseline_region": "EU (Ireland)",
    "baseline_instance": "m5.large", "baseline_price_per_hour_usd": 0.107, "baseline_vcpu": 2.0,
    "baseline_memory_gb": 8.0, "baseline_resolved": true, "baseline_os": "Linux", "band": "normal",
    "workload_avg_cpu": 35.5, "workload_p95_cpu": NaN, "workload_cv": 0.3, "workload_type": null,
    "workload_burstiness": "moderate", "Provider": "AWS", "Instance": "", "vCPU": 2.0, "MemoryGB": NaN,
    "Region": "EU (Ireland)", "OS": "Linux", "PricePerHourUSD": 0.096, "SourceFile": "aws_pricing_api"})js");
  r["workload_id"] = id;
  r["Instance"] = instance;
  for (const auto& [key, value] : changes.items()) r[key] = value;
  return r;
}

TEST(CandidateSection, TheReplayFixtureReadsTypedAndWritesBackByteForByte) {
  const Value dump = json::parse_file(SAMPLE);
  const Value& section = dump.at("candidate_sets");
  const models::CandidateSets sets = read_candidate_sets(Value(section));
  ASSERT_FALSE(sets.empty());
  for (const auto& [id, set] : sets) EXPECT_EQ(set.kept(), nullptr) << id;  // every set the pipeline wrote is typed
  EXPECT_EQ(typed_text(sets), generic_text(section));
  EXPECT_EQ(scan_dump_text(read_scan_dump(SAMPLE)), files::read(SAMPLE));

  // Handed on after every set (the smallest threshold), the pieces make the same text.
  std::string pieces, out;
  std::size_t flushes = 0;
  write_candidate_sets(out, sets, {}, 1, 1, [&](std::string& text) {
    pieces += text;
    text.clear();
    ++flushes;
  });
  EXPECT_EQ(flushes, sets.size());
  EXPECT_EQ(pieces + out, generic_text(section));
}

// Sets of every shape a dump may hold: those the typed set takes and those it keeps whole.
TEST(CandidateSection, EveryShapeWritesBackAsItWasRead) {
  struct Case {
    const char* name;
    Value rows;
    bool typed;
  };
  Value integer_size = row("w", "a", {{"baseline_vcpu", 2}});
  Value other_lead = row("w", "b", {{"band", "low_utilization"}});
  Value reordered = json::parse(R"({"band": "normal"})");
  const Value ordered = row("w", "c");
  for (const auto& [key, value] : ordered.items())
    if (key != "band") reordered[key] = value;
  Value missing_offer = row("w", "d");
  missing_offer.erase("OS");
  Value zero = row("w", "e", {{"baseline_price_per_hour_usd", -0.0}});
  Value numeric_id = row("w", "f", {{"workload_id", 123}});
  const Case cases[] = {
      {"empty", Value::array(), true},
      {"pipeline rows", Value::array({row("w", "a"), row("w", "b")}), true},
      {"unknown offer column", Value::array({row("w", "a", {{"Extra", Value::array({1, "x"})}})}), true},
      {"non-ASCII", Value::array({row("wé\xF0\x9F\x8C\x8D", "Ü")}), true},
      {"numeric id", Value::array({numeric_id, numeric_id}), true},
      {"negative zero", Value::array({zero}), true},
      {"integer size", Value::array({integer_size}), false},
      {"leads differ", Value::array({row("w", "a"), other_lead}), false},
      {"lead out of order", Value::array({reordered}), false},
      {"offer columns differ", Value::array({row("w", "a"), missing_offer}), false},
      {"rows not maps", Value::array({1, 2, 3}), false},
      {"a map", Value::object(), false},
      {"null", Value(nullptr), false},
      {"bare rows", Value::array({Value::object(), Value::object()}), false},
  };
  Value section = Value::object();
  for (const auto& c : cases) {
    const models::CandidateSet set = models::CandidateSet::read(c.rows);
    EXPECT_EQ(set.kept() == nullptr, c.typed) << c.name;
    EXPECT_EQ(set.size(), c.rows.is_array() ? c.rows.size() : 0u) << c.name;
    section[c.name] = c.rows;
  }
  const models::CandidateSets sets = read_candidate_sets(Value(section));
  EXPECT_EQ(typed_text(sets), generic_text(section));
  EXPECT_EQ(json::write(sets.to_value()), json::write(section));
  EXPECT_EQ(typed_text(read_candidate_sets(Value("not a map"))), "{}");
}

// The pipeline's typed sets against the generic rows the whole-table reference builds, byte
// for byte, over a generated fleet full of ties, unsized rows and unresolved baselines.
TEST(CandidateSection, GeneratedFleetWritesAsTheGenericRowsWould) {
  const log::Capture quiet;
  const kelvora::testing::Fleet fleet = kelvora::testing::generate_fleet(3000, 400, 7);
  const pipeline::AnalysisOutput out = pipeline::analyse(fleet.workloads, models::PricingRecords::from_records(fleet.pricing),
                                                         {.candidates = {.top_n_per_band = 5}}, default_clock());
  const auto reference = kelvora::testing::reference::build_candidate_sets(
      out.profiles, kelvora::testing::reference::RecordTable(fleet.pricing), 5);
  Value section = Value::object();
  for (const auto& [id, table] : reference) section[id] = table.to_array();
  ASSERT_EQ(out.candidate_sets.size(), section.size());
  EXPECT_EQ(typed_text(out.candidate_sets), generic_text(section));
  EXPECT_EQ(typed_text(read_candidate_sets(Value(section))), generic_text(section));
}

}  // namespace
}  // namespace kelvora::engine
