#include "kelvora/cloud/azure/discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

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
using namespace std::chrono_literals;

constexpr const char* SUB = "00000000-1111-2222-3333-444444444444";
constexpr const char* TOKEN = "eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9.c2VjcmV0LXRva2VuLXBheWxvYWQ.c2lnbmF0dXJl";

const Instant NOW = parse_iso("2025-05-01T12:00:00Z");

std::string token_answer() {
  return std::string(R"({"accessToken": ")") + TOKEN +
         R"(", "expiresOn": "2025-05-01 13:00:00.000000", "subscription": ")" + SUB +
         R"(", "tenant": "t", "tokenType": "Bearer"})";
}

// `az vm list` as the tool prints it (trimmed to the fields that matter, plus a few that do not).
std::string vm(const std::string& name, const std::string& size, const std::string& location = "westeurope",
               const std::string& extra = R"("timeCreated": "2024-03-01T10:00:00.1234567+00:00")") {
  return R"({"id": "/subscriptions/x/resourceGroups/RG-APP/providers/Microsoft.Compute/virtualMachines/)" + name +
         R"(", "name": ")" + name + R"(", "resourceGroup": "RG-APP", "location": ")" + location +
         R"(", "hardwareProfile": {"vmSize": ")" + size +
         R"("}, "storageProfile": {"osDisk": {"name": ")" + name + R"(_OsDisk_1", "osType": "Linux"}}, )" +
         R"("provisioningState": "Succeeded", "tags": null)" + (extra.empty() ? "" : ", " + extra) + "}";
}

// Debian's az 2.45 spells the memory field memoryInMb.
constexpr const char* SIZES_OLD_SPELLING = R"([
  {"maxDataDiskCount": 4, "memoryInMb": 8192, "name": "Standard_D2s_v3", "numberOfCores": 2, "osDiskSizeInMb": 1047552},
  {"maxDataDiskCount": 2, "memoryInMb": 512, "name": "Standard_B1ls", "numberOfCores": 1, "osDiskSizeInMb": 1047552}
])";
constexpr const char* SIZES_NEW_SPELLING = R"([
  {"maxDataDiskCount": 8, "memoryInMB": 16384, "name": "Standard_D4s_v3", "numberOfCores": 4},
  {"maxDataDiskCount": 8, "memoryInMB": 512, "name": "Standard_B1ls", "numberOfCores": 1}
])";

std::string points(const std::string& data) {
  return R"({"cost": 0, "timespan": "x", "interval": "PT5M", "value": [{"id": "m", "type": "Microsoft.Insights/metrics",
    "name": {"value": "Percentage CPU", "localizedValue": "Percentage CPU"}, "unit": "Percent",
    "timeseries": [{"metadatavalues": [], "data": )" +
         data + R"(}], "errorCode": "Success"}], "namespace": "Microsoft.Compute/virtualMachines",
    "resourceregion": "westeurope"})";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every event logged, rendered, so a test can look for what must never appear.
std::string all_events(const log::Capture& capture) {
  std::string text;
  for (const auto& event : capture.events()) text += log::render_text(event) + "\n";
  return text;
}

class FakeHttp : public platform::HttpClient {
 public:
  std::function<platform::HttpResponse(const platform::HttpRequest&)> answer;
  std::vector<platform::HttpRequest> requests;
  platform::HttpResponse send(const platform::HttpRequest& request) override {
    {
      // Discovery sends metrics calls from several threads.
      const std::lock_guard lock(mutex_);
      requests.push_back(request);
    }
    return answer(request);
  }
  platform::HttpResponse stream(const platform::HttpRequest&, const std::function<void(std::string_view)>&) override {
    throw Error("not used");
  }

 private:
  std::mutex mutex_;
};

TEST(DiscoverAzure, NoSubscriptionRunsNothing) {
  log::Capture capture;
  StageReport report;
  FakeAz az;
  az.install();
  EXPECT_TRUE(discover_azure_workloads(AzureDiscoveryOptions{}, report).empty());
  EXPECT_TRUE(az.calls().empty());
  EXPECT_EQ(capture.names(), std::vector<std::string>{"azure_subscription_id_not_set"});
}

