#include "kelvora/engine/result.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "kelvora/core/background_write.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/engine/coverage.hpp"
#include "kelvora/pipeline/analysis.hpp"
#include "support/candidates_reference.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace kelvora::engine {
namespace {

ScanResult sample_result() {
  ScanResult result;
  result.provider = "all";
  result.started_at = parse_iso("2025-05-01T09:30:00+00:00");
  result.completed_at = parse_iso("2025-05-01T09:31:00.5+00:00");
  result.pricing_records.add_record({{"Provider", "AWS"}, {"Instance", "m5.large"}, {"vCPU", 2},
                                     {"MemoryGB", 8.0}, {"PricePerHourUSD", 0.107}, {"Tiny", 1e-05}});
  result.raw_workloads.push_back({{"provider", "Azure"}, {"vm_name", "web-zürich-\xF0\x9F\x8C\x8D"}, {"tags", Value::object()}});
  result.profiles.push_back({{"workload_id", "web-zürich-\xF0\x9F\x8C\x8D"}, {"avg_cpu", "12.50"}});
  result.candidate_sets.assign("web-zürich-\xF0\x9F\x8C\x8D", models::CandidateSet::read(Value::array(
      {Value{{"Instance", "B2s"}, {"vCPU", std::numeric_limits<double>::quiet_NaN()}, {"Price", 730.0}},
       Value{{"Instance", "D2s"}, {"vCPU", 2.0}, {"Price", 1e16}},
       Value{{"Instance", "F2s"}, {"vCPU", -std::numeric_limits<double>::infinity()}, {"Price", 0.1}}})));
  result.candidate_sets.assign("empty", models::CandidateSet::read(Value::array()));
  result.candidate_sets.assign("two", models::CandidateSet::read(Value::array({Value::object(), Value::object()})));
  result.decision_packs.push_back(models::DecisionPack::read({{"version", "3.0"}, {"candidates", Value::array()}}));
  return result;
}

ScanResult read_scan_dump_text(const std::string& text) { return scan_result_from_dump(json::parse(text)); }

TEST(ScanResult, DerivedValues) {
  ScanResult result = sample_result();
  EXPECT_EQ(result.workload_count(), 1);
  EXPECT_EQ(result.candidate_count(), 5);
  EXPECT_DOUBLE_EQ(result.duration_seconds(), 60.5);
  result.profiles.clear();
  EXPECT_EQ(result.workload_count(), 0);  // raw workloads are not counted
  result.candidate_sets = {};
  EXPECT_EQ(result.candidate_count(), 0);
}

TEST(ScanDump, RoundTripsByteForByteAndMatchesPython) {
  testing::TempDir dir;
  const auto path = dir / "out/sub/scan.json";
  write_scan_json(sample_result(), path);
  const std::string first = files::read(path);
  EXPECT_EQ(first.back(), '}');
  EXPECT_NE(first.find("\"vCPU\": NaN"), std::string::npos);
  EXPECT_NE(first.find("web-z\\u00fcrich-\\ud83c\\udf0d"), std::string::npos);
  EXPECT_NE(first.find("\"duration_seconds\": 60.5,\n  \"workload_count\": 1,\n  \"candidate_count\": 5,"),
            std::string::npos);

  const ScanResult back = read_scan_dump(path);
  EXPECT_TRUE(std::isnan(back.candidate_sets.find("web-zürich-\xF0\x9F\x8C\x8D")->row(0)["vCPU"].get<double>()));
  EXPECT_EQ(back.raw_workloads[0]["vm_name"], "web-zürich-\xF0\x9F\x8C\x8D");
  write_scan_json(back, dir / "again.json");
  EXPECT_EQ(files::read(dir / "again.json"), first);

  const auto python = testing::run_program(
      {"python3", "-c",
       "import json,sys; sys.stdout.write(json.dumps(json.loads(open(sys.argv[1]).read()), indent=2))",
       path.string()});
  ASSERT_EQ(python.status, 0) << python.err;
  EXPECT_EQ(python.out, first);
}

// Warnings come last and only when there are some, so a complete scan's dump is the
// same text it always was; they read back as they were written.
TEST(ScanDump, WarningsAreAppendedOnlyWhenPresentAndReadBack) {
  const std::string complete = scan_dump_text(sample_result());
  EXPECT_EQ(complete.find("warnings"), std::string::npos);
  EXPECT_TRUE(read_scan_dump_text(complete).warnings.empty());

  ScanResult incomplete = sample_result();
  incomplete.warnings = {{.cloud = "azure", .stage = "pricing", .what = "stopped at page 3 (not JSON)", .kept = 27},
                         {.cloud = "aws", .stage = "discovery", .what = "eu-west-1 stopped early", .kept = 0}};
  const std::string text = scan_dump_text(incomplete);
  ASSERT_EQ(text.substr(0, complete.size() - 2), complete.substr(0, complete.size() - 2));
  const std::string appended = R"json(,
  "warnings": [
    {
      "cloud": "azure",
      "stage": "pricing",
      "what": "stopped at page 3 (not JSON)",
      "kept": 27
    },
    {
      "cloud": "aws",
      "stage": "discovery",
      "what": "eu-west-1 stopped early",
      "kept": 0
    }
  ]
})json";
  EXPECT_EQ(text.substr(complete.size() - 2), appended);
  const ScanResult back = read_scan_dump_text(text);
  EXPECT_EQ(back.warnings, incomplete.warnings);
  EXPECT_EQ(scan_dump_text(back), text);

  // A hand-edited list: entries that are not maps are passed over, missing fields are empty.
  const ScanResult lenient = read_scan_dump_text(R"({"started_at": "2025-05-01T09:30:00Z",
      "completed_at": "2025-05-01T09:30:01Z", "warnings": [7, {"cloud": "gcp", "kept": "x"}]})");
  EXPECT_EQ(lenient.warnings, (std::vector<ScanWarning>{{.cloud = "gcp", .stage = "", .what = "", .kept = 0}}));
}

