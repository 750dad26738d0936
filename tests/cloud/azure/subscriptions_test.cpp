#include "kelvora/cloud/azure/subscriptions.hpp"

#include <gtest/gtest.h>

#include "cloud/azure/fake_az.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "support/fake_internet.hpp"
#include "support/scoped_env.hpp"

namespace kelvora::cloud::azure {
namespace {

using testing::FakeAz;
using testing::FakeInternet;
using testing::ScopedEnv;

constexpr const char* PROD = "11111111-1111-1111-1111-111111111111";
constexpr const char* LEGACY = "22222222-2222-2222-2222-222222222222";
constexpr const char* OLD = "33333333-3333-3333-3333-333333333333";
constexpr const char* GONE = "44444444-4444-4444-4444-444444444444";
constexpr const char* LATE = "55555555-5555-5555-5555-555555555555";

// `az account list` of a session that sees one subscription in each state.
const std::string ACCOUNTS = std::string(R"([
  {"cloudName": "AzureCloud", "id": ")") + PROD + R"(", "isDefault": true, "name": "Production", "state": "Enabled"},
  {"cloudName": "AzureCloud", "id": ")" + LEGACY + R"(", "isDefault": false, "name": "Legacy", "state": "Warned"},
  {"cloudName": "AzureCloud", "id": ")" + OLD + R"(", "isDefault": false, "name": "Old", "state": "Disabled"},
  {"cloudName": "AzureCloud", "id": ")" + GONE + R"(", "isDefault": false, "name": "Gone", "state": "Deleted"},
  {"cloudName": "AzureCloud", "id": ")" + LATE + R"(", "isDefault": false, "name": "Late", "state": "PastDue"},
  {"name": "no id"}, 7
])";

TEST(PlanSubscriptions, ReadableStatesOnlyAndRequestedIdsInTheirOrder) {
  const auto listed = parse_account_list(json::parse(ACCOUNTS));
  ASSERT_EQ(listed.size(), 5U);
  struct Case {
    std::vector<std::string> requested;
    std::vector<ScopeOutcome> expected;
  };
  const Case cases[] = {
      {{"all"},
       {{.id = PROD, .name = "Production"}, {.id = LEGACY, .name = "Legacy"}, {.id = LATE, .name = "Late"}}},
      {{LATE, "99999999-9999-9999-9999-999999999999", OLD, GONE, PROD, "11111111-1111-1111-1111-111111111111"},
       {{.id = LATE, .name = "Late"},
        {.id = "99999999-9999-9999-9999-999999999999", .name = "", .error = "not found in az account list"},
        {.id = OLD, .name = "Old", .error = "state Disabled"},
        {.id = GONE, .name = "Gone", .error = "state Deleted"},
        {.id = PROD, .name = "Production"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_subscriptions(c.requested, listed), c.expected);
  // A subscription that two tenants reach is listed twice by az: it is read once.
  auto twice = listed;
  twice.push_back(listed.front());
  EXPECT_EQ(plan_subscriptions({"all"}, twice), plan_subscriptions({"all"}, listed));
  EXPECT_THROW(parse_account_list(json::parse(R"({"id": "x"})")), Error);
}

std::string token_answer(const std::string& subscription) {
  return R"({"accessToken": "eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9.c2VjcmV0.c2ln", "subscription": ")" + subscription +
         R"(", "tokenType": "Bearer"})";
}

std::string vm_list(const std::string& name) {
  return R"([{"name": ")" + name + R"(", "resourceGroup": "rg", "location": "westeurope",
    "hardwareProfile": {"vmSize": "Standard_B1ls"}, "tags": {"Environment": "prod"},
    "timeCreated": "2024-03-01T10:00:00+00:00"}])";
}

constexpr const char* SIZES = R"([{"name": "Standard_B1ls", "numberOfCores": 1, "memoryInMB": 512}])";

class AzureEstate : public ::testing::Test {
 protected:
  void SetUp() override {
    net_.host("management.azure.com")
        .Get(R"(/subscriptions/([^/]+)/resourceGroups/.*/metrics)", [](const httplib::Request&, httplib::Response& res) {
          res.set_content(R"({"value": [{"timeseries": [{"data": [{"average": 10}, {"average": 30}]}]}]})",
                          "application/json");
        });
    net_.start();
    env_.apply(net_.environment());
  }

  // Each readable subscription has one VM named after it; OLD's listing fails.
  void install_az() {
    az_.on("account list -o json", ACCOUNTS);
    for (const char* sub : {PROD, LEGACY, LATE, OLD}) {
      const std::string s = sub;
      az_.on("account get-access-token --subscription " + s + "*", token_answer(s));
      if (s == OLD)
        az_.on("vm list --subscription " + s + " -o json", "", 1, "ERROR: (SubscriptionNotFound) gone\n");
      else
        az_.on("vm list --subscription " + s + " -o json", vm_list("vm-" + s.substr(0, 4)));
    }
    az_.on("vm list-sizes --location westeurope --subscription *", SIZES);
    az_.install();
  }

