// EC2 discovery: the record of each running instance, CloudWatch windows split into pieces,
// per-instance and per-region failures; with fake clients and against moto.

#include "kelvora/cloud/aws/discovery.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <deque>
#include <mutex>
#include <functional>
#include <limits>

#include "cloud/aws/sdk/aws_test_support.hpp"
#include "cloud/aws/sdk/peer_server.hpp"
#include "platform/test_support.hpp"
#include "kelvora/cloud/aws/sdk/errors.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/scan_warnings.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/platform/process.hpp"
#include "support/peers.hpp"

namespace kelvora::cloud::aws {
namespace {

const Instant NOW = parse_iso("2025-05-01T12:00:00+00:00");

Value instance(const std::string& id, const std::string& state, Value extra = Value::object()) {
  Value out = {{"InstanceId", id}, {"InstanceType", "m5.large"}, {"State", {{"Code", 16}, {"Name", state}}}};
  for (auto& [key, value] : extra.items()) out[key] = value;
  return out;
}

// Answers DescribeInstances from a queue of pages (or failures), one per call.
class FakeEc2 final : public sdk::Ec2Client {
 public:
  std::deque<std::function<Value()>> pages;
  std::vector<std::optional<std::string>> tokens;
  Value describe_instances(const std::optional<std::string>& next_token) override {
    tokens.push_back(next_token);
    if (pages.empty()) return {{"Reservations", Value::array()}};
    auto page = pages.front();
    pages.pop_front();
    return page();
  }
  std::optional<std::string> region() const override { return "eu-west-1"; }
};

Value page(Value instances, std::optional<std::string> token = std::nullopt) {
  Value out = {{"Reservations", Value::array({{{"ReservationId", "r-1"}, {"Instances", std::move(instances)}}})}};
  if (token) out["NextToken"] = *token;
  return out;
}

// Datapoints per instance id, filtered by each request's [start, end) like CloudWatch.
class FakeCloudWatch final : public sdk::CloudWatchClient {
 public:
  std::map<std::string, Value> points;
  std::map<std::string, std::function<Value()>> failures;
  std::vector<sdk::GetMetricStatisticsRequest> requests;

