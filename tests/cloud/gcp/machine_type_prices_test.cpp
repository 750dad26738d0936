// Machine-type prices derived from catalogue rates written the way the Cloud Billing
// catalogue writes them: the family table, the shared-core and flat special cases, the
// SKUs that must never stand in for an on-demand rate, and the gaps (a missing RAM rate,
// a family absent from a region, an unknown family, accelerator types, custom types).

#include "kelvora/cloud/gcp/machine_type_prices.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "kelvora/core/log.hpp"

namespace kelvora::cloud::gcp {
namespace {

constexpr const char* EW1 = "europe-west1";
constexpr const char* EW4 = "europe-west4";

// A raw GCP price record as the catalogue fetch returns it.
Value rate(const std::string& description, const std::string& region, double price,
           const std::string& usage = "OnDemand") {
  return {{"InstanceFamily", "Compute"}, {"Description", description}, {"PricePerHour", price},
          {"Currency", "USD"},           {"Region", region},           {"UsageType", usage}};
}

MachineTypeShape shape(const std::string& name, std::int64_t cpus, double memory_mb, std::set<std::string> regions,
                       bool accelerators = false) {
  return {.name = name,
          .guest_cpus = cpus,
          .memory_gib = memory_mb / MIB_PER_GIB,
          .shared_cpu = name.starts_with("e2-m") || name.starts_with("e2-s") || name.starts_with("f1") ||
                        name.starts_with("g1"),
          .has_accelerators = accelerators,
          .regions = std::move(regions)};
}

Records catalogue() {
  return {
      // An exact on-demand description billed as preemptible must not be taken, even first.
      rate("N2 Instance Core running in Belgium", EW1, 0.001, "Preemptible"),
      rate("Preemptible N2 Instance Core running in Belgium", EW1, 0.008416, "Preemptible"),
      rate("Spot Preemptible N2 Instance Core running in Belgium", EW1, 0.007, "Preemptible"),
      rate("Commitment v1: N2 Cpu in Belgium for 1 Year", EW1, 0.021907, "Commit1Yr"),
      rate("N2 Sole Tenancy Instance Core running in Belgium", EW1, 0.5),
      rate("N2 Instance Core running in Belgium", EW1, 0.034773),
      rate("N2 Instance Ram running in Belgium", EW1, 0.004661),
      rate("N2 Custom Instance Core running in Belgium", EW1, 0.036511),
      rate("N2 Custom Instance Ram running in Belgium", EW1, 0.004894),
      rate("N1 Predefined Instance Core running in EMEA", EW1, 0.034802),
      rate("N1 Predefined Instance Ram running in EMEA", EW1, 0.004664),
      rate("N2D AMD Instance Core running in Belgium", EW1, 0.030255),
      rate("N2D AMD Instance Ram running in Belgium", EW1, 0.004055),
      rate("Compute optimized Core running in Belgium", EW1, 0.03834),
      rate("Compute optimized Ram running in Belgium", EW1, 0.005137),
      rate("E2 Instance Core running in Belgium", EW1, 0.023935),
      rate("E2 Instance Ram running in Belgium", EW1, 0.003208),
      rate("Micro Instance with burstable CPU running in EMEA", EW1, 0.0084),
      rate("Small Instance with 1 VCPU running in EMEA", EW1, 0.0289),
      rate("C3 Instance Core running in Belgium", EW1, 0.038542),  // no C3 RAM rate in Belgium
      rate("Memory-optimized Upgrade Premium for Memory-optimized Instance Core running in Belgium", EW1, 0.9),
      rate("N2 Instance Core running in Netherlands", EW4, 0.034773),
      rate("N2 Instance Ram running in Netherlands", EW4, 0.004661),
      rate("N2 Instance Ram running in Netherlands", EW4, 0.09),  // a later duplicate: the first counts
  };
}

MachineTypeCatalog machine_types() {
  MachineTypeCatalog catalog;
  for (auto& type : {shape("n2-standard-4", 4, 16384, {EW1, EW4}), shape("n1-standard-2", 2, 7680, {EW1}),
                     shape("n2d-highmem-2", 2, 16384, {EW1, EW4}), shape("c2-standard-4", 4, 16384, {EW1}),
                     shape("e2-micro", 2, 1024, {EW1}), shape("e2-small", 2, 2048, {EW1}),
                     shape("e2-medium", 2, 4096, {EW1}), shape("e2-standard-2", 2, 8192, {EW1}),
                     shape("f1-micro", 1, 614, {EW1}), shape("g1-small", 1, 1740, {EW1}),
                     shape("a2-highgpu-1g", 12, 87040, {EW1}, true), shape("c3-standard-4", 4, 16384, {EW1}),
                     shape("c3-highcpu-4", 4, 8192, {EW1}), shape("z9-standard-2", 2, 8192, {EW1}),
                     shape("z9-standard-4", 4, 16384, {EW1}), shape("n2-standard-8", 8, 32768, {EW1})})
    catalog.emplace(type.name, type);
  return catalog;
}

const Value* find_row(const Records& rows, const std::string& name, const std::string& region) {
  for (const auto& row : rows)
    if (row["Instance"] == name && row["Region"] == region) return &row;
  return nullptr;
}

TEST(MachineTypePrices, DerivedFromFamilyRatesPerRegion) {
  struct Case {
    const char* type;
    const char* region;
    std::optional<double> price;  // none: not offered there
    const char* source = "gcp_machine_type:core+ram";
  };
  const Case cases[] = {
      {"n2-standard-4", EW1, 4 * 0.034773 + 16 * 0.004661},
      {"n2-standard-4", EW4, 4 * 0.034773 + 16 * 0.004661},
      {"n2-standard-8", EW1, 8 * 0.034773 + 32 * 0.004661},
      {"n1-standard-2", EW1, 2 * 0.034802 + 7.5 * 0.004664},
      {"n2d-highmem-2", EW1, 2 * 0.030255 + 16 * 0.004055},
      {"n2d-highmem-2", EW4, std::nullopt},  // no N2D rates in the Netherlands
      {"c2-standard-4", EW1, 4 * 0.03834 + 16 * 0.005137},
      {"e2-standard-2", EW1, 2 * 0.023935 + 8 * 0.003208},
      {"e2-micro", EW1, 0.25 * 0.023935 + 1 * 0.003208, "gcp_machine_type:shared-core"},
      {"e2-small", EW1, 0.5 * 0.023935 + 2 * 0.003208, "gcp_machine_type:shared-core"},
      {"e2-medium", EW1, 1 * 0.023935 + 4 * 0.003208, "gcp_machine_type:shared-core"},
      {"f1-micro", EW1, 0.0084, "gcp_machine_type:flat"},
      {"g1-small", EW1, 0.0289, "gcp_machine_type:flat"},
      {"a2-highgpu-1g", EW1, std::nullopt},  // its GPUs are priced apart
      {"c3-standard-4", EW1, std::nullopt},  // the RAM rate is missing
      {"z9-standard-2", EW1, std::nullopt},  // not a family of the table
      {"n1-standard-2", EW4, std::nullopt},  // not listed in that region's zones
  };
  log::Capture capture;
  const Records rows = derive_machine_type_prices(catalogue(), machine_types());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " in " + c.region);
    const Value* row = find_row(rows, c.type, c.region);
    if (!c.price) {
      EXPECT_EQ(row, nullptr);
      continue;
    }
    ASSERT_NE(row, nullptr);
    EXPECT_NEAR((*row)["PricePerHourUSD"].get<double>(), *c.price, 1e-12);
    EXPECT_EQ((*row)["SourceFile"], c.source);
    EXPECT_EQ((*row)["Provider"], "GCP");
    EXPECT_EQ((*row)["OS"], "Linux");
  }
  EXPECT_EQ(rows.size(), 12u);

