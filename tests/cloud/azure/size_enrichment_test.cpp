#include "kelvora/cloud/azure/size_enrichment.hpp"

#include <gtest/gtest.h>

#include "cloud/azure/fake_az.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/pipeline/normalise.hpp"

namespace kelvora::cloud::azure {
namespace {

// A raw price record with the three name fields (the other keys do not matter here).
Value record(Value sku, Value meter = nullptr, Value product = "Virtual Machines Dv3 Series") {
  return Value{{"skuName", std::move(sku)},   {"meterName", std::move(meter)}, {"productName", std::move(product)},
               {"armRegionName", "westeurope"}, {"unitPrice", 0.1},              {"retailPrice", 0.1}};
}

// Both spellings of the memory field: releases of `az` on the older SDK (Debian's 2.45)
// print memoryInMb.
const Value SIZES = json::parse(R"([
  {"name": "Standard_D2s_v3", "numberOfCores": 2, "memoryInMb": 8192},
  {"name": "Standard_D4s_v3", "numberOfCores": 4, "memoryInMB": 16384},
  {"name": "Standard_B1ls", "numberOfCores": 1, "memoryInMB": 512},
  {"name": "Standard_NoMemory", "numberOfCores": 8},
  {"name": "Standard_F2", "numberOfCores": 2, "memoryInMB": 4096},
  {"name": "Standard_F2", "numberOfCores": 2, "memoryInMB": 2048},
  {"name": "", "numberOfCores": 2, "memoryInMB": 2048}
])");

TEST(EnrichWithSpecs, MatchesNamesWholeSplitOrNormalised) {
  struct Case {
    Value record;
    std::optional<std::int64_t> vcpu;
    std::optional<double> memory;
  };
  const Case cases[] = {
      {record("Standard_D4s_v3"), 4, 16.0},                     // as a size-map key
      {record("D2s v3"), 2, 8.0},                               // normalised, old memory spelling
      {record("D2s v3 Spot"), 2, 8.0},                          // "spot" is dropped by normalising
      {record("D2s v3 Low Priority"), std::nullopt, std::nullopt},
      {record("Basic / Standard_B1ls"), 1, 0.5},                // a piece of the split
      {record("", "D4s v3"), 4, 16.0},                          // an empty skuName: the meter
      {record(nullptr, nullptr, "Standard_F2"), 2, 2.0},        // the product; the later F2 wins
      {record("NoMemory"), std::nullopt, std::nullopt},         // left out of both maps
      {record("X9 v9", "D2s v3"), 2, 8.0},                      // the next candidate after a miss
      {Value("not a map"), std::nullopt, std::nullopt},
  };
  Records records;
  for (const auto& c : cases) records.push_back(c.record);
  log::Capture capture;
  int calls = 0;
  const Records out = enrich_with_specs(records, "northeurope", [&](const std::string& region) {
    ++calls;
    EXPECT_EQ(region, "northeurope");
    return SIZES;
  });
  ASSERT_EQ(out.size(), records.size());
  EXPECT_EQ(calls, 1);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto& c = cases[i];
    if (!c.vcpu) {
      EXPECT_EQ(out[i], c.record) << json::write(c.record);
      continue;
    }
    ASSERT_TRUE(out[i].contains("vCPU")) << json::write(c.record);
    EXPECT_EQ(out[i]["vCPU"], *c.vcpu) << json::write(c.record);
    EXPECT_TRUE(out[i]["vCPU"].is_number_integer());
    EXPECT_EQ(out[i]["MemoryGB"], *c.memory) << json::write(c.record);
    EXPECT_EQ(out[i].size(), c.record.size() + 2);
    EXPECT_EQ(std::prev(out[i].end()).key(), "MemoryGB");
  }
  EXPECT_EQ(capture.field("azure_sizes_loaded", "count"), 4);
  EXPECT_EQ(capture.field("azure_specs_enrichment_complete", "total"), 10);
  EXPECT_EQ(capture.field("azure_specs_enrichment_complete", "unmatched"), 3);
  EXPECT_EQ(capture.field("azure_specs_enrichment_start", "reference_region"), "northeurope");
}

TEST(EnrichWithSpecs, AnEmptyPriceListStillFetchesTheSizes) {
  log::Capture capture;
  testing::FakeAz az;
  az.on("vm list-sizes --location swedencentral --output json", SIZES.dump()).install();
  EXPECT_TRUE(enrich_with_specs({}, "swedencentral").empty());
  EXPECT_EQ(az.calls(), std::vector<std::string>{"vm list-sizes --location swedencentral --output json"});
  EXPECT_EQ(capture.field("azure_specs_enrichment_complete", "unmatched"), 0);
}

TEST(EnrichWithSpecs, ASizeListThatCannotBeHadFailsTheStep) {
  struct Case {
    int exit_code;
    std::string out;
    std::string err;
    const char* message_part;
  };
  const Case cases[] = {
      {1, "", testing::AZ_NOT_LOGGED_IN, "Please run 'az login'"},
      {1, "", "ERROR: No such location: 'nowhere'", "No such location"},
      {0, "WARNING: this is not JSON", "", "not JSON"},
      {0, R"({"value": []})", "", "not a list"},
  };
  log::Capture quiet;
  for (const auto& c : cases) {
    testing::FakeAz az;
    az.on("vm list-sizes*", c.out, c.exit_code, c.err).install();
    try {
      enrich_with_specs({record("D2s v3")}, "northeurope");
      ADD_FAILURE() << "no failure for " << c.message_part;
    } catch (const Error& error) {
      EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos) << error.what();
    }
  }
  // Without `az` on the search path at all.
  testing::ScopedEnv env;
  env.set("PATH", "/nonexistent");
  EXPECT_THROW(enrich_with_specs({}, "northeurope"), AzCliError);
}

// Fetched, enriched and normalised: Linux and Windows rows told apart by product name,
// and every row sized although az prints the old memory spelling.
TEST(EnrichWithSpecs, EnrichedRetailRowsNormaliseWithSizeAndSystem) {
  Value linux_row = record("D2s v3", "D2s v3", "Virtual Machines Dv3 Series");
  Value windows_row = record("D2s v3", "D2s v3", "Virtual Machines Dv3 Series Windows");
  for (Value* row : {&linux_row, &windows_row}) {
    (*row)["operatingSystem"] = nullptr;
    (*row)["priceType"] = nullptr;
  }
  log::Capture capture;
  const Records rows = pipeline::normalise_azure_live_records(
      enrich_with_specs({linux_row, windows_row}, "northeurope", [](const std::string&) { return SIZES; }));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["OS"], "Linux");
  EXPECT_EQ(rows[1]["OS"], "Windows");
  EXPECT_EQ(rows[0]["vCPU"], 2);
  EXPECT_EQ(rows[0]["MemoryGB"], 8.0);
}

}  // namespace
}  // namespace kelvora::cloud::azure
