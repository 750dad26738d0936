// Several projects in one scan, with the real Google client against loopback Resource
// Manager, Compute Engine and Cloud Monitoring behind the fake internet.

#include "kelvora/cloud/gcp/projects.hpp"

#include <gtest/gtest.h>

#include "cloud/gcp/fake_google.hpp"
#include "kelvora/cloud/gcp/sdk/errors.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/scan_warnings.hpp"
#include "support/scoped_env.hpp"

namespace kelvora::cloud::gcp {
namespace {

using namespace testing;

TEST(ProjectId, GoogleRule) {
  struct Case {
    const char* id;
    bool valid;
  };
  const Case cases[] = {
      {"demo-project", true},   {"a12345", true},        {"a1234", false},  // five characters
      {"abcdefghij-abcdefghij-abcdefgh", true},  // thirty
      {"abcdefghij-abcdefghij-abcdefghi", false},  // thirty-one
      {"1project", false},      {"-project", false},     {"project-", false},
      {"My-Project", false},    {"proj_ect", false},     {"proj ect", false}, {"proj/../x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_project_id(c.id), c.valid) << c.id;
    if (!c.valid) {
      try {
        check_project_id(c.id);
        ADD_FAILURE() << c.id;
      } catch (const InvalidArgumentError& error) {
        EXPECT_NE(std::string(error.what()).find(std::string("'") + c.id + "'"), std::string::npos) << error.what();
      }
    }
  }
}

Value rm_project(const std::string& id, const std::string& name, const std::string& state = "ACTIVE") {
  return {{"name", "projects/" + std::to_string(id.size()) + "0001"}, {"projectId", id}, {"displayName", name},
          {"state", state}, {"parent", "organizations/1"}};
}

class GoogleProjects : public ::testing::Test {
 protected:
  void SetUp() override {
    google.zones = {gce_zone("europe-west1-b", "europe-west1"), gce_zone("us-central1-a", "us-central1")};
    google.instances["europe-west1-b"] = {gce_instance("11", "europe-west1-b", "RUNNING")};
    google.instances["us-central1-a"] = {gce_instance("12", "us-central1-a", "RUNNING")};
    google.more_projects["shop-backend"]["europe-west1-b"] = {gce_instance("21", "europe-west1-b", "RUNNING")};
    for (const char* id : {"11", "12", "21"}) google.series[id] = {cpu_time_series(id, {0.1, 0.3})};
    google.compute_disabled = {"billing-only"};
    google.resource_manager_projects = {rm_project("demo-project", "Demo"), rm_project("old-stuff", "Old", "DELETE_REQUESTED"),
                                        rm_project("shop-backend", "Shop"), rm_project("billing-only", "Billing")};
    google.start();
    env.apply(google.environment());
  }

  GcpEstateOptions estate(bool all_regions = false) {
    return {.all_regions = all_regions, .requests_in_flight = 3, .discovery = application_default_options()};
  }

  FakeGoogle google;
  kelvora::testing::ScopedEnv env;
  const GcpScope scope{.regions = {"europe-west1"}};
  StageReport report;
};

TEST_F(GoogleProjects, AllActiveProjectsPagedOwnersAppendedAndComputeDisabledNotCovered) {
  log::Capture capture;
  const auto client = sdk::make_projects_client();
  const auto projects = resolve_projects({"all"}, *client, report);
  // Four projects on two pages; the one being deleted is left out.
  EXPECT_EQ(projects, (std::vector<ScopeOutcome>{
                          {.id = "demo-project", .name = "Demo"}, {.id = "shop-backend", .name = "Shop"},
                          {.id = "billing-only", .name = "Billing"}}));
  EXPECT_EQ(google.requests_under("/v3/projects:search"), 2);

  const Records records = discover_gcp_estate(scope, projects, estate(), report);
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[0]["instance_id"], "11");
  EXPECT_EQ(records[1]["instance_id"], "21");
  EXPECT_EQ(records[1]["account"], "shop-backend");
  EXPECT_EQ(records[1]["account_name"], "Shop");
  auto last = records[0].end();
  EXPECT_EQ((--last).key(), "account_name");
  EXPECT_EQ((--last).key(), "account");

  const auto coverage = report.take_coverage();
  ASSERT_EQ(coverage.size(), 1U);
  const std::string line = coverage_line(coverage[0]);
  EXPECT_EQ(line.rfind("GCP: 2 of 3 projects, 1 region each; 1 not covered: billing-only (PERMISSION_DENIED: Compute "
                       "Engine API has not been used",
                       0),
            0U)
      << line;
  EXPECT_EQ(capture.field("gcp_project_failed", "project_id"), "billing-only");
  // Each project's events together, in order.
  std::vector<std::string> order;
  for (const auto& event : capture.events())
    if (event.name == "gcp_discovery_complete" || event.name == "gcp_project_failed") order.push_back(event.name);
  EXPECT_EQ(order, (std::vector<std::string>{"gcp_discovery_complete", "gcp_discovery_complete", "gcp_project_failed"}));
}

// Listed ids go into request paths: one that breaks Google's rule is logged and never
// asked for, and a project listed twice is one scope.
TEST(GoogleProjectListing, ListedIdsThatCannotBeProjectsOrRepeatAreLeftOut) {
  StageReport report;
  FakeGoogle google;
  google.resource_manager_projects = {rm_project("demo-project", "Demo"), rm_project("../../etc", "Bad"),
                                      rm_project("demo-project", "Demo"), rm_project("shop-backend", "Shop")};
  google.start();
  kelvora::testing::ScopedEnv env;
  env.apply(google.environment());
  log::Capture capture;
  const auto client = sdk::make_projects_client();
  EXPECT_EQ(resolve_projects({"all"}, *client, report),
            (std::vector<ScopeOutcome>{{.id = "demo-project", .name = "Demo"}, {.id = "shop-backend", .name = "Shop"}}));
  EXPECT_EQ(capture.field("gcp_project_id_invalid", "project_id"), "../../etc");
}

// A project listing that goes round in circles keeps what it listed and says so; with
// nothing listed the failure stands.
TEST(GoogleProjectListing, AListingThatLoopsKeepsWhatItListedAndSaysSo) {
  StageReport report;
  struct Looping final : sdk::ProjectsClient {
    std::size_t before_loop = 0;
    sdk::Pager search(const std::string&) override {
      return sdk::Pager(
          [this](const std::string& token) {
            sdk::Page page;
            const std::size_t at = token.empty() ? 0 : std::stoul(token);
            if (at < before_loop) page.items.push_back(rm_project("project-" + std::to_string(at), "P"));
            page.next_page_token = std::to_string(std::min(at + 1, before_loop));
            return page;
          },
          "Resource Manager projects.search");
    }
    Value get(const std::string&) override { return Value::object(); }
  };
  Looping client;
  client.before_loop = 2;
  const auto projects = resolve_projects({"all"}, client, report);
  EXPECT_EQ(projects.size(), 2U);
  const auto warnings = report.take_warnings();
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0].stage, "projects");
  EXPECT_EQ(warnings[0].kept, 2);
  EXPECT_EQ(scan_warning_text(warnings[0]).rfind("GCP projects incomplete: listing stopped after", 0), 0U);

