// Discovery, prices and the credential test with the real Google client, reached the way
// a user's traffic goes: HTTPS_PROXY to a CONNECT proxy trusting a private CA, a
// service-account key file named by GOOGLE_APPLICATION_CREDENTIALS, its signed assertion
// checked by the token endpoint.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/gcp/fake_google.hpp"
#include "kelvora/cloud/gcp/credentials.hpp"
#include "kelvora/cloud/gcp/discovery.hpp"
#include "kelvora/cloud/gcp/pricing.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/scan_warnings.hpp"
#include "support/scoped_env.hpp"

namespace kelvora::cloud::gcp {
namespace {

using namespace testing;

constexpr const char* BIG_ID = "9007199254740993123";  // beyond a double's exact integers

class GoogleLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    google.zones = {gce_zone("europe-west1-b", "europe-west1"), gce_zone("europe-west12-a", "europe-west12"),
                    gce_zone("us-central1-a", "us-central1"), gce_zone("europe-west1-c", "europe-west1")};
    google.instances["europe-west1-b"] = {gce_instance(BIG_ID, "europe-west1-b", "RUNNING", "n2-standard-4"),
                                          gce_instance("2", "europe-west1-b", "TERMINATED"),
                                          gce_instance("3", "europe-west1-b", "RUNNING")};
    google.instances["europe-west12-a"] = {gce_instance("4", "europe-west12-a", "RUNNING")};
    google.series[BIG_ID] = {cpu_time_series(BIG_ID, {0.10, 0.20}), cpu_time_series(BIG_ID, {0.30})};
    google.series["3"] = {cpu_time_series("3", {0.5}), cpu_time_series("3", {0.7})};
    google.broken_series_page["3"] = 1;  // the second page of instance 3 fails
    // instance 4 has no series: skipped for want of metrics
    google.skus = {billing_sku("A1", "N2 Instance Core running in Belgium", {"europe-west1", "europe-west4"}, "0", 31611000),
                   billing_sku("A2", "N2 Instance Ram running in Belgium", {"europe-west1"}, "0", 4237000),
                   billing_sku("A3", "Commitment v1: N2 Cpu", {"europe-west1"}, "0", 19915000, "Commit1Yr"),
                   billing_sku("A4", "E2 Instance Core running in Zurich", {"europe-west6"}, "1", 500000000,
                               "Preemptible"),
                   billing_sku("A5", "Storage PD Capacity", {"europe-west1"}, "0", 40000000, "OnDemand", "Storage")};
    google.start();
    env.apply(google.environment());
  }

  FakeGoogle google;
  kelvora::testing::ScopedEnv env;
  const GcpScope config{
      .regions = {"europe-west1", "europe-west12", "europe-west4", "europe-west6", "europe-west9"}};
  StageReport report;
};

TEST_F(GoogleLoopbackTest, DiscoveryThroughTheProxyWithTheKeyFile) {
  log::Capture capture;
  const auto records = discover_gcp_workloads(config, report, application_default_options());

  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["instance_id"], BIG_ID);
  EXPECT_EQ(records[0]["instance_type"], "n2-standard-4");
  EXPECT_EQ(records[0]["zone"], "europe-west1-b");
  EXPECT_EQ(records[0]["criticality"], "high");
  EXPECT_EQ(records[0]["datapoint_count"], 3);
  EXPECT_NEAR(records[0]["avg_cpu_util"].get<double>(), 20.0, 1e-9);
  EXPECT_EQ(capture.field("gcp_monitoring_error", "instance_id"), "3");
  EXPECT_EQ(capture.field("gcp_instance_skipped_no_metrics", "instance_id"), "4");

  // Zones: one listing of two pages for five regions.
  EXPECT_EQ(google.requests_under("/compute/v1/projects/demo-project/zones") -
                google.requests_under("/compute/v1/projects/demo-project/zones/"),
            2);
  EXPECT_EQ(google.tokens_refused(), 0);
  EXPECT_GE(google.tokens_issued(), 1);
  for (const auto& target : google.connects())
    EXPECT_TRUE(target == "oauth2.googleapis.com:443" || target == "compute.googleapis.com:443" ||
                target == "monitoring.googleapis.com:443")
        << target;
  sdk::testing::expect_no_secret(sdk::testing::all_log_text(capture));
}