  // Region by region, by name within one; sizes from the shape (guestCpus, not billed vCPUs).
  const Value& micro = *find_row(rows, "e2-micro", EW1);
  std::vector<std::string> keys;
  for (const auto& [key, value] : micro.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Provider", "Instance", "vCPU", "MemoryGB", "Region", "OS",
                                            "PricePerHourUSD", "SourceFile"}));
  EXPECT_EQ(micro["vCPU"], 2);
  EXPECT_EQ(micro["MemoryGB"], 1.0);
  EXPECT_EQ(rows.front()["Region"], EW1);
  EXPECT_EQ(rows.back()["Region"], EW4);
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end() - 1, [](const Value& a, const Value& b) {
    return a["Instance"].get<std::string>() < b["Instance"].get<std::string>();
  }));

  // A family without a rate is logged once per family and region, not per type.
  std::vector<std::string> unpriced;
  for (const auto& event : capture.events()) {
    if (event.name != "gcp_machine_family_unpriced") continue;
    std::string line;
    for (const auto& [key, value] : event.fields) line += value.get<std::string>() + " ";
    unpriced.push_back(line);
  }
  std::sort(unpriced.begin(), unpriced.end());
  EXPECT_EQ(unpriced, (std::vector<std::string>{"c3 europe-west1 ram ", "n2d europe-west4 core and ram "}));
  const auto names = capture.names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "gcp_machine_family_unknown"), 1);
  EXPECT_EQ(capture.field("gcp_machine_family_unknown", "family"), "z9");
}