  FakeInternet net_{{"management.azure.com"}};
  ScopedEnv env_;
  FakeAz az_;
  StageReport report;
};

TEST_F(AzureEstate, EveryReadableSubscriptionOnItsOwnLinesWithOwnerKeysAndCoverage) {
  install_az();
  log::Capture capture;
  const Records records = discover_azure_estate(
      {.subscriptions = {"all"}, .discovery = {.metrics_fetch = MetricsFetch::PerVm}, .requests_in_flight = 3}, report);
  ASSERT_EQ(records.size(), 3U);
  const std::vector<std::pair<std::string, std::string>> owners = {
      {PROD, "Production"}, {LEGACY, "Legacy"}, {LATE, "Late"}};
  for (std::size_t i = 0; i < owners.size(); ++i) {
    const Value& record = records[i];
    EXPECT_EQ(record["subscription_id"], owners[i].first);
    // Appended after every key the record had before.
    auto last = record.end();
    EXPECT_EQ((--last).key(), "account_name");
    EXPECT_EQ((--last).key(), "account");
    EXPECT_EQ(record["account"], owners[i].first);
    EXPECT_EQ(record["account_name"], owners[i].second);
  }
  // The user's active subscription is never switched; every line names its subscription.
  for (const auto& call : az_.calls()) {
    EXPECT_EQ(call.rfind("account set", 0), std::string::npos) << call;
    if (call != "account list -o json") {
      EXPECT_NE(call.find("--subscription "), std::string::npos) << call;
    }
  }
  EXPECT_EQ(az_.count("vm list-sizes"), 3U);

  // Each subscription's events together, in plan order, whatever thread read it.
  std::vector<std::string> walked;
  for (const auto& event : capture.events()) {
    if (event.name == "azure_listing_vms") walked.push_back(event.fields.at(0).second.get<std::string>());
    if (event.name == "azure_discovery_complete") walked.push_back("complete");
  }
  EXPECT_EQ(walked, (std::vector<std::string>{PROD, "complete", LEGACY, "complete", LATE, "complete"}));
  EXPECT_EQ(capture.field("azure_subscription_degraded", "subscription_id"), LEGACY);

  const auto coverage = report.take_coverage();
  ASSERT_EQ(coverage.size(), 1U);
  EXPECT_EQ(coverage_line(coverage[0]), "Azure: 3 of 3 subscriptions");
}

TEST_F(AzureEstate, MissingDisabledAndFailingSubscriptionsAreListedAsNotCovered) {
  install_az();
  log::Capture capture;
  const std::string missing = "99999999-9999-9999-9999-999999999999";
  const Records records = discover_azure_estate(
      {.subscriptions = {OLD, PROD, missing, GONE}, .discovery = {.metrics_fetch = MetricsFetch::PerVm}}, report);
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["account"], PROD);
  EXPECT_EQ(az_.count("vm list --subscription " + std::string(OLD)), 0U);  // disabled: never read
  const auto coverage = report.take_coverage();
  ASSERT_EQ(coverage.size(), 1U);
  EXPECT_EQ(coverage_line(coverage[0]),
            "Azure: 1 of 4 subscriptions; 3 not covered: " + std::string(OLD) + " (state Disabled), " + missing +
                " (not found in az account list), " + GONE + " (state Deleted)");
  EXPECT_EQ(capture.field("azure_subscription_not_covered", "subscription_id"), OLD);
}

TEST_F(AzureEstate, NoReadableSubscriptionFailsTheCloudButStillRecordsCoverage) {
  az_.on("account list -o json", ACCOUNTS)
      .on("account get-access-token --subscription " + std::string(PROD) + "*", token_answer(PROD))
      .on("vm list --subscription*", "", 1, "ERROR: (AuthorizationFailed) no access\n")
      .install();
  EXPECT_THROW(discover_azure_estate({.subscriptions = {PROD}, .discovery = {}}, report), Error);
  const auto coverage = report.take_coverage();
  ASSERT_EQ(coverage.size(), 1U);
  ASSERT_EQ(coverage[0].scopes.size(), 1U);
  EXPECT_FALSE(coverage[0].scopes[0].covered());
  EXPECT_NE(coverage[0].scopes[0].error.find("AuthorizationFailed"), std::string::npos) << coverage[0].scopes[0].error;
}

}  // namespace
}  // namespace kelvora::cloud::azure