  Value get_metric_statistics(const sdk::GetMetricStatisticsRequest& request) override {
    requests.push_back(request);
    const std::string id = request.dimensions.at(0).value;
    if (auto it = failures.find(id); it != failures.end()) return it->second();
    Value answer = {{"Label", "CPUUtilization"}, {"Datapoints", Value::array()}};
    for (const auto& point : points[id]) {
      const Instant at = parse_iso(point["Timestamp"].get<std::string>());
      if (at >= request.start_time && at < request.end_time) answer["Datapoints"].push_back(point);
    }
    return answer;
  }
  std::optional<std::string> region() const override { return "eu-west-1"; }
};

Value datapoint(Instant at, double average, double maximum, double minimum) {
  return {{"Timestamp", format_iso(at)}, {"Average", average}, {"Maximum", maximum}, {"Minimum", minimum},
          {"Unit", "Percent"}};
}

class DiscoveryTest : public ::testing::Test {
 protected:
  Records discover(std::set<std::string> regions, std::int64_t hours = 24) {
    AwsDiscoveryOptions options;
    options.regions = std::move(regions);
    options.observation_hours = hours;
    options.ec2_client = ec2;
    options.cw_client = cw;
    options.clock = &clock;
    return discover_aws_workloads(options, report, &failed_regions);
  }
  std::set<std::string> failed_regions;
  std::shared_ptr<FakeEc2> ec2 = std::make_shared<FakeEc2>();
  std::shared_ptr<FakeCloudWatch> cw = std::make_shared<FakeCloudWatch>();
  FixedClock clock{NOW};
  log::Capture events;
  StageReport report;
};

const std::set<std::string> ONE_REGION = {"eu-west-1"};

AwsDiscoveryOptions in_regions(std::set<std::string> regions) {
  AwsDiscoveryOptions options;
  options.regions = std::move(regions);
  return options;
}

TEST_F(DiscoveryTest, RecordOfARunningInstanceKeyByKey) {
  ec2->pages.push_back([] {
    return page({instance("i-stopped", "stopped"),
                 instance("i-full", "running",
                          {{"Placement", {{"AvailabilityZone", "eu-west-1a"}}},
                           {"LaunchTime", "2025-04-01T08:00:00+00:00"},
                           {"CpuOptions", {{"CoreCount", 4}, {"ThreadsPerCore", 2}}},
                           {"Tags", Value::array({{{"Key", "Environment"}, {"Value", "prod"}},
                                                  {{"Key", "DataResidency"}, {"Value", "eu"}},
                                                  {{"Key", "Name"}, {"Value", "web"}}})}})},
                "page-2");
  });
  ec2->pages.push_back([] { return page({instance("i-bare", "running"), instance("i-quiet", "running")}); });
  // Averages 10..40 out of order; maxima up to 55.
  const double averages[] = {30, 10, 40, 20}, maxima[] = {35, 15, 55, 25};
  for (int i = 0; i < 4; ++i) {
    cw->points["i-full"].push_back(datapoint(NOW - std::chrono::minutes(5 * (4 - i)), averages[i], maxima[i], 1));
    cw->points["i-bare"].push_back(datapoint(NOW - std::chrono::minutes(5 * (4 - i)), 0, 0, 0));
  }

  const Records records = discover(ONE_REGION);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(ec2->tokens, (std::vector<std::optional<std::string>>{std::nullopt, "page-2"}));
  const Value& full = records[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : full.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "provider", "region", "instance_id", "instance_type", "availability_zone", "launch_time", "vcpu",
                      "memory_gb", "environment", "criticality", "latency_sensitivity", "data_residency_requirement",
                      "tags", "avg_cpu_util", "peak_cpu_util", "min_cpu_util", "p50_cpu_util", "p95_cpu_util",
                      "p99_cpu_util", "coefficient_of_variation", "observation_hours", "datapoint_count",
                      "expected_datapoints", "data_completeness", "observation_start", "observation_end",
                      "workload_type", "pattern", "burstiness", "utilization_efficiency", "memory_source",
                      "avg_memory_util", "peak_memory_util", "p95_memory_util", "p99_memory_util",
                      "memory_datapoint_count", "memory_gb_provisioned"}));
  // No agent publishes memory here: the memory block is there, all null.
  for (const char* key : {"memory_source", "p99_memory_util", "memory_datapoint_count", "memory_gb_provisioned"})
    EXPECT_TRUE(full[key].is_null()) << key;
  EXPECT_EQ(full["provider"], "AWS");
  EXPECT_EQ(full["region"], "eu-west-1");
  EXPECT_EQ(full["availability_zone"], "eu-west-1a");
  EXPECT_EQ(full["launch_time"], "2025-04-01T08:00:00+00:00");
  EXPECT_EQ(full["vcpu"], 8);
  EXPECT_TRUE(full["memory_gb"].is_null());
  EXPECT_EQ(full["environment"], "prod");
  EXPECT_EQ(full["criticality"], "medium");
  EXPECT_EQ(full["data_residency_requirement"], "eu");
  EXPECT_EQ(full["tags"], (Value{{"Environment", "prod"}, {"DataResidency", "eu"}, {"Name", "web"}}));
  EXPECT_DOUBLE_EQ(full["avg_cpu_util"].get<double>(), 25.0);
  EXPECT_DOUBLE_EQ(full["p50_cpu_util"].get<double>(), 25.0);
  EXPECT_DOUBLE_EQ(full["p95_cpu_util"].get<double>(), 55.0);
  EXPECT_DOUBLE_EQ(full["p99_cpu_util"].get<double>(), 55.0);
  EXPECT_EQ(full["datapoint_count"], 4);
  EXPECT_EQ(full["observation_start"], "2025-04-30T12:00:00+00:00");
  EXPECT_EQ(full["observation_end"], "2025-05-01T12:00:00+00:00");