TEST(MachineTypePrices, CustomTypesOfRunningVmsFromCustomRates) {
  log::Capture capture;
  const Records rows = derive_machine_type_prices(
      catalogue(), {},
      {{"n2-custom-6-12288", EW1}, {"n2-custom-6-12288", EW1}, {"custom-4-16384", EW1},
       {"n2-custom-2-4096", EW4}, {"e2-custom-medium-2048", EW1}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["Instance"], "n2-custom-6-12288");
  EXPECT_EQ(rows[0]["vCPU"], 6);
  EXPECT_EQ(rows[0]["MemoryGB"], 12.0);
  EXPECT_NEAR(rows[0]["PricePerHourUSD"].get<double>(), 6 * 0.036511 + 12 * 0.004894, 1e-12);
  EXPECT_EQ(rows[0]["SourceFile"], "gcp_machine_type:custom");

  std::vector<std::string> unresolved;
  for (const auto& event : capture.events())
    if (event.name == "gcp_custom_machine_type_unresolved")
      unresolved.push_back(event.fields[0].second.get<std::string>() + ": " + event.fields[2].second.get<std::string>());
  EXPECT_EQ(unresolved,
            (std::vector<std::string>{
                "custom-4-16384: no custom core and custom ram price for n1 custom machine types in europe-west1",
                "n2-custom-2-4096: no custom core and custom ram price for n2 custom machine types in europe-west4",
                "e2-custom-medium-2048: not a custom machine type name with a vCPU count and a memory size"}));
}

TEST(MachineTypePrices, CustomNamesAndSharedCores) {
  struct Case {
    const char* name;
    std::optional<CustomSize> size;
  };
  const Case cases[] = {
      {"custom-4-16384", CustomSize{"n1", 4, 16.0, false}},
      {"n2-custom-8-32768", CustomSize{"n2", 8, 32.0, false}},
      {"n2d-custom-2-20480-ext", CustomSize{"n2d", 2, 20.0, true}},
      {"n2-standard-4", std::nullopt},
      {"n2-custom-0-1024", std::nullopt},
      {"n2-custom-4", std::nullopt},
      {"e2-custom-small-1024", std::nullopt},
      {"n2custom-4-4096", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto size = parse_custom_machine_type(c.name);
    ASSERT_EQ(size.has_value(), c.size.has_value());
    if (!size) continue;
    EXPECT_EQ(size->family, c.size->family);
    EXPECT_EQ(size->vcpus, c.size->vcpus);
    EXPECT_EQ(size->memory_gib, c.size->memory_gib);
    EXPECT_EQ(size->extended_memory, c.size->extended_memory);
  }
  EXPECT_EQ(shared_core_vcpus("e2-micro"), 0.25);
  EXPECT_EQ(shared_core_vcpus("e2-standard-2"), std::nullopt);
  // One family per prefix in the table.
  std::set<std::string_view> prefixes;
  for (const auto& family : machine_families()) EXPECT_TRUE(prefixes.insert(family.prefix).second) << family.prefix;
}

}  // namespace
}  // namespace kelvora::cloud::gcp
