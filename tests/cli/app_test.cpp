#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_support.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"

namespace kelvora {
namespace {

using testing::KelvoraRunner;

TEST(App, VersionAndHelp) {
  KelvoraRunner kelvora;
  const auto version = kelvora.run({"version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kelvora 1.0.0\n");

  const auto help = kelvora.run({});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Kelvora — multi-cloud workload placement & rightsizing (fat client)."), std::string::npos);
  const auto at = [&](const char* text) { return help.out.find(text); };
  EXPECT_LT(at("version"), at("scan"));
  EXPECT_LT(at("scan"), at("report"));
  EXPECT_NE(at("Run discovery → profiling → candidates → decision packs."), std::string::npos);

  const auto scan_help = kelvora.run({"scan", "--help"});
  EXPECT_EQ(scan_help.status, 0);
  EXPECT_NE(scan_help.out.find("--observation-hours"), std::string::npos);
  EXPECT_NE(scan_help.out.find("--replay"), std::string::npos);
}

TEST(App, UsageErrorsExitTwo) {
  KelvoraRunner kelvora;
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"scan", "--observation-hours", "721"},
      {"scan", "--observation-hours", "0"},
      {"scan", "--top-n", "0"},
      {"scan", "--top-n", "501"},
      {"scan", "--top-n", "many"},
      {"scan", "extra"},
      {"report"},
      {"report", "--from", "missing.json"},
      {"report", "--from", "."},
      {"nonsense"},
  };
  for (const auto& args : cases) {
    const auto result = kelvora.run(args);
    EXPECT_EQ(result.status, 2) << args.back() << "\n" << result.err;
    EXPECT_NE(result.err.find("Usage: kelvora"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Error: "), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

TEST(Scan, UnknownProviderStopsBeforeAnything) {
  KelvoraRunner kelvora;
  const auto result = kelvora.run({"scan", "-p", "amazon"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "error: unknown provider 'amazon' (expected one of: aws, azure, gcp, all)\n");
  EXPECT_EQ(result.out, "");
}

TEST(Scan, OfflineMachineFinishesLogsEachCloudWritesTheDumpAndFails) {
  KelvoraRunner kelvora;
  const auto result = kelvora.run({"scan", "--no-interactive", "--json", "out/scan.json"},
                                  {{"KELVORA_OBSERVATION_HOURS", "72"}});
  // Every cloud's discovery failed: the scan learnt nothing, which is no success.
  ASSERT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("error: no requested cloud could be read (aws, azure, gcp); sign in with "
                            "`aws sso login`, `az login` or `gcloud auth application-default login`"),
            std::string::npos)
      << result.err;
  // Without credentials the AWS price lists fail and the query path ends empty, which is
  // no failure of AWS pricing.
  for (const char* event : {"aws_bulk_api_failed", "aws_query_api_complete records=0", "engine_azure_pricing_failed",
                            "engine_gcp_pricing_failed", "engine_aws_discovery_failed", "engine_gcp_discovery_failed",
                            "engine_scan_no_workloads"})
    EXPECT_NE(result.err.find(event), std::string::npos) << event << "\n" << result.err;
  EXPECT_NE(result.err.find("note: no Azure subscription resolved; Azure discovery will be skipped this run."),
            std::string::npos);
  EXPECT_NE(result.out.find("provider        all"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\nno decision packs produced this run.\n"), std::string::npos);
  EXPECT_NE(result.out.find("\nwrote full result to out/scan.json\n"), std::string::npos);
  const Value dump = json::parse_file(kelvora.dir() / "out/scan.json");
  EXPECT_EQ(dump["provider"], "all");
  EXPECT_EQ(dump["workload_count"], 0);
  // The Azure price list needs no sign-in, so its request went out, to the runner's proxy,
  // which refused it: on a machine with internet too, the scan reached no cloud.
  EXPECT_THAT(kelvora.refused(), ::testing::Contains("prices.azure.com:443"));
}

TEST(Scan, ProviderIsLowerCasedAndAzureNoteOnlyForAzure) {
  KelvoraRunner kelvora;
  const auto aws = kelvora.run({"scan", "-p", "AWS", "--no-interactive"});
  ASSERT_EQ(aws.status, 1) << aws.err;  // no AWS credentials here: nothing could be read
  EXPECT_NE(aws.err.find("error: no requested cloud could be read (aws); sign in with `aws sso login`"),
            std::string::npos)
      << aws.err;
  EXPECT_NE(aws.out.find("provider        aws"), std::string::npos);
  EXPECT_EQ(aws.err.find("note:"), std::string::npos);  // no Azure note for an AWS scan
  EXPECT_EQ(aws.err.find("engine_discover_azure"), std::string::npos);
  EXPECT_EQ(aws.err.find("engine_discover_gcp"), std::string::npos);

  const auto azure = kelvora.run({"scan", "-p", "azure", "--azure-subscription", "S", "--no-interactive"});
  ASSERT_EQ(azure.status, 1) << azure.err;  // no `az` session here
  EXPECT_NE(azure.err.find("error: no requested cloud could be read (azure); sign in with `az login`"),
            std::string::npos);
  EXPECT_EQ(azure.err.find("note:"), std::string::npos);
  EXPECT_EQ(azure.out.find("using Azure subscription"), std::string::npos);
}

TEST(Scan, DumpIntoAFileInPlaceOfAFolderFails) {
  KelvoraRunner kelvora;
  files::write_atomic(kelvora.dir() / "out", "not a folder");
  const auto result = kelvora.run({"scan", "-p", "gcp", "--no-interactive", "--json", "out/scan.json"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("pricing rows"), std::string::npos);  // the summary came first
  EXPECT_NE(result.err.find("error: OSError: cannot create folder 'out'"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace kelvora
