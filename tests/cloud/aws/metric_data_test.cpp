// CPU history read in GetMetricData batches and regions read at once, against a loopback
// EC2 + CloudWatch: the same records and events as one call per instance in turn, and
// what failing results, partial pages, throttling and a refused GetMetricData cost.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/aws/fleet_server.hpp"
#include "cloud/aws/sdk/aws_test_support.hpp"
#include "kelvora/cloud/aws/discovery.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/progress.hpp"
#include "kelvora/core/scan_warnings.hpp"
#include "support/recording_sleeper.hpp"

namespace kelvora::cloud::aws {
namespace {

const Instant NOW = parse_iso("2025-05-01T12:00:00+00:00");

struct Discovered {
  Records records;
  std::vector<std::string> events;  ///< rendered, the client's own retry lines left out
  StageReport report;
};

class MetricDataTest : public kelvora::testing::AwsEnvTest {
 protected:
  void SetUp() override {
    AwsEnvTest::SetUp();
    fleet.latest = NOW - std::chrono::minutes(2);
    env.set("AWS_ACCESS_KEY_ID", kelvora::testing::TEST_ACCESS_KEY)
        .set("AWS_SECRET_ACCESS_KEY", kelvora::testing::TEST_SECRET_KEY)
        .set("AWS_ENDPOINT_URL", fleet.url());
  }

  Discovered discover(MetricCalls calls, int in_flight, std::int64_t hours = 24) {
    AwsDiscoveryOptions options;
    for (const auto& [region, count] : fleet.instances_per_region) options.regions.insert(region);
    options.observation_hours = hours;
    auto session_options = this->session_options();
    session_options.sleeper = sleeper;
    session_options.random = [] { return 1.0; };
    options.session = std::make_shared<sdk::Session>(session_options);
    options.clock = &clock;
    options.metric_calls = calls;
    options.requests_in_flight = in_flight;
    options.metric_data_rate = std::make_shared<platform::RateLimits>(platform::CLOUDWATCH_METRIC_DATA_RATE, sleeper);
    log::Capture events;
    Discovered run;
    run.records = discover_aws_workloads(options, run.report);
    for (const auto& event : events.events())
      if (event.name != "aws_request_retry") run.events.push_back(log::render_text(event));
    return run;
  }
  std::vector<std::string> events_named(const Discovered& run, const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& line : run.events)
      if (line.find("] " + name + " ") != std::string::npos || line.ends_with("] " + name)) out.push_back(line);
    return out;
  }
  std::vector<std::string> ids(const Discovered& run) const {
    std::vector<std::string> out;
    for (const auto& record : run.records) out.push_back(record["instance_id"].get<std::string>());
    return out;
  }