  const Value& bare = records[1];
  EXPECT_EQ(bare["availability_zone"], "");
  EXPECT_EQ(bare["launch_time"], "");
  EXPECT_TRUE(bare["vcpu"].is_null());
  EXPECT_EQ(bare["environment"], "unknown");
  EXPECT_EQ(bare["latency_sensitivity"], "medium");
  EXPECT_TRUE(bare["data_residency_requirement"].is_null());
  EXPECT_EQ(bare["tags"], Value::object());
  EXPECT_EQ(bare["utilization_efficiency"], 0.0);

  EXPECT_EQ(events.names(),
            (std::vector<std::string>{"aws_discovery_region", "aws_workload_discovered", "aws_workload_discovered",
                                      "instance_skipped_no_metrics", "aws_discovery_complete"}));
  EXPECT_EQ(events.find("instance_skipped_no_metrics")->fields.at(0).second, "i-quiet");
  EXPECT_EQ(events.find("aws_discovery_complete")->fields.at(0).second, 2);
  // Each CloudWatch call asks exactly what the record is built from.
  const auto& request = cw->requests.at(0);
  EXPECT_EQ(request.metric_namespace, "AWS/EC2");
  EXPECT_EQ(request.metric_name, "CPUUtilization");
  EXPECT_EQ(request.period_seconds, 300);
  EXPECT_EQ(request.statistics, (std::vector<std::string>{"Average", "Maximum", "Minimum"}));
  EXPECT_EQ(request.unit, "Percent");
}

TEST_F(DiscoveryTest, CoreCountAloneWhenThreadsAreMissingOrZero) {
  const std::vector<std::pair<Value, Value>> cases = {
      {{{"CoreCount", 4}}, 4},
      {{{"CoreCount", 4}, {"ThreadsPerCore", 0}}, 4},
      {{{"ThreadsPerCore", 2}}, nullptr},
      {{{"CoreCount", 2}, {"ThreadsPerCore", 1}}, 2},
  };
  for (const auto& [options, vcpu] : cases) {
    cw->points["i-1"] = Value::array({datapoint(NOW - std::chrono::minutes(5), 5, 5, 5)});
    const auto record = detail::instance_to_raw(instance("i-1", "running", {{"CpuOptions", options}}), "eu-west-1",
                                                *cw, in_regions(ONE_REGION), clock);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["vcpu"], vcpu) << options.dump();
  }
}

TEST_F(DiscoveryTest, WindowsBeyondWhatOneCallAnswersAreAskedInPiecesAndMerged) {
  // 168 hours = 2,016 periods: one piece of 1,440 and one of 576, end exclusive.
  const auto pieces = detail::metric_pieces(NOW - std::chrono::hours(168), NOW);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].first, NOW - std::chrono::hours(168));
  EXPECT_EQ(pieces[0].second, NOW - std::chrono::hours(48));
  EXPECT_EQ(pieces[1].first, NOW - std::chrono::hours(48));
  EXPECT_EQ(pieces[1].second, NOW);
  EXPECT_EQ(detail::metric_pieces(NOW - std::chrono::hours(120), NOW).size(), 1u);
  EXPECT_EQ(detail::metric_pieces(NOW - std::chrono::hours(720), NOW).size(), 6u);

  ec2->pages.push_back([] { return page({instance("i-week", "running")}); });
  // One sample every 5 minutes for the whole week, newest first as CloudWatch may send them.
  for (int i = 0; i < 2016; ++i)
    cw->points["i-week"].push_back(
        datapoint(NOW - std::chrono::minutes(5 * (i + 1)), i < 576 ? 10.0 : 30.0, 50.0, 1.0));
  const Records records = discover({"eu-west-1"}, 168);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(cw->requests.size(), 2u);
  EXPECT_EQ(records[0]["datapoint_count"], 2016);  // the sample on the piece boundary counted once
  EXPECT_EQ(records[0]["expected_datapoints"], 2016);
  EXPECT_DOUBLE_EQ(records[0]["avg_cpu_util"].get<double>(), (576 * 10.0 + 1440 * 30.0) / 2016);
}