TEST_F(GoogleLoopbackTest, PricesFromOneWalkOfTheCatalogue) {
  log::Capture capture;
  std::vector<std::string> progress;
  const auto records = fetch_gcp_pricing(
      config, report, {.on_progress = [&progress](const std::string& text) { progress.push_back(text); }});

  std::vector<std::string> got;
  for (const auto& r : records)
    got.push_back(r["Region"].get<std::string>() + " " + r["Description"].get<std::string>() + " " +
                  json::format_real(r["PricePerHour"].get<double>()) + " " + r["UsageType"].get<std::string>());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "europe-west1 N2 Instance Core running in Belgium 0.031611 OnDemand",
                     "europe-west1 N2 Instance Ram running in Belgium 0.004237 OnDemand",
                     "europe-west4 N2 Instance Core running in Belgium 0.031611 OnDemand",
                     "europe-west6 E2 Instance Core running in Zurich 1.5 Preemptible"}));
  EXPECT_EQ(progress.size(), 5u);
  EXPECT_EQ(progress.back(), "GCP: Processing region europe-west9 (5/5)");
  EXPECT_EQ(google.requests_under("/v1/services/6F81-5844-456A/skus"), 3);  // 5 SKUs, pages of 2
  EXPECT_EQ(capture.field("gcp_billing_catalog_complete", "records"), 4);
}

// The catalogue hands out page tokens in a circle (A, B, A, B…): the walk stops at the
// first token it used before, the whole price list is dropped as any failure past the first
// page drops it, and the scan is told so.
TEST_F(GoogleLoopbackTest, APageTokenCircleStopsTheCatalogueAndWarnsTheScan) {
  struct Case {
    std::vector<std::string> tokens;
    int requests;
  };
  for (const Case& test_case : {Case{{"A"}, 2}, Case{{"A", "B"}, 3}, Case{{"A", "B", "C", "D"}, 5}}) {
    SCOPED_TRACE(test_case.tokens.size());
    FakeGoogle looping;
    looping.skus = google.skus;
    looping.loop_sku_tokens(test_case.tokens);
    looping.start();
    kelvora::testing::ScopedEnv looping_env;
    looping_env.apply(looping.environment());
    report.take_warnings();
    log::Capture capture;
    EXPECT_THROW(fetch_gcp_pricing(config, report, {}), sdk::RepeatedPageTokenError);
    EXPECT_EQ(looping.requests_under("/v1/services/6F81-5844-456A/skus"), test_case.requests);
    EXPECT_EQ(capture.field("gcp_page_token_repeated", "operation"), "Cloud Billing Catalog services.skus.list");
    EXPECT_EQ(report.take_warnings(),
              (std::vector<ScanWarning>{
                  {.cloud = "gcp",
                   .stage = "pricing",
                   .what = fmt::format("SKU listing stopped after {} pages (page token repeated)", test_case.requests),
                   .kept = 0}}));
  }
}

TEST_F(GoogleLoopbackTest, DisabledBillingApiIsLoggedForEveryRegion) {
  google.fail_next("/v1/services", 403);
  log::Capture capture;
  EXPECT_TRUE(fetch_gcp_pricing(config, report).empty());
  int errors = 0;
  for (const auto& event : capture.events())
    if (event.name == "gcp_billing_catalog_error") {
      ++errors;
      EXPECT_NE(event.fields.at(1).second.get<std::string>().find("disabled"), std::string::npos);
    }
  EXPECT_EQ(errors, 5);
  EXPECT_EQ(google.requests_under("/v1/services"), 1);
}

// 429 and 5xx answers are retried with back-off before they count: the catalogue and the
// monitoring queries come through whole.
TEST_F(GoogleLoopbackTest, TransientErrorsAreRetried) {
  google.fail_next("/v1/services", 429);
  google.fail_next("/v1/services", 503);
  google.fail_next("/v3/projects/demo-project/timeSeries", 500);
  log::Capture capture;
  EXPECT_EQ(fetch_gcp_pricing(config, report).size(), 4u);
  EXPECT_EQ(google.requests_under("/v1/services"), 3 + 2);
  const auto records = discover_gcp_workloads(config, report, application_default_options());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["datapoint_count"], 3);
  EXPECT_EQ(capture.find("gcp_billing_catalog_error"), nullptr);
}

TEST_F(GoogleLoopbackTest, CredentialTestWithTheKeyFileText) {
  const std::string key = files::read(google.key_file());
  const auto result = test_gcp_credentials(Value(key));
  EXPECT_EQ(result["status"], "ok");
  EXPECT_EQ(result["project"], "demo-project");

  google.move_to_project("another-project");
  try {
    test_gcp_credentials(Value(key));
    ADD_FAILURE() << "expected a refusal";
  } catch (const GcpCredentialError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("GCP credential test failed: ", 0), 0u) << e.what();
  }
}

