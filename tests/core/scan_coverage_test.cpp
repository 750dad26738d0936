#include "kelvora/core/scan_coverage.hpp"
#include "kelvora/core/stage_report.hpp"

#include <gtest/gtest.h>

namespace kelvora {
namespace {

TEST(ScanCoverage, LineCountsScopesAndNamesThoseNotCovered) {
  const CloudCoverage aws{.cloud = "aws",
                          .regions = {"eu-central-1", "eu-west-1"},
                          .scopes = {{.id = "111111111111"},
                                     {.id = "111122223333", .error = "AccessDenied"},
                                     {.id = "222222222222", .name = "prod"}}};
  EXPECT_EQ(coverage_line(aws), "AWS: 2 of 3 accounts, 2 regions each; 1 not covered: 111122223333 (AccessDenied)");
  const CloudCoverage azure{.cloud = "azure", .regions = {}, .scopes = {{.id = "sub-a"}}};
  EXPECT_EQ(coverage_line(azure), "Azure: 1 of 1 subscriptions");
  const CloudCoverage gcp{.cloud = "gcp", .regions = {"europe-west1"}, .scopes = {{.id = "p", .error = "x"}}};
  EXPECT_EQ(coverage_line(gcp), "GCP: 0 of 1 projects, 1 region each; 1 not covered: p (x)");

  // Thousands of failed accounts: the line names the first twenty and counts the rest.
  CloudCoverage estate{.cloud = "aws", .regions = {}, .scopes = {{.id = "ok"}}};
  for (int i = 0; i < 10000; ++i) estate.scopes.push_back({.id = std::to_string(i), .error = "AccessDenied"});
  const std::string line = coverage_line(estate);
  EXPECT_EQ(line.rfind("AWS: 1 of 10001 accounts; 10000 not covered: 0 (AccessDenied), 1 (AccessDenied), ", 0), 0U);
  EXPECT_TRUE(line.ends_with(", 19 (AccessDenied), and 9980 more (the dump's coverage lists them all)")) << line;
}

TEST(StageReport, LaterRecordOfACloudReplacesItAndTakingForgets) {
  StageReport report;
  report.cover({.cloud = "gcp", .regions = {}, .scopes = {{.id = "a"}}});
  report.cover({.cloud = "aws", .regions = {}, .scopes = {}});
  report.cover({.cloud = "gcp", .regions = {}, .scopes = {{.id = "b"}}});
  const auto taken = report.take_coverage();
  ASSERT_EQ(taken.size(), 2U);
  EXPECT_EQ(taken[0].cloud, "gcp");
  EXPECT_EQ(taken[0].scopes.at(0).id, "b");
  EXPECT_EQ(taken[1].cloud, "aws");
  EXPECT_TRUE(report.take_coverage().empty());
}

// Appending keeps the earlier warnings first and lets the later report's coverage of a cloud
// replace the earlier one, as a later record would; the appended report is left empty.
TEST(StageReport, AppendKeepsOrderAndEmptiesTheLaterReport) {
  StageReport first;
  first.warn({.cloud = "aws", .stage = "pricing", .what = "a", .kept = 1});
  first.cover({.cloud = "aws", .regions = {}, .scopes = {{.id = "old"}}});
  StageReport later;
  later.warn({.cloud = "gcp", .stage = "discovery", .what = "b", .kept = 2});
  later.cover({.cloud = "aws", .regions = {}, .scopes = {{.id = "new"}}});
  later.cover({.cloud = "gcp", .regions = {}, .scopes = {}});
  first.append(std::move(later));
  ASSERT_EQ(first.warnings().size(), 2U);
  EXPECT_EQ(first.warnings()[0].what, "a");
  EXPECT_EQ(first.warnings()[1].what, "b");
  ASSERT_EQ(first.coverage().size(), 2U);
  EXPECT_EQ(first.coverage()[0].scopes.at(0).id, "new");
  EXPECT_EQ(first.coverage()[1].cloud, "gcp");
  EXPECT_TRUE(later.warnings().empty());
  EXPECT_TRUE(later.coverage().empty());
}

}  // namespace
}  // namespace kelvora