TEST_F(DiscoveryTest, AnInstanceWhoseMetricsFailIsSkippedAndTheOthersGoOn) {
  ec2->pages.push_back([] {
    return page({instance("i-throttled", "running"), instance("i-odd", "running"), instance("i-ok", "running")});
  });
  cw->failures["i-throttled"] = []() -> Value { throw sdk::AwsError("Throttling", "Rate exceeded", 400); };
  cw->points["i-odd"] = Value::array({Value{{"Timestamp", format_iso(NOW - std::chrono::minutes(5))}, {"Maximum", 3.0},
                                            {"Minimum", 1.0}}});
  cw->points["i-ok"] = Value::array({datapoint(NOW - std::chrono::minutes(5), 5, 5, 5)});
  const Records records = discover(ONE_REGION);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["instance_id"], "i-ok");
  std::vector<std::string> errors;
  for (const auto& event : events.events())
    if (event.name == "cloudwatch_error") errors.push_back(event.fields.at(0).second.get<std::string>() + ": " +
                                                           event.fields.at(1).second.get<std::string>());
  EXPECT_EQ(errors, (std::vector<std::string>{"i-throttled: Rate exceeded",
                                              "i-odd: datapoint at " + format_iso(NOW - std::chrono::minutes(5)) +
                                                  " without Average"}));
}

// Samples no CPU can show are left out of the statistics; each instance says how many.
TEST_F(DiscoveryTest, ImpossibleSamplesAreLeftOutAndCountedPerInstance) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<std::string, Value>> cases = {
      {"i-nan", std::nan("")}, {"i-inf", inf},       {"i-minus-inf", -inf}, {"i-huge", 1e308},
      {"i-negative", -5.0},    {"i-past-400", 400.5}, {"i-text", "high"},    {"i-bool", true},
  };
  Value instances = Value::array({instance("i-clean", "running")});
  const auto good_points = [](const std::string& id, FakeCloudWatch& fake) {
    const double averages[] = {10, 20, 30, 40};
    for (int i = 0; i < 4; ++i)
      fake.points[id].push_back(datapoint(NOW - std::chrono::minutes(5 * (i + 2)), averages[i], 50, 1));
  };
  good_points("i-clean", *cw);
  for (const auto& [id, bad] : cases) {
    instances.push_back(instance(id, "running"));
    good_points(id, *cw);
    cw->points[id].push_back(Value{{"Timestamp", format_iso(NOW - std::chrono::minutes(5))},
                                   {"Average", bad}, {"Maximum", bad}, {"Minimum", 1.0}});
  }
  ec2->pages.push_back([instances] { return page(instances); });
  const Records records = discover(ONE_REGION);
  ASSERT_EQ(records.size(), cases.size() + 1);
  const auto metrics_of = [](const Value& record) {
    Value out = record;
    for (const char* key : {"instance_id", "observation_start", "observation_end"}) out.erase(key);
    return out;
  };
  EXPECT_EQ(records[0]["avg_cpu_util"], 25.0);
  EXPECT_EQ(records[0]["peak_cpu_util"], 50.0);
  EXPECT_EQ(records[0]["workload_type"], "compute_moderate");
  std::vector<std::string> dropped;
  for (const auto& event : events.events())
    if (event.name == "cpu_samples_dropped")
      dropped.push_back(fmt::format("{} {} {} {}", event.fields.at(0).second.get<std::string>(),
                                    event.fields.at(1).second.get<std::string>(), event.fields.at(2).second.dump(),
                                    event.fields.at(3).second.dump()));
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(records[i + 1]["instance_id"], cases[i].first);
    EXPECT_EQ(metrics_of(records[i + 1]), metrics_of(records[0]));
    expected.push_back("AWS " + cases[i].first + " 2 4");  // the average and the maximum
  }
  EXPECT_EQ(dropped, expected);
}

