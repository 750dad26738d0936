// Fleet discovery of Azure and Compute Engine with their CPU history, on loopback with every
// answer held back by a fixed latency: 3,000 Azure VMs over 6 regions and 3,000 instances
// over 12 regions, 288 samples each. Runs the batched discovery whole and the per-VM one on
// a subset (extrapolated to the fleet), each in its own process, and reports wall time,
// requests per service and peak memory.
//
//   discovery_bench_azure_gcp [latency_ms] [per_vm_subset]
//
// Defaults: 50 ms per answer, 150 VMs (and the instances of one region) for the per-VM runs.
// Azure's hosts are served over TLS behind the tests' CONNECT proxy (their names are fixed);
// Google's APIs on a plain loopback endpoint. Answers are generated per request, so the
// servers hold no fleet of samples; peak memory is the whole process, servers included.

#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "kelvora/cloud/azure/discovery.hpp"
#include "kelvora/cloud/gcp/discovery.hpp"
#include "kelvora/cloud/gcp/sdk/compute.hpp"
#include "kelvora/cloud/gcp/sdk/monitoring.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "support/fake_internet.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace kelvora;
using namespace std::chrono_literals;

constexpr int AZURE_VMS = 3000;
constexpr int GCP_INSTANCES = 3000;
constexpr int SAMPLES = 288;
constexpr int DEFAULT_LATENCY_MS = 50;
constexpr int DEFAULT_PER_VM_SUBSET = 150;
constexpr int ZONES_PER_REGION = 3;
/// Series a page of the project query: Google's page holds up to 100,000 points.
constexpr std::size_t SERIES_PER_PAGE = 100000 / SAMPLES;
constexpr const char* SUB = "00000000-1111-2222-3333-444444444444";
/// The services' own content type; it also keeps the loopback server from compressing each
/// answer at its slowest setting, which would be measured as the client's time.
constexpr const char* JSON_TYPE = "application/json; charset=utf-8";

const std::vector<std::string> AZURE_REGIONS = {"westeurope", "northeurope", "swedencentral",
                                                "francecentral", "germanywestcentral", "uksouth"};
const std::vector<std::string> GCP_REGIONS = {"europe-central2", "europe-north1", "europe-southwest1", "europe-west1",
                                              "europe-west10",   "europe-west12", "europe-west2",      "europe-west3",
                                              "europe-west4",    "europe-west6",  "europe-west8",      "europe-west9"};

// Quiet, but for the events that say a batched read fell back to one call per VM: a run
// that fell back measures the wrong road.
class FallbackSink final : public log::Sink {
 public:
  void write(const log::Event& event) override {
    if (event.name == "azure_metrics_batch_unavailable" || event.name == "gcp_monitoring_query_incomplete")
      fmt::print(stderr, "  {}\n", log::render_text(event));
  }
};

// 288 deterministic CPU percentages of one VM.
std::vector<double> samples_of(const std::string& name) {
  std::size_t seed = std::hash<std::string>{}(name);
  std::vector<double> out(SAMPLES);
  for (double& value : out) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    value = static_cast<double>((seed >> 33) % 9000) / 100.0 + 0.5;
  }
  return out;
}

std::string azure_metric(const std::string& name) {
  std::string data;
  for (const double value : samples_of(name))
    data += fmt::format(R"({}{{"timeStamp":"2025-04-30T12:00:00Z","average":{:.2f},"maximum":{:.2f},"minimum":{:.2f}}})",
                        data.empty() ? "" : ",", value, value + 4.0, value / 2.0);
  return R"({"id":"m","name":{"value":"Percentage CPU"},"unit":"Percent","errorCode":"Success","timeseries":[{"data":[)" +
         data + "]}]}";
}

class FixedRunner final : public platform::ProcessRunner {
 public:
  std::map<std::vector<std::string>, std::string> answers;
  std::atomic<int> runs = 0;
  platform::ProcessResult run(const std::vector<std::string>& argv, std::optional<std::chrono::seconds>) override {
    ++runs;
    const auto found = answers.find(argv);
    if (found == answers.end()) return {1, "", "no answer"};
    return {0, found->second, ""};
  }
  int run_interactive(const std::vector<std::string>&) override { return 1; }
  std::optional<std::string> which(const std::string&) override { return "/usr/bin/az"; }
};