// The whole road through the real HTTP client, reached the way an operator behind a proxy
// reaches Azure: each VM's metrics answer shows one way Azure Monitor can answer.
class DiscoverAzureLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    net_.host("management.azure.com")
        .Get(R"(/subscriptions/([^/]+)/resourceGroups/([^/]+)/providers/Microsoft.Compute/virtualMachines/([^/]+)/providers/microsoft.insights/metrics)",
             [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    net_.start();
    env_.apply(net_.environment());
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({req.matches[3], req.target, req.get_header_value("Authorization")});
    }
    const std::string name = req.matches[3];
    if (name == "web-1") {
      res.set_content(points(R"([{"timeStamp": "t1", "average": 10}, {"timeStamp": "t2", "average": 20},
                                  {"timeStamp": "t3", "average": 60}])"),
                      "application/json");
    } else if (name == "batch-2" || name == "nodisk-9") {
      // Numbers as text, an interval without samples, maxima on some points only.
      res.set_content(points(R"([{"timeStamp": "t1", "average": "5.5", "maximum": "9"}, {"timeStamp": "t2"},
                                  {"timeStamp": "t3", "average": 7.5, "minimum": 1.0}])"),
                      "application/json");
    } else if (name == "api-3") {
      res.status = 401;
      res.set_content(R"({"error": {"code": "InvalidAuthenticationToken", "message": "The access token is invalid."}})",
                      "application/json");
    } else if (name == "gone-4") {
      res.status = 404;
      res.set_content(R"({"error": {"code": "ResourceNotFound", "message": "The Resource was not found."}})",
                      "application/json");
    } else if (name == "busy-5") {
      res.status = 429;
      res.set_header("Retry-After", "1");
      res.set_content(R"({"error": {"code": "TooManyRequests", "message": "Slow down."}})", "application/json");
    } else if (name == "err-6") {
      res.status = 500;
      res.set_content("upstream failure", "text/plain");
    } else if (name == "idle-7") {
      res.set_content(points(R"([{"timeStamp": "t1"}, {"timeStamp": "t2"}])"), "application/json");
    } else if (name == "odd-8") {
      res.set_content(R"({"value": [{"timeseries": {"data": []}}]})", "application/json");
    } else if (name == "empty-10") {
      res.set_content(R"({"value": []})", "application/json");
    } else if (const auto bad = noisy_.find(name); bad != noisy_.end()) {
      res.set_content(points(R"([{"timeStamp": "t1", "average": 10}, {"timeStamp": "t2", "average": )" + bad->second +
                             R"(}, {"timeStamp": "t3", "average": 20, "maximum": 60}, {"timeStamp": "t4", "average": 60}])"),
                      "application/json");
    } else {
      res.set_content("<html>not json</html>", "text/html");
    }
  }

  struct Seen {
    std::string vm;
    std::string target;
    std::string authorization;
  };
  FakeInternet net_{{"management.azure.com"}};
  ScopedEnv env_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  FixedClock clock_{NOW};
  VmSizeCache cache_;
  std::map<std::string, std::string> noisy_;  ///< VM name → the JSON of one impossible average
  StageReport report;
};

// Samples no CPU can show are left out of the statistics; each VM says how many.
TEST_F(DiscoverAzureLoopback, ImpossibleSamplesAreLeftOutAndCountedPerVm) {
  noisy_ = {{"nan-text", R"("NaN")"}, {"inf-text", R"("-Infinity")"}, {"huge", "1e308"}, {"negative", "-5"},
            {"past-400", "400.5"},    {"boolean", "true"},             {"word", R"("high")"}, {"list", "[1]"}};
  log::Capture capture;
  FakeAz az;
  std::string vms = "[";
  for (const auto& [name, bad] : noisy_) vms += (vms.size() > 1 ? "," : "") + vm(name, "Standard_D2s_v3");
  vms += "]";
  az.on("account set --subscription " + std::string(SUB), "")
      .on("account get-access-token*", token_answer())
      .on("vm list --subscription*", vms)
      .on("vm list-sizes --location westeurope -o json", SIZES_OLD_SPELLING)
      .install();
  const Records records = discover_azure_workloads({.subscription_id = SUB, .metrics_fetch = MetricsFetch::PerVm}, report, {.clock = &clock_, .size_cache = &cache_});
  ASSERT_EQ(records.size(), noisy_.size()) << all_events(capture);
  std::vector<std::string> dropped;
  for (const auto& event : capture.events())
    if (event.name == "cpu_samples_dropped") dropped.push_back(log::render_text(event));
  ASSERT_EQ(dropped.size(), noisy_.size());
  std::size_t i = 0;
  for (const auto& [name, bad] : noisy_) {
    SCOPED_TRACE(name);
    const Value& record = records[i];
    EXPECT_EQ(record["vm_name"], name);
    EXPECT_EQ(record["avg_cpu_util"], 30.0);
    EXPECT_EQ(record["peak_cpu_util"], 60.0);
    EXPECT_EQ(record["datapoint_count"], 3);
    EXPECT_EQ(record["workload_type"], "compute_moderate");
    EXPECT_TRUE(contains(dropped[i], "provider=Azure") && contains(dropped[i], "workload_id=" + name) &&
                contains(dropped[i], "dropped=1") && contains(dropped[i], "kept=3"))
        << dropped[i];
    ++i;
  }
}