TEST_F(DiscoveryTest, ARegionThatRefusesIsLoggedAndTheOthersKept) {
  const auto refuse = []() -> Value { throw sdk::AwsError("OptInRequired", "You are not subscribed to this service", 401); };
  // Regions are visited as eu-central-1, eu-south-1, eu-west-1.
  ec2->pages.push_back([] { return page({instance("i-frankfurt", "running")}); });
  ec2->pages.push_back(refuse);
  ec2->pages.push_back([] { return page({instance("i-dublin", "running")}, "more"); });
  ec2->pages.push_back([] { return page({instance("i-dublin-2", "running")}); });
  for (const char* id : {"i-frankfurt", "i-dublin", "i-dublin-2"})
    cw->points[id] = Value::array({datapoint(NOW - std::chrono::minutes(5), 5, 5, 5)});
  const Records records = discover({"eu-west-1", "eu-south-1", "eu-central-1"});
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["region"], "eu-central-1");
  EXPECT_EQ(records[1]["region"], "eu-west-1");
  EXPECT_EQ(records[2]["instance_id"], "i-dublin-2");
  const auto* failed = events.find("aws_region_failed");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->level, log::Level::Warning);
  EXPECT_EQ(failed->fields.at(0).second, "eu-south-1");
  EXPECT_EQ(failed->fields.at(1).second, "You are not subscribed to this service");
  EXPECT_EQ(failed_regions, std::set<std::string>{"eu-south-1"}) << "coverage leaves it out";
}

TEST_F(DiscoveryTest, WhenEveryRegionFailsTheFirstFailureIsThrown) {
  ec2->pages.push_back([]() -> Value { throw sdk::NoCredentialsError(); });
  ec2->pages.push_back([]() -> Value { throw sdk::AwsError("AuthFailure", "later region", 401); });
  try {
    discover({"eu-west-1", "eu-west-2"});
    ADD_FAILURE() << "discovery succeeded without any region";
  } catch (const sdk::NoCredentialsError& error) {
    EXPECT_EQ(std::string(error.what()), "Unable to locate credentials");
  }
  EXPECT_EQ(events.find("aws_discovery_complete"), nullptr);
}

TEST_F(DiscoveryTest, MalformedInstanceEntriesEndTheDiscovery) {
  for (const Value& bad : {Value{{"InstanceType", "m5.large"}, {"State", {{"Name", "running"}}}},
                           instance("i-1", "running", {{"Tags", Value::array({{{"Key", "Name"}}})}})}) {
    ec2->pages.push_back([bad] { return page({bad}); });
    EXPECT_THROW(discover(ONE_REGION), Error) << bad.dump();
  }
}

// ---------------------------------------------------------------------------------------
// Against moto

constexpr const char* MOTO_SEED = R"(
import sys, datetime, boto3
url = sys.argv[1]
now = datetime.datetime.now(datetime.timezone.utc)
def client(name, region):
    return boto3.client(name, endpoint_url=url, region_name=region,
                        aws_access_key_id="testing", aws_secret_access_key="testing")