  client.before_loop = 0;
  EXPECT_THROW(resolve_projects({"all"}, client, report), sdk::RepeatedPageTokenError);
}

TEST_F(GoogleProjects, ListedIdsKeepTheirOrderAndEveryRegionOfTheZoneList) {
  const auto client = sdk::make_projects_client();
  const auto projects = resolve_projects({"shop-backend", "demo-project", "shop-backend", "hidden-project"}, *client, report);
  EXPECT_EQ(projects, (std::vector<ScopeOutcome>{{.id = "shop-backend", .name = "Shop"},
                                                 {.id = "demo-project", .name = "Demo"},
                                                 {.id = "hidden-project", .name = ""}}));
  const Records records = discover_gcp_estate(scope, projects, estate(true), report);
  std::vector<std::string> seen;
  for (const auto& record : records) seen.push_back(record["account"].get<std::string>() + " " + record["region"].get<std::string>());
  EXPECT_EQ(seen, (std::vector<std::string>{"shop-backend europe-west1", "demo-project europe-west1",
                                            "demo-project us-central1"}));
  const auto coverage = report.take_coverage();
  ASSERT_EQ(coverage.size(), 1U);
  EXPECT_TRUE(coverage[0].regions.empty());  // every region of each project
  EXPECT_EQ(coverage[0].scopes.at(2).error.rfind("PERMISSION_DENIED", 0), 0U) << coverage[0].scopes.at(2).error;
}

TEST_F(GoogleProjects, NoProjectReadFailsTheCloud) {
  EXPECT_THROW(discover_gcp_estate(scope, {{.id = "billing-only", .name = "Billing"}}, estate(), report), Error);
  ASSERT_EQ(report.take_coverage().size(), 1U);
}

}  // namespace
}  // namespace kelvora::cloud::gcp
