#include "kelvora/cloud/azure/metrics_batch.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "cloud/azure/fake_az.hpp"
#include "kelvora/cloud/azure/discovery.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/scan_warnings.hpp"
#include "support/fake_internet.hpp"
#include "support/recording_sleeper.hpp"
#include "support/scoped_env.hpp"

namespace kelvora::cloud::azure {
namespace {

using testing::FakeAz;
using testing::FakeInternet;
using testing::ScopedEnv;
using namespace std::chrono_literals;

constexpr const char* SUB = "00000000-1111-2222-3333-444444444444";
constexpr const char* ARM_TOKEN = "eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9.YXJtLWF1ZGllbmNlLXRva2Vu.c2lnbmF0dXJlLWFybQ";
constexpr const char* METRICS_TOKEN = "eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9.bWV0cmljcy1hdWRpZW5jZQ.c2lnbmF0dXJlLW1vbg";
const Instant NOW = parse_iso("2025-05-01T12:00:00Z");

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string all_events(const log::Capture& capture) {
  std::string text;
  for (const auto& event : capture.events()) text += log::render_text(event) + "\n";
  return text;
}

analysis::SampleWindow day_window() { return analysis::observation_window(NOW, 24); }

TEST(MetricsBatchPlan, GroupsByRegionInFirstSeenOrderAndCutsAtFifty) {
  std::vector<BatchVm> vms;
  for (std::size_t i = 0; i < 120; ++i)
    vms.push_back({.position = i, .resource_group = "rg", .name = "vm-" + std::to_string(i),
                   .location = i % 3 == 0 ? "NorthEurope" : "westeurope"});
  const auto batches = plan_metrics_batches(SUB, vms);
  // 80 in westeurope (50 + 30), 40 in northeurope; northeurope is seen first.
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].region, "northeurope");
  EXPECT_EQ(batches[0].members.size(), 40u);
  EXPECT_EQ(batches[1].region, "westeurope");
  EXPECT_EQ(batches[1].members.size(), METRICS_BATCH_MAX_RESOURCES);
  EXPECT_EQ(batches[2].members.size(), 30u);
  EXPECT_EQ(batches[1].members[0].position, 1u);
  EXPECT_EQ(batches[1].members[1].position, 2u);
  EXPECT_EQ(batches[0].members[0].resource_id,
            std::string("/subscriptions/") + SUB + "/resourceGroups/rg/providers/Microsoft.Compute/virtualMachines/vm-0");
  for (const auto& batch : batches) EXPECT_LE(batch.members.size(), METRICS_BATCH_MAX_RESOURCES);
}

TEST(MetricsBatchPlan, UrlBodyAndRegionLabels) {
  EXPECT_EQ(metrics_batch_url("westeurope", SUB, day_window()),
            std::string("https://westeurope.metrics.monitor.azure.com/subscriptions/") + SUB +
                "/metrics:getBatch?api-version=2024-02-01&metricnamespace=Microsoft.Compute%2FvirtualMachines"
                "&metricnames=Percentage%20CPU%2CAvailable%20Memory%20Bytes&starttime=2025-04-30T12%3A00%3A00Z&endtime=2025-05-01T12%3A00%3A00Z"
                "&interval=PT5M&aggregation=average%2Cmaximum%2Cminimum");
  const MetricsBatch batch{.region = "westeurope", .members = {{0, "/subscriptions/s/a"}, {3, "/subscriptions/s/b"}}};
  EXPECT_EQ(json::parse(metrics_batch_body(batch)),
            json::parse(R"({"resourceids": ["/subscriptions/s/a", "/subscriptions/s/b"]})"));
  for (const char* good : {"westeurope", "eastus2", "germanywestcentral"}) EXPECT_TRUE(is_region_label(good)) << good;
  for (const char* bad : {"", "West Europe", "evil.example.com/x", "a@b", "westeurope:443", "WestEurope"})
    EXPECT_FALSE(is_region_label(bad)) << bad;
}

