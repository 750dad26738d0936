// Fleet discovery of 10,000 VMs with their CPU history, on loopback, every answer held back
// by a fixed latency and every metrics service enforcing its request quota: 4,000 EC2
// instances over 8 regions (GetMetricData 50 a second per region), 3,000 Azure VMs over 6
// regions (ARM and the metrics batch hosts 25 a second per subscription and region) and 3,000
// Compute Engine instances over 12 regions (Monitoring 6,000 a minute per project), 288
// samples each. One run reads the three clouds side by side, batched and with requests in
// flight, as a scan does; the per-instance road, one request after another, runs on a subset
// of each cloud and is scaled to the fleet. Each run has a process of its own; the batched
// run's discovery has one apart from its servers, so its peak memory is discovery's own.
//
// A third run spreads the same fleet over an estate (50 AWS accounts with a profile each, 20
// Azure subscriptions, 20 Google projects) and compares its wall time with the one-scope run.
//
//   discovery_bench [latency_ms] [per_vm_subset] [requests_in_flight]
//
// Defaults: 50 ms per answer, 150 VMs a cloud for the per-instance runs, 16 requests in flight.
// Azure's hosts are served over TLS behind the tests' CONNECT proxy (their names are fixed);
// EC2, CloudWatch and Google's APIs on plain loopback endpoints. Answers are generated per
// request, so the servers hold no fleet of samples.

#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "cloud/aws/fleet_server.hpp"
#include "kelvora/cloud/aws/discovery.hpp"
#include "kelvora/cloud/aws/estate.hpp"
#include "kelvora/cloud/azure/discovery.hpp"
#include "kelvora/cloud/azure/subscriptions.hpp"
#include "kelvora/cloud/gcp/discovery.hpp"
#include "kelvora/cloud/gcp/projects.hpp"
#include "kelvora/cloud/gcp/sdk/compute.hpp"
#include "kelvora/cloud/gcp/sdk/monitoring.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "support/fake_internet.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kelvora;
using namespace std::chrono_literals;

constexpr int AWS_INSTANCES = 4000;
constexpr int AZURE_VMS = 3000;
constexpr int GCP_INSTANCES = 3000;
constexpr int SAMPLES = 288;
constexpr int DEFAULT_LATENCY_MS = 50;
constexpr int DEFAULT_PER_VM_SUBSET = 150;
constexpr int DEFAULT_REQUESTS_IN_FLIGHT = 16;
constexpr int ESTATE_ACCOUNTS = 50;
constexpr int ESTATE_SUBSCRIPTIONS = 20;
constexpr int ESTATE_PROJECTS = 20;
constexpr std::size_t GCP_SERVER_WORKERS = 256;
constexpr int ZONES_PER_REGION = 3;
/// Series a page of the project query: Google's page holds up to 100,000 points.
constexpr std::size_t SERIES_PER_PAGE = 100000 / SAMPLES;
constexpr const char* SUB = "00000000-1111-2222-3333-444444444444";
/// The services' own content type; it also keeps the loopback server from compressing each
/// answer at its slowest setting, which would be measured as the client's time.
constexpr const char* JSON_TYPE = "application/json; charset=utf-8";

const std::vector<std::string> AWS_REGIONS = {"eu-central-1", "eu-central-2", "eu-north-1", "eu-south-1",
                                             "eu-south-2",   "eu-west-1",    "eu-west-2",  "eu-west-3"};
const std::vector<std::string> AZURE_REGIONS = {"westeurope", "northeurope", "swedencentral",
                                                "francecentral", "germanywestcentral", "uksouth"};
const std::vector<std::string> GCP_REGIONS = {"europe-central2", "europe-north1", "europe-southwest1", "europe-west1",
                                              "europe-west10",   "europe-west12", "europe-west2",      "europe-west3",
                                              "europe-west4",    "europe-west6",  "europe-west8",      "europe-west9"};

// Quiet, but for the events that say a batched read fell back to one call per VM (a run
// that fell back measures the wrong road) or that a VM was lost.
class FallbackSink final : public log::Sink {
 public:
  void write(const log::Event& event) override {
    if (event.name == "azure_metrics_batch_unavailable" || event.name == "azure_metrics_batch_failed" ||
        event.name == "gcp_monitoring_query_incomplete" ||
        event.name == "cloudwatch_metric_data_refused" || event.name == "azure_metrics_error" ||
        event.name == "gcp_monitoring_error" || event.name == "aws_region_failed")
      fmt::print(stderr, "  {}\n", log::render_text(event));
  }
};

// A request quota a service enforces: a token bucket per key, full at the start; a call that
// finds it empty is throttled.
class ServiceQuota {
 public:
  ServiceQuota(double per_second, double burst) : per_second_(per_second), burst_(burst) {}
  bool admit(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    auto [at, fresh] = buckets_.try_emplace(key, Bucket{burst_, now});
    Bucket& bucket = at->second;
    bucket.tokens = std::min(burst_, bucket.tokens + std::chrono::duration<double>(now - bucket.refilled).count() * per_second_);
    bucket.refilled = now;
    if (bucket.tokens < 1.0) {
      ++throttled_;
      return false;
    }
    bucket.tokens -= 1.0;
    return true;
  }
  int throttled() {
    std::lock_guard lock(mutex_);
    return throttled_;
  }

