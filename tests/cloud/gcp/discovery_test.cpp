// Compute Engine discovery on fake clients: which instances become records, the record
// itself, the monitoring query, the zone list read once, and failures that skip one
// instance versus those that end the discovery.

#include "kelvora/cloud/gcp/discovery.hpp"

#include <gtest/gtest.h>

#include "cloud/gcp/gcp_fakes.hpp"
#include "cloud/gcp/sdk/gcp_test_support.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/scan_warnings.hpp"

namespace kelvora::cloud::gcp {
namespace {

using namespace testing;

// 20 digits: beyond what a signed 64-bit integer or a double keeps exactly.
constexpr const char* BIG_ID = "18446744073709551615";

Value instance(const std::string& id, const std::string& status, Value extra = Value::object()) {
  Value item = {{"kind", "compute#instance"}, {"id", id}, {"name", "vm-" + id},
                {"status", status}};
  for (auto& [key, value] : extra.items()) item[key] = value;
  return item;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeZones> zones = std::make_shared<FakeZones>(Script{
      .pages = {{zone("europe-west1-b", "europe-west1"), zone("europe-west12-a", "europe-west12/")},
                {zone("us-central1-a", "us-central1"), zone("europe-west1-c", "europe-west1"),
                 zone("orphan-a", "")}}});
  std::shared_ptr<FakeInstances> instances = std::make_shared<FakeInstances>();
  std::shared_ptr<FakeMonitoring> monitoring = std::make_shared<FakeMonitoring>();
  FixedClock clock{parse_iso("2025-05-01T09:30:00.250000+00:00")};
  log::Capture capture;

  GcpDiscoveryOptions options(std::optional<std::string> project = "demo") {
    // The one query per instance; the project-wide query has tests of its own.
    return {.project_id = std::move(project), .compute_client = instances,
            .zones_client = zones, .monitoring_client = monitoring, .clock = &clock,
            .metrics_fetch = MetricsFetch::PerInstance};
  }
  const GcpScope config{.regions = {"europe-west12", "europe-west1", "europe-west9"}};
  StageReport report;
};

TEST_F(DiscoveryTest, RunningInstanceBecomesTheFullRecord) {
  instances->zones["europe-west1-c"] = Script{.pages = {
      {instance("1", "TERMINATED"), instance("2", "STOPPING")},
      {instance(BIG_ID, "RUNNING",
                {{"machineType", "https://www.googleapis.com/compute/v1/projects/demo/zones/"
                                 "europe-west1-c/machineTypes/n2-standard-4"},
                 {"creationTimestamp", "2024-11-02T08:15:30.123-07:00"},
                 {"labels", {{"environment", "prod"}, {"data_residency", "eu"}, {"team", "core"}}}})}}};
  monitoring->series[BIG_ID] = Script{.pages = {{cpu_series({0.10, 0.20})}, {cpu_series({0.30})}}};

  const auto records = discover_gcp_workloads(config, report, options());

  ASSERT_EQ(records.size(), 1u);
  const Value& r = records[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : r.items()) keys.push_back(key);
  const std::vector<std::string> expected_keys = {
      "provider", "region", "zone", "instance_id", "instance_name", "instance_type", "launch_time",
      "vcpu", "memory_gb", "environment", "criticality", "latency_sensitivity",
      "data_residency_requirement", "labels", "avg_cpu_util", "peak_cpu_util", "min_cpu_util",
      "p50_cpu_util", "p95_cpu_util", "p99_cpu_util", "coefficient_of_variation",
      "observation_hours", "datapoint_count", "expected_datapoints", "data_completeness",
      "observation_start", "observation_end", "workload_type", "pattern", "burstiness",
      "utilization_efficiency", "memory_source", "avg_memory_util", "peak_memory_util", "p95_memory_util",
      "p99_memory_util", "memory_datapoint_count", "memory_gb_provisioned"};
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(r["provider"], "GCP");
  EXPECT_EQ(r["region"], "europe-west1");
  EXPECT_EQ(r["zone"], "europe-west1-c");
  EXPECT_EQ(r["instance_id"], BIG_ID);
  EXPECT_EQ(r["instance_name"], std::string("vm-") + BIG_ID);
  EXPECT_EQ(r["instance_type"], "n2-standard-4");
  EXPECT_EQ(r["launch_time"], "2024-11-02T08:15:30.123-07:00");
  EXPECT_TRUE(r["vcpu"].is_null());
  EXPECT_TRUE(r["memory_gb"].is_null());
  EXPECT_EQ(r["environment"], "prod");
  EXPECT_EQ(r["criticality"], "medium");
  EXPECT_EQ(r["latency_sensitivity"], "medium");
  EXPECT_EQ(r["data_residency_requirement"], "eu");
  EXPECT_EQ(r["labels"], (Value{{"environment", "prod"}, {"data_residency", "eu"}, {"team", "core"}}));
  // Fractions of 1 become percentages; fewer than five samples: p50 the mean, p95/p99 the peak.
  EXPECT_NEAR(r["avg_cpu_util"].get<double>(), 20.0, 1e-9);
  EXPECT_NEAR(r["peak_cpu_util"].get<double>(), 30.0, 1e-9);
  EXPECT_NEAR(r["min_cpu_util"].get<double>(), 10.0, 1e-9);
  EXPECT_NEAR(r["p50_cpu_util"].get<double>(), 20.0, 1e-9);
  EXPECT_NEAR(r["p95_cpu_util"].get<double>(), 30.0, 1e-9);
  EXPECT_NEAR(r["p99_cpu_util"].get<double>(), 30.0, 1e-9);
  EXPECT_EQ(r["datapoint_count"], 3);
  EXPECT_EQ(r["expected_datapoints"], 288);
  EXPECT_EQ(r["observation_start"], "2025-04-30T09:30:00.250000+00:00");
  EXPECT_EQ(r["observation_end"], "2025-05-01T09:30:00.250000+00:00");
  EXPECT_EQ(r["workload_type"], "compute_moderate");
  EXPECT_NEAR(r["utilization_efficiency"].get<double>(), 0.2, 1e-12);

  // The queries: the instance's CPU metric, 5-minute means, whole seconds; then its used memory.
  ASSERT_EQ(monitoring->requests.size(), 1u);
  ASSERT_EQ(monitoring->memory_requests.size(), 1u);
  EXPECT_EQ(monitoring->memory_requests[0].filter,
            std::string(R"(metric.type = "agent.googleapis.com/memory/percent_used" AND metric.labels.state = "used")"
                        R"( AND resource.labels.instance_id = ")") + BIG_ID + "\"");
  const auto& q = monitoring->requests[0];
  EXPECT_EQ(q.name, "projects/demo");
  EXPECT_EQ(q.filter, std::string(R"(metric.type = "compute.googleapis.com/instance/cpu/utilization")"
                                  R"( AND resource.labels.instance_id = ")") + BIG_ID + "\"");
  EXPECT_EQ(format_iso(q.start_time), "2025-04-30T09:30:00+00:00");
  EXPECT_EQ(format_iso(q.end_time), "2025-05-01T09:30:00+00:00");
  EXPECT_EQ(q.view, sdk::TimeSeriesView::Full);
  ASSERT_TRUE(q.aggregation);
  EXPECT_EQ(q.aggregation->alignment_period, std::chrono::seconds(300));
  EXPECT_EQ(q.aggregation->per_series_aligner, "ALIGN_MEAN");

  // Stopped instances leave no trace; the region events name their zone counts.
  EXPECT_EQ(capture.names(),
            (std::vector<std::string>{"gcp_discovery_region", "gcp_workload_discovered",
                                      "gcp_discovery_region", "gcp_region_no_zones",
                                      "gcp_discovery_complete"}));
  EXPECT_EQ(capture.events()[0].fields, (log::Fields{{"region", "europe-west1"}, {"zones", 2}}));
  EXPECT_EQ(capture.events()[1].fields,
            (log::Fields{{"instance_id", BIG_ID}, {"instance_type", "n2-standard-4"}}));
  EXPECT_EQ(capture.events()[2].fields, (log::Fields{{"region", "europe-west12"}, {"zones", 1}}));
  EXPECT_EQ(capture.events()[3].fields, (log::Fields{{"region", "europe-west9"}}));
  EXPECT_EQ(capture.field("gcp_discovery_complete", "total"), 1);
}

TEST_F(DiscoveryTest, ZoneListIsReadOnceAndSplitByRegionInListingOrder) {
  // One listing at a time, so they go out in visiting order.
  auto one_at_a_time = options();
  one_at_a_time.requests_in_flight = 1;
  discover_gcp_workloads(config, report, one_at_a_time);
  EXPECT_EQ(zones->requests, 2);  // one listing of two pages for three regions
  EXPECT_EQ(zones->projects, std::vector<std::string>{"demo"});
  EXPECT_EQ(instances->listed,
            (std::vector<std::string>{"europe-west1-b", "europe-west1-c", "europe-west12-a"}));
}

TEST(ZoneRegion, RegionUrlMustEndWithTheWholeCode) {
  struct Case {
    const char* url;
    const char* region;
    bool in;
  };
  const Case cases[] = {
      {"https://x/compute/v1/projects/p/regions/europe-west1", "europe-west1", true},
      {"https://x/compute/v1/projects/p/regions/europe-west1/", "europe-west1", true},
      {"https://x/compute/v1/projects/p/regions/europe-west12", "europe-west1", false},
      {"https://x/compute/v1/projects/p/regions/europe-west1", "europe-west12", false},
      {"https://x/compute/v1/projects/p/regions/noreurope-west1", "europe-west1", false},
      {"europe-west1", "europe-west1", false},
      {"", "europe-west1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::zone_in_region(c.url, c.region), c.in) << c.url << " / " << c.region;
}

TEST(MachineType, LastPathSegmentOrUnknown) {
  EXPECT_EQ(detail::machine_type_name("zones/europe-west1-b/machineTypes/n2-standard-4"),
            "n2-standard-4");
  EXPECT_EQ(detail::machine_type_name("e2-medium"), "e2-medium");
  EXPECT_EQ(detail::machine_type_name(""), "unknown");
}

TEST_F(DiscoveryTest, InstanceWithoutMachineTypeOrLabelsGetsDefaults) {
  instances->zones["europe-west1-b"] = Script::of({instance("7", "RUNNING")});
  monitoring->series["7"] = Script::of({cpu_series({0.5})});
  const auto records = discover_gcp_workloads(config, report, options());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["instance_type"], "unknown");
  EXPECT_EQ(records[0]["launch_time"], "");
  EXPECT_EQ(records[0]["environment"], "unknown");
  EXPECT_TRUE(records[0]["data_residency_requirement"].is_null());
  EXPECT_EQ(records[0]["labels"], Value::object());
}

// Samples no CPU can show are left out of the statistics; each instance says how many.
// Google writes a double that is no number as a text ("NaN", "Infinity").
TEST_F(DiscoveryTest, ImpossibleSamplesAreLeftOutAndCountedPerInstance) {
  const std::vector<std::pair<std::string, Value>> cases = {
      {"20", "NaN"}, {"21", "-Infinity"}, {"22", 1e306}, {"23", -0.05}, {"24", 4.01}, {"25", true}, {"26", "high"},
  };
  std::vector<Value> listed;
  for (const auto& [id, bad] : cases) {
    listed.push_back(instance(id, "RUNNING"));
    Value series = cpu_series({0.10, 0.20, 0.60, 0.0});
    series["points"][0]["value"]["doubleValue"] = bad;  // the newest point, sent first
    monitoring->series[id] = Script::of({series});
  }
  instances->zones["europe-west1-b"] = Script::of(listed);
  const auto records = discover_gcp_workloads(config, report, options());
  ASSERT_EQ(records.size(), cases.size());
  std::vector<std::string> dropped;
  for (const auto& event : capture.events())
    if (event.name == "cpu_samples_dropped") dropped.push_back(log::render_text(event));
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(records[i]["instance_id"], cases[i].first);
    EXPECT_DOUBLE_EQ(records[i]["avg_cpu_util"].get<double>(), (10.0 + 60.0 + 20.0) / 3);
    EXPECT_DOUBLE_EQ(records[i]["peak_cpu_util"].get<double>(), 60.0);
    EXPECT_EQ(records[i]["datapoint_count"], 3);
    expected.push_back("[warning] cpu_samples_dropped provider=GCP workload_id=" + cases[i].first +
                       " dropped=1 kept=3");
  }
  EXPECT_EQ(dropped, expected);
}

// A monitoring failure on any page, a repeating page token or a series without points
// costs only that instance; the instances after it are still found.
TEST_F(DiscoveryTest, MonitoringTroubleSkipsOnlyThatInstance) {
  instances->zones["europe-west1-b"] = Script::of(
      {instance("10", "RUNNING"), instance("11", "RUNNING"), instance("12", "RUNNING"),
       instance("13", "RUNNING"), instance("14", "RUNNING")});
  monitoring->series["10"] = Script::failing(0);
  monitoring->series["11"] = Script::failing(1, {{cpu_series({0.2})}, {}});
  monitoring->series["12"] = Script{.pages = {{cpu_series({0.2})}, {}}, .repeat_token = true};
  Value no_points = cpu_series({});
  no_points.erase("points");
  monitoring->series["13"] = Script::of({no_points});
  monitoring->series["14"] = Script::of({cpu_series({0.4, 0.6})});

  const auto records = discover_gcp_workloads(config, report, options());
  // What was lost is said where the summary and the dump say it, not only in the log.
  EXPECT_EQ(report.take_warnings(),
            (std::vector<ScanWarning>{{"gcp", "discovery", "metrics failed for 3 VMs in project demo", 1}}));

  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["instance_id"], "14");
  std::vector<std::string> skipped;
  for (const auto& event : capture.events()) {
    if (event.name == "gcp_monitoring_error") {
      EXPECT_EQ(event.level, log::Level::Error);
      EXPECT_EQ(event.fields.at(1).first, "error");
      skipped.push_back(event.fields.at(0).second.get<std::string>());
    }
  }
  EXPECT_EQ(skipped, (std::vector<std::string>{"10", "11", "12"}));
  EXPECT_EQ(capture.field("gcp_monitoring_error", "error"),
            "Compute Engine API has not been used in project demo before or it is disabled.");
  EXPECT_EQ(capture.field("gcp_instance_skipped_no_metrics", "instance_id"), "13");
}

TEST_F(DiscoveryTest, ListingFailuresEndTheDiscovery) {
  {
    auto failing = std::make_shared<FakeZones>(Script::failing(0));
    auto o = options();
    o.zones_client = failing;
    EXPECT_THROW(discover_gcp_workloads(config, report, o), sdk::GoogleApiError);
  }
  {
    instances->zones["europe-west1-b"] =
        Script::failing(1, {{instance("1", "RUNNING")}, {}});
    monitoring->series["1"] = Script::of({cpu_series({0.5})});
    report.take_warnings();
    EXPECT_THROW(discover_gcp_workloads(config, report, options()), sdk::GoogleApiError);
    EXPECT_TRUE(report.take_warnings().empty()) << "an API failure is logged by the scan, not a listing that looped";
  }
  {
    // A listing going round in circles: the discovery still yields nothing, and says why.
    instances->zones["europe-west1-b"] =
        Script{.pages = {{instance("1", "RUNNING")}, {}}, .repeat_token = true};
    EXPECT_THROW(discover_gcp_workloads(config, report, options()), sdk::MalformedResponseError);
    EXPECT_EQ(report.take_warnings(),
              (std::vector<ScanWarning>{{.cloud = "gcp",
                                         .stage = "discovery",
                                         .what = "the listing stopped after 2 pages (page token repeated)",
                                         .kept = 0}}));
  }
}

TEST_F(DiscoveryTest, ProjectComesFromTheArgumentThenTheCredentials) {
  auto credentials = sdk::ServiceAccountCredentials::from_info(
      sdk::testing::service_account_info("https://oauth2.googleapis.com/token", "key-project"));
  auto with_credentials = options(std::nullopt);
  with_credentials.credentials = credentials;
  discover_gcp_workloads(config, report, with_credentials);
  EXPECT_EQ(zones->projects.back(), "key-project");

  with_credentials.project_id = "explicit";
  discover_gcp_workloads(config, report, with_credentials);
  EXPECT_EQ(zones->projects.back(), "explicit");

  const auto zone_calls = zones->projects.size();
  for (auto o : {options(std::nullopt), options(""), [&] {
                   auto empty = with_credentials;
                   empty.project_id = "";  // an empty project is not replaced
                   return empty;
                 }()}) {
    try {
      discover_gcp_workloads(config, report, o);
      ADD_FAILURE() << "expected a missing-project error";
    } catch (const InvalidArgumentError& e) {
      EXPECT_STREQ(e.what(), "GCP project_id is required (pass explicitly or via credentials)");
    }
  }
  EXPECT_EQ(zones->projects.size(), zone_calls);
}

}  // namespace
}  // namespace kelvora::cloud::gcp