TEST_F(DiscoverAzureLoopback, RecordsOfVmsWithSamplesAndEveryOtherVmSkipped) {
  log::Capture capture;
  FakeAz az;
  const std::string vms = "[" + vm("web-1", "Standard_D2s_v3") + "," +
                          vm("batch-2", "standard_d2s_v3", "westeurope", "") + "," + vm("api-3", "D2s_v3") + "," +
                          vm("gone-4", "Standard_D2s_v3") + "," + vm("busy-5", "Standard_D2s_v3") + "," +
                          vm("err-6", "Standard_D2s_v3") + "," + vm("idle-7", "Standard_D2s_v3") + "," +
                          vm("odd-8", "Standard_D2s_v3") + "," +
                          vm("nodisk-9", "Standard_D4s_v3", "northeurope", R"("timeCreated": "")") + "," +
                          vm("empty-10", "Standard_D2s_v3") + "]";
  az.on("account set --subscription " + std::string(SUB), "")
      .on("account get-access-token*", token_answer())
      .on("vm list --subscription*", vms)
      .on("vm list-sizes --location westeurope -o json", SIZES_OLD_SPELLING)
      .on("vm list-sizes --location northeurope -o json", "", 1, testing::AZ_NOT_LOGGED_IN)
      .on("disk show --name batch-2_OsDisk_1 *", R"({"name": "batch-2_OsDisk_1", "timeCreated": "2023-01-02T03:04:05+00:00"})")
      .on("disk show *", "", 3, "ERROR: (ResourceNotFound) disk not found")
      .install();

  const Records records = discover_azure_workloads({.subscription_id = SUB, .metrics_fetch = MetricsFetch::PerVm}, report, {.clock = &clock_, .size_cache = &cache_});

  ASSERT_EQ(records.size(), 3u) << all_events(capture);
  const Value& web = records[0];
  const std::string head = std::string(R"({"provider": "Azure", "subscription_id": ")") + SUB +
                R"(", "resource_group": "RG-APP", "vm_name": "web-1", "location": "westeurope", "vm_size": "Standard_D2s_v3", )"
                R"("created_time": "2024-03-01T10:00:00.1234567+00:00", "vcpu": 2, "memory_gb": 8.0, "environment": "unknown", )"
                R"("criticality": "medium", "latency_sensitivity": "medium", "data_residency_requirement": null, "tags": {}, )"
                R"("avg_cpu_util": 30.0)";
  EXPECT_EQ(json::write(web, {.indent = -1}).substr(0, head.size()), head);
  EXPECT_EQ(web["peak_cpu_util"], 60.0);
  EXPECT_EQ(web["min_cpu_util"], 10.0);
  EXPECT_EQ(web["p95_cpu_util"], 60.0);
  EXPECT_EQ(web["datapoint_count"], 3);
  EXPECT_EQ(web["expected_datapoints"], 288);
  EXPECT_EQ(web["observation_start"], "2025-04-30T12:00:00+00:00");
  EXPECT_EQ(web.size(), 38u);
  EXPECT_TRUE(web["memory_source"].is_null());  // the answer holds no memory metric

  const Value& batch = records[1];
  EXPECT_EQ(batch["created_time"], "2023-01-02T03:04:05+00:00");  // from the OS disk
  EXPECT_EQ(batch["vcpu"], 2);                                      // matched lower-cased, from the cache
  EXPECT_EQ(batch["datapoint_count"], 2);
  EXPECT_EQ(batch["avg_cpu_util"], 6.5);
  EXPECT_EQ(batch["peak_cpu_util"], 9.0);
  EXPECT_EQ(batch["min_cpu_util"], 1.0);

  const Value& nodisk = records[2];
  EXPECT_EQ(nodisk["created_time"], "");
  EXPECT_TRUE(nodisk["vcpu"].is_null());
  EXPECT_TRUE(nodisk["memory_gb"].is_null());

  // One size list per location for the run, whatever spelling each VM's size has.
  EXPECT_EQ(az.count("vm list-sizes --location westeurope"), 1u);
  EXPECT_EQ(az.count("vm list-sizes --location northeurope"), 1u);
  EXPECT_EQ(az.count("account get-access-token"), 1u);
  EXPECT_EQ(capture.field("azure_discovery_complete", "total"), 3);
  EXPECT_EQ(capture.field("azure_discovery_complete", "skipped"), 7);
  EXPECT_EQ(capture.field("azure_vms_found", "count"), 10);
  EXPECT_EQ(capture.field("azure_specs_error", "vm_size"), "Standard_D4s_v3");
  EXPECT_TRUE(contains(capture.field("azure_specs_error", "error").get<std::string>(), "Please run 'az login'"));

  std::vector<std::string> metric_errors;
  std::vector<std::string> no_metrics;
  for (const auto& event : capture.events()) {
    if (event.name == "azure_metrics_error") metric_errors.push_back(log::render_text(event));
    if (event.name == "azure_vm_skipped_no_metrics") no_metrics.push_back(event.fields[0].second.get<std::string>());
  }
  ASSERT_EQ(metric_errors.size(), 4u);
  EXPECT_TRUE(contains(metric_errors[0], "api-3") && contains(metric_errors[0], "401 InvalidAuthenticationToken"))
      << metric_errors[0];
  EXPECT_TRUE(contains(metric_errors[1], "404 ResourceNotFound")) << metric_errors[1];
  EXPECT_TRUE(contains(metric_errors[2], "429")) << metric_errors[2];
  EXPECT_TRUE(contains(metric_errors[3], "HTTP 500")) << metric_errors[3];
  EXPECT_EQ(no_metrics, (std::vector<std::string>{"api-3", "gone-4", "busy-5", "err-6", "idle-7", "odd-8", "empty-10"}));

  // The request: query keys in order, encoded; the token only in the header; no retries.
  // Calls go out several at once, so they arrive in any order.
  ASSERT_EQ(seen_.size(), 10u);
  const auto web_call = std::find_if(seen_.begin(), seen_.end(), [](const Seen& seen) { return seen.vm == "web-1"; });
  ASSERT_NE(web_call, seen_.end());
  EXPECT_EQ(web_call->target,
            std::string("/subscriptions/") + SUB +
                "/resourceGroups/RG-APP/providers/Microsoft.Compute/virtualMachines/web-1/providers/"
                "microsoft.insights/metrics?api-version=2018-01-01&metricnames=Percentage%20CPU%2CAvailable%20Memory%20Bytes"
                "&timespan="
                "2025-04-30T12%3A00%3A00Z%2F2025-05-01T12%3A00%3A00Z&interval=PT5M&aggregation=Average%2CMaximum%2CMinimum");
  for (const auto& seen : seen_) EXPECT_EQ(seen.authorization, std::string("Bearer ") + TOKEN);
  EXPECT_FALSE(contains(all_events(capture), TOKEN));
}