 private:
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point refilled;
  };
  double per_second_;
  double burst_;
  std::mutex mutex_;
  std::map<std::string, Bucket> buckets_;
  int throttled_ = 0;
};

// The quotas of the services, as their documentation states them.
ServiceQuota cloudwatch_quota() { return {50, 50}; }
ServiceQuota arm_quota() { return {25, 250}; }
ServiceQuota monitoring_quota() { return {100, 100}; }

void throttle_azure(httplib::Response& res) {
  res.status = 429;
  res.set_header("Retry-After", "1");
  res.set_content(R"({"error":{"code":"TooManyRequests","message":"Rate limit reached."}})", JSON_TYPE);
}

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
  std::string memory;
  for (const double value : samples_of("memory-" + name))
    memory += fmt::format(R"({}{{"timeStamp":"2025-04-30T12:00:00Z","average":{:.0f}}})", memory.empty() ? "" : ",",
                          value / 100.0 * 4.0e9);
  return R"({"id":"m","name":{"value":"Percentage CPU"},"unit":"Percent","errorCode":"Success","timeseries":[{"data":[)" +
         data + R"(]}]},{"id":"a","name":{"value":"Available Memory Bytes"},"unit":"Bytes","errorCode":"Success",)"
         R"("timeseries":[{"data":[)" + memory + "]}]}";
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
  int memory_requests = 0;  ///< of the metrics requests, those asked for memory alone
  int other_requests = 0;
  int throttled = 0;
};

// One line per run; a subset's time and requests are scaled to the fleet by its VM count.
void print(const char* label, const Figures& f, int fleet, const char* other) {
  const double scale = f.records == 0 ? 0.0 : static_cast<double>(fleet) / static_cast<double>(f.records);
  fmt::print("  {:<24} {:>5} VMs: {:7.2f} s (for {}: {:7.1f} s), {:>5} metrics requests (for {}: {:.0f}, "
             "1 per {:.0f} VMs; {} for memory alone), {} {}, {} throttled\n",
             label, f.records, f.seconds, fleet, f.seconds * scale, f.metric_requests, fleet,
             f.metric_requests * scale, f.metric_requests == 0 ? 0.0 : static_cast<double>(f.records) / f.metric_requests,
             f.memory_requests, f.other_requests, other, f.throttled);
}

// Times `read` and adds what `fleet`'s servers were asked by then.
template <typename Fleet, typename Read>
Figures timed(Fleet& fleet, Read read) {
  const auto start = bench::Clock::now();
  const Records records = read();
  Figures figures = fleet.requests();
  figures.seconds = bench::seconds_since(start);
  figures.records = records.size();
  return figures;
}

// Azure on loopback: ARM's per-VM metrics call and the regional batch hosts, each within
// its quota per subscription and region; `az` answers from a table.
class AzureFleet {
 public:
  /// `vms` VMs, VM i in subscription i % `subscriptions` (one: `SUB`).
  AzureFleet(int vms, int latency_ms, int subscriptions = 1) : latency_(latency_ms) {
    net_.host("management.azure.com").set_keep_alive_max_count(1'000'000);
    net_.host("management.azure.com")
        .Get(R"(/subscriptions/([^/]+)/resourceGroups/[^/]+/providers/Microsoft.Compute/virtualMachines/([^/]+)/providers/microsoft.insights/metrics)",
             [this](const httplib::Request& req, httplib::Response& res) {
               ++arm_calls_;
               std::this_thread::sleep_for(latency_);
               if (!quota_.admit(std::string(req.matches[1]) + "/" + region_of_vm(req.matches[2]))) return throttle_azure(res);
               res.set_content(R"({"value":[)" + azure_metric(req.matches[2]) + "]}", JSON_TYPE);
             });
    for (const auto& region : AZURE_REGIONS) {
      auto& host = net_.host(region + ".metrics.monitor.azure.com");
      host.set_keep_alive_max_count(1'000'000);
      host.Post(R"(/subscriptions/([^/]+)/metrics:getBatch)", [this, region](const httplib::Request& req, httplib::Response& res) {
        ++batch_calls_;
        std::this_thread::sleep_for(latency_);
        if (!batch_quota_.admit(std::string(req.matches[1]) + "/" + region)) return throttle_azure(res);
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
    net_.start();
    env_.apply(net_.environment());

    std::vector<Value> listings(static_cast<std::size_t>(subscriptions), Value::array());
    for (int i = 0; i < vms; ++i)
      listings[static_cast<std::size_t>(i % subscriptions)].push_back(
          {{"name", fmt::format("vm-{}", i)},
           {"resourceGroup", fmt::format("rg-{}", i % 20)},
           {"location", AZURE_REGIONS[static_cast<std::size_t>(i) % AZURE_REGIONS.size()]},
           {"hardwareProfile", {{"vmSize", i % 3 == 0 ? "Standard_D4s_v5" : "Standard_D2s_v5"}}},
           {"timeCreated", "2024-03-01T10:00:00+00:00"},
           {"tags", {{"Environment", "prod"}}}});
    const std::string sizes = R"([{"name":"Standard_D2s_v5","numberOfCores":2,"memoryInMB":8192},
                                  {"name":"Standard_D4s_v5","numberOfCores":4,"memoryInMB":16384}])";
    Value account_list = Value::array();
    for (int k = 0; k < subscriptions; ++k) {
      const std::string sub = subscriptions == 1 ? std::string(SUB) : fmt::format("00000000-1111-2222-3333-{:012}", k);
      account_list.push_back({{"id", sub}, {"name", fmt::format("bench-{}", k)}, {"state", "Enabled"}});
      const std::string token = R"({"accessToken":"bench-token","subscription":")" + sub + "\"}";
      runner_->answers[cloud::azure::account_set_args(sub)] = "";
      runner_->answers[cloud::azure::access_token_args(sub)] = token;
      runner_->answers[cloud::azure::metrics_token_args(sub)] = token;
      runner_->answers[cloud::azure::vm_list_args(sub)] = listings[static_cast<std::size_t>(k)].dump();
      for (const auto& region : AZURE_REGIONS) runner_->answers[cloud::azure::vm_list_sizes_args(region, sub)] = sizes;
    }
    runner_->answers[cloud::azure::account_list_args()] = account_list.dump();
    for (const auto& region : AZURE_REGIONS) runner_->answers[cloud::azure::vm_list_sizes_args(region)] = sizes;
  }

