#include <gtest/gtest.h>

#include <algorithm>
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

TEST(Replay, BadFilesGiveOneErrorLineAndExitTwo) {
  KelvoraRunner kelvora;
  files::write_atomic(kelvora.dir() / "text.json", "not json at all");
  files::write_atomic(kelvora.dir() / "list.json", "[1, 2]");
  for (const char* file : {"missing.json", "text.json", "list.json"}) {
    const auto result = kelvora.run({"scan", "--replay", file});
    EXPECT_EQ(result.status, 2) << file;
    EXPECT_EQ(result.err.rfind("error: cannot replay '", 0), 0u) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.out, "");
  }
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

TEST(Report, BrokenDumpsWriteNothing) {
  KelvoraRunner kelvora;
  files::write_atomic(kelvora.dir() / "broken.json", "{\"started_at\": ");
  files::write_atomic(kelvora.dir() / "undated.json", "{\"provider\": \"aws\", \"completed_at\": \"2025-05-01\"}");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"broken.json", "error: JSONDecodeError: invalid JSON"},
      {"undated.json", "error: ValueError: cannot parse datetime from None"},
  };
  for (const auto& [file, message] : cases) {
    const auto result = kelvora.run({"report", "--from", file, "-o", "out/report.html"});
    EXPECT_EQ(result.status, 1) << file;
    EXPECT_EQ(result.err.rfind(message, 0), 0u) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(std::filesystem::exists(kelvora.dir() / "out/report.html"));
  }
}

}  // namespace
}  // namespace kelvora