for region, names in (("eu-west-1", ["web", "batch", "idle"]), ("eu-central-1", ["api"])):
    ec2 = client("ec2", region)
    cw = client("cloudwatch", region)
    images = ec2.describe_images()["Images"]
    image = next(i["ImageId"] for i in images if "Platform" not in i)
    windows = next(i["ImageId"] for i in images if i.get("Platform") == "windows")
    for name in names:
        tags = [{"ResourceType": "instance", "Tags": [{"Key": "Name", "Value": name},
                {"Key": "Environment", "Value": "prod"}, {"Key": "Criticality", "Value": "high"}]}]
        args = dict(ImageId=image if name != "api" else windows, MinCount=1, MaxCount=1,
                    InstanceType="t3.medium" if name != "api" else "m5.large")
        if name != "batch":
            args["TagSpecifications"] = tags
        instance = ec2.run_instances(**args)["Instances"][0]["InstanceId"]
        if name == "batch":
            ec2.stop_instances(InstanceIds=[instance])
        if name in ("web", "api", "batch"):
            data = [{"MetricName": "CPUUtilization", "Dimensions": [{"Name": "InstanceId", "Value": instance}],
                     "Timestamp": now - datetime.timedelta(minutes=5 * (k + 1)), "Value": 10.0 + k, "Unit": "Percent"}
                    for k in range(6)]
            cw.put_metric_data(Namespace="AWS/EC2", MetricData=data)
        # The agent publishes used memory under the dimensions its configuration appends:
        # web under two sets of as many dimensions (ImageId sorts first, so that one is read),
        # api on Windows, batch not at all.
        def memory(metric, dimensions, values):
            cw.put_metric_data(Namespace="CWAgent", MetricData=[
                {"MetricName": metric, "Dimensions": dimensions, "Value": value, "Unit": "Percent",
                 "Timestamp": now - datetime.timedelta(minutes=5 * (k + 1))} for k, value in enumerate(values)])
        alone = [{"Name": "InstanceId", "Value": instance}]
        if name == "web":
            memory("mem_used_percent", alone + [{"Name": "InstanceType", "Value": "t3.medium"}], [99.0, 99.0])
            memory("mem_used_percent", alone + [{"Name": "ImageId", "Value": image}], [40.0, 50.0, 60.0, 70.0])
            memory("mem_used_percent", [{"Name": "AutoScalingGroupName", "Value": "web"}], [1.0])
        if name == "api":
            memory("Memory % Committed Bytes In Use", alone + [{"Name": "InstanceType", "Value": "m5.large"}], [30.0, 130.0])
        print(region, name, instance)
)";

class MotoDiscoveryTest : public kelvora::testing::AwsEnvTest {
 protected:
  void SetUp() override {
    AwsEnvTest::SetUp();
    auto runner = platform::default_process_runner();
    KELVORA_REQUIRE_PEER(kelvora::testing::Peer::Moto);
    const int port = kelvora::testing::free_loopback_port();
    server_ = std::make_unique<kelvora::testing::PeerServer>(
        std::vector<std::string>{"python3", "-m", "moto.server", "-H", "127.0.0.1", "-p", std::to_string(port)}, port);
    const auto seed = runner->run({"python3", "-c", MOTO_SEED, server_->url()}, std::chrono::seconds(120));
    ASSERT_EQ(seed.exit_code, 0) << seed.stderr_text;
    for (const auto& line : split(std::string(trim(seed.stdout_text)), '\n')) {
      const auto words = split(line, ' ');
      ids[words.at(1)] = words.at(2);
    }
    env.set("AWS_ACCESS_KEY_ID", "testing").set("AWS_SECRET_ACCESS_KEY", "testing").set("AWS_ENDPOINT_URL", server_->url());
  }
  AwsDiscoveryOptions with_session(std::set<std::string> regions) const {
    AwsDiscoveryOptions options = in_regions(std::move(regions));
    options.session = std::make_shared<sdk::Session>(session_options());
    return options;
  }
  std::unique_ptr<kelvora::testing::PeerServer> server_;
  std::map<std::string, std::string> ids;
  StageReport report;
};

TEST_F(MotoDiscoveryTest, RunningInstancesWithMetricsOfEveryRegionBecomeRecords) {
  log::Capture events;
  const Records records =
      discover_aws_workloads(with_session({"eu-west-1", "eu-central-1"}), report);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["region"], "eu-central-1");
  EXPECT_EQ(records[0]["instance_id"], ids["api"]);
  EXPECT_EQ(records[0]["instance_type"], "m5.large");
  EXPECT_EQ(records[1]["instance_id"], ids["web"]);
  EXPECT_EQ(records[1]["environment"], "prod");
  EXPECT_EQ(records[1]["criticality"], "high");
  EXPECT_EQ(records[1]["tags"]["Name"], "web");
  EXPECT_EQ(records[1]["availability_zone"].get<std::string>().rfind("eu-west-1", 0), 0u);
  EXPECT_FALSE(records[1]["launch_time"].get<std::string>().empty());
  EXPECT_EQ(records[1]["datapoint_count"], 6);
  EXPECT_DOUBLE_EQ(records[1]["avg_cpu_util"].get<double>(), 12.5);
  EXPECT_DOUBLE_EQ(records[1]["peak_cpu_util"].get<double>(), 15.0);
  // The stopped instance is passed over silently; the one without metrics is logged.
  std::vector<Value> skipped;
  for (const auto& event : events.events())
    if (event.name == "instance_skipped_no_metrics") skipped.push_back(event.fields.at(0).second);
  EXPECT_EQ(skipped, std::vector<Value>{ids["idle"]});
}

