// The offers list of a scan: reading `--offers`, carrying it through the dump, and the
// reasons given for Google VMs without a pack once Google offers are compared.

#include <gtest/gtest.h>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/engine/config.hpp"
#include "kelvora/engine/coverage.hpp"
#include "kelvora/engine/result.hpp"

namespace kelvora::engine {
namespace {

TEST(ParseOffers, NamesAllAndErrors) {
  const struct {
    const char* list;
    CloudSet clouds;
    const char* error;
  } cases[] = {
      {"aws,azure", {"aws", "azure"}, nullptr},
      {"GCP", {"gcp"}, nullptr},
      {" aws , gcp ", {"aws", "gcp"}, nullptr},
      {"all", {"aws", "azure", "gcp"}, nullptr},
      {"gcp,all,gcp", {"aws", "azure", "gcp"}, nullptr},
      {"", {}, "no cloud given (expected any of: aws, azure, gcp, all)"},
      {"oracle", {}, "unknown cloud 'oracle' (expected any of: aws, azure, gcp, all)"},
      {"aws,", {}, "unknown cloud '' (expected any of: aws, azure, gcp, all)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    try {
      EXPECT_EQ(parse_offers(c.list), c.clouds);
      EXPECT_EQ(c.error, nullptr);
    } catch (const InvalidArgumentError& error) {
      ASSERT_NE(c.error, nullptr) << error.what();
      EXPECT_STREQ(error.what(), c.error);
    }
  }
  EXPECT_EQ(EngineFields{}.offers, (CloudSet{"aws", "azure"}));
  EXPECT_FALSE(EngineConfig{}.candidate_options().offered.gcp);
  EXPECT_TRUE(EngineConfig({.offers = {"gcp"}}).candidate_options().offered.gcp);
  EXPECT_FALSE(EngineConfig({.offers = {"gcp"}}).candidate_options().offered.aws);
}

ScanResult minimal() {
  ScanResult result;
  result.provider = "gcp";
  result.started_at = parse_iso("2025-05-01T09:30:00Z");
  result.completed_at = result.started_at;
  return result;
}

TEST(DumpOffers, WrittenOnlyWhenNotTheDefault) {
  ScanResult result = minimal();
  EXPECT_EQ(scan_dump_text(result).find("\"offers\""), std::string::npos);
  result.offers = {"aws", "azure", "gcp"};
  const std::string text = scan_dump_text(result);
  EXPECT_NE(text.find("\"offers\": [\n    \"aws\",\n    \"azure\",\n    \"gcp\"\n  ]\n}"), std::string::npos) << text;
  EXPECT_EQ(scan_result_from_dump(json::parse(text)).offers, result.offers);
  EXPECT_EQ(scan_result_from_dump(json::parse(scan_dump_text(minimal()))).offers, ScanResult::default_offers());
}

Value google_profile(const char* id, const char* type, const char* region = "europe-west1") {
  return {{"workload_id", id}, {"provider", "GCP"}, {"region", region},
          {"instance_type", type}, {"vcpu", ""}, {"memory_gb", ""}};
}

TEST(GoogleCoverage, ReasonsFollowTheOffers) {
  ScanResult result = minimal();
  result.profiles = {google_profile("1", "e2-standard-4"), google_profile("2", "n2-custom-4-8192"),
                     google_profile("3", "c3-standard-4", "europe-west9")};
  for (const char* id : {"1", "2", "3"}) result.candidate_sets.assign(id, models::CandidateSet::read(Value::array()));
  const auto reasons = [&] {
    std::vector<std::string> out;
    for (const auto& workload : unanalysed_workloads(result)) out.push_back(workload.reason);
    return out;
  };
  EXPECT_EQ(reasons(), std::vector<std::string>(3, "no Google Cloud offers are compared yet"));

  result.offers = {"aws", "azure", "gcp"};
  EXPECT_EQ(reasons(), std::vector<std::string>(3, "no Google Cloud machine-type price list in this scan"));

  result.pricing_records = models::PricingRecords::from_records({Value{{"Provider", "GCP"}, {"Instance", "e2-standard-2"}, {"vCPU", 2}, {"MemoryGB", 8.0},
                                  {"Region", "europe-west1"}, {"OS", "Linux"}, {"PricePerHourUSD", 0.067},
                                  {"SourceFile", "gcp_machine_type:core+ram"}}});
  EXPECT_EQ(reasons(), (std::vector<std::string>{
                           "current size e2-standard-4 not in the price list for europe-west1",
                           "custom machine type n2-custom-4-8192 has no custom Core/Ram price for europe-west1",
                           "current size c3-standard-4 not in the price list (no Google Cloud prices for europe-west9)"}));
}

}  // namespace
}  // namespace kelvora::engine