TEST_F(DiscoverAzureLoopback, AMetricsAnswerThatIsNotJsonEndsTheDiscovery) {
  log::Capture capture;
  FakeAz az;
  az.on("account set*", "")
      .on("account get-access-token*", token_answer())
      .on("vm list *", "[" + vm("web-1", "Standard_D2s_v3") + "," + vm("html-11", "Standard_D2s_v3") + "]")
      .on("vm list-sizes*", SIZES_NEW_SPELLING)
      .install();
  try {
    discover_azure_workloads({.subscription_id = SUB, .metrics_fetch = MetricsFetch::PerVm}, report,
                             {.clock = &clock_, .size_cache = &cache_});
    ADD_FAILURE() << "no failure";
  } catch (const Error& error) {
    EXPECT_TRUE(contains(error.what(), "'html-11'")) << error.what();
    EXPECT_FALSE(contains(error.what(), TOKEN));
  }
  // Standard_D2s_v3 is not in this list: each VM looks for it in the one list of the location.
  EXPECT_EQ(az.count("vm list-sizes"), 1u);
  EXPECT_EQ(capture.field("azure_vm_size_not_found", "location"), "westeurope");
}

// What ends the whole discovery, and what its message may say: never the token.
TEST(DiscoverAzure, FailuresThatEndTheDiscovery) {
  StageReport report;
  struct Case {
    const char* name;
    std::string token;
    std::string vms;
    const char* account_set_error;
    const char* message_part;
  };
  const std::string good_vms = "[" + vm("web-1", "Standard_D2s_v3") + "]";
  const Case cases[] = {
      {"not signed in", token_answer(), good_vms, testing::AZ_NOT_LOGGED_IN, "Please run 'az login'"},
      {"token not JSON", std::string("Bearer ") + TOKEN, good_vms, nullptr, "not JSON"},
      {"token missing", R"({"expiresOn": "x", "tokenType": "Bearer"})", good_vms, nullptr, "no accessToken"},
      {"token empty", R"({"accessToken": ""})", good_vms, nullptr, "no accessToken"},
      {"listing not JSON", token_answer(), "WARNING: something\n[", nullptr, "az vm list: the output is not JSON"},
      {"listing not a list", token_answer(), R"({"value": []})", nullptr, "not a list"},
      {"no hardwareProfile", token_answer(), R"([{"name": "web-1", "resourceGroup": "rg", "location": "westeurope"}])",
       nullptr, "'web-1' lacks 'hardwareProfile.vmSize'"},
      {"size not text", token_answer(),
       R"([{"name": "web-1", "resourceGroup": "rg", "location": "westeurope", "hardwareProfile": {"vmSize": 2}}])",
       nullptr, "lacks 'hardwareProfile.vmSize'"},
      {"entry not a map", token_answer(), R"(["web-1"])", nullptr, "not an object"},
      {"no disk name", token_answer(),
       R"([{"name": "web-1", "resourceGroup": "rg", "location": "westeurope", "hardwareProfile": {"vmSize": "x"}}])",
       nullptr, "lacks 'storageProfile.osDisk.name'"},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    FakeAz az;
    if (c.account_set_error != nullptr)
      az.on("account set*", "", 1, c.account_set_error);
    else
      az.on("account set*", "");
    az.on("account get-access-token*", c.token)
        .on("vm list *", c.vms)
        .on("vm list-sizes*", SIZES_OLD_SPELLING)
        .install();
    auto http = std::make_shared<FakeHttp>();
    http->answer = [](const platform::HttpRequest&) { return platform::HttpResponse{.status = 200, .headers = {}, .body = points("[]")}; };
    VmSizeCache cache;
    try {
      discover_azure_workloads({.subscription_id = SUB}, report,
                               {.http = http, .size_cache = &cache});
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const Error& error) {
      EXPECT_TRUE(contains(error.what(), c.message_part)) << c.name << ": " << error.what();
      EXPECT_FALSE(contains(error.what(), TOKEN)) << c.name;
    }
    EXPECT_FALSE(contains(all_events(capture), TOKEN)) << c.name;
  }
}