TEST(MetricsBatchAnswer, EntriesByIdWithTheirSamplesOrTheirError) {
  const Value body = json::parse(R"({"values": [
    {"resourceid": "/subscriptions/s/resourceGroups/RG/providers/Microsoft.Compute/virtualMachines/ok",
     "value": [{"errorCode": "Success", "timeseries": [{"data": [{"average": 10, "maximum": 12}, {"timeStamp": "t"},
                                                                 {"average": "20", "minimum": 1}]}]}]},
    {"resourceId": "/subscriptions/s/resourcegroups/rg/providers/microsoft.compute/virtualmachines/gone",
     "value": [{"errorCode": "ResourceNotFound", "errorMessage": "The resource was not found."}]},
    {"resourceid": "/subscriptions/s/x/idle", "value": [{"errorCode": "Success", "timeseries": []}]},
    {"resourceid": "/subscriptions/s/x/whole", "errorCode": "Throttled", "value": []},
    {"value": [{"timeseries": [{"data": [{"average": 5}]}]}]},
    {"resourceid": "/subscriptions/s/x/idle", "value": [{"errorCode": "Success", "timeseries": [{"data": [{"average": 99}]}]}]},
    "not an entry", null
  ]})");
  log::Capture capture;
  const auto entries = parse_metrics_batch(body);
  // The idle VM named twice keeps its first entry; the repeat is said.
  EXPECT_EQ(capture.field("azure_metrics_batch_repeated", "resource_id"), "/subscriptions/s/x/idle");
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 4u);
  const auto& ok = entries->at(batch_key("/subscriptions/s/resourceGroups/rg/providers/Microsoft.Compute/virtualMachines/OK"));
  EXPECT_FALSE(ok.error.has_value());
  EXPECT_EQ(ok.series.averages, (std::vector<double>{10.0, 20.0}));
  EXPECT_EQ(ok.series.maxima, (std::vector<double>{12.0}));
  EXPECT_EQ(ok.series.minima, (std::vector<double>{1.0}));
  const auto& gone = entries->at(batch_key("/subscriptions/s/resourceGroups/RG/providers/Microsoft.Compute/virtualMachines/gone"));
  EXPECT_EQ(gone.error, "ResourceNotFound: The resource was not found.");
  EXPECT_TRUE(entries->at("/subscriptions/s/x/idle").series.averages.empty());
  EXPECT_EQ(entries->at("/subscriptions/s/x/whole").error, "Throttled");

  for (const char* odd : {"null", "[]", "{}", R"({"values": null})", R"({"values": {}})", R"({"value": []})"})
    EXPECT_FALSE(parse_metrics_batch(json::parse(odd)).has_value()) << odd;
}

// A VM's 5-minute points, the same whichever endpoint serves them.
Value vm_points(const std::string& name) {
  std::size_t seed = std::hash<std::string>{}(name);
  Value data = Value::array();
  for (int i = 0; i < 288; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    const double average = static_cast<double>((seed >> 33) % 9000) / 100.0 + 0.37;
    Value point = {{"timeStamp", "2025-04-30T12:00:00Z"}, {"average", average}};
    if (i % 7 != 0) point["maximum"] = average + 3.1;
    if (i % 5 != 0) point["minimum"] = average / 2.0;
    data.push_back(std::move(point));
  }
  return data;
}

// The metrics of a VM "vm-N": every third reports available memory (vm-0 once more than
// any size holds), the next one the memory metric without points, the next none at all.
Value metrics(const std::string& name) {
  Value cpu = {{"id", "m"},
               {"name", {{"value", "Percentage CPU"}}},
               {"unit", "Percent"},
               {"timeseries", Value::array({{{"metadatavalues", Value::array()}, {"data", vm_points(name)}}})},
               {"errorCode", "Success"}};
  const int index = name.starts_with("vm-") ? std::stoi(name.substr(3)) : 2;
  if (index % 3 == 2) return Value::array({cpu});
  Value data = Value::array();
  if (index % 3 == 0) {
    for (int i = 0; i < 12; ++i) data.push_back({{"timeStamp", "2025-04-30T12:00:00Z"}, {"average", (i + index % 7) * 16.0e6}});
    if (index == 0) data.push_back({{"timeStamp", "2025-04-30T13:00:00Z"}, {"average", 64.0e9}});
  }
  Value memory = {{"id", "a"},
                  {"name", {{"value", "Available Memory Bytes"}}},
                  {"unit", "Bytes"},
                  {"timeseries", data.empty() ? Value::array() : Value::array({{{"metadatavalues", Value::array()}, {"data", data}}})},
                  {"errorCode", "Success"}};
  return Value::array({cpu, memory});
}

// Azure on loopback: ARM's per-VM metrics call and the regional batch hosts, each taking
// only the token of its own audience.
class BatchLoopback : public ::testing::Test {
 protected:
  static constexpr const char* REGIONS[] = {"westeurope", "northeurope", "swedencentral"};