TEST_F(GoogleLoopbackTest, AKeySignedByAnotherKeyIsRefused) {
  Value key = json::parse(files::read(google.key_file()));
  key["private_key"] = sdk::testing::generate_rsa_key().private_pem;
  files::write_atomic(google.key_file(), key.dump());
  EXPECT_THROW(discover_gcp_workloads(config, report, application_default_options()), sdk::RefreshError);
  EXPECT_EQ(google.tokens_refused(), 1);
}

// A project of many instances through the real client: the project-wide query pages through
// every series (newest point first) and gives the records of one query per instance.
TEST(GoogleProjectQueryLoopback, PagedProjectQueryMatchesOneQueryPerInstance) {
  StageReport report;
  FakeGoogle google;
  google.zones = {gce_zone("europe-west1-b", "europe-west1"), gce_zone("europe-west4-a", "europe-west4"),
                  gce_zone("us-east1-b", "us-east1")};
  for (int i = 0; i < 24; ++i) {
    const std::string id = std::to_string(1000 + i);
    const std::string zone = i % 3 == 0 ? "europe-west4-a" : i % 5 == 0 ? "us-east1-b" : "europe-west1-b";
    google.instances[zone].push_back(gce_instance(id, zone, i % 7 == 6 ? "STOPPING" : "RUNNING"));
    std::vector<double> fractions;
    for (int k = 0; k < 12; ++k) fractions.push_back(0.01 * ((i * 13 + k * 7) % 90) + 0.001);
    if (i != 4) google.series[id] = {cpu_time_series(id, fractions)};
    // The Ops Agent runs on every fourth: its used memory is read, its cached memory is not.
    if (i % 4 == 0) {
      google.series[id].push_back(memory_time_series(id, {40.0 + i, 50.0, 60.0}));
      google.series[id].push_back(memory_time_series(id, {99.0}, "cached"));
    }
  }
  google.page_size = 5;
  google.start();
  kelvora::testing::ScopedEnv env;
  env.apply(google.environment());
  const GcpScope scope{.regions = {"europe-west1", "europe-west4"}};

  const FixedClock clock{parse_iso("2025-05-01T09:30:00.250000+00:00")};
  auto per_instance_options = application_default_options();
  per_instance_options.clock = &clock;
  per_instance_options.metrics_fetch = MetricsFetch::PerInstance;
  log::Capture per_instance_log;
  const auto per_instance = discover_gcp_workloads(scope, report, per_instance_options);
  const int per_instance_queries = google.requests_under("/v3/projects/demo-project/timeSeries");

  auto options = application_default_options();
  options.clock = &clock;
  log::Capture capture;
  const auto batched = discover_gcp_workloads(scope, report, options);
  const int project_queries = google.requests_under("/v3/projects/demo-project/timeSeries") - per_instance_queries;

  EXPECT_EQ(batched, per_instance);
  EXPECT_FALSE(batched.empty());
  EXPECT_EQ(capture.names(), per_instance_log.names());
  // 19 running instances in the two regions, 18 with a series; the answer also holds the
  // series of the 2 stopping ones: 20 series in pages of 5.
  EXPECT_EQ(per_instance.size(), 18u);
  // One CPU query per instance and one memory query per instance with CPU history (1004
  // has none, so no record); the project's 4 CPU pages, then one page of memory (the
  // used-memory series of the 5 agents in the two regions).
  EXPECT_EQ(per_instance_queries, 19 + 18);
  EXPECT_EQ(project_queries, 4 + 1);
  int measured = 0;
  for (const Value& record : batched) {
    const int index = std::stoi(record["instance_id"].get<std::string>()) - 1000;
    EXPECT_EQ(record["memory_source"], index % 4 == 0 ? Value("agent") : Value(nullptr)) << index;
    if (index % 4 != 0) continue;
    ++measured;
    EXPECT_EQ(record["memory_datapoint_count"], 3);
    EXPECT_DOUBLE_EQ(record["peak_memory_util"].get<double>(), std::max(60.0, 40.0 + index));
  }
  EXPECT_EQ(measured, 4);
  EXPECT_EQ(capture.field("gcp_instance_skipped_no_metrics", "instance_id"), "1004");
  sdk::testing::expect_no_secret(sdk::testing::all_log_text(capture));
}

}  // namespace
}  // namespace kelvora::cloud::gcp
