#include <gtest/gtest.h>

#include <algorithm>
#include <vector>
#include <iterator>

#include "cli_support.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"

namespace kelvora {
namespace {

using testing::KelvoraRunner;

const std::string SAMPLE = std::string(KELVORA_SOURCE_DIR) + "/examples/sample-scan.json";

// The dump with the times of the run blanked.
std::string analysis_part(const std::filesystem::path& path) {
  Value dump = json::parse_file(path);
  for (const char* key : {"started_at", "completed_at", "duration_seconds"}) dump.erase(key);
  for (auto& pack : dump["decision_packs"]) pack["generated_at"] = "";
  return json::write(dump);
}

TEST(Replay, ReproducesTheSampleAndPrintsTheSummary) {
  KelvoraRunner kelvora;
  const auto result = kelvora.run({"scan", "--replay", SAMPLE, "--json", "out/replayed.json"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("Top candidate per workload"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("vm-erp-db-01"), std::string::npos);
  EXPECT_EQ(result.err.find("engine_fetch_aws_pricing"), std::string::npos);  // no cloud was asked
  EXPECT_EQ(analysis_part(kelvora.dir() / "out/replayed.json"), analysis_part(SAMPLE));
}

TEST(Replay, KeepsOnlyTheRequestedProviderAndTopN) {
  KelvoraRunner kelvora;
  const auto result = kelvora.run({"scan", "-p", "Azure", "--replay", SAMPLE, "--top-n", "3", "--json", "azure.json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const Value dump = json::parse_file(kelvora.dir() / "azure.json");
  EXPECT_EQ(dump["provider"], "azure");
  EXPECT_EQ(dump["raw_workloads"].size(), 4u);
  for (const auto& workload : dump["raw_workloads"]) EXPECT_EQ(workload["provider"], "Azure");
  for (const auto& [id, rows] : dump["candidate_sets"].items()) EXPECT_LE(rows.size(), 3u) << id;
}

// Re-analysing incomplete data does not make it complete: the dump's warnings travel into
// the replay's summary, its dump and the report made from that.
TEST(Replay, CarriesTheDumpsWarningsForward) {
  KelvoraRunner kelvora;
  Value dump = json::parse_file(SAMPLE);
  dump["warnings"] = Value::array(
      {Value{{"cloud", "azure"}, {"stage", "pricing"}, {"what", "stopped at page 3 (not JSON)"}, {"kept", 27}}});
  files::write_atomic(kelvora.dir() / "incomplete.json", json::write(dump));

  const auto result = kelvora.run({"scan", "--replay", "incomplete.json", "--json", "replayed.json"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("\nAzure prices incomplete: stopped at page 3 (not JSON); 27 rows\n"), std::string::npos)
      << result.out;
  const Value replayed = json::parse_file(kelvora.dir() / "replayed.json");
  EXPECT_EQ(replayed["warnings"], dump["warnings"]);
  EXPECT_EQ(replayed.items().begin().key(), "provider");
  EXPECT_EQ(std::prev(replayed.end()).key(), "warnings");

  const auto report = kelvora.run({"report", "--from", "replayed.json"});
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_NE(files::read(kelvora.dir() / "kelvora-report.html")
                .find("<li>Azure prices incomplete: stopped at page 3 (not JSON); 27 rows</li>"),
            std::string::npos);

  // The sample itself is complete: its replay prints no such line and writes no such key.
  const auto clean = kelvora.run({"scan", "--replay", SAMPLE, "--json", "clean.json"});
  ASSERT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(clean.out.find("incomplete"), std::string::npos);
  EXPECT_FALSE(json::parse_file(kelvora.dir() / "clean.json").contains("warnings"));
}

// The replayed sample with measured memory on its first VM (r5-like headroom: 70 % of
// 16 GiB with 25 % on top is 14 GiB).
TEST(Replay, MemoryAwareHoldsOffersToTheMemoryEachVmNeeds) {
  KelvoraRunner kelvora;
  Value dump = json::parse_file(SAMPLE);
  dump["raw_workloads"][0]["memory_source"] = "cloudwatch_agent";
  dump["raw_workloads"][0]["p99_memory_util"] = 70.0;
  files::write_atomic(kelvora.dir() / "measured.json", json::write(dump));

  const auto plain = kelvora.run({"scan", "--replay", "measured.json", "--json", "plain.json"});
  const auto aware = kelvora.run({"scan", "--replay", "measured.json", "--memory-aware", "--json", "aware.json"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(aware.status, 0) << aware.err;
  const Value without = json::parse_file(kelvora.dir() / "plain.json");
  const Value with = json::parse_file(kelvora.dir() / "aware.json");
  ASSERT_EQ(without["decision_packs"].size(), with["decision_packs"].size());

  // Without the flag nothing but the evidence tells the history apart: the sets are the sample's.
  EXPECT_EQ(without["candidate_sets"], json::parse_file(SAMPLE)["candidate_sets"]);
  std::size_t measured = 0, cut_today = 0;
  for (const auto& pack : without["decision_packs"]) {
    const Value& evidence = pack["evidence"];
    EXPECT_EQ(evidence["memory_rule"], "none");
    measured += evidence["memory_history"] == true;
    cut_today += evidence["unmeasured_memory_cuts"].get<std::int64_t>() > 0;
  }
  EXPECT_EQ(measured, 1u);
  EXPECT_GT(cut_today, 0u);  // the sample has recommendations that shrink memory unseen

  // With it, every offer has at least the floor the evidence names.
  std::size_t changed = 0;
  for (std::size_t i = 0; i < with["decision_packs"].size(); ++i) {
    const Value& pack = with["decision_packs"][i];
    const Value& evidence = pack["evidence"];
    const std::string id = pack["workload"]["workload_id"];
    EXPECT_EQ(evidence["memory_rule"], id == "i-0a1f3c5e7b9d20001" ? "history" : "provisioned") << id;
    const double floor = evidence["memory_floor_gb"].get<double>();
    for (const auto& candidate : pack["candidates"]) {
      if (candidate["selection_band"] == "current_only") continue;  // the VM as it is
      EXPECT_GE(candidate["memory_gb"].get<double>(), floor) << id;
    }
    EXPECT_EQ(evidence["unmeasured_memory_cuts"], 0) << id;
    changed += with["candidate_sets"][id] != without["candidate_sets"][id];
  }
  EXPECT_GT(changed, 0u);
  EXPECT_EQ(with["decision_packs"][0]["evidence"]["memory_floor_gb"], 14.0);

  // The summary closes with the grade counts: memory-aware, no offer cuts memory unseen.
  const std::pair<const std::string*, const char*> lines[] = {
      {&plain.out, "\nEvidence: 0 high, 4 medium, 4 low; see the report\n"},
      {&aware.out, "\nEvidence: 0 high, 8 medium, 0 low; see the report\n"}};
  for (const auto& [out, line] : lines) {
    const auto at = out->find(line);
    ASSERT_NE(at, std::string::npos) << *out;
    EXPECT_GT(at, out->find("without an offer:")) << *out;
    EXPECT_EQ(out->find("Evidence:", at + 2), std::string::npos) << *out;
  }
}

// Both commands that read a dump say the same for the same fault: one line, status 2.
TEST(DumpInput, BothCommandsGiveOneOutcomePerFault) {
  KelvoraRunner kelvora;
  const std::string day = R"("started_at": "2025-05-01T09:30:00+00:00", "completed_at": "2025-05-01T09:31:00+00:00")";
  struct Case {
    std::string text, message;
    bool report_reads_it = false;  // the report shows records as they are; only a replay analyses them
  };
  const std::vector<Case> cases = {
      {"not json at all", "error: JSONDecodeError: invalid JSON in 'dump.json': Invalid value at line 1"},
      {"{\"started_at\": ", "error: JSONDecodeError: invalid JSON in 'dump.json': "},
      {"[1, 2]", "error: ValueError: not a scan dump: the top level is not a JSON object"},
      {"{}", "error: ValueError: cannot parse datetime from None"},
      {R"({"started_at": "0000-01-01", "completed_at": "2025-05-01"})",
       "error: ValueError: year 0 is out of range: '0000-01-01'"},
      {R"({"started_at": "2025-05-01T10:00:00+00:00", "completed_at": "2025-05-01T09:00:00+00:00"})",
       "error: ValueError: completed_at '2025-05-01T09:00:00+00:00' is earlier than started_at "
       "'2025-05-01T10:00:00+00:00'"},
      {"{" + day + R"(, "raw_workloads": [1], "pricing_records": [{"Provider": "AWS"}]})",
       "error: TypeError: raw workload is not a map: 1", true},
      {"{" + day + R"(, "raw_workloads": [{"provider": "AWS"}], "pricing_records": ["x"]})",
       "error: TypeError: pricing record is not a map: x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    files::write_atomic(kelvora.dir() / "dump.json", c.text);
    const auto replay = kelvora.run({"scan", "--replay", "dump.json", "--json", "out/replayed.json"});
    const auto report = kelvora.run({"report", "--from", "dump.json", "-o", "out/report.html"});
    EXPECT_FALSE(std::filesystem::exists(kelvora.dir() / "out/replayed.json"));
    std::vector<const testing::Captured*> failed = {&replay};
    if (c.report_reads_it) {
      EXPECT_EQ(report.status, 0) << report.err;
    } else {
      failed.push_back(&report);
      EXPECT_EQ(replay.err, report.err);
      EXPECT_FALSE(std::filesystem::exists(kelvora.dir() / "out/report.html"));
    }
    for (const auto* result : failed) {
      EXPECT_EQ(result->status, 2);
      const auto errors = testing::error_lines(result->err);
      ASSERT_EQ(errors.size(), 1u) << result->err;
      EXPECT_EQ(errors[0].rfind(c.message, 0), 0u) << result->err;
      EXPECT_EQ(result->out, "");
    }
    std::filesystem::remove_all(kelvora.dir() / "out");
  }
}

TEST(DumpInput, AMissingFileOrAFolderIsAUsageErrorOfEitherCommand) {
  KelvoraRunner kelvora;
  std::filesystem::create_directories(kelvora.dir() / "folder.json");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing.json", "File does not exist: missing.json"},
      {"folder.json", "directory: folder.json"},
  };
  for (const auto& [file, message] : cases) {
    for (const auto& args : {std::vector<std::string>{"scan", "--replay", file},
                             std::vector<std::string>{"report", "--from", file}}) {
      const auto result = kelvora.run(args);
      EXPECT_EQ(result.status, 2) << file;
      EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
      EXPECT_EQ(result.out, "");
    }
  }
}

TEST(DumpInput, AByteOrderMarkIsAccepted) {
  KelvoraRunner kelvora;
  files::write_atomic(kelvora.dir() / "bom.json", "\xEF\xBB\xBF" + files::read(SAMPLE));
  const auto replay = kelvora.run({"scan", "--replay", "bom.json", "--json", "replayed.json"});
  EXPECT_EQ(replay.status, 0) << replay.err;
  EXPECT_EQ(analysis_part(kelvora.dir() / "replayed.json"), analysis_part(SAMPLE));
  const auto report = kelvora.run({"report", "--from", "bom.json"});
  EXPECT_EQ(report.status, 0) << report.err;
}

// `-` reads the dump from standard input, once: both commands, a good dump and a bad one.
TEST(DumpInput, StandardInputIsReadOnce) {
  KelvoraRunner kelvora;
  const std::string sample = files::read(SAMPLE);
  const auto replay = kelvora.run({"scan", "--replay", "-", "--json", "replayed.json"}, {}, sample);
  EXPECT_EQ(replay.status, 0) << replay.err;
  EXPECT_EQ(analysis_part(kelvora.dir() / "replayed.json"), analysis_part(SAMPLE));
  const auto report = kelvora.run({"report", "--from", "-", "-o", "piped.html"}, {}, sample);
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_TRUE(std::filesystem::exists(kelvora.dir() / "piped.html"));
  const auto bad = kelvora.run({"scan", "--replay", "-"}, {}, "{\n  \"provider\": nope\n}");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("error: JSONDecodeError: invalid JSON in 'standard input': "), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("line 2"), std::string::npos) << bad.err;
}

TEST(Report, WritesTheReportWhereAsked) {
  KelvoraRunner kelvora;
  const auto plain = kelvora.run({"report", "--from", SAMPLE});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "✓ wrote report to kelvora-report.html\n");
  const std::string html = files::read(kelvora.dir() / "kelvora-report.html");
  EXPECT_NE(html.find("<title>Kelvora scan report</title>"), std::string::npos);

  const auto titled = kelvora.run({"report", "--from", SAMPLE, "-o", "reports/q3.html", "--title", "Q3 review"});
  ASSERT_EQ(titled.status, 0) << titled.err;
  EXPECT_EQ(titled.out, "✓ wrote report to reports/q3.html\n");
  EXPECT_NE(files::read(kelvora.dir() / "reports/q3.html").find("Q3 review"), std::string::npos);
}

}  // namespace
}  // namespace kelvora