  void SetUp() override {
    net_.host("management.azure.com")
        .Get(R"(/subscriptions/([^/]+)/resourceGroups/([^/]+)/providers/Microsoft.Compute/virtualMachines/([^/]+)/providers/microsoft.insights/metrics)",
             [this](const httplib::Request& req, httplib::Response& res) {
               const std::string name = req.matches[3];
               std::lock_guard lock(mutex_);
               ++arm_calls_;
               if (req.get_header_value("Authorization") != std::string("Bearer ") + ARM_TOKEN) return refuse(res, 401);
               if (storm_ > 0) return throttle(res, 429);
               if (unknown_.count(name) != 0) {
                 res.status = 404;
                 res.set_content(R"({"error": {"code": "ResourceNotFound", "message": "The Resource was not found."}})",
                                 "application/json");
                 return;
               }
               res.set_content(Value{{"value", metrics(name)}}.dump(), "application/json");
             });
    for (const char* region : REGIONS)
      net_.host(std::string(region) + ".metrics.monitor.azure.com")
          .Post(R"(/subscriptions/([^/]+)/metrics:getBatch)",
                [this, region](const httplib::Request& req, httplib::Response& res) { batch(region, req, res); });
    net_.start();
    env_.apply(net_.environment());
  }

  static void refuse(httplib::Response& res, int status) {
    res.status = status;
    res.set_content(R"({"error": {"code": "InvalidAuthenticationToken", "message": "The audience is invalid."}})",
                    "application/json");
  }

  // One answer of a storm; the storm ends after `storm_` answers.
  void throttle(httplib::Response& res, int status) {
    --storm_;
    res.status = status;
    res.set_header("Retry-After", "1");
    res.set_content(R"({"error": {"code": "TooManyRequests", "message": "Rate limit reached."}})", "application/json");
  }

  void batch(const std::string& region, const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    ++batch_calls_[region];
    if (req.get_header_value("Authorization") != std::string("Bearer ") + METRICS_TOKEN) return refuse(res, 401);
    if (storm_ > 0) return throttle(res, storm_ % 2 == 0 ? 429 : 529);
    if (every_other_throttled_ && batch_answers_++ % 2 == 0) {
      res.status = 429;
      res.set_content(R"({"error": {"code": "TooManyRequests", "message": "Rate limit reached."}})", "application/json");
      return;
    }
    if (forbidden_) return refuse(res, 403);
    if (broken_region_ == region) {
      res.status = 503;
      res.set_content(R"({"error": {"code": "ServiceUnavailable", "message": "The server is busy."}})",
                      "application/json");
      return;
    }
    if (overloaded_ > 0 || (stormy_region_ == region)) {
      if (overloaded_ > 0) --overloaded_;
      res.status = stormy_region_ == region ? 429 : 529;
      res.set_header("Retry-After", "2");
      res.set_content(R"({"error": {"code": "TooManyRequests", "message": "Try again later."}})", "application/json");
      return;
    }
    const bool query_ok = req.get_param_value("api-version") == "2024-02-01" &&
                          req.get_param_value("metricnamespace") == "Microsoft.Compute/virtualMachines" &&
                          req.get_param_value("metricnames") == "Percentage CPU,Available Memory Bytes" &&
                          req.get_param_value("interval") == "PT5M" &&
                          req.get_param_value("starttime") == "2025-04-30T12:00:00Z" &&
                          req.get_param_value("endtime") == "2025-05-01T12:00:00Z";
    const Value body = json::parse(req.body);
    if (!query_ok || !body.contains("resourceids") || body["resourceids"].size() > METRICS_BATCH_MAX_RESOURCES) {
      res.status = 400;
      res.set_content(R"({"error": {"code": "BadRequest", "message": "at most 50 resource ids"}})", "application/json");
      return;
    }
    largest_batch_ = std::max(largest_batch_, body["resourceids"].size());
    Value values = Value::array();
    for (const auto& id : body["resourceids"]) {
      const std::string text = id.get<std::string>();
      const std::string name = text.substr(text.rfind('/') + 1);
      if (left_out_.count(name) != 0) continue;
      // The service writes ids in its own letter case.
      Value entry = {{"starttime", "2025-04-30T12:00:00Z"}, {"endtime", "2025-05-01T12:00:00Z"},
                     {"interval", "PT5M"}, {"namespace", "microsoft.compute/virtualmachines"},
                     {"resourceregion", region}, {"resourceid", batch_key(text)}};
      if (unknown_.count(name) != 0)
        entry["value"] = Value::array({{{"errorCode", "ResourceNotFound"},
                                        {"errorMessage", "Resource '" + text + "' was not found."}}});
      else
        entry["value"] = metrics(name);
      values.push_back(std::move(entry));
    }
    res.set_content(Value{{"values", std::move(values)}}.dump(), "application/json");
  }

  // The names of the VMs of `fleet(count)` in `region`.
  static std::set<std::string> names_of_region(const std::string& region, std::size_t count) {
    std::set<std::string> names;
    for (std::size_t i = 0; i < count; ++i)
      if (REGIONS[(i * 7 / 5) % 3] == region) names.insert("vm-" + std::to_string(i));
    return names;
  }