  /// Every subscription `az account list` shows, read side by side.
  Figures discover_subscriptions(int in_flight) {
    cloud::azure::VmSizeCache cache;
    StageReport report;  // the figures, not the warnings, are what a bench reports
    return timed(*this, [&] {
      return cloud::azure::discover_azure_estate(
          {.subscriptions = {std::string(cloud::azure::ALL_SUBSCRIPTIONS)},
           .discovery = {.metrics_fetch = cloud::azure::MetricsFetch::Batched, .requests_in_flight = in_flight},
           .requests_in_flight = in_flight}, report,
          {.runner = runner_, .size_cache = &cache});
    });
  }

  Figures discover(cloud::azure::MetricsFetch fetch, int in_flight) {
    cloud::azure::VmSizeCache cache;
    StageReport report;  // the figures, not the warnings, are what a bench reports
    return timed(*this, [&] {
      return cloud::azure::discover_azure_workloads(
          {.subscription_id = SUB, .metrics_fetch = fetch, .requests_in_flight = in_flight}, report,
          {.runner = runner_, .size_cache = &cache});
    });
  }

  /// What the servers were asked, whichever process asked; `az` runs are counted by the
  /// process that ran discovery.
  Figures requests() {
    return {.metric_requests = arm_calls_ + batch_calls_,
            .other_requests = runner_->runs,
            .throttled = quota_.throttled() + batch_quota_.throttled()};
  }

 private:
  // "vm-7" lives in the seventh region, round and round.
  static std::string region_of_vm(const std::string& name) {
    return AZURE_REGIONS[std::stoul(name.substr(3)) % AZURE_REGIONS.size()];
  }

  std::chrono::milliseconds latency_;
  std::vector<std::string> hosts_ = [] {
    std::vector<std::string> hosts = {"management.azure.com"};
    for (const auto& region : AZURE_REGIONS) hosts.push_back(region + ".metrics.monitor.azure.com");
    return hosts;
  }();
  testing::FakeInternet net_{hosts_};
  testing::ScopedEnv env_;
  std::atomic<int> arm_calls_ = 0;
  std::atomic<int> batch_calls_ = 0;
  ServiceQuota quota_ = arm_quota();
  ServiceQuota batch_quota_ = arm_quota();
  std::shared_ptr<FixedRunner> runner_ = std::make_shared<FixedRunner>();
};

// EC2 and CloudWatch on loopback, GetMetricData within its quota per region.
// Half the instances run the CloudWatch agent and publish their used memory.
void add_agents(testing::FleetServer& server, const std::vector<std::string>& regions, int per_region) {
  for (const auto& region : regions)
    for (int i = 0; i < per_region; i += 2) server.with_agent_memory.insert(testing::FleetServer::instance_id(region, i));
}

class AwsFleet {
 public:
  AwsFleet(const std::vector<std::string>& regions, int per_region, int latency_ms) {
    for (const auto& region : regions) server_.instances_per_region[region] = per_region;
    add_agents(server_, regions, per_region);
    server_.latency = std::chrono::milliseconds(latency_ms);
    server_.latest = default_clock().now() - std::chrono::minutes(2);
    server_.admit_metric_data = [this](const std::string& region) { return quota_.admit(region); };
    env_.set("AWS_ACCESS_KEY_ID", "AKIDBENCHBENCHBENCH00")
        .set("AWS_SECRET_ACCESS_KEY", "bench/secret/key/bench/secret/key/bench0")
        .set("AWS_ENDPOINT_URL", server_.url())
        .set("AWS_EC2_METADATA_DISABLED", "true")
        .unset("AWS_PROFILE")
        .unset("AWS_SESSION_TOKEN");
  }

