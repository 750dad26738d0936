// Google share of a scan: the billing catalogue and Compute Engine discovery against
// loopback Google (through the test proxy and CA, with a service-account key), listing the
// zone list and the catalogue once per scan versus once per region.
//
//   gcp_catalogue_bench [SKUS] [INSTANCES] [ZONES]     (defaults 30000 2000 36)
//
// Each mode runs in its own child process with its own servers:
//   once        fetch_gcp_pricing and discover_gcp_workloads over the 12 default regions
//   per-region  the same operations called with one region at a time, so that the zone
//               list and the whole catalogue are listed again for every region
//   derive      machine-type prices from a catalogue of SKUS records written the way Google
//               writes them (15 families, preemptible, Spot, commitment, custom and other
//               SKUs, 40 regions) and about 600 machine types offered in 35 regions each
// Reported per mode: HTTP calls by kind, wall time of prices and discovery, records, and
// peak resident memory (the in-process servers' share is the "baseline" before the scan);
// for derive, its wall time and the memory it adds over the catalogue records.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "cloud/gcp/fake_google.hpp"
#include "kelvora/cloud/gcp/discovery.hpp"
#include "kelvora/cloud/gcp/machine_type_prices.hpp"
#include "kelvora/cloud/gcp/pricing.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/engine/config.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace kelvora;
using namespace kelvora::cloud::gcp;
using namespace kelvora::cloud::gcp::testing;

constexpr long DEFAULT_SKUS = 30'000;
constexpr long DEFAULT_INSTANCES = 2'000;
constexpr long DEFAULT_ZONES = 36;
constexpr std::size_t SKU_PAGE = 5'000;
constexpr std::size_t COMPUTE_PAGE = 500;  // Compute Engine's largest page
constexpr int POINTS_PER_SERIES = 288;     // 24 hours of 5-minute means

class Silent : public log::Sink {
 public:
  void write(const log::Event&) override {}
};