  kelvora::testing::FleetServer fleet;
  std::shared_ptr<kelvora::testing::RecordingSleeper> sleeper = std::make_shared<kelvora::testing::RecordingSleeper>();
  FixedClock clock{NOW};
};

TEST_F(MetricDataTest, BatchedAndConcurrentGivesTheRecordsAndEventsOfOneCallPerInstanceInTurn) {
  struct Case {
    std::int64_t hours;
    std::map<std::string, int> fleet;
    int metric_data_calls;  ///< per piece and batch
  };
  // 24 hours: 116 instances a call; 10 days: two 5-day pieces of 23 instances a call.
  for (const Case& test_case : {Case{24, {{"eu-central-1", 3}, {"eu-north-1", 0}, {"eu-west-1", 130}, {"eu-west-3", 7}}, 4},
                                Case{240, {{"eu-west-1", 24}}, 4}}) {
    SCOPED_TRACE(test_case.hours);
    fleet.instances_per_region = test_case.fleet;
    fleet.samples = static_cast<std::size_t>(test_case.hours * 12);
    fleet.without_history = {kelvora::testing::FleetServer::instance_id("eu-west-1", 4)};
    const int before = fleet.calls("GetMetricData");
    const Discovered batched = discover(MetricCalls::Batched, 4, test_case.hours);
    EXPECT_EQ(fleet.calls("GetMetricData") - before, test_case.metric_data_calls);
    const int statistics_before = fleet.calls("GetMetricStatistics");
    const Discovered one_by_one = discover(MetricCalls::PerInstance, 1, test_case.hours);
    EXPECT_GT(fleet.calls("GetMetricStatistics") - statistics_before, test_case.metric_data_calls);

    int listed = 0;
    for (const auto& [region, count] : test_case.fleet) listed += count;
    EXPECT_EQ(batched.records.size(), static_cast<std::size_t>(listed - 1));
    EXPECT_EQ(batched.records.front()["datapoint_count"], test_case.hours * 12);
    EXPECT_EQ(batched.records, one_by_one.records);
    EXPECT_EQ(batched.events, one_by_one.events);
  }
}

TEST_F(MetricDataTest, AgentMemoryRidesInTheCpuCallsAndMatchesOneCallPerInstance) {
  fleet.instances_per_region = {{"eu-central-1", 2}, {"eu-west-1", 130}};
  for (int i = 0; i < 130; i += 13) fleet.with_agent_memory.insert(kelvora::testing::FleetServer::instance_id("eu-west-1", i));
  const Discovered batched = discover(MetricCalls::Batched, 4);
  // A fourth query for each instance with memory: 116 a call still fits 10 of them.
  EXPECT_EQ(fleet.calls("GetMetricData"), 3);
  EXPECT_EQ(fleet.calls("ListMetrics"), 2);  // the Linux metric of each region: no Windows runs
  const Discovered one_by_one = discover(MetricCalls::PerInstance, 1);
  EXPECT_EQ(batched.records, one_by_one.records);
  EXPECT_EQ(batched.events, one_by_one.events);
  int measured = 0;
  for (const auto& record : batched.records) {
    const bool agent = fleet.with_agent_memory.count(record["instance_id"].get<std::string>()) != 0;
    EXPECT_EQ(record["memory_source"], agent ? Value("agent") : Value(nullptr));
    if (!agent) continue;
    ++measured;
    EXPECT_EQ(record["memory_datapoint_count"], 288);
    EXPECT_DOUBLE_EQ(record["avg_memory_util"].get<double>(), record["avg_cpu_util"].get<double>());
  }
  EXPECT_EQ(measured, 10);
}

TEST_F(MetricDataTest, EachRegionsEventsComeTogetherInRegionOrder) {
  fleet.instances_per_region = {{"eu-central-1", 5}, {"eu-north-1", 5}, {"eu-south-1", 5}, {"eu-west-1", 5}};
  const Discovered run = discover(MetricCalls::Batched, 4);
  std::vector<std::string> regions_seen;
  std::string current;
  for (const auto& line : run.events) {
    if (line.find("aws_discovery_region") != std::string::npos) {
      current = line.substr(line.find("region=") + 7);
      regions_seen.push_back(current);
    } else if (line.find("aws_workload_discovered") != std::string::npos) {
      // i-central-100003 belongs to eu-central-1 and so on
      const std::string area = current.substr(current.find('-') + 1);
      EXPECT_NE(line.find("instance_id=i-" + area), std::string::npos) << line << " under " << current;
    }
  }
  EXPECT_EQ(regions_seen, (std::vector<std::string>{"eu-central-1", "eu-north-1", "eu-south-1", "eu-west-1"}));
}

// Failing results, a partial page and a throttling storm: the instances they touch are
// skipped with `cloudwatch_error`, every other instance keeps its full record.
TEST_F(MetricDataTest, FailuresSkipOnlyTheInstancesTheyTouch) {
  using kelvora::testing::FleetServer;
  const std::string west = FleetServer::instance_id("eu-west-1", 1);
  const std::string west_other = FleetServer::instance_id("eu-west-1", 3);
  struct Case {
    const char* name;
    std::map<std::string, std::string> failing;
    bool partial;
    int throttled;
    std::vector<std::string> skipped;
    std::string error;
    std::string warning;  ///< what the scan is told, where its summary and dump say it
  };
  const std::vector<std::string> all_west = {FleetServer::instance_id("eu-west-1", 0), west,
                                             FleetServer::instance_id("eu-west-1", 2), west_other};
  for (const Case& test_case : {
           Case{"internal error", {{west, "InternalError"}}, false, 0, {west}, "InternalError",
                "metrics failed for 1 VM in eu-west-1"},
           Case{"a page failing in part", {{west, "Forbidden"}, {west_other, "InternalError"}}, true, 0,
                {west, west_other}, "Forbidden", "metrics failed for 2 VMs in eu-west-1"},
           Case{"partial data continued", {}, true, 0, {}, "", ""},
           // The first call (eu-central-1) is throttled past its region's budget; eu-west-1's
           // calls, throttled a few times more, are read.
           Case{"throttling storm", {}, false, platform::SCOPE_THROTTLING_RETRIES + 4, {FleetServer::instance_id("eu-central-1", 0)}, "Rate exceeded",
                "metrics failed for 1 VM in eu-central-1"},
       }) {
    SCOPED_TRACE(test_case.name);
    fleet.instances_per_region = {{"eu-central-1", 1}, {"eu-west-1", 4}};
    fleet.failing_results = test_case.failing;
    fleet.partial_pages = test_case.partial;
    fleet.throttled_metric_data = test_case.throttled;
    const Discovered run = discover(MetricCalls::Batched, 1);
    const auto& warnings = run.report.warnings();
    if (test_case.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1U);
      EXPECT_EQ(warnings[0].what, test_case.warning);
      EXPECT_EQ(warnings[0].kept, static_cast<std::int64_t>(test_case.name == std::string("throttling storm") ? 0 : 4 - test_case.skipped.size()));
    }

    std::vector<std::string> expected;
    std::vector<std::string> every = {FleetServer::instance_id("eu-central-1", 0)};
    every.insert(every.end(), all_west.begin(), all_west.end());
    for (const auto& id : every)
      if (std::find(test_case.skipped.begin(), test_case.skipped.end(), id) == test_case.skipped.end()) expected.push_back(id);
    EXPECT_EQ(ids(run), expected);
    for (const auto& record : run.records) EXPECT_EQ(record["datapoint_count"], 288);
    const auto errors = events_named(run, "cloudwatch_error");
    ASSERT_EQ(errors.size(), test_case.skipped.size());
    EXPECT_EQ(events_named(run, "instance_skipped_no_metrics").size(), test_case.skipped.size());
    if (!errors.empty()) {
      EXPECT_NE(errors.front().find(test_case.error), std::string::npos) << errors.front();
    }
    for (const auto& line : run.events)
      EXPECT_TRUE(kelvora::testing::leaks_none(line, {kelvora::testing::TEST_SECRET_KEY, kelvora::testing::TEST_ACCESS_KEY}));
  }
}