struct Figures {
  double seconds = 0;
  std::size_t records = 0;
  int metric_requests = 0;
  int other_requests = 0;
  long peak_rss_mb = 0;
};

// One line per run; a subset's time and requests are scaled to the fleet by its VM count.
void print(const char* label, const Figures& f, int fleet, const char* other) {
  const double scale = f.records == 0 ? 0.0 : static_cast<double>(fleet) / static_cast<double>(f.records);
  fmt::print("  {:<24} {:>5} VMs: {:7.2f} s (for {}: {:7.1f} s), {:>5} metrics requests (for {}: {:.0f}), "
             "{} {}, peak RSS {} MiB\n",
             label, f.records, f.seconds, fleet, f.seconds * scale, f.metric_requests, fleet,
             f.metric_requests * scale, f.other_requests, other, f.peak_rss_mb);
}

Figures azure_run(int vms, cloud::azure::MetricsFetch fetch, int latency_ms) {
  std::vector<std::string> hosts = {"management.azure.com"};
  for (const auto& region : AZURE_REGIONS) hosts.push_back(region + ".metrics.monitor.azure.com");
  testing::FakeInternet net(hosts);
  std::atomic<int> arm_calls = 0;
  std::atomic<int> batch_calls = 0;
  const auto latency = std::chrono::milliseconds(latency_ms);
  net.host("management.azure.com").set_keep_alive_max_count(1'000'000);
  net.host("management.azure.com")
      .Get(R"(/subscriptions/[^/]+/resourceGroups/[^/]+/providers/Microsoft.Compute/virtualMachines/([^/]+)/providers/microsoft.insights/metrics)",
           [&](const httplib::Request& req, httplib::Response& res) {
             ++arm_calls;
             std::this_thread::sleep_for(latency);
             res.set_content(R"({"value":[)" + azure_metric(req.matches[1]) + "]}", JSON_TYPE);
           });
  for (const auto& region : AZURE_REGIONS) {
    auto& host = net.host(region + ".metrics.monitor.azure.com");
    host.set_keep_alive_max_count(1'000'000);
    host.Post(R"(/subscriptions/[^/]+/metrics:getBatch)", [&](const httplib::Request& req, httplib::Response& res) {
      ++batch_calls;
      std::this_thread::sleep_for(latency);
      std::string values;
      const Value asked = json::parse(req.body);
      for (const auto& id : asked["resourceids"]) {
        const std::string text = id.get<std::string>();
        values += (values.empty() ? "" : ",") + fmt::format(R"({{"resourceid":"{}","value":[{}]}})", text,
                                                            azure_metric(text.substr(text.rfind('/') + 1)));
      }
      res.set_content(R"({"values":[)" + values + "]}", JSON_TYPE);
    });
  }
  net.start();
  testing::ScopedEnv env;
  env.apply(net.environment());

  auto runner = std::make_shared<FixedRunner>();
  const std::string token = R"({"accessToken":"bench-token","subscription":")" + std::string(SUB) + "\"}";
  runner->answers[cloud::azure::account_set_args(SUB)] = "";
  runner->answers[cloud::azure::access_token_args(SUB)] = token;
  runner->answers[cloud::azure::metrics_token_args(SUB)] = token;
  Value listing = Value::array();
  for (int i = 0; i < vms; ++i)
    listing.push_back({{"name", fmt::format("vm-{}", i)},
                       {"resourceGroup", fmt::format("rg-{}", i % 20)},
                       {"location", AZURE_REGIONS[static_cast<std::size_t>(i) % AZURE_REGIONS.size()]},
                       {"hardwareProfile", {{"vmSize", i % 3 == 0 ? "Standard_D4s_v5" : "Standard_D2s_v5"}}},
                       {"timeCreated", "2024-03-01T10:00:00+00:00"},
                       {"tags", {{"Environment", "prod"}}}});
  runner->answers[cloud::azure::vm_list_args(SUB)] = listing.dump();
  for (const auto& region : AZURE_REGIONS)
    runner->answers[cloud::azure::vm_list_sizes_args(region)] =
        R"([{"name":"Standard_D2s_v5","numberOfCores":2,"memoryInMB":8192},
            {"name":"Standard_D4s_v5","numberOfCores":4,"memoryInMB":16384}])";

  cloud::azure::VmSizeCache cache;
  const auto start = bench::Clock::now();
  const Records records = cloud::azure::discover_azure_workloads(
      {.subscription_id = SUB, .metrics_fetch = fetch}, {.runner = runner, .size_cache = &cache});
  Figures figures{.seconds = bench::seconds_since(start),
                  .records = records.size(),
                  .metric_requests = arm_calls + batch_calls,
                  .other_requests = runner->runs,
                  .peak_rss_mb = bench::peak_rss_mb()};
  return figures;
}