TEST(GetVmSpecs, MatchesByNameLowerCaseOrNormalisedFormAndReadsEitherMemorySpelling) {
  log::Capture capture;
  FakeAz az;
  az.on("vm list-sizes --location westeurope -o json", R"([
      {"name": "Standard_D2s_v3", "numberOfCores": 2, "memoryInMB": 0, "memoryInMb": 8192},
      {"name": "Standard_B1ls", "numberOfCores": 1, "memoryInMB": 512},
      {"name": "Standard_E2s_v3", "memoryInMB": 16384},
      {"name": "Standard_E2s_v3", "numberOfCores": "2", "memoryInMB": "16384"},
      {"numberOfCores": 64, "memoryInMB": 1}
    ])")
      .on("vm list-sizes --location nowhere -o json", "not json at all")
      .install();
  struct Case {
    const char* size;
    const char* location;
    std::optional<std::int64_t> vcpu;
    std::optional<double> memory;
  };
  const Case cases[] = {
      {"Standard_D2s_v3", "westeurope", 2, 8.0},  {"standard_d2s_v3", "westeurope", 2, 8.0},
      {" D2s_v3 ", "westeurope", 2, 8.0},         {"Standard_B1ls", "westeurope", 1, 0.5},
      {"Standard_E2s_v3", "westeurope", 2, 16.0}, {"Standard_F2", "westeurope", std::nullopt, std::nullopt},
      {"Standard_B1ls", "nowhere", std::nullopt, std::nullopt},
  };
  VmSizeCache cache;
  LocationSizeLists lists;
  ComputeReader cli{AzCli()};
  for (const auto& c : cases) {
    const VmSpecs specs = detail::get_vm_specs(cli, cache, lists, c.size, c.location);
    EXPECT_EQ(specs.vcpu, c.vcpu) << c.size << " in " << c.location;
    EXPECT_EQ(specs.memory_gb, c.memory) << c.size << " in " << c.location;
  }
  EXPECT_EQ(cache.size(), 5u);  // the five found sizes, each under its own spelling
  EXPECT_EQ(capture.field("azure_vm_size_not_found", "vm_size"), "Standard_F2");
  EXPECT_TRUE(contains(capture.field("azure_specs_error", "error").get<std::string>(), "not JSON"));
  const std::size_t runs = az.count("vm list-sizes");
  detail::get_vm_specs(cli, cache, lists, "Standard_B1ls", "westeurope");
  EXPECT_EQ(az.count("vm list-sizes"), runs);  // cached
  // One run for the location that answered; the one that failed was asked each time.
  EXPECT_EQ(az.count("vm list-sizes --location westeurope"), 1u);
  EXPECT_EQ(az.count("vm list-sizes --location nowhere"), 1u);
  detail::get_vm_specs(cli, cache, lists, "Standard_D4s_v3", "nowhere");
  EXPECT_EQ(az.count("vm list-sizes --location nowhere"), 2u);
}

