// `kelvora scan` over several Azure subscriptions and several Google projects, end to end:
// the real binary, a fake `az` on PATH, Azure Monitor and Google's APIs on loopback behind
// the fake internet. The summary, the dump and the report say which scopes were read.

#include <gtest/gtest.h>

#include "cli_support.hpp"
#include "cloud/azure/fake_az.hpp"
#include "cloud/gcp/fake_google.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "support/fake_internet.hpp"

namespace kelvora {
namespace {

using cloud::gcp::testing::cpu_time_series;
using cloud::gcp::testing::FakeGoogle;
using cloud::gcp::testing::gce_instance;
using cloud::gcp::testing::gce_zone;
using testing::FakeAz;
using testing::FakeInternet;
using testing::KelvoraRunner;

constexpr const char* SUB_A = "aaaaaaaa-0000-0000-0000-00000000000a";
constexpr const char* SUB_B = "bbbbbbbb-0000-0000-0000-00000000000b";
constexpr const char* SUB_OFF = "dddddddd-0000-0000-0000-00000000000d";
constexpr const char* SUB_UNKNOWN = "eeeeeeee-0000-0000-0000-00000000000e";

std::string vm_list(const std::string& name) {
  return R"([{"name": ")" + name + R"(", "resourceGroup": "rg", "location": "westeurope",
    "hardwareProfile": {"vmSize": "Standard_D2s_v5"}, "tags": {}, "timeCreated": "2024-01-02T03:04:05+00:00"}])";
}

// The environment every run shares: AWS on a closed port, no gcloud, Azure from `az`.
std::map<std::string, std::string> base_environment(std::map<std::string, std::string> env) {
  env["AWS_ENDPOINT_URL"] = "http://127.0.0.1:9";
  env["AWS_ACCESS_KEY_ID"] = "AKIDEXAMPLE";
  env["AWS_SECRET_ACCESS_KEY"] = "example-secret";
  env["AWS_REGION"] = "eu-west-1";
  env["AWS_MAX_ATTEMPTS"] = "1";
  return env;
}