std::string zone_name(std::size_t zone) {
  return fmt::format("{}-{}", GCP_REGIONS[zone / ZONES_PER_REGION], static_cast<char>('a' + zone % ZONES_PER_REGION));
}

std::string gcp_series(const std::string& id) {
  std::string points;
  const auto values = samples_of("gce-" + id);
  for (auto it = values.rbegin(); it != values.rend(); ++it)  // newest first
    points += fmt::format(R"({}{{"interval":{{"endTime":"2025-05-01T09:00:00Z"}},"value":{{"doubleValue":{:.4f}}}}})",
                          points.empty() ? "" : ",", *it / 100.0);
  return fmt::format(R"({{"metric":{{"type":"compute.googleapis.com/instance/cpu/utilization"}},)"
                     R"("resource":{{"type":"gce_instance","labels":{{"instance_id":"{}"}}}},"points":[{}]}})",
                     id, points);
}

class BenchCredentials final : public cloud::gcp::sdk::Credentials {
 public:
  BenchCredentials() : Credentials(cloud::gcp::sdk::CredentialOptions{}, {}, "bench-project", "") {}
  cloud::gcp::sdk::CredentialType type() const override { return cloud::gcp::sdk::CredentialType::AuthorizedUser; }

 private:
  Token fetch_token() override { return Token{"bench-token", default_clock().now() + std::chrono::hours(1)}; }
};