  // `count` VMs spread over the regions, in listing order.
  static std::string fleet(std::size_t count) {
    Value vms = Value::array();
    for (std::size_t i = 0; i < count; ++i) {
      const std::string name = "vm-" + std::to_string(i);
      vms.push_back({{"name", name},
                     {"resourceGroup", i % 2 == 0 ? "RG-APP" : "rg-data"},
                     {"location", REGIONS[(i * 7 / 5) % 3]},
                     {"hardwareProfile", {{"vmSize", i % 4 == 0 ? "Standard_B1ls" : "Standard_D2s_v3"}}},
                     {"timeCreated", "2024-03-01T10:00:00+00:00"},
                     {"tags", {{"Environment", i % 3 == 0 ? "prod" : "dev"}}}});
    }
    return vms.dump();
  }

  void install_az(FakeAz& az, std::size_t vms) {
    az.on("account set*", "")
        .on("account get-access-token --subscription * --resource https://metrics.monitor.azure.com",
            std::string(R"({"accessToken": ")") + METRICS_TOKEN + R"(", "subscription": ")" + SUB + "\"}")
        .on("account get-access-token*",
            std::string(R"({"accessToken": ")") + ARM_TOKEN + R"(", "subscription": ")" + SUB + "\"}")
        .on("vm list --subscription*", fleet(vms))
        .on("vm list-sizes*", R"([{"name": "Standard_D2s_v3", "numberOfCores": 2, "memoryInMB": 8192},
                                  {"name": "Standard_B1ls", "numberOfCores": 1, "memoryInMB": 512}])")
        .install();
  }

  Records discover(MetricsFetch fetch) {
    VmSizeCache cache;
    platform::RetryOptions retry = testing::recorded_retries(sleeper_);
    retry.throttling_budget = std::make_shared<platform::RetryBudget>(throttling_budget_);
    return discover_azure_workloads(
        {.subscription_id = SUB, .metrics_fetch = fetch, .requests_in_flight = in_flight_}, report,
        {.clock = &clock_, .size_cache = &cache, .retry = retry, .arm_read_rate = arm_rate_,
         .metrics_batch_rate = batch_rate_});
  }

  // A run with `in_flight` calls at once: its records and every event it logged, as text.
  // The batch retries are left out: calls made at once spend the subscription's budget in
  // whatever order they meet the throttling.
  std::pair<Records, std::vector<std::string>> run(int in_flight) {
    in_flight_ = in_flight;
    log::Capture capture;
    Records records = discover(MetricsFetch::Batched);
    std::vector<std::string> events;
    for (const auto& event : capture.events())
      if (event.name != "azure_metrics_batch_retry") events.push_back(log::render_text(event));
    return {std::move(records), std::move(events)};
  }

  // The events of a run as text, in order, with the batch endpoint's own left out.
  static std::vector<std::string> vm_events(const log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& event : capture.events())
      if (!event.name.starts_with("azure_metrics_batch")) out.push_back(log::render_text(event));
    return out;
  }

  int arm_calls() {
    std::lock_guard lock(mutex_);
    return arm_calls_;
  }
  int batch_calls() {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [region, calls] : batch_calls_) n += calls;
    return n;
  }

  FakeInternet net_{{"management.azure.com", "westeurope.metrics.monitor.azure.com",
                     "northeurope.metrics.monitor.azure.com", "swedencentral.metrics.monitor.azure.com"}};
  ScopedEnv env_;
  std::mutex mutex_;
  int arm_calls_ = 0;
  std::map<std::string, int> batch_calls_;
  std::size_t largest_batch_ = 0;
  std::set<std::string> unknown_;   ///< VMs the service does not know
  std::set<std::string> left_out_;  ///< VMs the batch answer leaves out
  int overloaded_ = 0;              ///< batch calls still to answer 529
  std::string stormy_region_;       ///< a region whose batch host answers 429 every time
  std::string broken_region_;       ///< a region whose batch host answers 503 every time
  bool forbidden_ = false;
  int storm_ = 0;  ///< calls still to answer 429 or 529, batch and ARM alike
  bool every_other_throttled_ = false;  ///< batch calls answer 429 by turns, whoever makes them
  int batch_answers_ = 0;
  /// The subscription's throttling retries; small where a region is throttled for good, as
  /// every retry is a call through the fake internet.
  int throttling_budget_ = platform::SCOPE_THROTTLING_RETRIES;
  int in_flight_ = platform::DEFAULT_REQUESTS_IN_FLIGHT;
  std::shared_ptr<platform::RateLimits> arm_rate_;
  std::shared_ptr<platform::RateLimits> batch_rate_;
  FixedClock clock_{NOW};
  std::shared_ptr<testing::RecordingSleeper> sleeper_ = std::make_shared<testing::RecordingSleeper>();
  StageReport report;
};