TEST_F(MotoDiscoveryTest, AgentMemoryIsReadFromTheSeriesTheAgentPublishes) {
  for (const MetricCalls calls : {MetricCalls::Batched, MetricCalls::PerInstance}) {
    SCOPED_TRACE(calls == MetricCalls::Batched ? "batched" : "per instance");
    log::Capture events;
    AwsDiscoveryOptions options = with_session({"eu-west-1", "eu-central-1"});
    options.metric_calls = calls;
    const Records records = discover_aws_workloads(options, report);
    ASSERT_EQ(records.size(), 2u);
    const Value& api = records[0];
    const Value& web = records[1];
    EXPECT_EQ(web["memory_source"], "agent");
    EXPECT_EQ(web["memory_datapoint_count"], 4);
    EXPECT_DOUBLE_EQ(web["avg_memory_util"].get<double>(), 55.0);
    EXPECT_DOUBLE_EQ(web["peak_memory_util"].get<double>(), 70.0);
    EXPECT_TRUE(web["memory_gb_provisioned"].is_null());  // the scan fills it from the price list
    // Windows: the committed-bytes counter; a reading over 100 % is capped, and said so.
    EXPECT_EQ(api["memory_source"], "agent");
    EXPECT_EQ(api["memory_datapoint_count"], 2);
    EXPECT_DOUBLE_EQ(api["peak_memory_util"].get<double>(), 100.0);
    EXPECT_EQ(events.field("memory_samples_adjusted", "capped"), 1);
    // The memory keys follow the CPU block.
    std::vector<std::string> keys;
    for (const auto& [key, value] : web.items()) keys.push_back(key);
    const std::vector<std::string> tail(keys.end() - 7, keys.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"memory_source", "avg_memory_util", "peak_memory_util", "p95_memory_util",
                                              "p99_memory_util", "memory_datapoint_count", "memory_gb_provisioned"}));
    EXPECT_EQ(keys[keys.size() - 8], "utilization_efficiency");
  }
}

// A loopback EC2 whose DescribeInstances hands out page tokens in a cycle: the walk of the
// region stops at the first token it had seen, keeps the VMs of the pages read and tells
// the scan; a listing that ends by itself leaves no warning.
class LoopingEc2Test : public kelvora::testing::AwsEnvTest {
 protected:
  /// Pages served before the fake gives up looping (bounds a walk that never stops).
  static constexpr int MOST_PAGES = 50;