void fill(FakeGoogle& google, long skus, long instances, long zones) {
  const std::vector<std::string> regions(engine::DEFAULT_GCP_REGIONS.begin(), engine::DEFAULT_GCP_REGIONS.end());
  const std::vector<std::string> others = {"us-central1", "us-east1", "asia-east1", "southamerica-east1"};
  const char* usages[] = {"OnDemand", "OnDemand", "Preemptible", "Commit1Yr"};
  for (long i = 0; i < skus; ++i) {
    std::vector<std::string> in = {i % 3 == 0 ? others[static_cast<std::size_t>(i) % others.size()]
                                              : regions[static_cast<std::size_t>(i) % regions.size()]};
    if (i % 7 == 0) in.push_back(regions[static_cast<std::size_t>(i * 5) % regions.size()]);
    google.skus.push_back(billing_sku("SKU-" + std::to_string(i), "Family " + std::to_string(i % 400) + " Core",
                                      in, std::to_string(i % 2), static_cast<int>((i * 7919) % 1'000'000'000),
                                      usages[i % 4], i % 11 == 0 ? "Storage" : "Compute"));
  }
  for (long z = 0; z < zones; ++z) {
    const auto& region = regions[static_cast<std::size_t>(z) % regions.size()];
    google.zones.push_back(gce_zone(region + "-" + std::string(1, static_cast<char>('a' + z / 12)), region));
  }
  google.zones.push_back(gce_zone("us-central1-a", "us-central1"));
  std::vector<double> points;
  for (int p = 0; p < POINTS_PER_SERIES; ++p) points.push_back(0.05 + 0.001 * (p % 50));
  for (long i = 0; i < instances; ++i) {
    const std::string zone = google.zones[static_cast<std::size_t>(i % zones)]["name"];
    const std::string id = std::to_string(7000000000000000000LL + i);
    google.instances[zone].push_back(gce_instance(id, zone, "RUNNING"));
    google.series[id] = {cpu_time_series(id, points)};
  }
  google.sku_page_size = SKU_PAGE;
  google.page_size = COMPUTE_PAGE;
}

constexpr int DERIVE_REGIONS = 40;
constexpr int REGIONS_PER_TYPE = 35;
constexpr int SIZES_PER_FAMILY = 40;

// Raw GCP price records as the catalogue fetch returns them: every family's core, RAM and
// custom rates in every region, with their preemptible, Spot and commitment twins, padded
// with SKUs of other resources (disks, GPUs, licences) up to `skus`.
Records derive_catalogue(long skus, const std::vector<std::string>& regions) {
  Records records;
  const auto add = [&](const std::string& description, const std::string& region, double price, const char* usage) {
    records.push_back(Value{{"InstanceFamily", "Compute"}, {"Description", description}, {"PricePerHour", price},
                            {"Currency", "USD"}, {"Region", region}, {"UsageType", usage}});
  };
  for (const auto& region : regions) {
    for (const auto& family : cloud::gcp::machine_families()) {
      for (const auto words : {family.core, family.ram, family.custom_core, family.custom_ram}) {
        if (words.empty()) continue;
        const std::string base = std::string(words) + " running in " + region;
        add(base, region, 0.03, "OnDemand");
        add("Preemptible " + base, region, 0.008, "Preemptible");
        add("Spot Preemptible " + base, region, 0.007, "Preemptible");
        add("Commitment v1: " + std::string(words) + " in " + region + " for 1 Year", region, 0.02, "Commit1Yr");
      }
    }
  }
  for (long i = static_cast<long>(records.size()); i < skus; ++i)
    add("Other resource " + std::to_string(i) + " running in " + regions[static_cast<std::size_t>(i) % regions.size()],
        regions[static_cast<std::size_t>(i) % regions.size()], 0.01, i % 3 == 0 ? "Preemptible" : "OnDemand");
  return records;
}

cloud::gcp::MachineTypeCatalog derive_machine_types(const std::vector<std::string>& regions) {
  cloud::gcp::MachineTypeCatalog catalog;
  std::size_t n = 0;
  for (const auto& family : cloud::gcp::machine_families()) {
    for (int size = 1; size <= SIZES_PER_FAMILY; ++size, ++n) {
      cloud::gcp::MachineTypeShape shape{.name = std::string(family.prefix) + "-standard-" + std::to_string(size),
                                         .guest_cpus = size,
                                         .memory_gib = 4.0 * size,
                                         .has_accelerators = size % 20 == 0,
                                         .regions = {}};
      for (int r = 0; r < REGIONS_PER_TYPE; ++r)
        shape.regions.insert(regions[(n + static_cast<std::size_t>(r)) % regions.size()]);
      catalog.emplace(shape.name, std::move(shape));
    }
  }
  return catalog;
}

int run_derive(long skus) {
  log::set_sink(std::make_shared<Silent>());
  std::vector<std::string> regions;
  for (int r = 0; r < DERIVE_REGIONS; ++r) regions.push_back("region-" + std::to_string(100 + r));
  const Records catalogue = derive_catalogue(skus, regions);
  const auto types = derive_machine_types(regions);
  const long before = bench::resident_bytes();
  const long peak_before = bench::peak_rss_mb();
  const auto start = bench::Clock::now();
  const std::clock_t cpu_start = std::clock();
  const Records rows = cloud::gcp::derive_machine_type_prices(catalogue, types);
  const double seconds = bench::seconds_since(start);
  // On a shared machine the processor time says more than the wall time.
  const double cpu_seconds = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  const long after = bench::resident_bytes();
  std::printf("derive      %zu catalogue records, %zu machine types, %d regions -> %zu rows in %.3f s (%.3f s of processor time)\n"
              "            resident memory +%.1f MiB over the catalogue (peak %ld MiB, %ld MiB before)\n",
              catalogue.size(), types.size(), DERIVE_REGIONS, rows.size(), seconds, cpu_seconds,
              static_cast<double>(after - before) / (1024.0 * 1024.0), bench::peak_rss_mb(), peak_before);
  return 0;
}

int run_mode(const std::string& mode, long skus, long instances, long zones) {
  if (mode == "derive") return run_derive(skus);
  FakeGoogle google;
  fill(google, skus, instances, zones);
  google.start();
  kelvora::testing::ScopedEnv env;
  env.apply(google.environment());
  log::set_sink(std::make_shared<Silent>());
  const long baseline_mb = bench::peak_rss_mb();

  const GcpScope config{.regions = engine::DEFAULT_GCP_REGIONS};
  std::size_t prices = 0;
  std::size_t workloads = 0;
  // Clients and credentials are made once in both modes: only the listings differ.
  auto start = bench::Clock::now();
  StageReport report;  // the figures, not the warnings, are what a bench reports
  const GcpPricingOptions pricing{.billing_client = sdk::make_cloud_catalog_client()};
  if (mode == "once") {
    prices = fetch_gcp_pricing(config, report, pricing).size();
  } else {
    for (const auto& region : config.regions)
      prices += fetch_gcp_pricing(GcpScope{.regions = {region}}, report, pricing).size();
  }
  const double pricing_s = bench::seconds_since(start);
  const int catalogue_calls = google.requests_under("/v1/services");

  start = bench::Clock::now();
  auto discovery = application_default_options();
  discovery.compute_client = sdk::make_instances_client(discovery.credentials);
  discovery.zones_client = sdk::make_zones_client(discovery.credentials);
  discovery.monitoring_client = sdk::make_metric_service_client(discovery.credentials);
  if (mode == "once") {
    workloads = discover_gcp_workloads(config, report, discovery).size();
  } else {
    for (const auto& region : config.regions)
      workloads += discover_gcp_workloads(GcpScope{.regions = {region}}, report, discovery).size();
  }
  const double discovery_s = bench::seconds_since(start);
  int zone_calls = 0;
  int instance_calls = 0;
  for (const auto& [path, count] : google.requests()) {
    if (path.ends_with("/zones")) zone_calls += count;
    if (path.ends_with("/instances")) instance_calls += count;
  }
  const int monitoring_calls = google.requests_under("/v3/");
  std::printf(
      "%-10s  catalogue calls %4d  zone calls %3d  instance calls %4d  monitoring calls %5d  tokens %d\n"
      "%-10s  prices %6zu rows %8.2f s   discovery %5zu workloads %8.2f s   Google share %8.2f s\n"
      "%-10s  peak RSS %ld MiB (servers and data before the scan: %ld MiB)\n",
      mode.c_str(), catalogue_calls, zone_calls, instance_calls, monitoring_calls, google.tokens_issued(), "",
      prices, pricing_s, workloads, discovery_s, pricing_s + discovery_s, "", bench::peak_rss_mb(), baseline_mb);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long skus = argc > 1 ? std::atol(argv[1]) : DEFAULT_SKUS;
  const long instances = argc > 2 ? std::atol(argv[2]) : DEFAULT_INSTANCES;
  const long zones = argc > 3 ? std::atol(argv[3]) : DEFAULT_ZONES;
  if (argc > 4) return run_mode(argv[4], skus, instances, zones);
  std::printf("%ld SKUs in pages of %zu, %ld instances over %ld zones, 12 regions\n", skus, SKU_PAGE, instances,
              zones);
  std::fflush(stdout);
  for (const char* mode : {"once", "per-region", "derive"}) {
    const pid_t child = fork();
    if (child == 0) {
      const std::string s = std::to_string(skus), i = std::to_string(instances), z = std::to_string(zones);
      execl("/proc/self/exe", argv[0], s.c_str(), i.c_str(), z.c_str(), mode, static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}