// The batched run gives the very records and events of one ARM call per VM, with a call
// per 50 VMs of a region instead of one per VM.
TEST_F(BatchLoopback, BatchedAndPerVmRunsGiveTheSameRecordsAndEvents) {
  constexpr std::size_t VMS = 130;
  FakeAz az;
  install_az(az, VMS);

  log::Capture per_vm_log;
  const Records per_vm = discover(MetricsFetch::PerVm);
  const std::vector<std::string> per_vm_events = vm_events(per_vm_log);
  ASSERT_EQ(arm_calls(), static_cast<int>(VMS));
  ASSERT_EQ(batch_calls(), 0);

  log::Capture batched_log;
  const Records batched = discover(MetricsFetch::Batched);
  ASSERT_EQ(batched.size(), VMS) << all_events(batched_log);
  EXPECT_EQ(batched, per_vm);
  for (std::size_t i = 0; i < VMS; ++i)
    ASSERT_EQ(json::write(batched[i], {.indent = -1}), json::write(per_vm[i], {.indent = -1})) << i;
  EXPECT_EQ(vm_events(batched_log), per_vm_events);
  EXPECT_EQ(batched_log.find("azure_metrics_batch_unavailable"), nullptr);
  // Memory came in the same calls: from the platform where reported, else null.
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(batched[i]["memory_source"], i % 3 == 0 ? Value("platform") : Value(nullptr));
    EXPECT_EQ(batched[i]["memory_datapoint_count"], i % 3 == 0 ? Value(12) : Value(nullptr));
  }
  // vm-0 is a B1ls (0.5 GiB): 0 to 176 MB available, 88 MB on average; 64 GB available is
  // not possible and is dropped, said once.
  EXPECT_NEAR(batched[0]["avg_memory_util"].get<double>(), 100.0 * (1 - 88.0e6 / (0.5 * 1024 * 1024 * 1024)), 1e-9);
  EXPECT_EQ(batched[0]["peak_memory_util"], 100.0);
  EXPECT_EQ(batched_log.field("memory_samples_adjusted", "workload_id"), "vm-0");
  EXPECT_EQ(batched_log.field("memory_samples_adjusted", "dropped"), 1);

  EXPECT_EQ(arm_calls(), static_cast<int>(VMS));  // none more
  // 130 VMs over three regions: 44 + 43 + 43, one call each.
  EXPECT_EQ(batch_calls(), 3);
  EXPECT_LE(largest_batch_, METRICS_BATCH_MAX_RESOURCES);
  EXPECT_EQ(az.count("vm list-sizes"), 6u);  // one per location and run
  EXPECT_EQ(az.count("account get-access-token --subscription " + std::string(SUB) +
                     " --resource https://metrics.monitor.azure.com"),
            1u);
  EXPECT_FALSE(contains(all_events(batched_log), METRICS_TOKEN));
  EXPECT_FALSE(contains(all_events(batched_log), ARM_TOKEN));
}

// A fleet of 120 VMs in one region takes three calls, none over the limit.
TEST_F(BatchLoopback, ARegionOfMoreThanFiftyVmsTakesSeveralCalls) {
  FakeAz az;
  az.on("account set*", "")
      .on("account get-access-token --subscription * --resource https://metrics.monitor.azure.com",
          std::string(R"({"accessToken": ")") + METRICS_TOKEN + "\"}")
      .on("account get-access-token*", std::string(R"({"accessToken": ")") + ARM_TOKEN + "\"}")
      .on("vm list-sizes*", R"([])");
  Value vms = Value::array();
  for (int i = 0; i < 120; ++i)
    vms.push_back({{"name", "w-" + std::to_string(i)}, {"resourceGroup", "rg"}, {"location", "westeurope"},
                   {"hardwareProfile", {{"vmSize", "Standard_D2s_v3"}}}, {"timeCreated", "t"}});
  az.on("vm list --subscription*", vms.dump()).install();
  const Records records = discover(MetricsFetch::Batched);
  EXPECT_EQ(records.size(), 120u);
  EXPECT_EQ(batch_calls_["westeurope"], 3);
  EXPECT_EQ(largest_batch_, METRICS_BATCH_MAX_RESOURCES);
  EXPECT_EQ(arm_calls(), 0);
}

