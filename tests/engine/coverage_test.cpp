#include "kelvora/engine/coverage.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kelvora::engine {
namespace {

Value price(const char* provider, const char* region, const char* instance, double hourly) {
  return {{"Provider", provider}, {"Instance", instance}, {"vCPU", 4.0},          {"MemoryGB", 16.0},
          {"Region", region},     {"OS", "Linux"},       {"PricePerHourUSD", hourly}, {"SourceFile", "test"}};
}

Value profile(const char* id, const char* provider, const char* region, const char* type, const char* memory = "") {
  return {{"workload_id", id}, {"provider", provider}, {"region", region},
          {"instance_type", type}, {"vcpu", "4"}, {"memory_gb", memory}};
}

models::DecisionPack a_pack(const char* id) {
  return models::DecisionPack::read({{"workload", {{"workload_id", id}}}, {"candidates", Value::array({1})}});
}

// One VM per way of ending without a pack, next to VMs that got one.
ScanResult fleet() {
  ScanResult result;
  result.pricing_records = models::PricingRecords::from_records({price("AWS", "EU (Ireland)", "m5.xlarge", 0.2),
                            price("Azure", "westeurope", "D4s v5", 0.19)});
  result.profiles = {
      profile("with-pack", "AWS", "eu-west-1", "m5.xlarge"),
      profile("gcp-1", "GCP", "europe-west1", "e2-standard-4"),
      profile("paris", "AWS", "eu-west-3", "r5.xlarge"),
      profile("ireland-unknown-size", "AWS", "eu-west-1", "r5.xlarge"),
      profile("ireland-sized", "AWS", "eu-west-1", "x9.huge", "16.0"),
      profile("band-empty", "Azure", "West Europe", "Standard_D4s_v5"),
      profile("not-searched", "Azure", "westeurope", "Standard_D4s_v5"),
      profile("pack-failed", "AWS", "eu-west-1", "m5.xlarge"),
      profile("other-cloud", "Oracle", "eu-frankfurt-1", "VM.Standard3"),
      profile("gcp-1", "GCP", "europe-west1", "e2-standard-4"),  // listed once
  };
  for (const char* id : {"with-pack", "gcp-1", "paris", "ireland-unknown-size", "ireland-sized", "band-empty",
                         "other-cloud"})
    result.candidate_sets.assign(id, models::CandidateSet::read(Value::array()));
  result.candidate_sets.assign("with-pack", models::CandidateSet::read(Value::array({Value::object()})));
  result.candidate_sets.assign("pack-failed", models::CandidateSet::read(Value::array({Value::object()})));
  result.raw_workloads = {
      {{"provider", "AWS"}, {"instance_id", "with-pack"}},
      {{"provider", "Azure"}, {"vm_name", "never-profiled"}, {"location", "northeurope"}, {"vm_size", "Standard_B2s"}},
  };
  result.decision_packs = {a_pack("with-pack")};
  return result;
}

TEST(UnanalysedWorkloads, NamesEveryVmWithoutAPackAndWhy) {
  const auto missing = unanalysed_workloads(fleet());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"gcp-1", "no Google Cloud offers are compared yet"},
      {"paris", "current size r5.xlarge not in the price list (no AWS prices for eu-west-3)"},
      {"ireland-unknown-size", "current size r5.xlarge not in the price list for eu-west-1"},
      {"ireland-sized", "no candidate in its band"},
      {"band-empty", "no candidate in its band"},
      {"not-searched", "no candidate search was run for it"},
      {"pack-failed", "its decision pack could not be built (see the log)"},
      {"other-cloud", "offers for Oracle are not compared"},
      {"never-profiled", "no CPU profile was built"},
  };
  ASSERT_EQ(missing.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(missing[i].workload_id, expected[i].first);
    EXPECT_EQ(missing[i].reason, expected[i].second) << expected[i].first;
  }
  EXPECT_EQ(missing[1].provider, "AWS");
  EXPECT_EQ(missing[1].region, "eu-west-3");
  EXPECT_EQ(missing[1].instance_type, "r5.xlarge");
  EXPECT_EQ(missing.back().region, "northeurope");
  EXPECT_EQ(missing.back().instance_type, "Standard_B2s");
}

TEST(UnanalysedWorkloads, ACloudWithoutPriceListSaysSo) {
  ScanResult result;
  result.profiles = {profile("vm-1", "Azure", "westeurope", "Standard_D4s_v5")};
  result.candidate_sets.assign("vm-1", models::CandidateSet::read(Value::array()));
  result.pricing_records = models::PricingRecords::from_records({price("AWS", "EU (Ireland)", "m5.xlarge", 0.2)});
  const auto missing = unanalysed_workloads(result);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].reason, "no Azure price list in this scan");
}

// Rows written other than the normalisers write them (a provider in other letters and
// spaces, a region left out) and Google rows of the catalogue alone answer as the plain ones.
TEST(UnanalysedWorkloads, RowsOfEveryFormAnswerWhichCloudsAndRegionsAreListed) {
  Value odd_aws = price(" aws ", " EU (Paris) ", "c5.large", 0.1);
  Value no_region = price("Azure", "", "D2s v5", 0.1);
  no_region.erase("Region");
  Value catalogue = price("GCP", "europe-west1", "", 0.01);
  catalogue["SourceFile"] = "gcp_catalog";
  Value machine_type = price("GCP", "europe-west4", "n2-standard-4", 0.2);
  machine_type["SourceFile"] = "gcp_machine_type:n2";

  ScanResult result;
  result.offers = {"aws", "azure", "gcp"};
  result.profiles = {profile("paris", "AWS", "eu-west-3", "r5.xlarge"),
                     profile("nowhere", "Azure", "", "Standard_B2s"),
                     profile("gcp-1", "GCP", "europe-west1", "e2-standard-4")};
  for (const char* id : {"paris", "nowhere", "gcp-1"})
    result.candidate_sets.assign(id, models::CandidateSet::read(Value::array()));

  result.pricing_records = models::PricingRecords::from_records({odd_aws, no_region, catalogue});
  auto missing = unanalysed_workloads(result);
  ASSERT_EQ(missing.size(), 3u);
  EXPECT_EQ(missing[0].reason, "current size r5.xlarge not in the price list for eu-west-3");
  EXPECT_EQ(missing[1].reason, "current size Standard_B2s not in the price list for its region");
  EXPECT_EQ(missing[2].reason, "no Google Cloud machine-type price list in this scan");

  result.pricing_records = models::PricingRecords::from_records({catalogue, machine_type});
  missing = unanalysed_workloads(result);
  ASSERT_EQ(missing.size(), 3u);
  EXPECT_EQ(missing[0].reason, "no AWS price list in this scan");
  EXPECT_EQ(missing[2].reason, "current size e2-standard-4 not in the price list for europe-west1");
}

TEST(UnanalysedWorkloads, NothingMissingWhenEveryVmHasAPack) {
  ScanResult result;
  result.profiles = {profile("a", "AWS", "eu-west-1", "m5.xlarge")};
  result.decision_packs = {a_pack("a")};
  EXPECT_TRUE(unanalysed_workloads(result).empty());
  EXPECT_TRUE(unanalysed_workloads(ScanResult{}).empty());
}

TEST(CloudDisplayName, NamesTheThreeClouds) {
  EXPECT_EQ(cloud_display_name("aws"), "AWS");
  EXPECT_EQ(cloud_display_name("Azure"), "Azure");
  EXPECT_EQ(cloud_display_name(" GCP "), "Google Cloud");
  EXPECT_EQ(cloud_display_name("Oracle"), "Oracle");
}

}  // namespace
}  // namespace kelvora::engine