  Figures discover(cloud::aws::MetricCalls calls, int in_flight) {
    cloud::aws::AwsDiscoveryOptions options;
    for (const auto& [region, count] : server_.instances_per_region) options.regions.insert(region);
    options.metric_calls = calls;
    options.requests_in_flight = in_flight;
    StageReport report;  // the figures, not the warnings, are what a bench reports
    return timed(*this, [&] { return cloud::aws::discover_aws_workloads(options, report); });
  }

  Figures requests() {
    return {.metric_requests = server_.calls("GetMetricData") + server_.calls("GetMetricStatistics") +
                              server_.calls("ListMetrics"),
            .memory_requests = server_.calls("ListMetrics"),
            .other_requests = server_.calls("DescribeInstances"),
            .throttled = quota_.throttled()};
  }

 private:
  testing::FleetServer server_;
  testing::ScopedEnv env_;
  ServiceQuota quota_ = cloudwatch_quota();
};

// An organisation's worth of AWS accounts on loopback, one named profile each: every
// account has its own EC2 + CloudWatch (its own quota per region), reached through the
// profile's endpoint_url, and answers GetCallerIdentity with its own id.
class AwsEstate {
 public:
  AwsEstate(const std::vector<std::string>& regions, int accounts, int per_region, int latency_ms) {
    std::string config, credentials;
    for (int k = 0; k < accounts; ++k) {
      auto& server = *servers_.emplace_back(std::make_unique<testing::FleetServer>());
      // A quota holds a mutex: built in place, never moved.
      auto& quota = *quotas_.emplace_back(new ServiceQuota(cloudwatch_quota()));
      for (const auto& region : regions) server.instances_per_region[region] = per_region;
      add_agents(server, regions, per_region);
      server.latency = std::chrono::milliseconds(latency_ms);
      server.latest = default_clock().now() - std::chrono::minutes(2);
      server.account = fmt::format("{:012}", 100'000'000'000 + k);
      server.admit_metric_data = [&quota](const std::string& region) { return quota.admit(region); };
      const std::string profile = fmt::format("bench-{:02}", k);
      profiles_.push_back(profile);
      config += fmt::format("[profile {}]\nregion = eu-west-1\nendpoint_url = {}\n", profile, server.url());
      credentials += fmt::format("[{}]\naws_access_key_id = AKIDBENCHACCOUNT{:04}\n"
                                 "aws_secret_access_key = bench/secret/key/bench/secret/key/bench{:02}\n",
                                 profile, k, k % 100);
    }
    files::write_atomic(dir_.path() / "config", config);
    files::write_atomic(dir_.path() / "credentials", credentials);
    env_.set("AWS_CONFIG_FILE", (dir_.path() / "config").string())
        .set("AWS_SHARED_CREDENTIALS_FILE", (dir_.path() / "credentials").string())
        .set("AWS_EC2_METADATA_DISABLED", "true")
        .unset("AWS_ACCESS_KEY_ID")
        .unset("AWS_SECRET_ACCESS_KEY")
        .unset("AWS_SESSION_TOKEN")
        .unset("AWS_ENDPOINT_URL")
        .unset("AWS_PROFILE");
    for (const auto& region : regions) regions_.insert(region);
  }

  Figures discover(int in_flight) {
    cloud::aws::AwsEstateOptions options;
    options.discovery.regions = regions_;
    options.discovery.metric_calls = cloud::aws::MetricCalls::Batched;
    options.discovery.requests_in_flight = in_flight;
    options.scope.profiles = profiles_;
    StageReport report;  // the figures, not the warnings, are what a bench reports
    return timed(*this, [&] { return cloud::aws::discover_aws_estate(options, report); });
  }

  Figures requests() {
    Figures figures;
    for (std::size_t k = 0; k < servers_.size(); ++k) {
      figures.metric_requests += servers_[k]->calls("GetMetricData") + servers_[k]->calls("GetMetricStatistics") +
                                 servers_[k]->calls("ListMetrics");
      figures.memory_requests += servers_[k]->calls("ListMetrics");
      figures.other_requests += servers_[k]->calls("DescribeInstances") + servers_[k]->calls("GetCallerIdentity");
      figures.throttled += quotas_[k]->throttled();
    }
    return figures;
  }

 private:
  std::vector<std::unique_ptr<testing::FleetServer>> servers_;
  std::vector<std::unique_ptr<ServiceQuota>> quotas_;
  std::vector<std::string> profiles_;
  std::set<std::string> regions_;
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

std::string zone_name(std::size_t zone) {
  return fmt::format("{}-{}", GCP_REGIONS[zone / ZONES_PER_REGION], static_cast<char>('a' + zone % ZONES_PER_REGION));
}

// An instance's CPU series, or its used memory (the Ops Agent's, in percent).
std::string gcp_series(const std::string& id, bool memory = false) {
  std::string points;
  const auto values = samples_of((memory ? "memory-" : "gce-") + id);
  for (auto it = values.rbegin(); it != values.rend(); ++it)  // newest first
    points += fmt::format(R"({}{{"interval":{{"endTime":"2025-05-01T09:00:00Z"}},"value":{{"doubleValue":{:.4f}}}}})",
                          points.empty() ? "" : ",", memory ? *it : *it / 100.0);
  return fmt::format(R"({{"metric":{{"type":"{}"}},)"
                     R"("resource":{{"type":"gce_instance","labels":{{"instance_id":"{}"}}}},"points":[{}]}})",
                     memory ? "agent.googleapis.com/memory/percent_used" : "compute.googleapis.com/instance/cpu/utilization",
                     id, points);
}

// Half the instances run the Ops Agent.
bool runs_ops_agent(const std::string& id) { return (id.back() - '0') % 2 == 0; }

class BenchCredentials final : public cloud::gcp::sdk::Credentials {
 public:
  BenchCredentials() : Credentials(cloud::gcp::sdk::CredentialOptions{}, {}, "bench-project", "") {}
  cloud::gcp::sdk::CredentialType type() const override { return cloud::gcp::sdk::CredentialType::AuthorizedUser; }

 private:
  Token fetch_token() override { return Token{"bench-token", default_clock().now() + std::chrono::hours(1)}; }
};

// Compute Engine and Cloud Monitoring on loopback, Monitoring within its quota per project.
class GcpFleet {
 public:
  /// Instance i lives in zone i % zones and project i % `projects` (one: "bench-project");
  /// its id is 5000000 + i.
  explicit GcpFleet(int latency_ms, int projects = 1) : latency_(latency_ms) {
    for (int k = 0; k < projects; ++k) {
      projects_.push_back(projects == 1 ? std::string("bench-project") : fmt::format("bench-project-{:02}", k));
      ids_[projects_.back()] = ZoneIds(ZONES);
    }
    for (int i = 0; i < GCP_INSTANCES; ++i)
      ids_[projects_[static_cast<std::size_t>(i % projects)]][static_cast<std::size_t>(i) % ZONES].push_back(
          std::to_string(5'000'000 + i));
    server_.set_keep_alive_max_count(1'000'000);
    // Each kept-alive connection holds a worker: projects read side by side, each with its
    // own requests in flight, keep far more connections open than the library's default pool.
    server_.new_task_queue = [] { return new httplib::ThreadPool(GCP_SERVER_WORKERS); };
    server_.Get("/compute/v1/projects/([^/]+)/zones", [this](const httplib::Request&, httplib::Response& res) {
      ++compute_calls_;
      std::this_thread::sleep_for(latency_);
      std::string items;
      for (std::size_t z = 0; z < ZONES; ++z)
        items += fmt::format(R"({}{{"name":"{}","region":"https://www.googleapis.com/compute/v1/projects/p/regions/{}"}})",
                             z == 0 ? "" : ",", zone_name(z), GCP_REGIONS[z / ZONES_PER_REGION]);
      res.set_content(R"({"items":[)" + items + "]}", JSON_TYPE);
    });
    server_.Get(R"(/compute/v1/projects/([^/]+)/zones/([^/]+)/instances)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  ++compute_calls_;
                  std::this_thread::sleep_for(latency_);
                  std::string items;
                  const auto& zones = ids_of(req.matches[1]);
                  for (std::size_t z = 0; z < zones.size(); ++z) {
                    if (zone_name(z) != req.matches[2]) continue;
                    for (const auto& id : zones[z])
                      items += fmt::format(R"({}{{"id":"{}","name":"vm-{}","status":"RUNNING",)"
                                           R"("machineType":"zones/{}/machineTypes/e2-standard-2","labels":{{}}}})",
                                           items.empty() ? "" : ",", id, id, zone_name(z));
                  }
                  res.set_content(R"({"items":[)" + items + "]}", JSON_TYPE);
                });
    server_.Get("/v3/projects/([^/]+)/timeSeries", [this](const httplib::Request& req, httplib::Response& res) {
      ++monitoring_calls_;
      std::this_thread::sleep_for(latency_);
      if (!quota_.admit(req.matches[1])) {
        res.status = 429;
        res.set_content(R"({"error":{"code":429,"message":"Quota exceeded for quota metric 'Time series queries'.",)"
                        R"("status":"RESOURCE_EXHAUSTED"}})",
                        JSON_TYPE);
        return;
      }
      const std::string filter = req.get_param_value("filter");
      const bool memory = filter.find("agent.googleapis.com/memory") != std::string::npos;
      if (memory) ++memory_calls_;
      const auto at = filter.find("instance_id = \"");
      if (at != std::string::npos) {
        const std::string id = filter.substr(at + 15, filter.size() - at - 16);
        res.set_content(R"({"timeSeries":[)" + (memory && !runs_ops_agent(id) ? "" : gcp_series(id, memory)) + "]}",
                        JSON_TYPE);
        return;
      }
      std::vector<std::string> wanted;
      const auto& zones = ids_of(req.matches[1]);
      for (std::size_t z = 0; z < zones.size(); ++z)
        if (filter.find('"' + zone_name(z) + '"') != std::string::npos)
          for (const auto& id : zones[z])
            if (!memory || runs_ops_agent(id)) wanted.push_back(id);
      const std::size_t start = req.has_param("pageToken") ? std::stoul(req.get_param_value("pageToken")) : 0;
      std::string series;
      for (std::size_t i = start; i < std::min(wanted.size(), start + SERIES_PER_PAGE); ++i)
        series += (series.empty() ? "" : ",") + gcp_series(wanted[i], memory);
      std::string body = R"({"timeSeries":[)" + series + "]";
      if (start + SERIES_PER_PAGE < wanted.size()) body += fmt::format(R"(,"nextPageToken":"{}")", start + SERIES_PER_PAGE);
      res.set_content(body + "}", JSON_TYPE);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~GcpFleet() {
    server_.stop();
    thread_.join();
  }
  GcpFleet(const GcpFleet&) = delete;
  GcpFleet& operator=(const GcpFleet&) = delete;

  Figures discover(const std::set<std::string>& regions, cloud::gcp::MetricsFetch fetch, int in_flight) {
    cloud::gcp::GcpDiscoveryOptions options = clients();
    options.project_id = projects_.front();
    options.metrics_fetch = fetch;
    options.requests_in_flight = in_flight;
    StageReport report;  // the figures, not the warnings, are what a bench reports
    return timed(*this, [&] { return cloud::gcp::discover_gcp_workloads({.regions = regions}, report, options); });
  }

  /// Every project, read side by side, as `--gcp-project` lists them.
  Figures discover_projects(const std::set<std::string>& regions, int in_flight) {
    cloud::gcp::GcpEstateOptions options{.all_regions = false, .requests_in_flight = in_flight, .discovery = clients()};
    options.discovery.metrics_fetch = cloud::gcp::MetricsFetch::ProjectQuery;
    options.discovery.requests_in_flight = in_flight;
    std::vector<ScopeOutcome> projects;
    for (const auto& id : projects_) projects.push_back({.id = id, .name = id, .error = {}});
    StageReport report;  // the figures, not the warnings, are what a bench reports
    return timed(*this,
                 [&] { return cloud::gcp::discover_gcp_estate({.regions = regions}, std::move(projects), options, report); });
  }

  Figures requests() {
    return {.metric_requests = monitoring_calls_,
            .memory_requests = memory_calls_,
            .other_requests = compute_calls_,
            .throttled = quota_.throttled()};
  }

 private:
  static constexpr std::size_t ZONES = 12 * ZONES_PER_REGION;
  using ZoneIds = std::vector<std::vector<std::string>>;

  const ZoneIds& ids_of(const std::string& project) const {
    static const ZoneIds none(ZONES);
    const auto found = ids_.find(project);
    return found == ids_.end() ? none : found->second;
  }

  cloud::gcp::GcpDiscoveryOptions clients() const {
    auto credentials = std::make_shared<BenchCredentials>();
    const std::string base = fmt::format("http://127.0.0.1:{}", port_);
    cloud::gcp::sdk::ClientOptions compute_options;
    compute_options.endpoint = base + "/compute/v1";
    cloud::gcp::sdk::ClientOptions monitoring_options;
    monitoring_options.endpoint = base + "/v3";
    cloud::gcp::GcpDiscoveryOptions options;
    options.compute_client = cloud::gcp::sdk::make_instances_client(credentials, nullptr, compute_options);
    options.zones_client = cloud::gcp::sdk::make_zones_client(credentials, nullptr, compute_options);
    options.monitoring_client = cloud::gcp::sdk::make_metric_service_client(credentials, nullptr, monitoring_options);
    return options;
  }

  std::chrono::milliseconds latency_;
  std::vector<std::string> projects_;
  std::map<std::string, ZoneIds> ids_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> monitoring_calls_ = 0;
  std::atomic<int> memory_calls_ = 0;
  std::atomic<int> compute_calls_ = 0;
  ServiceQuota quota_ = monitoring_quota();
};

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

// The goals a fleet discovery is held to.
constexpr double GOAL_SECONDS = 60;
constexpr double GOAL_SPEED_UP = 20;
constexpr long GOAL_PEAK_RSS_MB = 300;
constexpr double GOAL_ESTATE_RATIO = 1.5;

}  // namespace

int main(int argc, char** argv) {
  log::set_sink(std::make_shared<FallbackSink>());
  const int latency = argc > 1 ? std::atoi(argv[1]) : DEFAULT_LATENCY_MS;
  const int subset = argc > 2 ? std::atoi(argv[2]) : DEFAULT_PER_VM_SUBSET;
  const int in_flight = argc > 3 ? std::atoi(argv[3]) : DEFAULT_REQUESTS_IN_FLIGHT;
  const int fleet = AWS_INSTANCES + AZURE_VMS + GCP_INSTANCES;
  fmt::print("{} ms per answer, {} samples per VM, {} requests in flight\n", latency, SAMPLES, in_flight);
  fmt::print("{} VMs: AWS {} over {} regions, Azure {} over {} regions, Google {} over {} regions\n", fleet,
             AWS_INSTANCES, AWS_REGIONS.size(), AZURE_VMS, AZURE_REGIONS.size(), GCP_INSTANCES, GCP_REGIONS.size());
  const std::set<std::string> gcp_all(GCP_REGIONS.begin(), GCP_REGIONS.end());
  // Children write their figures here for the parent's sums.
  std::FILE* whole = std::tmpfile();
  std::FILE* tally = std::tmpfile();
  if (whole == nullptr || tally == nullptr) return 1;

  // The whole fleet, the three clouds side by side as a scan reads them. Discovery runs in a
  // process of its own beside the servers', so that its peak memory is discovery's alone.
  fmt::print("Batched, clouds side by side:\n");
  bool ok = in_child([&] {
    AwsFleet aws(AWS_REGIONS, AWS_INSTANCES / static_cast<int>(AWS_REGIONS.size()), latency);
    AzureFleet azure(AZURE_VMS, latency);
    GcpFleet gcp(latency);
    const long servers_mb = bench::resident_bytes() / (1024 * 1024);
    std::FILE* timed = std::tmpfile();
    if (timed == nullptr) std::_Exit(1);
    const bool discovered = in_child([&] {
      const long inherited_mb = bench::resident_bytes() / (1024 * 1024);
      Figures aws_run, azure_run, gcp_run;
      const auto start = bench::Clock::now();
      {
        std::jthread aws_thread([&] { aws_run = aws.discover(cloud::aws::MetricCalls::Batched, in_flight); });
        std::jthread azure_thread([&] { azure_run = azure.discover(cloud::azure::MetricsFetch::Batched, in_flight); });
        std::jthread gcp_thread(
            [&] { gcp_run = gcp.discover(gcp_all, cloud::gcp::MetricsFetch::ProjectQuery, in_flight); });
      }
      fmt::print(timed, "{} {} {} {} {} {} {} {} {} {}\n", bench::seconds_since(start), aws_run.seconds,
                 aws_run.records, azure_run.seconds, azure_run.records, azure_run.other_requests, gcp_run.seconds,
                 gcp_run.records, bench::peak_rss_mb(), inherited_mb);
      std::fflush(timed);
    });
    std::rewind(timed);
    double seconds = 0;
    long peak_mb = 0, inherited_mb = 0;
    Figures aws_figures = aws.requests(), azure_figures = azure.requests(), gcp_figures = gcp.requests();
    if (!discovered || std::fscanf(timed, "%lf %lf %zu %lf %zu %d %lf %zu %ld %ld", &seconds, &aws_figures.seconds,
                                   &aws_figures.records, &azure_figures.seconds, &azure_figures.records,
                                   &azure_figures.other_requests, &gcp_figures.seconds, &gcp_figures.records,
                                   &peak_mb, &inherited_mb) != 10)
      std::_Exit(1);
    print("AWS GetMetricData", aws_figures, AWS_INSTANCES, "DescribeInstances calls");
    print("Azure metrics batch", azure_figures, AZURE_VMS, "az runs");
    print("Google project query", gcp_figures, GCP_INSTANCES, "listing calls");
    const std::size_t found = aws_figures.records + azure_figures.records + gcp_figures.records;
    // The discovery process starts as a copy of the servers' (their fleets, certificates and
    // threads' stacks): what it holds beyond that copy is discovery's.
    fmt::print("  all clouds: {} VMs in {:.2f} s (goal: {} in at most {:.0f} s); discovery's peak RSS {} MiB "
               "beyond the {} MiB it started with (goal: {} MiB; process peak {} MiB; servers' process {} MiB "
               "before discovery, {} MiB at its peak)\n",
               found, seconds, fleet, GOAL_SECONDS, peak_mb - inherited_mb, inherited_mb, GOAL_PEAK_RSS_MB, peak_mb,
               servers_mb, bench::peak_rss_mb());
    fmt::print(whole, "{}\n", seconds);
    std::fflush(whole);
  });

  // The same 10,000 VMs spread over an estate: 50 AWS accounts (one profile each) × 8
  // regions, 20 Azure subscriptions, 20 Google projects, each with its own quotas.
  fmt::print("The same fleet over {} AWS accounts, {} Azure subscriptions and {} Google projects:\n", ESTATE_ACCOUNTS,
             ESTATE_SUBSCRIPTIONS, ESTATE_PROJECTS);
  std::FILE* estate = std::tmpfile();
  if (estate == nullptr) return 1;
  ok = ok && in_child([&] {
    AwsEstate aws(AWS_REGIONS, ESTATE_ACCOUNTS, AWS_INSTANCES / ESTATE_ACCOUNTS / static_cast<int>(AWS_REGIONS.size()),
                  latency);
    AzureFleet azure(AZURE_VMS, latency, ESTATE_SUBSCRIPTIONS);
    GcpFleet gcp(latency, ESTATE_PROJECTS);
    std::FILE* timed = std::tmpfile();
    if (timed == nullptr) std::_Exit(1);
    const bool discovered = in_child([&] {
      Figures aws_run, azure_run, gcp_run;
      const auto start = bench::Clock::now();
      {
        std::jthread aws_thread([&] { aws_run = aws.discover(in_flight); });
        std::jthread azure_thread([&] { azure_run = azure.discover_subscriptions(in_flight); });
        std::jthread gcp_thread([&] { gcp_run = gcp.discover_projects(gcp_all, in_flight); });
      }
      fmt::print(timed, "{} {} {} {} {} {} {} {} {}\n", bench::seconds_since(start), aws_run.seconds, aws_run.records,
                 azure_run.seconds, azure_run.records, azure_run.other_requests, gcp_run.seconds, gcp_run.records,
                 bench::peak_rss_mb());
      std::fflush(timed);
    });
    std::rewind(timed);
    double seconds = 0;
    long peak_mb = 0;
    Figures aws_figures = aws.requests(), azure_figures = azure.requests(), gcp_figures = gcp.requests();
    if (!discovered || std::fscanf(timed, "%lf %lf %zu %lf %zu %d %lf %zu %ld", &seconds, &aws_figures.seconds,
                                   &aws_figures.records, &azure_figures.seconds, &azure_figures.records,
                                   &azure_figures.other_requests, &gcp_figures.seconds, &gcp_figures.records,
                                   &peak_mb) != 9)
      std::_Exit(1);
    print("AWS accounts", aws_figures, AWS_INSTANCES, "DescribeInstances and GetCallerIdentity calls");
    print("Azure subscriptions", azure_figures, AZURE_VMS, "az runs");
    print("Google projects", gcp_figures, GCP_INSTANCES, "listing calls");
    fmt::print("  all clouds: {} VMs in {:.2f} s, discovery's process peak RSS {} MiB\n",
               aws_figures.records + azure_figures.records + gcp_figures.records, seconds, peak_mb);
    fmt::print(estate, "{}\n", seconds);
    std::fflush(estate);
  });

  // One request after another, per instance, on a subset of each cloud.
  fmt::print("Per instance, one request after another (a subset, scaled to the fleet):\n");
  double sequential = 0;
  const auto scaled = [](const Figures& f, int cloud_fleet) {
    return f.records == 0 ? 0.0 : f.seconds * cloud_fleet / static_cast<double>(f.records);
  };
  ok = ok && in_child([&] {
    AwsFleet aws({AWS_REGIONS.front()}, subset, latency);
    const Figures f = aws.discover(cloud::aws::MetricCalls::PerInstance, 1);
    print("AWS GetMetricStatistics", f, AWS_INSTANCES, "DescribeInstances calls");
    fmt::print(tally, "{}\n", scaled(f, AWS_INSTANCES));
    std::fflush(tally);
  });
  ok = ok && in_child([&] {
    AzureFleet azure(subset, latency);
    const Figures f = azure.discover(cloud::azure::MetricsFetch::PerVm, 1);
    print("Azure one ARM call per VM", f, AZURE_VMS, "az runs");
    fmt::print(tally, "{}\n", scaled(f, AZURE_VMS));
    std::fflush(tally);
  });
  ok = ok && in_child([&] {
    GcpFleet gcp(latency);
    const Figures f = gcp.discover({GCP_REGIONS.front()}, cloud::gcp::MetricsFetch::PerInstance, 1);
    print("Google one query each", f, GCP_INSTANCES, "listing calls");
    fmt::print(tally, "{}\n", scaled(f, GCP_INSTANCES));
    std::fflush(tally);
  });
  std::rewind(tally);
  for (double each = 0; std::fscanf(tally, "%lf", &each) == 1;) sequential += each;
  std::fclose(tally);
  double batched = 0;
  std::rewind(whole);
  if (std::fscanf(whole, "%lf", &batched) != 1) batched = 0;
  std::fclose(whole);
  double spread = 0;
  std::rewind(estate);
  if (std::fscanf(estate, "%lf", &spread) != 1) spread = 0;
  std::fclose(estate);
  fmt::print("Per instance for {} VMs: {:.0f} s; batched and side by side: {:.2f} s; {:.0f}x faster (goal: {:.0f}x)\n",
             fleet, sequential, batched, batched > 0 ? sequential / batched : 0.0, GOAL_SPEED_UP);
  fmt::print("Over the estate: {:.2f} s against {:.2f} s in one account, subscription and project: {:.2f}x "
             "(goal: at most {:.1f}x)\n",
             spread, batched, batched > 0 ? spread / batched : 0.0, GOAL_ESTATE_RATIO);
  return ok ? 0 : 1;
}
