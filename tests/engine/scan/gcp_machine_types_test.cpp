// A scan with Google offers: machine-type rows after the catalogue rows, Google VMs with a
// baseline and a pack, and a machine-type listing that fails costing only those rows.

#include <gtest/gtest.h>

#include <stdexcept>

#include "kelvora/cloud/gcp/machine_type_prices.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/engine/scan.hpp"

namespace kelvora::engine {
namespace {

Value sku(const std::string& description, double price) {
  return {{"InstanceFamily", "Compute"}, {"Description", description}, {"PricePerHour", price},
          {"Currency", "USD"}, {"Region", "europe-west1"}, {"UsageType", "OnDemand"}};
}

Value google_vm(const std::string& id, const std::string& type) {
  return {{"provider", "GCP"},          {"region", "europe-west1"}, {"zone", "europe-west1-b"},
          {"instance_id", id},          {"instance_type", type},    {"vcpu", nullptr},
          {"memory_gb", nullptr},       {"avg_cpu_util", 35.0},     {"peak_cpu_util", 60.0},
          {"p95_cpu_util", 55.0},       {"pattern", "steady"},      {"observation_hours", 24},
          {"datapoint_count", 288},     {"data_residency_requirement", nullptr}};
}

struct GoogleOnly {
  int listings = 0;
  bool listing_fails = false;

  ScanStages stages() {
    ScanStages s;
    s.fetch_aws_pricing = [](const EngineConfig&, StageReport&) -> models::AwsPriceRows { throw std::runtime_error("no AWS"); };
    s.fetch_azure_pricing = [](const EngineConfig&, StageReport&) -> Records { throw std::runtime_error("no Azure"); };
    s.enrich_azure_specs = [](const Records& raw, const EngineConfig&) { return raw; };
    s.fetch_gcp_pricing = [](const EngineConfig&, StageReport&) {
      return Records{sku("E2 Instance Core running in Belgium", 0.0239), sku("E2 Instance Ram running in Belgium", 0.0032),
                     sku("N2 Custom Instance Core running in Belgium", 0.0365),
                     sku("N2 Custom Instance Ram running in Belgium", 0.0049)};
    };
    s.discover_aws = [](const EngineConfig&, StageReport&) { return Records{}; };
    s.discover_azure = [](const EngineConfig&, StageReport&) { return Records{}; };
    s.discover_gcp = [](const EngineConfig&, StageReport&) {
      return Records{google_vm("1", "e2-standard-4"), google_vm("2", "n2-custom-4-8192")};
    };
    s.price_gcp_machine_types = [this](const EngineConfig&, const Records& gcp_raw, const Records& workloads) {
      ++listings;
      if (listing_fails) throw std::runtime_error("Compute Engine machineTypes.aggregatedList: 403 PERMISSION_DENIED");
      cloud::gcp::MachineTypeCatalog catalog;
      for (auto [name, cpus, gib] : {std::tuple{"e2-standard-2", 2, 8.0}, std::tuple{"e2-standard-4", 4, 16.0}})
        catalog[name] = {.name = name, .guest_cpus = cpus, .memory_gib = gib, .regions = {"europe-west1"}};
      return cloud::gcp::derive_machine_type_prices(gcp_raw, catalog, cloud::gcp::custom_machine_uses(workloads));
    };
    return s;
  }
};

std::vector<std::string> row_names(const models::PricingRecords& rows) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < rows.size(); ++i) out.push_back(rows.record(i)["Instance"].get<std::string>());
  return out;
}

TEST(ScanGoogleOffers, MachineTypeRowsBaselinesAndPacks) {
  GoogleOnly google;
  const log::Capture quiet;
  const ScanResult result = scan("gcp", EngineConfig({.offers = {"aws", "azure", "gcp"}}), google.stages());
  EXPECT_EQ(google.listings, 1);
  EXPECT_EQ(row_names(result.pricing_records),
            (std::vector<std::string>{"E2 Instance Core running in Belgium", "E2 Instance Ram running in Belgium",
                                      "N2 Custom Instance Core running in Belgium",
                                      "N2 Custom Instance Ram running in Belgium", "e2-standard-2", "e2-standard-4",
                                      "n2-custom-4-8192"}));
  EXPECT_EQ(result.offers, (std::vector<std::string>{"aws", "azure", "gcp"}));
  ASSERT_EQ(result.decision_packs.size(), 2u);
  const Value pack = result.decision_packs[0].to_record();
  EXPECT_EQ(pack["workload"]["current_vm"]["instance_type"], "e2-standard-4");
  EXPECT_NEAR(pack["workload"]["current_cost"]["price_per_hour_usd"].get<double>(), 4 * 0.0239 + 16 * 0.0032, 1e-12);
  for (const auto& candidate : pack["candidates"]) {
    EXPECT_EQ(candidate["provider"], "GCP");
    EXPECT_EQ(candidate["changes"]["region_change"], false);  // region codes on both sides
  }
  EXPECT_EQ(result.decision_packs[1].workload.current_vm.instance_type, "n2-custom-4-8192");
}

TEST(ScanGoogleOffers, NotAskedNothingChanges) {
  GoogleOnly google;
  const log::Capture quiet;
  const ScanResult result = scan("gcp", EngineConfig{}, google.stages());
  EXPECT_EQ(google.listings, 0);
  EXPECT_EQ(result.pricing_records.size(), 4u);
  EXPECT_TRUE(result.decision_packs.empty());
  EXPECT_EQ(result.offers, ScanResult::default_offers());
}

TEST(ScanGoogleOffers, FailingListingLeavesOnlyTheCatalogueRows) {
  GoogleOnly google;
  google.listing_fails = true;
  log::Capture capture;
  const ScanResult result = scan("gcp", EngineConfig({.offers = {"gcp"}}), google.stages());
  EXPECT_EQ(result.pricing_records.size(), 4u);
  EXPECT_EQ(result.raw_workloads.size(), 2u);
  EXPECT_TRUE(result.decision_packs.empty());
  EXPECT_NE(capture.field("engine_gcp_machine_types_failed", "error").get<std::string>().find("403"),
            std::string::npos);
  EXPECT_NE(capture.find("engine_scan_complete"), nullptr);
}

}  // namespace
}  // namespace kelvora::engine