// What a batch answer can hold besides samples, and what each costs: only the VMs it
// touches are skipped (and logged); the rest keep their records.
TEST_F(BatchLoopback, BadAnswersSkipOnlyTheVmsTheyTouch) {
  constexpr std::size_t VMS = 60;
  FakeAz az;
  install_az(az, VMS);
  const Records reference = discover(MetricsFetch::PerVm);
  ASSERT_EQ(reference.size(), VMS);
  const auto without = [&reference](const std::set<std::string>& names) {
    Records kept;
    for (const auto& record : reference)
      if (names.count(record["vm_name"].get<std::string>()) == 0) kept.push_back(record);
    return kept;
  };
  {
    SCOPED_TRACE("one VM unknown to the service");
    unknown_ = {"vm-7"};
    log::Capture capture;
    const int arm_before = arm_calls();
    EXPECT_EQ(discover(MetricsFetch::Batched), without({"vm-7"}));
    EXPECT_EQ(arm_calls(), arm_before);  // its error came in the batch: no second ask
    EXPECT_EQ(capture.field("azure_metrics_error", "vm_name"), "vm-7");
    EXPECT_TRUE(contains(capture.field("azure_metrics_error", "error").get<std::string>(), "ResourceNotFound"));
    EXPECT_EQ(capture.field("azure_discovery_complete", "skipped"), 1);
    unknown_.clear();
  }
  {
    SCOPED_TRACE("a VM left out of the answer is asked of ARM");
    left_out_ = {"vm-3", "vm-4"};
    log::Capture capture;
    const int arm_before = arm_calls();
    EXPECT_EQ(discover(MetricsFetch::Batched), reference);
    EXPECT_EQ(arm_calls(), arm_before + 2);
    left_out_.clear();
  }
  {
    SCOPED_TRACE("529 with Retry-After, then answers");
    overloaded_ = 2;
    log::Capture capture;
    const std::size_t waits = sleeper_->delays().size();
    EXPECT_EQ(discover(MetricsFetch::Batched), reference);
    const auto delays = sleeper_->delays();
    ASSERT_EQ(delays.size(), waits + 2);
    EXPECT_EQ(delays[waits], 2s);  // as the service asked
    EXPECT_EQ(capture.find("azure_metrics_error"), nullptr);
  }
  {
    SCOPED_TRACE("a region throttled for good");
    stormy_region_ = "northeurope";
    throttling_budget_ = 6;
    log::Capture capture;
    const int arm_before = arm_calls();
    const auto stormy = names_of_region("northeurope", VMS);
    ASSERT_FALSE(stormy.empty());
    report.take_warnings();
    EXPECT_EQ(discover(MetricsFetch::Batched), without(stormy));
    // What was lost is said where the summary and the dump say it, not only in the log.
    EXPECT_EQ(report.take_warnings(),
              (std::vector<ScanWarning>{{"azure", "discovery",
                                         "metrics failed for " + std::to_string(stormy.size()) + " VMs in subscription " + SUB,
                                         static_cast<std::int64_t>(VMS - stormy.size())}}));
    EXPECT_EQ(arm_calls(), arm_before);  // no per-VM storm behind the throttled batch
    std::size_t errors = 0;
    for (const auto& event : capture.events())
      if (event.name == "azure_metrics_error") {
        ++errors;
        EXPECT_TRUE(contains(log::render_text(event), "HTTP 429")) << log::render_text(event);
      }
    EXPECT_EQ(errors, stormy.size());
    EXPECT_FALSE(contains(all_events(capture), METRICS_TOKEN));
    stormy_region_.clear();
    throttling_budget_ = platform::SCOPE_THROTTLING_RETRIES;
  }
  {
    SCOPED_TRACE("a region's host failing for good after the endpoint answered");
    broken_region_ = "northeurope";
    log::Capture capture;
    const int arm_before = arm_calls();
    std::map<std::string, int> calls_before;
    {
      std::lock_guard lock(mutex_);
      calls_before = batch_calls_;
    }
    EXPECT_EQ(discover(MetricsFetch::Batched), reference);
    // Only the failed batch's VMs are asked of ARM; the other regions stay batched.
    EXPECT_EQ(arm_calls(), arm_before + static_cast<int>(names_of_region("northeurope", VMS).size()));
    {
      std::lock_guard lock(mutex_);
      EXPECT_EQ(batch_calls_["westeurope"], calls_before["westeurope"] + 1);
      EXPECT_EQ(batch_calls_["swedencentral"], calls_before["swedencentral"] + 1);
    }
    EXPECT_EQ(capture.find("azure_metrics_batch_unavailable"), nullptr);
    EXPECT_EQ(capture.field("azure_metrics_batch_failed", "region"), "northeurope");
    EXPECT_TRUE(contains(capture.field("azure_metrics_batch_failed", "error").get<std::string>(), "HTTP 503"));
    broken_region_.clear();
  }
}

