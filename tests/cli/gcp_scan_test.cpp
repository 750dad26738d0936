// `kelvora scan -p gcp` end to end against loopback Google: the user's key file, the
// corporate-style proxy and CA, and gcloud's configured project. AWS and Azure cannot be
// reached and are logged; nothing leaves loopback.

#include <gtest/gtest.h>

#include "cli_support.hpp"
#include "cloud/gcp/fake_google.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"

namespace kelvora {
namespace {

using cloud::gcp::testing::billing_sku;
using cloud::gcp::testing::cpu_time_series;
using cloud::gcp::testing::FakeGoogle;
using cloud::gcp::testing::gce_instance;
using cloud::gcp::testing::gce_machine_type;
using cloud::gcp::testing::gce_zone;
using testing::KelvoraRunner;

constexpr const char* BIG_ID = "7213455104918274309";

void fill(FakeGoogle& google) {
  google.zones = {gce_zone("europe-west1-b", "europe-west1"), gce_zone("europe-west4-a", "europe-west4")};
  google.instances["europe-west1-b"] = {gce_instance(BIG_ID, "europe-west1-b", "RUNNING", "n2-standard-4"),
                                        gce_instance("5", "europe-west1-b", "STOPPING")};
  google.series[BIG_ID] = {cpu_time_series(BIG_ID, {0.12, 0.18, 0.15, 0.11, 0.14, 0.2})};
  google.skus = {billing_sku("A1", "N2 Instance Core running in Belgium", {"europe-west1", "europe-west4"}, "0", 31611000),
                 billing_sku("A2", "N2 Instance Ram running in Belgium", {"europe-west1"}, "0", 4237000)};
  google.machine_types["europe-west1-b"] = {gce_machine_type("n2-standard-2", 2, 8192),
                                            gce_machine_type("n2-standard-4", 4, 16384),
                                            gce_machine_type("a2-highgpu-1g", 12, 87040, false, 1)};
  google.machine_types["europe-west4-a"] = {gce_machine_type("n2-standard-4", 4, 16384)};
}

const char* const NOTE = "Google Cloud VM got no recommendation";

std::vector<std::string> machine_type_rows(const Value& dump) {
  std::vector<std::string> rows;
  for (const auto& row : dump["pricing_records"])
    if (row["SourceFile"].get<std::string>().rfind("gcp_machine_type:", 0) == 0)
      rows.push_back(row["Region"].get<std::string>() + " " + row["Instance"].get<std::string>());
  return rows;
}

class GcpScanTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> environment(const FakeGoogle& google) const {
    auto env = google.environment();
    env["PATH"] = (kelvora.dir() / "empty-bin").string();  // no az, no gcloud, no aws
    env["AWS_ENDPOINT_URL"] = "http://127.0.0.1:9";          // nothing listens there
    env["AWS_ACCESS_KEY_ID"] = "AKIDEXAMPLE";
    env["AWS_SECRET_ACCESS_KEY"] = "example-secret";
    env["AWS_REGION"] = "eu-west-1";
    env["AWS_MAX_ATTEMPTS"] = "1";  // the dead endpoint fails at once, not after back-off
    env["AZURE_CONFIG_DIR"] = (kelvora.dir() / "azure").string();
    return env;
  }
  // The Azure retail price list is public, so the scan asks for it too; the test proxy
  // refuses that host, as it refuses anything it does not serve.
  void expect_only_google(const FakeGoogle& google) {
    for (const auto& target : google.connects())
      EXPECT_TRUE(target.find(".googleapis.com:443") != std::string::npos || target == "prices.azure.com:443")
          << target;
  }
  KelvoraRunner kelvora;
};

TEST_F(GcpScanTest, GoogleWorkloadsAndPricesInTheDump) {
  FakeGoogle google;
  fill(google);
  google.start();
  const auto out = (kelvora.dir() / "out.json").string();
  const auto run = kelvora.run({"scan", "-p", "gcp", "--no-interactive", "--json", out}, environment(google));
  ASSERT_EQ(run.status, 0) << run.err;

  const Value dump = json::parse(files::read(out));
  EXPECT_EQ(dump["provider"], "gcp");
  ASSERT_EQ(dump["raw_workloads"].size(), 1u);
  const Value& workload = dump["raw_workloads"][0];
  EXPECT_EQ(workload["provider"], "GCP");
  EXPECT_EQ(workload["instance_id"], BIG_ID);
  EXPECT_EQ(workload["region"], "europe-west1");
  EXPECT_EQ(workload["datapoint_count"], 6);
  // Google prices are per SKU, not per machine type: no candidate can be sized from them.
  EXPECT_EQ(dump["candidate_sets"], (Value{{BIG_ID, Value::array()}}));
  EXPECT_EQ(dump["decision_packs"], Value::array());
  std::vector<std::string> rows;
  for (const auto& row : dump["pricing_records"])
    rows.push_back(row["Provider"].get<std::string>() + " " + row["Region"].get<std::string>() + " " +
                   row["Instance"].get<std::string>());
  EXPECT_EQ(rows, (std::vector<std::string>{"GCP europe-west1 N2 Instance Core running in Belgium",
                                            "GCP europe-west1 N2 Instance Ram running in Belgium",
                                            "GCP europe-west4 N2 Instance Core running in Belgium"}));

  EXPECT_NE(run.err.find("aws_bulk_api_failed"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("engine_azure_pricing_failed"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("engine_gcp_pricing_failed"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("engine_gcp_discovery_failed"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("ya29."), std::string::npos);  // no token in any line
  EXPECT_EQ(google.requests_under("/v1/services/6F81-5844-456A/skus"), 1);
  EXPECT_EQ(google.tokens_refused(), 0);
  // Google offers were not asked for: no machine types listed, and the summary says how.
  EXPECT_EQ(google.requests_under("/compute/v1/projects/demo-project/aggregated"), 0);
  EXPECT_NE(run.err.find(std::string("note: 1 ") + NOTE), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("--offers all"), std::string::npos) << run.err;
  EXPECT_EQ(dump.find("offers"), dump.end());
  expect_only_google(google);
}

TEST_F(GcpScanTest, OffersAllGivesGoogleVmsPacksAndReplayFollowsOffers) {
  FakeGoogle google;
  fill(google);
  google.start();
  const auto out = (kelvora.dir() / "all.json").string();
  const auto run =
      kelvora.run({"scan", "-p", "gcp", "--no-interactive", "--offers", "all", "--json", out}, environment(google));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find(NOTE), std::string::npos) << run.err;

  const Value dump = json::parse(files::read(out));
  // Catalogue rows as before, then the machine types priced where both rates exist.
  EXPECT_EQ(dump["pricing_records"][0]["SourceFile"], "gcp_billing_catalog");
  EXPECT_EQ(machine_type_rows(dump),
            (std::vector<std::string>{"europe-west1 n2-standard-2", "europe-west1 n2-standard-4"}));
  EXPECT_EQ(dump["offers"], (Value{"aws", "azure", "gcp"}));
  ASSERT_EQ(dump["decision_packs"].size(), 1u);
  const Value& pack = dump["decision_packs"][0];
  EXPECT_EQ(pack["workload"]["current_vm"]["provider"], "GCP");
  EXPECT_NEAR(pack["workload"]["current_cost"]["price_per_hour_usd"].get<double>(), 4 * 0.031611 + 16 * 0.004237,
              1e-12);
  ASSERT_FALSE(pack["candidates"].empty());
  EXPECT_EQ(pack["candidates"][0]["instance_type"], "n2-standard-2");  // low use: the smaller type
  EXPECT_EQ(pack["candidates"][0]["changes"]["region_change"], false);
  EXPECT_NE(run.out.find("GCP / n2-standard-4"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("GCP / n2-standard-2"), std::string::npos) << run.out;
  EXPECT_EQ(google.requests_under("/compute/v1/projects/demo-project/aggregated/machineTypes"), 2);

  // The dump's machine-type rows serve a replay only when Google offers are asked for again.
  const auto replay_default = kelvora.run({"scan", "-p", "gcp", "--replay", out}, environment(google));
  ASSERT_EQ(replay_default.status, 0) << replay_default.err;
  EXPECT_NE(replay_default.out.find("no decision packs produced this run."), std::string::npos)
      << replay_default.out;
  EXPECT_NE(replay_default.err.find(NOTE), std::string::npos) << replay_default.err;
  const auto replay_all = kelvora.run({"scan", "-p", "gcp", "--replay", out, "--offers", "gcp"}, environment(google));
  ASSERT_EQ(replay_all.status, 0) << replay_all.err;
  EXPECT_NE(replay_all.out.find("GCP / n2-standard-2"), std::string::npos) << replay_all.out;
  EXPECT_EQ(replay_all.err.find(NOTE), std::string::npos) << replay_all.err;
}

TEST_F(GcpScanTest, FailingMachineTypeListingLeavesTheRestOfTheScan) {
  FakeGoogle google;
  fill(google);
  google.fail_next("/compute/v1/projects/demo-project/aggregated/machineTypes", 403);
  google.start();
  const auto out = (kelvora.dir() / "out.json").string();
  const auto run =
      kelvora.run({"scan", "-p", "gcp", "--no-interactive", "--offers", "gcp", "--json", out}, environment(google));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("engine_gcp_machine_types_failed"), std::string::npos) << run.err;
  const Value dump = json::parse(files::read(out));
  EXPECT_TRUE(machine_type_rows(dump).empty());
  EXPECT_EQ(dump["pricing_records"].size(), 3u);
  EXPECT_EQ(dump["raw_workloads"].size(), 1u);
  EXPECT_EQ(dump["decision_packs"], Value::array());
}

TEST_F(GcpScanTest, BadOffersListsAreUsageErrors) {
  const struct {
    const char* offers;
    const char* message;
  } cases[] = {
      {"oracle", "error: --offers: unknown cloud 'oracle' (expected any of: aws, azure, gcp, all)"},
      {"aws,,gcp", "error: --offers: unknown cloud '' (expected any of: aws, azure, gcp, all)"},
      {"", "error: --offers: no cloud given (expected any of: aws, azure, gcp, all)"},
      {" ", "error: --offers: no cloud given (expected any of: aws, azure, gcp, all)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.offers + "'");
    const auto run = kelvora.run({"scan", "-p", "gcp", "--no-interactive", "--offers", c.offers}, {});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("Checking cloud credentials"), std::string::npos) << run.out;
  }
}

TEST_F(GcpScanTest, ProjectFromGcloudConfigurationWhenTheKeyHasNone) {
  FakeGoogle google("");
  fill(google);
  google.project = "gcloud-chosen-project";
  google.start();
  auto env = environment(google);

  // Without a project anywhere the discovery fails and says why.
  const auto without = kelvora.run({"scan", "-p", "gcp", "--no-interactive"}, env);
  EXPECT_NE(without.err.find("engine_gcp_discovery_failed"), std::string::npos) << without.err;
  EXPECT_NE(without.err.find("GCP project_id is required (pass explicitly or via credentials)"), std::string::npos)
      << without.err;

  // The real gcloud writes its configuration into CLOUDSDK_CONFIG.
  auto gcloud_env = env;
  gcloud_env["PATH"] = "/usr/bin:/bin";
  gcloud_env["CLOUDSDK_CORE_DISABLE_PROMPTS"] = "1";
  gcloud_env["CLOUDSDK_COMPONENT_MANAGER_DISABLE_UPDATE_CHECK"] = "1";
  gcloud_env["CLOUDSDK_CORE_DISABLE_USAGE_REPORTING"] = "1";
  const auto set = testing::run_program({"gcloud", "config", "set", "project", "gcloud-chosen-project"}, "",
                                        gcloud_env);
  ASSERT_EQ(set.status, 0) << set.err;

  const auto out = (kelvora.dir() / "out.json").string();
  const auto run = kelvora.run({"scan", "-p", "gcp", "--no-interactive", "--json", out}, env);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("engine_gcp_discovery_failed"), std::string::npos) << run.err;
  const Value dump = json::parse(files::read(out));
  ASSERT_EQ(dump["raw_workloads"].size(), 1u);
  EXPECT_EQ(dump["raw_workloads"][0]["instance_id"], BIG_ID);
  EXPECT_GT(google.requests_under("/compute/v1/projects/gcloud-chosen-project/zones"), 0);
  expect_only_google(google);
}

}  // namespace
}  // namespace kelvora