Figures gcp_run(const std::set<std::string>& regions, cloud::gcp::MetricsFetch fetch, int latency_ms) {
  const std::size_t zones = GCP_REGIONS.size() * ZONES_PER_REGION;
  // Instance i lives in zone i % zones; its id is 5000000 + i.
  std::vector<std::vector<std::string>> ids(zones);
  for (int i = 0; i < GCP_INSTANCES; ++i)
    ids[static_cast<std::size_t>(i) % zones].push_back(std::to_string(5'000'000 + i));
  httplib::Server server;
  server.set_keep_alive_max_count(1'000'000);
  std::atomic<int> monitoring_calls = 0;
  std::atomic<int> compute_calls = 0;
  const auto latency = std::chrono::milliseconds(latency_ms);
  server.Get("/compute/v1/projects/bench-project/zones", [&](const httplib::Request&, httplib::Response& res) {
    ++compute_calls;
    std::this_thread::sleep_for(latency);
    std::string items;
    for (std::size_t z = 0; z < zones; ++z)
      items += fmt::format(R"({}{{"name":"{}","region":"https://www.googleapis.com/compute/v1/projects/p/regions/{}"}})",
                           z == 0 ? "" : ",", zone_name(z), GCP_REGIONS[z / ZONES_PER_REGION]);
    res.set_content(R"({"items":[)" + items + "]}", JSON_TYPE);
  });
  server.Get(R"(/compute/v1/projects/bench-project/zones/([^/]+)/instances)",
             [&](const httplib::Request& req, httplib::Response& res) {
               ++compute_calls;
               std::this_thread::sleep_for(latency);
               std::string items;
               for (std::size_t z = 0; z < zones; ++z) {
                 if (zone_name(z) != req.matches[1]) continue;
                 for (const auto& id : ids[z])
                   items += fmt::format(R"({}{{"id":"{}","name":"vm-{}","status":"RUNNING",)"
                                        R"("machineType":"zones/{}/machineTypes/e2-standard-2","labels":{{}}}})",
                                        items.empty() ? "" : ",", id, id, zone_name(z));
               }
               res.set_content(R"({"items":[)" + items + "]}", JSON_TYPE);
             });
  server.Get("/v3/projects/bench-project/timeSeries", [&](const httplib::Request& req, httplib::Response& res) {
    ++monitoring_calls;
    std::this_thread::sleep_for(latency);
    const std::string filter = req.get_param_value("filter");
    const auto at = filter.find("instance_id = \"");
    if (at != std::string::npos) {
      const std::string id = filter.substr(at + 15, filter.size() - at - 16);
      res.set_content(R"({"timeSeries":[)" + gcp_series(id) + "]}", JSON_TYPE);
      return;
    }
    std::vector<std::string> wanted;
    for (std::size_t z = 0; z < zones; ++z)
      if (filter.find('"' + zone_name(z) + '"') != std::string::npos)
        for (const auto& id : ids[z]) wanted.push_back(id);
    const std::size_t start = req.has_param("pageToken") ? std::stoul(req.get_param_value("pageToken")) : 0;
    std::string series;
    for (std::size_t i = start; i < std::min(wanted.size(), start + SERIES_PER_PAGE); ++i)
      series += (series.empty() ? "" : ",") + gcp_series(wanted[i]);
    std::string body = R"({"timeSeries":[)" + series + "]";
    if (start + SERIES_PER_PAGE < wanted.size())
      body += fmt::format(R"(,"nextPageToken":"{}")", start + SERIES_PER_PAGE);
    res.set_content(body + "}", JSON_TYPE);
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);

  auto credentials = std::make_shared<BenchCredentials>();
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  cloud::gcp::sdk::ClientOptions compute_options;
  compute_options.endpoint = base + "/compute/v1";
  cloud::gcp::sdk::ClientOptions monitoring_options;
  monitoring_options.endpoint = base + "/v3";
  cloud::gcp::GcpDiscoveryOptions options;
  options.project_id = "bench-project";
  options.compute_client = cloud::gcp::sdk::make_instances_client(credentials, nullptr, compute_options);
  options.zones_client = cloud::gcp::sdk::make_zones_client(credentials, nullptr, compute_options);
  options.monitoring_client = cloud::gcp::sdk::make_metric_service_client(credentials, nullptr, monitoring_options);
  options.metrics_fetch = fetch;

  const auto start = bench::Clock::now();
  const Records records = cloud::gcp::discover_gcp_workloads({.regions = regions}, options);
  Figures figures{.seconds = bench::seconds_since(start),
                  .records = records.size(),
                  .metric_requests = monitoring_calls,
                  .other_requests = compute_calls,
                  .peak_rss_mb = bench::peak_rss_mb()};
  server.stop();
  thread.join();
  return figures;
}

// Runs `body` in a child process, so that each peak memory figure is that run's own.
template <typename Body>
bool in_child(Body body) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    body();
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  log::set_sink(std::make_shared<FallbackSink>());
  const int latency = argc > 1 ? std::atoi(argv[1]) : DEFAULT_LATENCY_MS;
  const int subset = argc > 2 ? std::atoi(argv[2]) : DEFAULT_PER_VM_SUBSET;
  fmt::print("{} ms per answer, {} samples per VM\n", latency, SAMPLES);
  fmt::print("Azure: {} VMs over {} regions\n", AZURE_VMS, AZURE_REGIONS.size());
  bool ok = in_child([&] {
    print("metrics batch", azure_run(AZURE_VMS, cloud::azure::MetricsFetch::Batched, latency), AZURE_VMS, "az runs");
  });
  ok = ok && in_child([&] {
    print("one ARM call per VM", azure_run(subset, cloud::azure::MetricsFetch::PerVm, latency), AZURE_VMS, "az runs");
  });
  fmt::print("Google: {} instances over {} regions\n", GCP_INSTANCES, GCP_REGIONS.size());
  const std::set<std::string> all(GCP_REGIONS.begin(), GCP_REGIONS.end());
  ok = ok && in_child([&] {
    print("one query per project", gcp_run(all, cloud::gcp::MetricsFetch::ProjectQuery, latency), GCP_INSTANCES,
          "listing calls");
  });
  ok = ok && in_child([&] {
    print("one query per instance", gcp_run({GCP_REGIONS.front()}, cloud::gcp::MetricsFetch::PerInstance, latency),
          GCP_INSTANCES, "listing calls");
  });
  return ok ? 0 : 1;
}