// A refused batch endpoint (403 here; a cloud without it or an unknown host alike) sends
// the rest of the run to ARM, logged once, with the same records.
TEST_F(BatchLoopback, ARefusedEndpointFallsBackToArmOnce) {
  constexpr std::size_t VMS = 40;
  FakeAz az;
  install_az(az, VMS);
  const Records reference = discover(MetricsFetch::PerVm);
  forbidden_ = true;
  log::Capture capture;
  const int arm_before = arm_calls();
  EXPECT_EQ(discover(MetricsFetch::Batched), reference);
  EXPECT_EQ(arm_calls(), arm_before + static_cast<int>(VMS));
  EXPECT_EQ(batch_calls(), 1);
  std::size_t fallbacks = 0;
  for (const auto& event : capture.events()) fallbacks += event.name == "azure_metrics_batch_unavailable";
  EXPECT_EQ(fallbacks, 1u);
  EXPECT_TRUE(contains(capture.field("azure_metrics_batch_unavailable", "error").get<std::string>(), "HTTP 403"));
  EXPECT_FALSE(contains(all_events(capture), METRICS_TOKEN));
  EXPECT_FALSE(contains(all_events(capture), ARM_TOKEN));
}

// `az` that will not hand out a token for the metrics audience: every VM goes to ARM.
TEST_F(BatchLoopback, NoTokenForTheBatchAudienceMeansArmForEveryVm) {
  FakeAz az;
  az.on("account set*", "")
      .on("account get-access-token --subscription * --resource https://metrics.monitor.azure.com", "", 1,
          "ERROR: AADSTS500011: The resource principal named https://metrics.monitor.azure.com was not found.")
      .on("account get-access-token*", std::string(R"({"accessToken": ")") + ARM_TOKEN + "\"}")
      .on("vm list --subscription*", fleet(10))
      .on("vm list-sizes*", "[]")
      .install();
  log::Capture capture;
  EXPECT_EQ(discover(MetricsFetch::Batched).size(), 10u);
  EXPECT_EQ(batch_calls(), 0);
  EXPECT_EQ(arm_calls(), 10);
  EXPECT_TRUE(contains(capture.field("azure_metrics_batch_unavailable", "error").get<std::string>(), "AADSTS500011"));
}

// Calls at once or one after another, the fleet comes out the same: records, and every
// event in the same order, whatever the batch endpoint answers.
TEST_F(BatchLoopback, ConcurrentRunsGiveTheRecordsAndEventsOfOneCallAtATime) {
  constexpr std::size_t VMS = 260;  // two batches in each region
  FakeAz az;
  install_az(az, VMS);
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"every batch answers", [] {}},
      {"VMs unknown to the service and VMs left out of answers",
       [this] {
         unknown_ = {"vm-7", "vm-150"};
         left_out_ = {"vm-3", "vm-201", "vm-259"};
       }},
      {"a region throttled for good",
       [this] {
         stormy_region_ = "northeurope";
         throttling_budget_ = 6;
       }},
      {"the endpoint refused", [this] { forbidden_ = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unknown_.clear();
    left_out_.clear();
    stormy_region_.clear();
    throttling_budget_ = platform::SCOPE_THROTTLING_RETRIES;
    forbidden_ = false;
    c.arrange();
    const auto [one_at_a_time, one_at_a_time_events] = run(1);
    const auto [concurrent, concurrent_events] = run(8);
    ASSERT_GT(one_at_a_time.size(), VMS / 2);
    EXPECT_EQ(concurrent, one_at_a_time);
    EXPECT_EQ(concurrent_events, one_at_a_time_events);
  }
}