TEST(MetricSeries, OddAnswersGiveNoSamplesInsteadOfACrash) {
  const char* bodies[] = {
      "null", "[]", "{}", R"({"value": null})", R"({"value": {}})", R"({"value": [null]})",
      R"({"value": [{"timeseries": "x"}]})", R"({"value": [{"timeseries": [{"data": {}}]}]})",
      R"({"value": [{"timeseries": [{"data": [null, 3, "x", {"average": "n/a"}, {"average": true}, {"average": null}]}]}]})",
  };
  for (const char* body : bodies)
    EXPECT_TRUE(detail::parse_metric_series(json::parse(body)).averages.empty()) << body;
  const auto series = detail::parse_metric_series(
      json::parse(R"({"value": [{"timeseries": [{"data": [{"average": "1e1", "maximum": "x"}, {"average": 2}]}]}]})"));
  EXPECT_EQ(series.averages, (std::vector<double>{10.0, 2.0}));
  EXPECT_TRUE(series.maxima.empty());
  for (const char* body : bodies) EXPECT_FALSE(detail::parse_available_memory(json::parse(body))) << body;
}

// Each metric is found by its name, whatever the order of the answer; memory that carries
// an error is unmeasured, not a failed VM.
TEST(MetricSeries, CpuAndMemoryAreReadByName) {
  const Value body = json::parse(R"({"value": [
    {"name": {"value": "Available Memory Bytes"}, "timeseries": [{"data": [{"average": 1024}, {"average": null}, {"average": "2048"}]}]},
    {"name": {"value": "Percentage CPU"}, "timeseries": [{"data": [{"average": 7.5}]}]}]})");
  EXPECT_EQ(detail::parse_metric_series(body).averages, std::vector<double>{7.5});
  EXPECT_EQ(detail::parse_available_memory(body), (std::vector<double>{1024.0, 2048.0}));
  EXPECT_FALSE(detail::parse_available_memory(json::parse(
      R"({"value": [{"name": {"value": "Available Memory Bytes"}, "errorCode": "BadRequest", "timeseries": []}]})")));
  EXPECT_EQ(detail::parse_available_memory(json::parse(R"({"value": [{"name": {"value": "Available Memory Bytes"}}]})")),
            std::vector<double>{});
  // Memory alone is no CPU history, whatever its place.
  EXPECT_TRUE(detail::parse_metric_series(json::parse(R"({"value": [{"name": {"value": "Available Memory Bytes"},
    "timeseries": [{"data": [{"average": 4096}]}]}]})")).averages.empty());
}

}  // namespace
}  // namespace kelvora::cloud::azure