class AzureEstateScan : public ::testing::Test {
 protected:
  void SetUp() override {
    net.host("management.azure.com")
        .Get(R"(/subscriptions/.*/providers/microsoft.insights/metrics)", [](const httplib::Request&, httplib::Response& res) {
          res.set_content(R"({"value": [{"timeseries": [{"data": [{"average": 30}, {"average": 50}]}]}]})",
                          "application/json");
        });
    net.start();
    az.on("account show*", std::string(R"({"id": ")") + SUB_A + R"(", "name": "A", "user": {"name": "ops@example.com"}})")
        .on("account set --subscription*", "")
        .on("account list -o json", std::string(R"([{"id": ")") + SUB_A + R"(", "name": "Alpha", "state": "Enabled"},
              {"id": ")" + SUB_B + R"(", "name": "Beta", "state": "Warned"},
              {"id": ")" + SUB_OFF + R"(", "name": "Off", "state": "Disabled"}])")
        // No metrics batch token: each VM's samples come from ARM.
        .on("account get-access-token --subscription * --resource https://metrics.monitor.azure.com", "", 1,
            "ERROR: not available\n")
        .on("account get-access-token --subscription*", R"({"accessToken": "estate-token", "tokenType": "Bearer"})")
        .on("vm list --subscription " + std::string(SUB_A) + " -o json", vm_list("alpha-web"))
        .on("vm list --subscription " + std::string(SUB_B) + " -o json", vm_list("beta-db"))
        .on("vm list-sizes --location westeurope --subscription *",
            R"([{"name": "Standard_D2s_v5", "numberOfCores": 2, "memoryInMB": 8192}])")
        .on("vm list-sizes --location *", "[]")
        .install();
  }

  std::map<std::string, std::string> environment() {
    auto env = base_environment(net.environment());
    env["AZURE_CONFIG_DIR"] = (kelvora.dir() / "azure").string();
    return env;
  }

  FakeInternet net{{"management.azure.com"}};
  FakeAz az;
  KelvoraRunner kelvora;
};

TEST_F(AzureEstateScan, TwoSubscriptionsAndOneThatDoesNotExistInSummaryDumpAndReport) {
  const auto run = kelvora.run({"scan", "-p", "azure", "--no-interactive", "--azure-subscription", SUB_A,
                                "--azure-subscription", std::string(SUB_B) + "," + SUB_UNKNOWN, "--json", "out.json"},
                               environment());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string line = "Azure: 2 of 3 subscriptions; 1 not covered: " + std::string(SUB_UNKNOWN) +
                           " (not found in az account list)";
  EXPECT_EQ(run.out.find("Checking cloud credentials"), 0U) << run.out;
  // The summary starts with the coverage line, before the headline grid.
  const auto at = run.out.find(line);
  ASSERT_NE(at, std::string::npos) << run.out;
  EXPECT_LT(at, run.out.find("provider"));
  EXPECT_EQ(run.out.find("using Azure subscription"), std::string::npos);
  EXPECT_NE(run.err.find("azure_subscription_degraded"), std::string::npos) << run.err;
  EXPECT_EQ(az.count("account set"), 0U);

  const Value dump = json::parse_file(kelvora.dir() / "out.json");
  ASSERT_EQ(dump["raw_workloads"].size(), 2U);
  EXPECT_EQ(dump["raw_workloads"][0]["account"], SUB_A);
  EXPECT_EQ(dump["raw_workloads"][0]["account_name"], "Alpha");
  EXPECT_EQ(dump["raw_workloads"][1]["account_name"], "Beta");
  ASSERT_EQ(dump["coverage"].size(), 1U);
  EXPECT_EQ(dump["coverage"][0]["scopes"][2]["error"], "not found in az account list");
  EXPECT_EQ((--dump.end()).key(), "coverage");

  // A replay and a report of that dump still say what the scan covered.
  const auto replay = kelvora.run({"scan", "-p", "azure", "--replay", "out.json"}, environment());
  ASSERT_EQ(replay.status, 0) << replay.err;
  EXPECT_NE(replay.out.find(line), std::string::npos) << replay.out;
  const auto report = kelvora.run({"report", "--from", "out.json", "-o", "r.html"}, environment());
  ASSERT_EQ(report.status, 0) << report.err;
  const std::string html = files::read(kelvora.dir() / "r.html");
  EXPECT_NE(html.find("<h2 id=\"coverage-title\">Coverage</h2>"), std::string::npos);
  EXPECT_NE(html.find(line), std::string::npos);
}

TEST_F(AzureEstateScan, AllReadsEveryEnabledOrWarnedSubscriptionAndNeverADisabledOne) {
  const auto run = kelvora.run({"scan", "-p", "azure", "--no-interactive", "--azure-subscription", "all"}, environment());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Azure: 2 of 2 subscriptions\n"), std::string::npos) << run.out;
  EXPECT_EQ(az.count("vm list --subscription " + std::string(SUB_OFF)), 0U);
  EXPECT_EQ(az.count("vm list --subscription"), 2U);
}

TEST_F(AzureEstateScan, OneSubscriptionStaysTheScanItAlwaysWas) {
  const auto run = kelvora.run({"scan", "-p", "azure", "--no-interactive", "--azure-subscription", SUB_A, "--json",
                                "one.json"},
                               environment());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find("subscriptions"), std::string::npos) << run.out;
  EXPECT_EQ(az.count("account set --subscription " + std::string(SUB_A)), 1U);
  const Value dump = json::parse_file(kelvora.dir() / "one.json");
  EXPECT_EQ(dump.find("coverage"), dump.end());
  ASSERT_EQ(dump["raw_workloads"].size(), 1U);
  EXPECT_EQ(dump["raw_workloads"][0].find("account"), dump["raw_workloads"][0].end());
}

class GoogleEstateScan : public ::testing::Test {
 protected:
  void SetUp() override {
    google.zones = {gce_zone("europe-west1-b", "europe-west1"), gce_zone("us-east1-b", "us-east1")};
    google.instances["europe-west1-b"] = {gce_instance("101", "europe-west1-b", "RUNNING")};
    google.instances["us-east1-b"] = {gce_instance("102", "us-east1-b", "RUNNING")};
    google.more_projects["shop-backend"]["europe-west1-b"] = {gce_instance("201", "europe-west1-b", "RUNNING")};
    for (const char* id : {"101", "102", "201"}) google.series[id] = {cpu_time_series(id, {0.2, 0.4})};
    google.compute_disabled = {"billing-only"};
    google.resource_manager_projects = {
        {{"projectId", "demo-project"}, {"displayName", "Demo"}, {"state", "ACTIVE"}},
        {{"projectId", "shop-backend"}, {"displayName", "Shop"}, {"state", "ACTIVE"}},
        {{"projectId", "billing-only"}, {"displayName", "Billing"}, {"state", "ACTIVE"}}};
    google.start();
  }

  std::map<std::string, std::string> environment() {
    auto env = base_environment(google.environment());
    env["PATH"] = (kelvora.dir() / "empty-bin").string();
    env["AZURE_CONFIG_DIR"] = (kelvora.dir() / "azure").string();
    return env;
  }

  FakeGoogle google;
  KelvoraRunner kelvora;
};