// A storm of throttling answers (429 and 529 by turns, batch and ARM calls alike) while many
// calls are in flight: each VM ends with its record, or skipped with its error logged; no
// message carries a token.
TEST_F(BatchLoopback, AThrottlingStormLosesNoVmSilently) {
  constexpr std::size_t VMS = 200;
  FakeAz az;
  install_az(az, VMS);
  in_flight_ = 1;
  const Records reference = discover(MetricsFetch::PerVm);
  ASSERT_EQ(reference.size(), VMS);

  left_out_ = {"vm-4", "vm-9"};  // asked of ARM, perhaps while it still throttles
  storm_ = 14;
  in_flight_ = 8;
  const std::size_t waits_before = sleeper_->delays().size();
  log::Capture capture;
  const Records records = discover(MetricsFetch::Batched);

  EXPECT_EQ(storm_, 0) << "the storm blew over";
  EXPECT_GT(sleeper_->delays().size(), waits_before);  // throttled calls were tried again
  std::map<std::string, std::string> errors;
  for (const auto& event : capture.events())
    if (event.name == "azure_metrics_error")
      errors[event.fields[0].second.get<std::string>()] = log::render_text(event);
  std::size_t kept = 0;
  for (const Value& expected : reference) {
    const std::string name = expected["vm_name"].get<std::string>();
    if (kept < records.size() && records[kept]["vm_name"] == name) {
      EXPECT_EQ(records[kept], expected) << name;
      ++kept;
      continue;
    }
    ASSERT_EQ(errors.count(name), 1u) << name << " is neither kept nor logged";
    EXPECT_TRUE(contains(errors[name], "429") || contains(errors[name], "529")) << errors[name];
  }
  EXPECT_EQ(kept, records.size());
  EXPECT_EQ(records.size() + errors.size(), VMS);
  EXPECT_FALSE(contains(all_events(capture), METRICS_TOKEN));
  EXPECT_FALSE(contains(all_events(capture), ARM_TOKEN));
}

// Throttling that hits every other call, whoever makes it: calls made at once meet it more
// often in a row than calls made one after another, and still every VM is read either way.
TEST_F(BatchLoopback, ThrottlingByTurnsGivesTheSameRecordsAtOneAndAtSixtyFourInFlight) {
  constexpr std::size_t VMS = 260;  // two batches in each region
  FakeAz az;
  install_az(az, VMS);
  every_other_throttled_ = true;
  const auto [one_at_a_time, one_at_a_time_events] = run(1);
  const auto [concurrent, concurrent_events] = run(64);
  EXPECT_EQ(one_at_a_time.size(), VMS);
  EXPECT_EQ(concurrent, one_at_a_time);
  EXPECT_TRUE(report.take_warnings().empty()) << "nothing was lost";
}

// A budget spent on throttling ends the retries of every later throttled call of the
// subscription: its VMs are declared failed, the others still read.
TEST_F(BatchLoopback, ASpentThrottlingBudgetFailsOnlyTheThrottledCalls) {
  constexpr std::size_t VMS = 120;
  FakeAz az;
  install_az(az, VMS);
  stormy_region_ = "northeurope";
  in_flight_ = 1;
  VmSizeCache cache;
  const auto budget = std::make_shared<platform::RetryBudget>(5);
  platform::RetryOptions retry = testing::recorded_retries(sleeper_);
  retry.throttling_budget = budget;
  const std::size_t waits = sleeper_->delays().size();
  const Records records = discover_azure_workloads(
      {.subscription_id = SUB, .metrics_fetch = MetricsFetch::Batched, .requests_in_flight = in_flight_}, report,
      {.clock = &clock_, .size_cache = &cache, .retry = retry, .arm_read_rate = arm_rate_,
       .metrics_batch_rate = batch_rate_});
  const auto stormy = names_of_region("northeurope", VMS);
  EXPECT_EQ(records.size(), VMS - stormy.size());
  EXPECT_EQ(budget->left(), 0);
  EXPECT_EQ(sleeper_->delays().size(), waits + 5);
  ASSERT_EQ(report.warnings().size(), 1U);
  EXPECT_EQ(report.warnings()[0].kept, static_cast<std::int64_t>(VMS - stormy.size()));
}

// Every call waits its turn in its own subscription and region: with one token a bucket and
// none coming back, each region's first call goes at once and every later one waits.
TEST_F(BatchLoopback, EachRegionHasItsOwnRateBucket) {
  constexpr std::size_t VMS = 160;  // 2 + 2 + 2 batches over the three regions
  FakeAz az;
  install_az(az, VMS);
  const auto waits = std::make_shared<testing::RecordingSleeper>();
  const auto frozen = [] { return std::chrono::steady_clock::time_point{}; };
  struct Case {
    MetricsFetch fetch;
    std::size_t calls;
  };
  for (const Case c : {Case{MetricsFetch::Batched, 6}, Case{MetricsFetch::PerVm, VMS}}) {
    arm_rate_ = std::make_shared<platform::RateLimits>(platform::RateLimit{1, 1}, waits, frozen);
    batch_rate_ = std::make_shared<platform::RateLimits>(platform::RateLimit{1, 1}, waits, frozen);
    const std::size_t before = waits->delays().size();
    const log::Capture quiet;
    EXPECT_EQ(discover(c.fetch).size(), VMS);
    EXPECT_EQ(waits->delays().size() - before, c.calls - std::size(REGIONS));
  }
}

}  // namespace
}  // namespace kelvora::cloud::azure