// Coverage comes after every other key and only when a scan recorded some; older dumps
// without it read as before.
TEST(ScanDump, CoverageIsAppendedOnlyWhenPresentAndReadBack) {
  const std::string plain = scan_dump_text(sample_result());
  EXPECT_EQ(plain.find("coverage"), std::string::npos);
  EXPECT_TRUE(read_scan_dump_text(plain).coverage.empty());

  ScanResult estate = sample_result();
  estate.offers = {"aws", "azure", "gcp"};
  estate.coverage = {{.cloud = "azure", .regions = {}, .scopes = {{.id = "sub-a", .name = "Prod"},
                                                                  {.id = "sub-b", .name = "", .error = "state Disabled"}}},
                     {.cloud = "gcp", .regions = {"europe-west1"}, .scopes = {{.id = "shop-1", .name = "Shop"}}}};
  const std::string text = scan_dump_text(estate);
  const auto offers_at = text.find("\"offers\"");
  const auto coverage_at = text.find(",\n  \"coverage\": [\n    {\n      \"cloud\": \"azure\",\n      \"regions\": [],");
  ASSERT_NE(offers_at, std::string::npos);
  ASSERT_NE(coverage_at, std::string::npos) << text.substr(text.size() - 400);
  EXPECT_LT(offers_at, coverage_at);
  EXPECT_NE(text.find(R"("error": "state Disabled")"), std::string::npos);
  const ScanResult back = read_scan_dump_text(text);
  EXPECT_EQ(back.coverage, estate.coverage);
  EXPECT_EQ(scan_dump_text(back), text);

  const ScanResult lenient = read_scan_dump_text(R"({"started_at": "2025-05-01T09:30:00Z",
      "completed_at": "2025-05-01T09:30:01Z", "coverage": [1, {"cloud": "aws", "regions": [2, "eu-west-1"],
      "scopes": [{"id": "1111"}, "x"]}]})");
  EXPECT_EQ(lenient.coverage, (std::vector<CloudCoverage>{
                                  {.cloud = "aws", .regions = {"eu-west-1"}, .scopes = {{.id = "1111"}}}}));
}