  void SetUp() override {
    AwsEnvTest::SetUp();
    ec2.server.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      const int n = ++requests;
      std::string token;
      if (n < MOST_PAGES && !cycle.empty()) token = cycle[static_cast<std::size_t>(n - 1) % cycle.size()];
      if (n < MOST_PAGES && cycle.empty() && n < ending_pages) token = "p" + std::to_string(n + 1);
      sent_tokens.push_back(req.body.find("NextToken=") != std::string::npos);
      res.set_content(fmt::format(R"(<DescribeInstancesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
<requestId>r{0}</requestId><reservationSet><item><reservationId>r-{0}</reservationId><instancesSet><item>
<instanceId>i-{0}</instanceId><instanceType>m5.large</instanceType><instanceState><code>16</code><name>running</name></instanceState>
</item></instancesSet></item></reservationSet>{1}</DescribeInstancesResponse>)",
                                  n, token.empty() ? "" : "<nextToken>" + token + "</nextToken>"),
                      "text/xml");
    });
    ec2.start();
    env.set("AWS_ACCESS_KEY_ID", kelvora::testing::TEST_ACCESS_KEY)
        .set("AWS_SECRET_ACCESS_KEY", kelvora::testing::TEST_SECRET_KEY)
        .set("AWS_ENDPOINT_URL", ec2.url());
  }

  Records discover() {
    for (int i = 1; i < MOST_PAGES; ++i)
      cw->points["i-" + std::to_string(i)] = Value::array({datapoint(NOW - std::chrono::minutes(5), 5, 5, 5)});
    AwsDiscoveryOptions options = in_regions({"eu-west-1"});
    options.session = std::make_shared<sdk::Session>(session_options());
    options.cw_client = cw;
    options.clock = &clock;
    return discover_aws_workloads(options, report);
  }

  int served() {
    std::lock_guard lock(mutex);
    return requests;
  }

  kelvora::testing::LoopbackServer ec2;
  std::mutex mutex;
  std::vector<std::string> cycle;  ///< tokens handed out in turn; empty: `ending_pages` pages
  int ending_pages = 2;
  int requests = 0;
  std::vector<bool> sent_tokens;
  std::shared_ptr<FakeCloudWatch> cw = std::make_shared<FakeCloudWatch>();
  FixedClock clock{NOW};
  StageReport report;
};

TEST_F(LoopingEc2Test, ATokenSeenBeforeStopsTheRegionWithWhatWasRead) {
  struct Case {
    std::vector<std::string> cycle;
    int requests;
  };
  for (const Case& test_case : {Case{{"A"}, 2}, Case{{"A", "B"}, 3}, Case{{"A", "B", "C"}, 4}}) {
    SCOPED_TRACE(test_case.cycle.size());
    {
      std::lock_guard lock(mutex);
      cycle = test_case.cycle;
      requests = 0;
    }
    report.take_warnings();
    log::Capture events;
    const Records records = discover();
    EXPECT_EQ(served(), test_case.requests);
    ASSERT_EQ(records.size(), static_cast<std::size_t>(test_case.requests));
    EXPECT_EQ(records.back()["instance_id"], "i-" + std::to_string(test_case.requests));
    EXPECT_EQ(events.field("aws_page_token_repeated", "operation"), "DescribeInstances");
    EXPECT_EQ(events.field("aws_page_token_repeated", "pages"), test_case.requests);
    const auto warnings = report.take_warnings();
    EXPECT_EQ(warnings, (std::vector<ScanWarning>{
                            {.cloud = "aws",
                             .stage = "discovery",
                             .what = fmt::format("eu-west-1 stopped early (NextToken repeated after {} pages)",
                                                 test_case.requests),
                             .kept = test_case.requests}}));
  }
}

TEST_F(LoopingEc2Test, AListingThatEndsLeavesNoWarning) {
  {
    std::lock_guard lock(mutex);
    ending_pages = 3;
  }
  const Records records = discover();
  EXPECT_EQ(records.size(), 3u);
  std::lock_guard lock(mutex);
  EXPECT_EQ(sent_tokens, (std::vector<bool>{false, true, true}));
  EXPECT_TRUE(report.take_warnings().empty());
}

using NoCredentialsTest = kelvora::testing::AwsEnvTest;

TEST_F(NoCredentialsTest, EveryRegionFailsAndSoDoesTheDiscovery) {
  env.set("AWS_ENDPOINT_URL", "http://127.0.0.1:9");  // never reached: signing fails first
  AwsDiscoveryOptions options = in_regions({"eu-west-1", "eu-west-2"});
  options.session = std::make_shared<sdk::Session>(session_options());
  StageReport report;
  EXPECT_THROW(discover_aws_workloads(options, report), sdk::NoCredentialsError);
}

}  // namespace
}  // namespace kelvora::cloud::aws
