// Compute Engine discovery with many requests in flight: zones listed and instances queried
// at once give the records and events of one request after another, within Monitoring's
// rate per project.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cloud/gcp/gcp_fakes.hpp"
#include "kelvora/cloud/gcp/discovery.hpp"
#include "kelvora/core/log.hpp"
#include "support/recording_sleeper.hpp"

namespace kelvora::cloud::gcp {
namespace {

using namespace testing;

const std::vector<std::string> REGIONS = {"europe-west1", "europe-west2", "europe-west3", "europe-west4"};
constexpr int ZONES_PER_REGION = 3;
constexpr int INSTANCES_PER_ZONE = 5;

std::string zone_name(int zone) {
  return REGIONS[static_cast<std::size_t>(zone / ZONES_PER_REGION)] + "-" + static_cast<char>('a' + zone % ZONES_PER_REGION);
}

std::string id_of(int zone, int k) { return std::to_string(100 + zone * 10 + k); }

std::vector<double> fractions(const std::string& id) {
  std::vector<double> out;
  const int seed = std::stoi(id);
  for (int i = 0; i < 24; ++i) out.push_back(0.01 * ((seed * 31 + i * 17) % 89) + 0.001 * (seed % 7));
  return out;
}

class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<Value> zone_items;
    for (int z = 0; z < ZONES_PER_REGION * static_cast<int>(REGIONS.size()); ++z) {
      zone_items.push_back(zone(zone_name(z), REGIONS[static_cast<std::size_t>(z / ZONES_PER_REGION)]));
      std::vector<Value> listed;
      for (int k = 0; k < INSTANCES_PER_ZONE; ++k) {
        const std::string id = id_of(z, k);
        listed.push_back({{"id", id}, {"name", "vm-" + id}, {"status", k == 4 ? "TERMINATED" : "RUNNING"},
                          {"machineType", "zones/x/machineTypes/e2-standard-2"}, {"labels", {{"team", "core"}}}});
        if (k != 3) monitoring->series[id] = Script::of({cpu_series(fractions(id))});  // k == 3: no samples
        if (k != 3 && k != 4) project_series.push_back(cpu_series(fractions(id), id));
      }
      // Two pages per zone listing, as Google may page it.
      instances->zones[zone_name(z)] =
          Script{.pages = {{listed[0], listed[1]}, {listed[2], listed[3], listed[4]}}};
    }
    zones = std::make_shared<FakeZones>(Script::of(zone_items));
    monitoring->series[id_of(4, 1)] = Script::failing(0);  // its own query fails
  }

  // The project answer, `per_page` series a page; `fail_at` makes that page fail.
  void project_answer(std::size_t per_page, std::optional<std::size_t> fail_at) {
    monitoring->project_pages.clear();
    for (std::size_t at = 0; at < project_series.size(); at += per_page) {
      sdk::TimeSeriesPage page;
      page.series.assign(project_series.begin() + static_cast<std::ptrdiff_t>(at),
                         project_series.begin() +
                             static_cast<std::ptrdiff_t>(std::min(project_series.size(), at + per_page)));
      monitoring->project_pages.push_back(std::move(page));
    }
    for (std::size_t i = 0; i + 1 < monitoring->project_pages.size(); ++i)
      monitoring->project_pages[i].next_page_token = "page-" + std::to_string(i + 1);
    monitoring->project_fail_at = fail_at;
  }

  GcpDiscoveryOptions options(int in_flight, MetricsFetch fetch) {
    return {.project_id = "demo", .compute_client = instances, .zones_client = zones, .monitoring_client = monitoring,
            .clock = &clock, .metrics_fetch = fetch, .requests_in_flight = in_flight, .monitoring_rate = rate};
  }

  // A run's records and every event it logged, as text.
  std::pair<Records, std::vector<std::string>> run(int in_flight, MetricsFetch fetch) {
    log::Capture capture;
    Records records = discover_gcp_workloads(scope, report, options(in_flight, fetch));
    std::vector<std::string> events;
    for (const auto& event : capture.events()) events.push_back(log::render_text(event));
    return {std::move(records), std::move(events)};
  }

  std::shared_ptr<FakeZones> zones;
  std::shared_ptr<FakeInstances> instances = std::make_shared<FakeInstances>();
  std::shared_ptr<FakeMonitoring> monitoring = std::make_shared<FakeMonitoring>();
  std::vector<Value> project_series;
  std::shared_ptr<platform::RateLimits> rate;
  FixedClock clock{parse_iso("2025-05-01T09:30:00Z")};
  // europe-west9 has no zones in the project.
  const GcpScope scope{.regions = {"europe-west4", "europe-west1", "europe-west9", "europe-west3", "europe-west2"}};
  StageReport report;
};

TEST_F(FleetTest, ConcurrentRunsGiveTheRecordsAndEventsOfOneRequestAtATime) {
  struct Case {
    const char* name;
    MetricsFetch fetch;
    std::optional<std::size_t> failing_page;
  };
  const Case cases[] = {
      {"one query per instance", MetricsFetch::PerInstance, std::nullopt},
      {"one project query", MetricsFetch::ProjectQuery, std::nullopt},
      {"a project page fails: the instances it held are asked alone", MetricsFetch::ProjectQuery, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    project_answer(7, c.failing_page);
    const auto [one_at_a_time, one_at_a_time_events] = run(1, c.fetch);
    const auto [concurrent, concurrent_events] = run(8, c.fetch);
    // 48 running instances, 12 without samples, one whose own query fails when asked alone.
    ASSERT_GE(one_at_a_time.size(), 35u);
    EXPECT_EQ(concurrent, one_at_a_time);
    EXPECT_EQ(concurrent_events, one_at_a_time_events);
  }
}

// Zones listed at once fail as a walk of one zone after another does: with the first
// failing zone's error, in walk order.
TEST_F(FleetTest, AFailedZoneListingEndsTheDiscoveryWithTheFirstFailureInWalkOrder) {
  instances->zones[zone_name(10)] = Script::failing(1, {{}, {}});
  instances->zones[zone_name(10)].error = "zone europe-west4-b is unavailable";
  instances->zones[zone_name(2)] = Script::failing(0);
  instances->zones[zone_name(2)].error = "zone europe-west1-c is unavailable";
  for (const int in_flight : {1, 8}) {
    SCOPED_TRACE(in_flight);
    const log::Capture quiet;
    try {
      discover_gcp_workloads(scope, report, options(in_flight, MetricsFetch::ProjectQuery));
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find("europe-west1-c is unavailable"), std::string::npos) << error.what();
    }
  }
}

// Every Monitoring read of the project takes a token of its bucket: with one token and none
// coming back, the first read goes at once and every later one waits.
TEST_F(FleetTest, MonitoringReadsTakeTheirTurnInTheProjectBucket) {
  const auto waits = std::make_shared<kelvora::testing::RecordingSleeper>();
  rate = std::make_shared<platform::RateLimits>(platform::RateLimit{1, 1}, waits,
                                                [] { return std::chrono::steady_clock::time_point{}; });
  project_answer(7, 2);
  const auto [records, events] = run(8, MetricsFetch::ProjectQuery);
  ASSERT_FALSE(records.empty());
  const std::size_t reads =
      monitoring->page_requests.size() + monitoring->requests.size() + monitoring->memory_requests.size();
  EXPECT_GT(monitoring->requests.size(), 0u);
  EXPECT_GT(monitoring->memory_requests.size(), 0u);
  EXPECT_EQ(waits->delays().size(), reads - 1);
}

}  // namespace
}  // namespace kelvora::cloud::gcp