TEST(ScanDump, ReaderDefaultsAndDateFailures) {
  ScanResult result = scan_result_from_dump(json::parse(R"({"started_at": "2025-05-01T09:30:00Z",
      "completed_at": "2025-05-01T09:30:01Z", "profiles": null, "extra": 1})"));
  EXPECT_EQ(result.provider, "all");
  EXPECT_TRUE(result.decision_packs.empty());
  EXPECT_TRUE(result.profiles.empty());
  EXPECT_EQ(result.duration_seconds(), 1.0);

  const std::vector<std::pair<std::string, std::string>> failures = {
      {R"({"completed_at": "2025-05-01"})", "cannot parse datetime from None"},
      {R"({"started_at": 5, "completed_at": "2025-05-01"})", "cannot parse datetime from 5"},
      {R"({"started_at": "2025-05-01", "completed_at": false})", "cannot parse datetime from False"},
      {R"({"started_at": "soon", "completed_at": "2025-05-01"})", "Invalid isoformat string: 'soon'"},
      {R"([1, 2])", "not a scan dump: the top level is not a JSON object"},
      {R"({"started_at": "0000-01-01T00:00:00+00:00", "completed_at": "2025-05-01"})",
       "year 0 is out of range: '0000-01-01T00:00:00+00:00'"},
      {R"({"started_at": "2025-05-01T09:30:00+00:00", "completed_at": "2025-05-01T09:29:59.5+00:00"})",
       "completed_at '2025-05-01T09:29:59.500000+00:00' is earlier than started_at '2025-05-01T09:30:00+00:00'"},
  };
  for (const auto& [text, message] : failures) {
    try {
      scan_result_from_dump(json::parse(text));
      ADD_FAILURE() << text;
    } catch (const InvalidArgumentError& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
}

TEST(ScanDump, FileReaderSkipsAByteOrderMarkAndNamesAFolder) {
  testing::TempDir dir;
  const std::string dump = scan_dump_text(sample_result());
  files::write_atomic(dir / "bom.json", "\xEF\xBB\xBF" + dump);
  EXPECT_EQ(scan_dump_text(read_scan_dump(dir / "bom.json")), dump);
  // A mark elsewhere is still an error, and one reported where it stands.
  files::write_atomic(dir / "late.json", " \xEF\xBB\xBF" + dump);
  EXPECT_THROW(read_scan_dump(dir / "late.json"), JsonParseError);

  std::filesystem::create_directories(dir / "folder.json");
  try {
    read_scan_dump(dir / "folder.json");
    ADD_FAILURE() << "a folder was read";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), "OSError");
    EXPECT_NE(std::string(error.what()).find("Is a directory"), std::string::npos) << error.what();
  }
}

TEST(ScanDump, EveryTruncationAndCorruptionFailsCleanly) {
  const std::string dump = scan_dump_text(sample_result());
  const auto read = [](const std::string& text) { return scan_result_from_dump(json::parse(text)); };
  for (std::size_t cut = 0; cut < dump.size(); ++cut) {
    try {
      read(dump.substr(0, cut));
      ADD_FAILURE() << "truncated at " << cut << " was accepted";
    } catch (const Error& error) {
      EXPECT_FALSE(std::string(error.what()).empty());
    }
  }
  std::mt19937 random(7);
  std::size_t rejected = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string damaged = dump;
    damaged[random() % damaged.size()] = static_cast<char>(random() % 256);
    try {
      read(damaged);
    } catch (const Error&) {
      ++rejected;
    }
  }
  EXPECT_GT(rejected, 0u);
}