TEST_F(GoogleEstateScan, TwoProjectsAndOneWithoutComputeEngine) {
  const auto run = kelvora.run({"scan", "-p", "gcp", "--no-interactive", "--gcp-project", "shop-backend",
                                "--gcp-project", "demo-project,billing-only", "--gcp-regions", "all", "--json",
                                "out.json"},
                               environment());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("GCP: 2 of 3 projects; 1 not covered: billing-only (PERMISSION_DENIED: Compute Engine API"),
            std::string::npos)
      << run.out;
  const Value dump = json::parse_file(kelvora.dir() / "out.json");
  std::vector<std::string> seen;
  for (const auto& workload : dump["raw_workloads"])
    seen.push_back(workload["account"].get<std::string>() + "/" + workload["account_name"].get<std::string>() + " " +
                   workload["region"].get<std::string>());
  EXPECT_EQ(seen, (std::vector<std::string>{"shop-backend/Shop europe-west1", "demo-project/Demo europe-west1",
                                            "demo-project/Demo us-east1"}));
  EXPECT_EQ(dump["coverage"][0]["cloud"], "gcp");
  EXPECT_TRUE(dump["coverage"][0]["regions"].empty());
}

// A refusal that quotes the bearer token back: the token is masked in the log, the summary,
// the dump and the report alike.
TEST_F(GoogleEstateScan, AQuotedTokenReachesNoOutput) {
  google.quote_authorization = true;
  const auto run = kelvora.run({"scan", "-p", "gcp", "--no-interactive", "--gcp-project", "demo-project,billing-only",
                                "--gcp-regions", "all", "--json", "out.json"},
                               environment());
  ASSERT_EQ(run.status, 0) << run.err;
  const auto report = kelvora.run({"report", "--from", "out.json", "-o", "report.html"}, environment());
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_NE(run.out.find("billing-only (PERMISSION_DENIED: Request with Bearer *** refused"), std::string::npos)
      << run.out;
  const std::vector<std::pair<std::string, std::string>> outputs = {
      {"standard output", run.out},
      {"standard error", run.err},
      {"dump", files::read(kelvora.dir() / "out.json")},
      {"report", files::read(kelvora.dir() / "report.html")}};
  for (const auto& [name, text] : outputs) EXPECT_EQ(text.find("ya29.fake"), std::string::npos) << name;
}

TEST_F(GoogleEstateScan, AllProjectsInTheListedRegions) {
  const auto run = kelvora.run({"scan", "-p", "gcp", "--no-interactive", "--gcp-project", "all", "--gcp-regions",
                                "us-east1, europe-west1", "--json", "out.json"},
                               environment());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("GCP: 2 of 3 projects, 2 regions each; 1 not covered: billing-only"), std::string::npos)
      << run.out;
  EXPECT_EQ(google.requests_under("/v3/projects:search"), 2);  // two pages of two
  const Value dump = json::parse_file(kelvora.dir() / "out.json");
  EXPECT_EQ(dump["raw_workloads"].size(), 3U);
}

// Regions named without projects: the credentials' project alone, and the summary still
// says what the scan covered.
TEST_F(GoogleEstateScan, ListedRegionsAloneSayWhatWasCovered) {
  const auto run = kelvora.run(
      {"scan", "-p", "gcp", "--no-interactive", "--gcp-regions", "us-east1", "--json", "out.json"}, environment());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("GCP: 1 of 1 projects, 1 region each"), std::string::npos) << run.out;
  EXPECT_EQ(google.requests_under("/v3/projects:search"), 0);
  const Value dump = json::parse_file(kelvora.dir() / "out.json");
  ASSERT_EQ(dump["raw_workloads"].size(), 1U);
  EXPECT_EQ(dump["raw_workloads"][0]["instance_id"], "102");
  EXPECT_EQ(dump["raw_workloads"][0]["account"], "demo-project");
  EXPECT_EQ(dump["coverage"][0]["scopes"][0]["id"], "demo-project");
}

TEST_F(GoogleEstateScan, BadInputIsAOneLineErrorBeforeAnyCloudIsAsked) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--gcp-project", "Shop_Backend"}, "error: invalid Google Cloud project id 'Shop_Backend'"},
      {{"--gcp-project", "shop-backend-"}, "error: invalid Google Cloud project id 'shop-backend-'"},
      {{"--gcp-project", "all", "--gcp-project", "demo-project"}, "error: --gcp-project: 'all' cannot be combined"},
      {{"--gcp-regions", "europe west1"}, "error: --gcp-regions: 'europe west1' is not a Google Cloud region"},
      {{"--azure-subscription", "all,x"}, "error: --azure-subscription: 'all' cannot be combined"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"scan", "-p", "all", "--no-interactive"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = kelvora.run(args, environment());
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_EQ(run.err.rfind(c.message, 0), 0U) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;  // one line
    EXPECT_EQ(run.out.find("Checking cloud credentials"), std::string::npos) << run.out;
  }
  EXPECT_EQ(google.tokens_issued(), 0);
}

}  // namespace
}  // namespace kelvora
