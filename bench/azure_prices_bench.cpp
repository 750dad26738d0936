// The Azure retail price listing end to end: generated pages of 100 items served on
// loopback behind an HTTPS proxy (as the tests reach it), then size enrichment and
// normalisation. Reports items per second, time per page against the server's own
// latency plus the pause between pages, and peak memory per 100,000 records.
//
//   azure_prices_bench [pages] [latency_ms ...]
//
// Defaults: 1,500 pages, run once without and once with 30 ms of added latency per page.

#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "kelvora/cloud/azure/pricing.hpp"
#include "kelvora/cloud/azure/size_enrichment.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/pipeline/normalise.hpp"
#include "support/fake_internet.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace kelvora;

constexpr int DEFAULT_PAGES = 1500;
constexpr int ITEMS_PER_PAGE = 100;
constexpr int DEFAULT_LATENCY_MS = 30;
constexpr int SIZES = 400;

class NullSink final : public log::Sink {
 public:
  void write(const log::Event&) override {}
};

std::string size_name(int i) { return fmt::format("D{}s v{}", 2 + i % 96, 3 + i / 96); }

// One page as the API writes it; every tenth item a Windows meter, some Spot and Low Priority.
std::string make_page(int index, int pages) {
  std::string out = R"({"BillingCurrency": "USD", "CustomerEntityId": "Default", "Items": [)";
  for (int k = 0; k < ITEMS_PER_PAGE; ++k) {
    const int n = index * ITEMS_PER_PAGE + k;
    const std::string sku = size_name(n % SIZES) + (n % 17 == 0 ? " Spot" : n % 19 == 0 ? " Low Priority" : "");
    const std::string product = fmt::format("Virtual Machines D{}s Series{}", n % SIZES, n % 10 == 0 ? " Windows" : "");
    out += fmt::format(
        R"({}{{"currencyCode": "USD", "tierMinimumUnits": 0.0, "retailPrice": {:.4f}, "unitPrice": {:.4f}, )"
        R"("armRegionName": "region{}", "location": "Region {}", "effectiveStartDate": "2023-01-01T00:00:00Z", )"
        R"("meterId": "m{}", "meterName": "{}", "productId": "DZH318Z0{}", "skuId": "DZH318Z0{}/00{}", )"
        R"("productName": "{}", "skuName": "{}", "serviceName": "Virtual Machines", "serviceId": "DZH313Z7MMC8", )"
        R"("serviceFamily": "Compute", "unitOfMeasure": "1 Hour", "type": "Consumption", )"
        R"("isPrimaryMeterRegion": true, "armSkuName": "Standard_{}"}})",
        k == 0 ? "" : ",", 0.01 + (n % 997) * 0.003, 0.01 + (n % 997) * 0.003, n % 60, n % 60, n, sku, n % 5000,
        n % 5000, n % 100, product, sku, size_name(n % SIZES));
  }
  out += R"(], "NextPageLink": )";
  out += index + 1 < pages
             ? fmt::format(R"("https://prices.azure.com:443/api/retail/prices?api-version=2023-01-01-preview&$skip={}")",
                           (index + 1) * ITEMS_PER_PAGE)
             : std::string("null");
  return out + R"(, "Count": 100})";
}

Value size_list() {
  Value sizes = Value::array();
  for (int i = 0; i < SIZES; ++i) {
    const std::string name = size_name(i);
    std::string standard = "Standard_" + name;
    for (auto& c : standard)
      if (c == ' ') c = '_';
    sizes.push_back(Value{{"name", standard}, {"numberOfCores", 2 + i % 96}, {"memoryInMb", 4096 * (1 + i % 32)}});
  }
  return sizes;
}

void run(int pages, int latency_ms) {
  testing::FakeInternet net({"prices.azure.com"});
  // The real service keeps the connection open between pages.
  net.host("prices.azure.com").set_keep_alive_max_count(1'000'000);
  net.host("prices.azure.com").Get("/api/retail/prices", [&](const httplib::Request& req, httplib::Response& res) {
    const int skip = req.has_param("$skip") ? std::atoi(req.get_param_value("$skip").c_str()) : 0;
    if (latency_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(latency_ms));
    // The service's own content type; it also keeps the test server from compressing
    // each page at its slowest setting, which would be measured as the client's time.
    res.set_content(make_page(skip / ITEMS_PER_PAGE, pages), "application/json; charset=utf-8");
  });
  net.start();
  testing::ScopedEnv env;
  env.apply(net.environment());

  const long rss_before = bench::peak_rss_mb();
  const auto start = bench::Clock::now();
  StageReport report;  // the figures, not the warnings, are what a bench reports
  Records raw = cloud::azure::fetch_azure_pricing(report);
  const double fetch_s = bench::seconds_since(start);
  const auto enrich_start = bench::Clock::now();
  const Value sizes = size_list();
  Records enriched = cloud::azure::enrich_with_specs(std::move(raw), "northeurope",
                                                     [&](const std::string&) { return sizes; });
  const double enrich_s = bench::seconds_since(enrich_start);
  const auto normalise_start = bench::Clock::now();
  const Records rows = pipeline::normalise_azure_live_records(enriched);
  const double normalise_s = bench::seconds_since(normalise_start);
  const double total_s = bench::seconds_since(start);
  const long rss_after = bench::peak_rss_mb();

  const double items = static_cast<double>(pages) * ITEMS_PER_PAGE;
  const double per_page_ms = fetch_s * 1000.0 / pages;
  const double budget_ms = latency_ms + static_cast<double>(cloud::azure::RETAIL_PAGE_PAUSE.count());
  fmt::print("latency {:>3} ms | {} pages, {} records, {} normalised rows\n", latency_ms, pages, enriched.size(),
             rows.size());
  fmt::print("  fetch {:.2f} s, enrichment {:.3f} s, normalisation {:.3f} s\n", fetch_s, enrich_s, normalise_s);
  fmt::print("  items/s (fetch + enrichment + normalisation): {:.0f}; without the pauses: {:.0f}\n", items / total_s,
             items / (total_s - pages * cloud::azure::RETAIL_PAGE_PAUSE.count() / 1000.0));
  fmt::print("  per page {:.1f} ms against latency + pause {:.1f} ms: {:+.1f} %\n", per_page_ms, budget_ms,
             (per_page_ms / budget_ms - 1.0) * 100.0);
  fmt::print("  peak RSS {} MiB (+{} MiB), {:.1f} MiB per 100,000 records\n", rss_after, rss_after - rss_before,
             static_cast<double>(rss_after - rss_before) * 100'000.0 / static_cast<double>(enriched.size()));
}

}  // namespace

int main(int argc, char** argv) {
  log::set_sink(std::make_shared<NullSink>());
  const int pages = argc > 1 ? std::atoi(argv[1]) : DEFAULT_PAGES;
  std::vector<int> latencies;
  for (int i = 2; i < argc; ++i) latencies.push_back(std::atoi(argv[i]));
  if (latencies.empty()) latencies = {0, DEFAULT_LATENCY_MS};
  // Each run in its own process, so each peak memory figure is that run's own.
  for (const int latency : latencies) {
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      run(pages, latency);
      std::fflush(stdout);
      std::_Exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}