// One value that is no number costs that sample, counted, and nothing else of its call.
TEST_F(MetricDataTest, AnUnreadableValueDropsOnlyItself) {
  using kelvora::testing::FleetServer;
  fleet.instances_per_region = {{"eu-west-1", 9}};
  fleet.garbled_average = FleetServer::instance_id("eu-west-1", 4);
  const Discovered run = discover(MetricCalls::Batched, 1);
  ASSERT_EQ(run.records.size(), 9U);
  for (const auto& record : run.records)
    EXPECT_EQ(record["datapoint_count"], record["instance_id"] == fleet.garbled_average ? 287 : 288)
        << record["instance_id"];
  const auto dropped = events_named(run, "cpu_samples_dropped");
  ASSERT_EQ(dropped.size(), 1U);
  EXPECT_NE(dropped.front().find(fleet.garbled_average), std::string::npos) << dropped.front();
}

// Throttling that hits every other call, whoever makes it: regions read at once meet it more
// often in a row than regions read one after another, and still every instance is read.
TEST_F(MetricDataTest, ThrottlingByTurnsGivesTheSameRecordsAtOneAndAtSixtyFourInFlight) {
  fleet.instances_per_region = {{"eu-central-1", 130}, {"eu-north-1", 120}, {"eu-south-1", 7}, {"eu-west-1", 240}};
  fleet.every_other_throttled = true;
  const Discovered one_at_a_time = discover(MetricCalls::Batched, 1);
  const Discovered concurrent = discover(MetricCalls::Batched, 64);
  EXPECT_EQ(one_at_a_time.records.size(), 497U);
  EXPECT_EQ(concurrent.records, one_at_a_time.records);
  EXPECT_TRUE(concurrent.report.warnings().empty()) << "nothing was lost";
  EXPECT_TRUE(events_named(concurrent, "cloudwatch_error").empty());
}

TEST_F(MetricDataTest, AThrottledCallIsRetriedAfterABackOffAndLosesNothing) {
  fleet.instances_per_region = {{"eu-west-1", 3}};
  fleet.throttled_metric_data = 2;
  const Discovered run = discover(MetricCalls::Batched, 4);
  EXPECT_EQ(run.records.size(), 3u);
  EXPECT_TRUE(events_named(run, "cloudwatch_error").empty());
  EXPECT_EQ(fleet.calls("GetMetricData"), 3);
  EXPECT_EQ(sleeper->delays().size(), 2u);
}

TEST_F(MetricDataTest, ARefusedGetMetricDataFallsBackToOneCallPerInstanceLoggedOncePerRegion) {
  fleet.instances_per_region = {{"eu-central-1", 2}, {"eu-west-1", 3}};
  fleet.metric_data_refused = true;
  const Discovered refused = discover(MetricCalls::Batched, 4);
  EXPECT_EQ(fleet.calls("GetMetricData"), 2);
  EXPECT_EQ(fleet.calls("GetMetricStatistics"), 5);
  EXPECT_EQ(events_named(refused, "cloudwatch_metric_data_refused").size(), 2u);
  EXPECT_TRUE(events_named(refused, "cloudwatch_error").empty());
  const Discovered one_by_one = discover(MetricCalls::PerInstance, 1);
  EXPECT_EQ(refused.records, one_by_one.records);
}

TEST_F(MetricDataTest, ProgressCountsInstancesFoundAndRead) {
  fleet.instances_per_region = {{"eu-central-1", 2}, {"eu-west-1", 3}};
  std::mutex mutex;
  std::vector<progress::Count> counts;
  progress::set_listener([&](const progress::Count& count) {
    std::lock_guard lock(mutex);
    counts.push_back(count);
  });
  discover(MetricCalls::Batched, 4);
  progress::set_listener(nullptr);
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(progress::text(counts.back()), "AWS: 5/5 instances");
  for (const auto& count : counts) EXPECT_LE(count.read, count.found);
}

}  // namespace
}  // namespace kelvora::cloud::aws
