#include "kelvora/pipeline/analysis.hpp"

#include <gtest/gtest.h>

#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/pipeline/normalise.hpp"

namespace kelvora::pipeline {
namespace {

Value raw(const char* provider, const char* id, const char* where, const char* size, double avg,
          double p95, Value vcpu = nullptr, Value memory = nullptr) {
  Value w = Value::object();
  w["provider"] = provider;
  const bool azure = std::string_view(provider) == "Azure";
  w[azure ? "location" : "region"] = where;
  w[azure ? "vm_name" : "instance_id"] = id;
  w[azure ? "vm_size" : "instance_type"] = size;
  w["vcpu"] = std::move(vcpu);
  w["memory_gb"] = std::move(memory);
  w["data_residency_requirement"] = nullptr;
  w["avg_cpu_util"] = avg;
  w["peak_cpu_util"] = p95 + 2;
  w["min_cpu_util"] = 0.1;
  w["p50_cpu_util"] = avg;
  w["p95_cpu_util"] = p95;
  w["p99_cpu_util"] = p95 + 1;
  w["coefficient_of_variation"] = 0.2;
  w["observation_hours"] = 24;
  w["datapoint_count"] = 288;
  w["data_completeness"] = 1.0;
  w["workload_type"] = "compute_light";
  w["pattern"] = "steady";
  w["burstiness"] = "low";
  w["utilization_efficiency"] = avg / 100;
  return w;
}

models::PricingRecords pricing() {
  const Records aws = normalise_aws_live_records({
      json::parse(
          R"x({"InstanceType": "m5.large", "OS": "Linux", "VCpu": "2", "Memory": "8 GiB", "PricePerHour": "0.107", "Region": "EU (Ireland)"})x"),
      json::parse(
          R"x({"InstanceType": "t3.small", "OS": "Linux", "VCpu": "2", "Memory": "N/A", "PricePerHour": "0.0208", "Region": "EU (Ireland)"})x"),
  });
  const Records azure = normalise_azure_live_records({json::parse(
      R"({"skuName": "D2s v5", "meterName": "D2s v5", "productName": "Dsv5", "armRegionName": "westeurope",
          "unitPrice": 0.096, "retailPrice": 0.096, "operatingSystem": "Linux", "vCPU": 2, "MemoryGB": 8.0})")});
  return normalise_pricing(aws, azure);
}

TEST(Analyse, RunsProfilesCandidatesAndPacksAsAScanDoes) {
  log::Capture capture;
  const Records workloads = {
      raw("AWS", "i-1", "eu-west-1", "m5.large", 35.0, 50.0, 2),
      raw("Azure", "vm-1", "West Europe", "Standard_D2s_v5", 5.0, 10.0, 2, 8.0),
      raw("GCP", "123", "europe-west1", "n2-standard-2", 35.0, 50.0),
      raw("AWS", "i-1", "eu-west-1", "m5.large", 0.2, 0.5, 2),
  };
  const AnalysisOutput out =
      analyse(workloads, pricing(), {.candidates = {.top_n_per_band = 3}}, default_clock());
  EXPECT_EQ(out.profiles.size(), 4u);

  std::vector<std::string> ids;
  for (const auto& [id, set] : out.candidate_sets) ids.push_back(id);
  const Value sets = out.candidate_sets.to_value();
  // The two i-1 rows are two VMs to the analysis: each keeps its own set, never merged.
  EXPECT_EQ(ids, (std::vector<std::string>{"eu-west-1/i-1#1", "vm-1", "123", "eu-west-1/i-1#4"}));
  EXPECT_TRUE(sets["123"].is_array());
  EXPECT_TRUE(sets["123"].empty());

  // The later i-1 row is idle: 1 to 2 vCPU, so the unsized t3.small is out (NaN memory)
  // until the band is widened, which it is not here.
  const Value& idle = sets["eu-west-1/i-1#4"];
  ASSERT_EQ(idle.size(), 2u);
  EXPECT_EQ(idle[0]["band"], "idle_workload");
  EXPECT_EQ(idle[0]["Instance"], "D2s v5");
  EXPECT_TRUE(idle[0]["vCPU"].is_number_float());  // the price table's vCPU column holds reals
  EXPECT_EQ(idle[1]["Instance"], "m5.large");
  EXPECT_TRUE(idle[1]["vCPU"].is_number_float());

  // The Azure VM is quiet and steady: 1 to 1.5 vCPU has no offer, so the search widens and
  // the unsized AWS row comes in with a NaN memory cell.
  const Value& widened = sets["vm-1"];
  ASSERT_EQ(widened.size(), 3u);
  EXPECT_EQ(widened[0]["band"], "low_utilization_expanded");
  EXPECT_EQ(widened[0]["Instance"], "t3.small");
  const std::string text = json::write(widened[0], {.indent = -1});
  EXPECT_NE(text.find(R"("MemoryGB": NaN)"), std::string::npos);
  EXPECT_EQ(widened[0]["baseline_instance"], "D2s v5");
  EXPECT_EQ(widened[0].size(), 23u);

  ASSERT_EQ(out.decision_packs.size(), 3u);
  EXPECT_EQ(out.decision_packs[0].workload.workload_id, "eu-west-1/i-1#1");
  EXPECT_EQ(out.decision_packs[0].workload.cpu_utilization.average_percent, 35.0);
  EXPECT_EQ(out.decision_packs[1].workload.workload_id, "vm-1");
  EXPECT_FALSE(out.decision_packs[1].candidates.at(0).memory_gb.has_value());
  EXPECT_EQ(out.decision_packs[2].workload.workload_id, "eu-west-1/i-1#4");
  EXPECT_EQ(out.decision_packs[2].workload.cpu_utilization.average_percent, 0.2);
  EXPECT_EQ(capture.field("workload_ids_qualified", "ids"), "i-1");

  const auto names = capture.names();
  const auto first_pack = std::find(names.begin(), names.end(), "decision_pack_built");
  const auto last_set = std::find(names.rbegin(), names.rend(), "candidate_set_built");
  EXPECT_LE(std::distance(names.begin(), last_set.base()),
            std::distance(names.begin(), first_pack));
}

TEST(Analyse, NothingToCompareAgainst) {
  const Records workloads = {raw("AWS", "i-1", "eu-west-1", "m5.large", 35.0, 50.0, 2)};
  const AnalysisOutput no_prices = analyse(workloads, models::PricingRecords{}, {}, default_clock());
  EXPECT_EQ(no_prices.profiles.size(), 1u);
  EXPECT_TRUE(no_prices.candidate_sets.empty());
  EXPECT_TRUE(no_prices.decision_packs.empty());

  const AnalysisOutput nothing = analyse({}, pricing(), {}, default_clock());
  EXPECT_TRUE(nothing.profiles.empty());
  EXPECT_TRUE(nothing.candidate_sets.empty());
  EXPECT_TRUE(nothing.decision_packs.empty());

  // Every set empty: no packs at all.
  const AnalysisOutput gcp =
      analyse({raw("GCP", "1", "europe-west1", "e2", 5, 5)}, pricing(), {}, default_clock());
  EXPECT_EQ(json::write(gcp.candidate_sets.to_value(), {.indent = -1}), R"({"1": []})");
  EXPECT_TRUE(gcp.decision_packs.empty());
}

// Memory history on a raw workload reaches candidate generation and the pack's evidence,
// while the profile rows keep their fixed columns.
TEST(Analyse, MemoryHistoryTravelsBesideTheProfiles) {
  Value measured = raw("AWS", "i-1", "eu-west-1", "m5.large", 35.0, 50.0, 2);
  measured["memory_source"] = "cloudwatch_agent";
  measured["p99_memory_util"] = 90.0;
  const Records workloads = {measured, raw("Azure", "vm-1", "West Europe", "Standard_D2s_v5", 35.0, 50.0, 2, 8.0)};
  const FixedClock clock{parse_iso("2025-05-01T09:31:00Z")};
  const AnalysisOutput plain = analyse(workloads, pricing(), {}, clock);
  ASSERT_EQ(plain.decision_packs.size(), 2u);
  EXPECT_EQ(plain.profiles, analyse({raw("AWS", "i-1", "eu-west-1", "m5.large", 35.0, 50.0, 2),
                                     workloads[1]}, pricing(), {}, clock).profiles);
  for (const auto& pack : plain.decision_packs) ASSERT_TRUE(pack.evidence.has_value()) << pack.decision_pack_id;
  EXPECT_TRUE(plain.decision_packs[0].evidence->memory_history);
  EXPECT_FALSE(plain.decision_packs[1].evidence->memory_history);
  EXPECT_EQ(plain.decision_packs[0].evidence->memory_rule, "none");

  const AnalysisOptions aware{.candidates = {.memory_aware = MemoryAware::Yes},
                              .decision_packs = {.memory_aware = MemoryAware::Yes}};
  const AnalysisOutput sized = analyse(workloads, pricing(), aware, clock);
  // 90 % of 8 GiB with headroom is 9 GiB: no offer here has that much, so the current VM
  // stays the only candidate.
  const models::CandidateSet* sized_set = sized.candidate_sets.find("i-1");
  const models::CandidateSet* plain_set = plain.candidate_sets.find("i-1");
  ASSERT_NE(sized_set, nullptr);
  ASSERT_NE(plain_set, nullptr);
  ASSERT_EQ(sized_set->size(), 1u);
  EXPECT_EQ(sized_set->lead().band, "current_only");
  ASSERT_FALSE(plain_set->empty());
  EXPECT_NE(plain_set->lead().band, "current_only");
  for (const auto& pack : sized.decision_packs) ASSERT_TRUE(pack.evidence.has_value()) << pack.decision_pack_id;
  EXPECT_EQ(sized.decision_packs[0].evidence->memory_rule, "history");
  EXPECT_EQ(sized.decision_packs[0].evidence->memory_floor_gb, 9.0);
  EXPECT_EQ(sized.decision_packs[1].evidence->memory_rule, "provisioned");
}

}  // namespace
}  // namespace kelvora::pipeline