// The price rows were once written and read as generic records. While both ways exist they
// must give the same bytes: the section written from generic records as the dump writer
// did, against the typed table; the streaming reader against the whole-document one.
std::string generic_pricing_section(const Records& records) {
  if (records.empty()) return "[]";
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    out += i ? ",\n    " : "\n    ";
    json::write_to(out, records[i], {}, 2);
  }
  return out + "\n  ]";
}

std::string pricing_section_of(const std::string& dump) {
  const std::string start = "\"pricing_records\": ";
  const auto from = dump.find(start) + start.size();
  return dump.substr(from, dump.find(",\n  \"raw_workloads\"") - from);
}

TEST(ScanDump, TypedPriceRowsWriteAndReadAsGenericRecordsDid) {
  testing::TempDir dir;
  const auto fleet = kelvora::testing::generate_fleet(5000, 50, 11);
  std::vector<std::pair<std::string, std::string>> dumps = {
      {"sample", files::read(std::filesystem::path(KELVORA_SOURCE_DIR) / "examples/sample-scan.json")}};
  {
    ScanResult generated = sample_result();
    generated.pricing_records = models::PricingRecords::from_records(fleet.pricing);
    dumps.emplace_back("generated", scan_dump_text(generated));
  }
  // Odd sections: repeated keys, unknown keys, entries that are no map, a section given twice.
  const std::string head = R"({"started_at": "2025-05-01T09:30:00Z", "completed_at": "2025-05-01T09:30:01Z", )";
  dumps.emplace_back("odd", head + R"("pricing_records": [{"Provider": "AWS", "vCPU": 2, "x": {"y": [1]},
      "vCPU": 2.5, "MemoryGB": 8}, 3, [], {"OS": null, "PricePerHourUSD": NaN}], "profiles": [{"a": 1}],
      "candidate_sets": {"w": [{"Instance": "a"}]}})");
  dumps.emplace_back("twice", head + R"("pricing_records": [{"Provider": "AWS"}], "raw_workloads": [],
      "pricing_records": [{"Provider": "Azure"}, {"Provider": "GCP"}]})");
  dumps.emplace_back("then no list", head + R"("pricing_records": [{"Provider": "AWS"}], "pricing_records": 5})");

  for (const auto& [name, text] : dumps) {
    const auto path = dir / (name + ".json");
    files::write_atomic(path, text);
    const Value tree = json::parse_file(path);
    const ScanResult streamed = read_scan_dump(path);
    const ScanResult generic = scan_result_from_dump(Value(tree));
    const std::string written = scan_dump_text(streamed);
    EXPECT_EQ(written, scan_dump_text(generic)) << name;

    Records rows;
    if (const auto it = tree.find("pricing_records"); it != tree.end() && it->is_array()) rows.assign(it->begin(), it->end());
    EXPECT_EQ(pricing_section_of(written), generic_pricing_section(rows)) << name;
    EXPECT_EQ(json::write(Value(streamed.pricing_records.to_records())), json::write(Value(rows))) << name;
  }
}

// Whatever the streaming reader cannot use fails exactly as the whole-document reader does.
TEST(ScanDump, StreamingReaderFailsAsTheWholeDocumentReader) {
  testing::TempDir dir;
  const std::vector<std::string> texts = {R"([1, 2])", R"({"started_at": "2025-05-01", "pricing_records": [{"a": )",
                                          "\xEF\xBB\xBF{\"completed_at\": 1}", R"({"a": 1} x)", ""};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto path = dir / ("bad" + std::to_string(i) + ".json");
    files::write_atomic(path, texts[i]);
    std::string expected, got;
    try {
      scan_result_from_dump(json::parse_file(path));
    } catch (const std::exception& error) {
      expected = error.what();
    }
    try {
      read_scan_dump(path);
    } catch (const std::exception& error) {
      got = error.what();
    }
    EXPECT_FALSE(expected.empty()) << i;
    EXPECT_EQ(got, expected) << i;
  }
  std::string missing;
  try {
    read_scan_dump(dir / "none.json");
  } catch (const std::exception& error) {
    missing = error.what();
  }
  EXPECT_NE(missing.find("cannot open"), std::string::npos);
}

