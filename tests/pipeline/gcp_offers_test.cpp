// Google machine-type rows in candidate generation: unseen unless Google is offered; when
// it is, Google VMs find their baseline by region code and machine type, and Google offers
// compete in every workload's band; an offers list can also leave a cloud out.

#include <gtest/gtest.h>

#include <set>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/models/pricing_records.hpp"
#include "kelvora/pipeline/candidates.hpp"
#include "kelvora/pipeline/profiling.hpp"

namespace kelvora::pipeline {
namespace {

Value price(const char* provider, const char* instance, Value vcpu, Value memory, const char* region, double usd,
            const char* source = "test") {
  return Value{{"Provider", provider},          {"Instance", instance}, {"vCPU", std::move(vcpu)},
               {"MemoryGB", std::move(memory)}, {"Region", region},     {"OS", "Linux"},
               {"PricePerHourUSD", usd},        {"SourceFile", source}};
}

Value profile(const char* provider, const char* id, const char* region, const char* instance_type) {
  Value row = Value::object();
  for (const char* column : PROFILE_FIELDNAMES) row[column] = "";
  row["workload_id"] = id;
  row["provider"] = provider;
  row["region"] = region;
  row["instance_type"] = instance_type;
  row["avg_cpu_util"] = "35.00";
  row["peak_cpu_util"] = "60.00";
  row["p95_cpu_util"] = "55.00";
  row["coefficient_of_variation"] = "0.3000";
  row["data_residency"] = nullptr;
  return row;
}

Records prices() {
  return {
      price("AWS", "m5.large", 2.0, 8.0, "EU (Ireland)", 0.107),
      price("AWS", "c5.large", 2.0, 4.0, "EU (Ireland)", 0.096),
      price("Azure", "D2s v5", 2, 8.0, "westeurope", 0.096),
      price("GCP", "N2 Instance Core running in Belgium", nullptr, nullptr, "europe-west1", 0.0347,
            "gcp_billing_catalog"),
      price("GCP", "n2-standard-2", 2, 8.0, "europe-west1", 0.0868, "gcp_machine_type:core+ram"),
      price("GCP", "n2-standard-2", 2, 8.0, "europe-west4", 0.0901, "gcp_machine_type:core+ram"),
      price("GCP", "e2-standard-2", 2, 8.0, "europe-west1", 0.0670, "gcp_machine_type:core+ram"),
  };
}

std::set<std::string> offers_of(const models::CandidateSet& set) {
  std::set<std::string> out;
  for (const auto& row : set.to_array())
    out.insert(row["Provider"].get<std::string>() + " " + row["Instance"].get<std::string>() + " " +
               row["Region"].get<std::string>());
  return out;
}

TEST(GcpOffers, UnseenUnlessOffered) {
  const auto records = models::PricingRecords::from_records(prices());
  const PriceTable table(records);
  const models::CandidateSet aws = build_candidates(profile("AWS", "i-1", "eu-west-1", "m5.large"), table);
  // c5.large has half the memory: outside the band either way.
  EXPECT_EQ(offers_of(aws), (std::set<std::string>{"AWS m5.large EU (Ireland)", "Azure D2s v5 westeurope"}));
  try {
    find_current_instance_row(profile("GCP", "7", "europe-west1", "n2-standard-2"), table);
    FAIL() << "a Google baseline without Google offers";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "Unsupported provider: gcp");
  }
}

TEST(GcpOffers, GoogleBaselineByRegionCodeAndOffersForEveryone) {
  const auto records = models::PricingRecords::from_records(prices());
  const PriceTable table(records, {.gcp = true});
  const Value baseline = find_current_instance_row(profile("GCP", "7", "europe-west4", "n2-standard-2"), table);
  EXPECT_EQ(baseline["Region"], "europe-west4");
  EXPECT_EQ(baseline["PricePerHourUSD"], 0.0901);

  const models::CandidateSet google = build_candidates(profile("GCP", "7", "europe-west4", "n2-standard-2"), table);
  ASSERT_FALSE(google.empty());
  EXPECT_EQ(google.row(0)["baseline_provider"], "GCP");
  EXPECT_EQ(google.row(0)["baseline_region"], "europe-west4");
  EXPECT_EQ(google.row(0)["baseline_resolved"], true);
  EXPECT_EQ(google.row(0)["Instance"], "e2-standard-2");  // the cheapest offer of the band
  EXPECT_EQ(offers_of(google), (std::set<std::string>{"AWS m5.large EU (Ireland)", "Azure D2s v5 westeurope", "GCP n2-standard-2 europe-west1",
                                                      "GCP n2-standard-2 europe-west4",
                                                      "GCP e2-standard-2 europe-west1"}));

  const models::CandidateSet aws = build_candidates(profile("AWS", "i-1", "eu-west-1", "m5.large"), table);
  EXPECT_EQ(offers_of(aws).count("GCP e2-standard-2 europe-west1"), 1u);
}

TEST(GcpOffers, OffersListLeavesCloudsOut) {
  const auto records = models::PricingRecords::from_records(prices());
  const PriceTable table(records, {.aws = false, .azure = false, .gcp = true});
  const models::CandidateSet aws = build_candidates(profile("AWS", "i-1", "eu-west-1", "m5.large"), table);
  EXPECT_EQ(aws.row(0)["baseline_instance"], "m5.large");  // baselines are found in every cloud
  EXPECT_EQ(offers_of(aws), (std::set<std::string>{"GCP n2-standard-2 europe-west1", "GCP n2-standard-2 europe-west4",
                                                   "GCP e2-standard-2 europe-west1"}));
}

TEST(GcpOffers, MissingGoogleBaselinesSayWhy) {
  const auto records = models::PricingRecords::from_records(prices());
  const PriceTable table(records, {.gcp = true});
  const struct {
    const char* type;
    const char* message;
  } cases[] = {
      {"n2-standard-2", nullptr},
      {"c3-standard-4", "Current GCP machine type not found in EU catalogue: c3-standard-4 in europe-west1"},
      {"n2-custom-4-16384",
       "Current GCP custom machine type has no custom Core/Ram price: n2-custom-4-16384 in europe-west1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    try {
      find_current_instance_row(profile("GCP", "7", "europe-west1", c.type), table);
      EXPECT_EQ(c.message, nullptr);
    } catch (const Error& error) {
      ASSERT_NE(c.message, nullptr) << error.what();
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  // Without a size in the profile, the workload's set stays empty and names the reason.
  log::Capture capture;
  const CandidateSets sets =
      build_candidate_sets(Table::from_records({profile("GCP", "7", "europe-west1", "n2-custom-4-16384")}), table, {});
  EXPECT_TRUE(sets.find("7")->empty());
  EXPECT_NE(json::write(capture.field("candidate_set_error", "error")).find("no custom Core/Ram price"),
            std::string::npos);
}

}  // namespace
}  // namespace kelvora::pipeline