// The replay fixture and a generated fleet read into typed candidate sets and typed packs,
// not kept values, and write back byte for byte; each generated pack writes as the
// whole-table reference builds it as a generic record.
TEST(ScanDump, SectionsReadIntoTypedFormsAndWriteBackByteForByte) {
  testing::TempDir dir;
  const auto count_kept = [](const ScanResult& result) {
    std::size_t kept = 0;
    for (const auto& [id, set] : result.candidate_sets) kept += set.kept() != nullptr;
    for (const auto& pack : result.decision_packs) kept += pack.kept.has_value();
    return kept;
  };

  const auto sample_path = std::filesystem::path(KELVORA_SOURCE_DIR) / "examples/sample-scan.json";
  const ScanResult sample = read_scan_dump(sample_path);
  ASSERT_FALSE(sample.decision_packs.empty());
  EXPECT_EQ(count_kept(sample), 0u);
  EXPECT_EQ(scan_dump_text(sample), files::read(sample_path));

  const log::Capture quiet;
  const kelvora::testing::Fleet fleet = kelvora::testing::generate_fleet(3000, 200, 3);
  pipeline::AnalysisOutput out = pipeline::analyse(fleet.workloads, models::PricingRecords::from_records(fleet.pricing),
                                                   {.candidates = {.top_n_per_band = 4}}, default_clock());
  const auto reference_sets = kelvora::testing::reference::build_candidate_sets(
      out.profiles, kelvora::testing::reference::RecordTable(fleet.pricing), 4);
  Records reference_packs = kelvora::testing::reference::build_decision_packs(out.profiles, reference_sets, 730);
  ASSERT_EQ(out.decision_packs.size(), reference_packs.size());
  ASSERT_GT(out.decision_packs.size(), 50u);
  for (std::size_t i = 0; i < reference_packs.size(); ++i) {
    // The two were built at different instants.
    out.decision_packs[i].generated_at = "";
    reference_packs[i]["generated_at"] = "";
    ASSERT_EQ(json::write(out.decision_packs[i].to_record()), json::write(reference_packs[i])) << i;
  }

  ScanResult generated = sample_result();
  generated.profiles = std::move(out.profiles);
  generated.candidate_sets = std::move(out.candidate_sets);
  generated.decision_packs = std::move(out.decision_packs);
  const std::string text = scan_dump_text(generated);
  // Written to a file, the dump is handed on in pieces as it grows: the same text.
  write_scan_json(generated, dir / "generated.json");
  ASSERT_EQ(files::read(dir / "generated.json"), text);
  // The command line writes a dump file on a helper thread while the summary reads the same
  // result: the same text, and what the summary reads is the same too.
  const auto unanalysed_ids = [](const ScanResult& scan) {
    std::vector<std::string> ids;
    for (const auto& workload : unanalysed_workloads(scan)) ids.push_back(workload.workload_id);
    return ids;
  };
  const auto expected_ids = unanalysed_ids(generated);
  ASSERT_FALSE(expected_ids.empty());
  {
    files::BackgroundWrite beside([&] { write_scan_json(generated, dir / "beside.json"); });
    EXPECT_EQ(unanalysed_ids(generated), expected_ids);
    beside.finish();
  }
  ASSERT_EQ(files::read(dir / "beside.json"), text);
  const ScanResult back = read_scan_dump(dir / "generated.json");
  EXPECT_EQ(count_kept(back), count_kept(generated));
  EXPECT_EQ(back.decision_packs.size(), generated.decision_packs.size());
  EXPECT_EQ(scan_dump_text(back), text);
  EXPECT_EQ(json::write(json::parse(text)), text);  // the generic writer gives the same text
}

}  // namespace
}  // namespace kelvora::engine
