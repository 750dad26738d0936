#include "kelvora/pipeline/candidates.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <set>

#include "support/candidates_reference.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/pipeline/profiling.hpp"

namespace kelvora::pipeline {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

Value price(const char* provider, const char* instance, Value vcpu, Value memory,
            const char* region, const char* os, double usd) {
  return Value{{"Provider", provider},          {"Instance", instance}, {"vCPU", std::move(vcpu)},
               {"MemoryGB", std::move(memory)}, {"Region", region},     {"OS", os},
               {"PricePerHourUSD", usd},        {"SourceFile", "test"}};
}

// A profile row as profiling writes it (every value text), with fields overridden.
Value profile(const char* provider, const char* id, const char* region, const char* instance_type,
              Value overrides = {}) {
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
  row["workload_type"] = "compute_moderate";
  row["burstiness"] = "moderate";
  row["data_residency"] = nullptr;
  if (overrides.is_object())
    for (const auto& [key, value] : overrides.items()) row[key] = value;
  return row;
}

std::vector<std::string> instances(const models::CandidateSet& set) {
  std::vector<std::string> out;
  for (const auto& row : set.to_array())
    out.push_back(row["Instance"].get<std::string>() + "@" + json::write(row["PricePerHourUSD"]));
  return out;
}

// Baseline: AWS m5.large in EU (Ireland), 2 vCPU and 8 GiB at 0.107 (Linux).
Records aws_grid() {
  return {
      price("AWS", "m5.large", 2.0, 8.0, "EU (Ireland)", "Windows", 0.188),
      price("AWS", "m5.large", 2.0, 8.0, "EU (Ireland)", "Linux", 0.107),
      price("AWS", "m5.large", 2.0, 8.0, "EU (Ireland)", "Linux", 0.0),
      price("AWS", "m5.large", 2.0, 8.0, "EU (London)", "Linux", 0.111),
      price("AWS", "t3.micro", 1.0, 1.0, "EU (Ireland)", "Linux", 0.0114),
      price("AWS", "t3.small", 1.0, 2.0, "EU (Ireland)", "Linux", 0.0228),
      price("AWS", "t3.medium", 1.0, 4.0, "EU (Ireland)", "Linux", 0.0456),
      price("AWS", "c5.large", 2.0, 4.0, "EU (Ireland)", "Linux", 0.096),
      price("AWS", "m6g.medium", 1.5, 6.0, "EU (Ireland)", "Linux", 0.045),
      price("AWS", "r5.large", 2.0, 16.0, "EU (Ireland)", "Linux", 0.141),
      price("AWS", "m5.xlarge", 3.0, 12.0, "EU (Ireland)", "Linux", 0.2),
      price("AWS", "m5.2xlarge", 4.0, 16.0, "EU (Ireland)", "Linux", 0.4),
      price("Azure", "D2s v5", 2, 8.0, "westeurope", "Linux", 0.096),
      price("Azure", "D2s v5 Spot", 2, 8.0, "westeurope", "Linux", 0.02),
      price("Azure", "E2s v5", 2, 16.0, "westeurope", "Windows", 0.05),
      price("AWS", "m5.large", 2.0, 8.0, "EU (Ireland)", "Unknown", 0.001),
      price("GCP", "N2 core", nullptr, nullptr, "europe-west1", "Linux", 0.03),
  };
}

TEST(FindCurrentInstanceRow, AwsMatchesTheRegionLabelAndPrefersLinux) {
  const Records records = aws_grid();
  const auto price_rows = models::PricingRecords::from_records(records);
  const PriceTable prices(price_rows);
  const Value row =
      find_current_instance_row(profile("AWS", "i-1", "eu-west-1", " m5.large "), prices);
  EXPECT_EQ(row["Region"], "EU (Ireland)");
  EXPECT_EQ(row["OS"], "Linux");
  EXPECT_EQ(row["PricePerHourUSD"], 0.107);

  // Without Linux rows the cheapest of any OS is the baseline (the "Unknown" one here).
  const auto no_linux = models::PricingRecords::from_records({records[0], records[15]});
  EXPECT_EQ(find_current_instance_row(profile("AWS", "i-1", "eu-west-1", "m5.large"),
                                      PriceTable(no_linux))["OS"],
            "Unknown");
}

TEST(FindCurrentInstanceRow, FailuresNameWhatWasLookedFor) {
  const Records records = aws_grid();
  const auto price_rows = models::PricingRecords::from_records(records);
  const PriceTable prices(price_rows);
  struct Case {
    Value row;
    const char* message;
  };
  const Case cases[] = {
      {profile("AWS", "i-1", "eu-west-3", "m5.large"),
       "Current AWS instance not found in EU catalogue: m5.large in EU (Paris)"},
      {profile("Azure", "vm", " northeurope ", "Standard_D2s_v5"),
       "Current Azure instance not found in EU catalogue. Region: northeurope, Instance: "
       "Standard_D2s_v5"},
      {profile(" GCP ", "g", "europe-west1", "n2-standard-2"), "Unsupported provider: gcp"},
      {Value{{"workload_id", "x"}, {"provider", "AWS"}},
       "Workload row lacks provider, instance_type or region"},
  };
  for (const auto& c : cases) {
    try {
      find_current_instance_row(c.row, prices);
      ADD_FAILURE() << "no failure for " << c.message;
    } catch (const Error& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(FindCurrentInstanceRow, AzureMatchesSizeSpellingsAndSquashedRegions) {
  const Records records = {
      price("Azure", "D2s v5 Spot", 2, 8.0, "westeurope", "Linux", 0.02),
      price("Azure", "D2s v5", 2, 8.0, "West Europe", "Windows", 0.09),
      price("Azure", "Standard_D2s_v5", 2, 8.0, "westeurope", "Linux", 0.1),
      price("Azure", "D2s v5", 2, 8.0, "westeurope", "linux", 0.096),
      price("Azure", "D2s v5", 2, 8.0, "northeurope", "Linux", 0.05),
  };
  const auto price_rows = models::PricingRecords::from_records(records);
  const PriceTable prices(price_rows);
  const Value row =
      find_current_instance_row(profile("Azure", "vm-1", "West Europe", "standard_D2s_v5"), prices);
  EXPECT_EQ(row["Instance"], "D2s v5");
  EXPECT_EQ(row["PricePerHourUSD"], 0.096);
}

TEST(BuildCandidates, BandsFollowTheWorkloadFigures) {
  const Records records = aws_grid();
  const auto price_rows = models::PricingRecords::from_records(records);
  const PriceTable prices(price_rows);
  struct Case {
    const char* name;
    Value figures;
    const char* band;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"normal",
       Value::object(),
       "normal",
       {"m6g.medium@0.045", "D2s v5@0.096", "m5.large@0.107", "m5.large@0.111"}},
      {"low steady",
       {{"avg_cpu_util", "10.00"},
        {"p95_cpu_util", "30.00"},
        {"coefficient_of_variation", "0.5000"}},
       "low_utilization",
       {"m6g.medium@0.045", "t3.medium@0.0456"}},
      {"low bursty by cv",
       {{"avg_cpu_util", "10.00"},
        {"p95_cpu_util", "30.00"},
        {"coefficient_of_variation", "0.8000"}},
       "low_utilization",
       {"m6g.medium@0.045", "c5.large@0.096", "D2s v5@0.096", "m5.large@0.107", "m5.large@0.111"}},
      {"low bursty by label",
       {{"avg_cpu_util", "10.00"}, {"p95_cpu_util", "30.00"}, {"burstiness", "high"}},
       "low_utilization",
       {"m6g.medium@0.045", "c5.large@0.096", "D2s v5@0.096", "m5.large@0.107", "m5.large@0.111"}},
      {"high p95 85",
       {{"avg_cpu_util", "50.00"}, {"p95_cpu_util", "85.00"}},
       "high_utilization",
       {"D2s v5@0.096", "m5.large@0.107", "m5.large@0.111", "m5.xlarge@0.2"}},
      {"high p95 95",
       {{"avg_cpu_util", "50.00"}, {"p95_cpu_util", "95.00"}},
       "high_utilization",
       {"D2s v5@0.096", "m5.large@0.107", "m5.large@0.111", "r5.large@0.141", "m5.xlarge@0.2"}},
      {"high by average, no p95 or peak",
       {{"avg_cpu_util", "65.00"}, {"p95_cpu_util", ""}, {"peak_cpu_util", ""}},
       "high_utilization",
       {"D2s v5@0.096", "m5.large@0.107", "m5.large@0.111", "m5.xlarge@0.2"}},
      {"idle",
       {{"avg_cpu_util", "0.50"}, {"p95_cpu_util", "3.00"}, {"peak_cpu_util", "4.90"}},
       "idle_workload",
       {"t3.micro@0.0114", "t3.small@0.0228", "m6g.medium@0.045", "t3.medium@0.0456",
        "c5.large@0.096"}},
      {"not idle at peak 5",
       {{"avg_cpu_util", "0.50"}, {"p95_cpu_util", "3.00"}, {"peak_cpu_util", "5.00"}},
       "low_utilization",
       {"m6g.medium@0.045", "t3.medium@0.0456"}},
  };
  for (const auto& c : cases) {
    const models::CandidateSet set =
        build_candidates(profile("AWS", "i-1", "eu-west-1", "m5.large", c.figures), prices, 5);
    ASSERT_FALSE(set.empty()) << c.name;
    EXPECT_EQ(set.row(0)["band"], c.band) << c.name;
    EXPECT_EQ(instances(set), c.expected) << c.name;
  }
}

TEST(BuildCandidates, RowsCarryTheWorkloadAndBaselineColumns) {
  const Records records = aws_grid();
  const auto price_rows = models::PricingRecords::from_records(records);
  const PriceTable prices(price_rows);
  const models::CandidateSet set = build_candidates(
      profile("AWS", "i-1", "eu-west-1", "m5.large", {{"p95_cpu_util", ""}}), prices, 1);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set.columns(), (std::vector<std::string>{"workload_id",
                                                     "baseline_provider",
                                                     "baseline_region",
                                                     "baseline_instance",
                                                     "baseline_price_per_hour_usd",
                                                     "baseline_vcpu",
                                                     "baseline_memory_gb",
                                                     "baseline_resolved",
                                                     "baseline_os",
                                                     "band",
                                                     "workload_avg_cpu",
                                                     "workload_p95_cpu",
                                                     "workload_cv",
                                                     "workload_type",
                                                     "workload_burstiness",
                                                     "Provider",
                                                     "Instance",
                                                     "vCPU",
                                                     "MemoryGB",
                                                     "Region",
                                                     "OS",
                                                     "PricePerHourUSD",
                                                     "SourceFile"}));
  EXPECT_EQ(
      json::write(set.row(0), {.indent = -1}),
      R"x({"workload_id": "i-1", "baseline_provider": "AWS", "baseline_region": "EU (Ireland)", )x"
      R"x("baseline_instance": "m5.large", "baseline_price_per_hour_usd": 0.107, "baseline_vcpu": 2.0, )x"
      R"x("baseline_memory_gb": 8.0, "baseline_resolved": true, "baseline_os": "Linux", "band": "normal", )x"
      R"x("workload_avg_cpu": 35.0, "workload_p95_cpu": NaN, "workload_cv": 0.3, )x"
      R"x("workload_type": "compute_moderate", "workload_burstiness": "moderate", "Provider": "AWS", )x"
      R"x("Instance": "m6g.medium", "vCPU": 1.5, "MemoryGB": 6.0, "Region": "EU (Ireland)", "OS": "Linux", )x"
      R"x("PricePerHourUSD": 0.045, "SourceFile": "test"})x");
}

TEST(BuildCandidates, WidensThenFallsBackToTheBaselineAlone) {
  log::Capture capture;
  // Baseline 2 vCPU / 8 GiB; the only other offers are far outside the low band.
  Records records = {
      price("AWS", "m5.large", 2.0, 8.0, "EU (Ireland)", "Linux", 0.107),
      price("AWS", "x1.small", 1.0, nullptr, "EU (Ireland)", "Linux", 0.01),
      price("AWS", "x1.tiny", 2.0, 64.0, "EU (Ireland)", "Linux", 0.01),
  };
  const Value low = profile("AWS", "i-1", "eu-west-1", "m5.large",
                            {{"avg_cpu_util", "10.00"}, {"p95_cpu_util", "30.00"}});
  {
    const auto price_rows = models::PricingRecords::from_records(records);
    const PriceTable prices(price_rows);
    const models::CandidateSet widened = build_candidates(low, prices, 25);
    ASSERT_EQ(widened.size(), 3u);
    EXPECT_EQ(widened.row(0)["band"], "low_utilization_expanded");
    EXPECT_EQ(json::write(widened.row(0)["MemoryGB"]),
              "NaN");  // no memory size: kept by the widened search
    EXPECT_EQ(widened.row(0)["Instance"], "x1.small");
    EXPECT_EQ(widened.row(1)["Instance"], "x1.tiny");  // equal prices keep table order
    EXPECT_EQ(capture.field("candidates_expanding_search", "vcpu_range"), "1.0-1.5");
    EXPECT_EQ(capture.field("candidates_expanding_search", "mem_range"), "4.0-8.0");
  }

  records = {price("AWS", "m5.large", 4.0, 16.0, "EU (Ireland)", "Linux", 0.2),
             price("AWS", "big", 64.0, 256.0, "EU (Ireland)", "Linux", 3.0)};
  const auto price_rows = models::PricingRecords::from_records(records);
  const PriceTable prices(price_rows);
  const models::CandidateSet alone = build_candidates(low, prices, 25);
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_FALSE(alone.has_column("SourceFile"));
  EXPECT_EQ(alone.row(0)["band"], "current_only");
  EXPECT_EQ(alone.row(0)["Instance"], "m5.large");
  EXPECT_EQ(alone.row(0)["vCPU"], 4.0);
  EXPECT_EQ(alone.row(0)["PricePerHourUSD"], 0.2);
  EXPECT_EQ(alone.columns().back(), "PricePerHourUSD");
  EXPECT_EQ(capture.field("candidates_none_found", "workload_id"), "i-1");
}

// Spot and Low Priority meters undercut every real price and can be taken back at any
// time: never an offer, in whatever letter case the catalogue writes them.
TEST(BuildCandidates, EvictableMetersAreNeverOffers) {
  const Records records = {
      price("Azure", "D2s v5", 2, 8.0, "westeurope", "Linux", 0.096),
      price("Azure", "D2s v5 Spot", 2, 8.0, "westeurope", "Linux", 0.02),
      price("Azure", "D2s v5 Low Priority", 2, 8.0, "westeurope", "Linux", 0.019),
      price("Azure", "D2S V5 LOW PRIORITY", 2, 8.0, "northeurope", "Linux", 0.018),
      price("Azure", "D2s v5 low priority", 2, 8.0, "swedencentral", "Linux", 0.017),
      price("AWS", "m5.large", 2.0, 8.0, "EU (Ireland)", "Linux", 0.107),
  };
  const auto price_rows = models::PricingRecords::from_records(records);
  const PriceTable prices(price_rows);
  const models::CandidateSet set =
      build_candidates(profile("Azure", "vm-1", "westeurope", "Standard_D2s_v5"), prices, 25);
  EXPECT_EQ(instances(set), (std::vector<std::string>{"D2s v5@0.096", "m5.large@0.107"}));
}

TEST(BuildCandidates, LinuxBaselineDropsRowsOfOtherSystems) {
  const Records records = aws_grid();
  const auto price_rows = models::PricingRecords::from_records(records);
  const PriceTable prices(price_rows);
  const models::CandidateSet set = build_candidates(profile("AWS", "i-1", "eu-west-1", "m5.large"), prices, 25);
  for (const auto& row : set.to_array()) {
    EXPECT_EQ(row["OS"], "Linux");
    EXPECT_EQ(row["Instance"].get<std::string>().find("Spot"), std::string::npos);
  }
  // A Windows baseline keeps Windows offers of both clouds only.
  const models::CandidateSet windows = build_candidates(
      profile("Azure", "vm", "westeurope", "E2s_v5",
              {{"avg_cpu_util", "0.50"}, {"peak_cpu_util", "4.00"}, {"p95_cpu_util", "3.00"}}),
      prices, 25);
  EXPECT_EQ(windows.row(0)["baseline_os"], "Windows");
  EXPECT_EQ(instances(windows), (std::vector<std::string>{"E2s v5@0.05", "m5.large@0.188"}));
}

TEST(BuildCandidates, UnresolvedBaselineUsesTheProfileSize) {
  log::Capture capture;
  const Records records = aws_grid();
  const auto price_rows = models::PricingRecords::from_records(records);
  const PriceTable prices(price_rows);
  const models::CandidateSet set = build_candidates(profile("Azure", "vm-9", "northeurope", "Standard_D2s_v5",
                                             {{"vcpu", "2"}, {"memory_gb", "8.0"}}),
                                     prices, 25);
  ASSERT_FALSE(set.empty());
  const Value& row = set.row(0);
  EXPECT_EQ(row["baseline_resolved"], false);
  EXPECT_EQ(json::write(row["baseline_price_per_hour_usd"]), "NaN");
  EXPECT_EQ(row["baseline_provider"], "Azure");
  EXPECT_EQ(row["baseline_region"], "northeurope");
  EXPECT_EQ(row["baseline_instance"], "Standard_D2s_v5");
  EXPECT_EQ(row["baseline_os"], "Unknown");
  EXPECT_EQ(row["baseline_memory_gb"], 8.0);
  // An unknown OS keeps every system's rows.
  bool saw_windows = false, saw_unknown = false;
  for (const auto& r : set.to_array()) {
    saw_windows |= r["OS"] == "Windows";
    saw_unknown |= r["OS"] == "Unknown";
  }
  EXPECT_TRUE(saw_unknown || saw_windows);
  EXPECT_EQ(capture.field("baseline_not_resolved", "workload_id"), "vm-9");
}

TEST(BuildCandidateSets, OneEntryPerIdAndFailuresBecomeEmptySets) {
  log::Capture capture;
  const Records records = aws_grid();
  const auto price_rows = models::PricingRecords::from_records(records);
  const PriceTable prices(price_rows);
  const Table profiles = Table::from_records({
      profile("AWS", "i-1", "eu-west-1", "m5.large"),
      profile("GCP", "g-1", "europe-west1", "n2-standard-2"),
      profile("AWS", "i-3", "eu-west-3", "m5.large"),
      profile("AWS", "i-1", "eu-west-1", "m5.large",
              {{"avg_cpu_util", "0.20"}, {"peak_cpu_util", "1.00"}}),
  });
  CandidateSets sets =
      build_candidate_sets(profiles, prices, {.top_n_per_band = 2});
  std::vector<std::string> ids;
  for (const auto& [id, set] : sets) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"i-1", "g-1", "i-3"}));
  EXPECT_EQ(sets.find("i-1")->row(0)["band"], "idle_workload");  // the later row's set
  EXPECT_EQ(sets.find("i-1")->size(), 2u);
  EXPECT_TRUE(sets.find("g-1")->empty());
  EXPECT_TRUE(sets.find("g-1")->columns().empty());
  EXPECT_TRUE(sets.find("i-3")->empty());

  const auto names = capture.names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "candidate_set_error"), 2);
  EXPECT_EQ(std::count(names.begin(), names.end(), "candidate_set_built"), 2);
  bool saw_gcp = false;
  for (const auto& event : capture.events()) {
    if (event.name == "baseline_not_resolved" &&
        event.fields[1].second == "Unsupported provider: gcp")
      saw_gcp = true;
    if (event.name == "candidate_set_error" && event.fields[0].second == "i-3") {
      EXPECT_EQ(event.fields[1].second,
                "Baseline unresolved and workload profile lacks vcpu or memory_gb. workload_id "
                "i-3. Baseline error: "
                "Current AWS instance not found in EU catalogue: m5.large in EU (Paris)");
    }
    if (event.name == "candidate_set_built") {
      EXPECT_EQ(event.fields[2].first, "candidates");
    }
  }
  EXPECT_TRUE(saw_gcp);

  const CandidateSets only =
      build_candidate_sets(profiles, prices, {}, {"i-3"});
  EXPECT_EQ(only.size(), 1u);
  EXPECT_NE(only.find("i-3"), nullptr);
}

TEST(BuildCandidates, ProfileSizeThatIsNotANumberFails) {
  const Records records = aws_grid();
  const auto price_rows = models::PricingRecords::from_records(records);
  const PriceTable prices(price_rows);
  EXPECT_THROW(build_candidates(
                   profile("Azure", "vm", "x", "y", {{"vcpu", "two"}, {"memory_gb", "8"}}), prices),
               Error);
}

TEST(IsResidencyConstrained, OnlyRealRequirementsCount) {
  for (const Value& v :
       {Value(nullptr), Value(NaN), Value(""), Value("  "), Value("None"), Value(" UNKNOWN ")})
    EXPECT_FALSE(is_residency_constrained(v)) << json::write(v);
  for (const Value& v : {Value("EU"), Value(" de "), Value(1)})
    EXPECT_TRUE(is_residency_constrained(v)) << json::write(v);
}

TEST(WriteCandidateFile, CsvWithEmptyNaNAndPythonBooleans) {
  const auto dir = std::filesystem::temp_directory_path() / "kelvora_candidates_file" / "nested";
  std::filesystem::remove_all(dir.parent_path());
  const Table set({"workload_id", "baseline_resolved", "vCPU", "MemoryGB", "Instance"},
                  {Value{{"workload_id", "vm-1"},
                         {"baseline_resolved", true},
                         {"vCPU", 2},
                         {"MemoryGB", NaN},
                         {"Instance", "a,b"}}});
  const auto path = write_candidate_file(dir, "vm-1", set);
  EXPECT_EQ(path, dir / "candidates_vm-1.csv");
  EXPECT_EQ(files::read(path),
            "workload_id,baseline_resolved,vCPU,MemoryGB,Instance\nvm-1,True,2,,\"a,b\"\n");
  EXPECT_EQ(files::read(write_candidate_file(dir, "empty", Table{})), "\n");
  EXPECT_THROW(write_candidate_file(dir, "../escape", set), InvalidArgumentError);
  std::filesystem::remove_all(dir.parent_path());
}

// The indexed generator must give exactly what a scan of the whole table gives, on data
// full of ties, unsized rows, spot offers, unresolved baselines and repeated ids.
TEST(BuildCandidateSets, SameAsScanningTheWholeTable) {
  const log::Capture quiet;
  const kelvora::testing::Fleet fleet = kelvora::testing::generate_fleet(4000, 600, 99);
  const Records profile_rows = build_profiles(fleet.workloads);
  const auto price_rows = models::PricingRecords::from_records(fleet.pricing);
  const PriceTable prices(price_rows);
  std::set<std::string> seen;
  for (std::int64_t top_n : {1, 25}) {
    const CandidateSets fast = build_candidate_sets(Table::from_records(profile_rows), prices,
                                                    {.top_n_per_band = top_n});
    const auto slow = kelvora::testing::reference::build_candidate_sets(
        profile_rows, kelvora::testing::reference::RecordTable(fleet.pricing), top_n);
    ASSERT_EQ(fast.size(), slow.size());
    auto f = fast.begin();
    auto s = slow.begin();
    for (; f != fast.end(); ++f, ++s) {
      ASSERT_EQ(f->first, s->first);
      EXPECT_EQ(f->second.columns(), s->second.columns()) << f->first;
      EXPECT_EQ(json::write(f->second.to_array()), json::write(s->second.to_array())) << f->first;
      if (f->second.empty()) {
        seen.insert("empty");
        continue;
      }
      const Value& first = f->second.row(0);
      seen.insert(first["band"].get<std::string>());
      if (first["baseline_resolved"] == false) seen.insert("unresolved");
      for (const auto& row : f->second.to_array())
        if (json::write(row["MemoryGB"]) == "NaN") seen.insert("NaN memory");
    }
  }
  // The data reaches every kind of set the comparison is meant to cover.
  for (const char* kind : {"empty", "current_only", "low_utilization_expanded", "unresolved",
                           "idle_workload", "high_utilization", "normal", "NaN memory"})
    EXPECT_TRUE(seen.contains(kind)) << kind;
}

// Memory-aware sizing on the AWS grid plus one lean, memory-heavy offer. Baseline m5.large
// (2 vCPU, 8 GiB): the normal band spans 6 to 10 GiB, the idle band 0.5 to 8.
TEST(BuildCandidates, MemoryAwareHoldsCandidatesToTheMemoryNeeded) {
  Records records = aws_grid();
  records.push_back(price("AWS", "x2.mem", 1.0, 10.0, "EU (Ireland)", "Linux", 0.03));
  const auto price_rows = models::PricingRecords::from_records(records);
  const PriceTable prices(price_rows);
  const auto history = [](Value p99) { return Value{{"memory_source", "cloudwatch_agent"}, {"p99_memory_util", p99}}; };
  const Value idle = {{"avg_cpu_util", "0.50"}, {"p95_cpu_util", "3.00"}, {"peak_cpu_util", "4.90"}};
  const auto with = [](Value a, const Value& b) {
    for (const auto& [key, value] : b.items()) a[key] = value;
    return a;
  };
  const std::vector<std::string> normal_today = {"m6g.medium@0.045", "D2s v5@0.096", "m5.large@0.107",
                                                 "m5.large@0.111"};
  const std::vector<std::string> at_least_8 = {"D2s v5@0.096", "m5.large@0.107", "m5.large@0.111"};
  const std::vector<std::string> big_memory = {"x2.mem@0.03", "r5.large@0.141"};
  struct Case {
    const char* name;
    const char* provider;
    const char* region;
    const char* instance;
    Value overrides;
    MemoryAware aware;
    const char* band;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"off, history ignored", "AWS", "eu-west-1", "m5.large", history(95.0), MemoryAware::No, "normal", normal_today},
      {"no history: the current size", "AWS", "eu-west-1", "m5.large", Value::object(), MemoryAware::Yes, "normal",
       at_least_8},
      {"history under the band: the band holds", "AWS", "eu-west-1", "m5.large", history(40.0), MemoryAware::Yes,
       "normal", normal_today},
      {"history 70 %: 7 GiB", "AWS", "eu-west-1", "m5.large", history(70), MemoryAware::Yes, "normal", at_least_8},
      {"history 95 %: 9.5 GiB, widened", "AWS", "eu-west-1", "m5.large", history(95.0), MemoryAware::Yes,
       "normal_expanded", big_memory},
      {"floor over the band's ceiling", "AWS", "eu-west-1", "m5.large", with(idle, history(90.0)), MemoryAware::Yes,
       "idle_workload", {"x2.mem@0.03"}},
      {"Azure band tighter than history", "Azure", "westeurope", "Standard_D2s_v5", history(40.0),
       MemoryAware::Yes, "normal", normal_today},
      {"Azure history above the band's floor", "Azure", "westeurope", "Standard_D2s_v5", history(70.0),
       MemoryAware::Yes, "normal", at_least_8},
      {"negative history: the current size", "AWS", "eu-west-1", "m5.large", history(-5.0), MemoryAware::Yes,
       "normal", at_least_8},
      {"history over 100 %: capped to 10 GiB", "AWS", "eu-west-1", "m5.large", history(250.0), MemoryAware::Yes,
       "normal_expanded", big_memory},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    const models::CandidateSet set =
        build_candidates(profile(c.provider, "w-1", c.region, c.instance, c.overrides), prices, 5, c.aware);
    ASSERT_FALSE(set.empty()) << c.name;
    EXPECT_EQ(set.lead().band, c.band) << c.name;
    EXPECT_EQ(instances(set), c.expected) << c.name;
  }

  log::Capture capture;
  build_candidates(profile("AWS", "w-neg", "eu-west-1", "m5.large", history(-5.0)), prices, 5, MemoryAware::Yes);
  build_candidates(profile("AWS", "w-full", "eu-west-1", "m5.large", history(250.0)), prices, 5, MemoryAware::Yes);
  EXPECT_EQ(capture.field("memory_history_ignored", "workload_id"), "w-neg");
  EXPECT_EQ(capture.field("memory_history_capped", "workload_id"), "w-full");
  EXPECT_EQ(capture.field("memory_history_capped", "capped_to"), 100.0);
  EXPECT_EQ(capture.field("memory_floor_applied", "rule"), "provisioned");
  EXPECT_EQ(capture.field("memory_floor_applied", "floor_gb"), 8.0);
}

TEST(BuildCandidates, MemoryAwareLeavesAWorkloadOfUnknownSizeAsItWas) {
  // The baseline row has no memory size: the band cannot place memory, so today's rule
  // (widen to small VMs, any memory) stands.
  const Records records = {
      price("AWS", "m5.odd", 2.0, nullptr, "EU (Ireland)", "Linux", 0.1),
      price("AWS", "t3.small", 1.0, 2.0, "EU (Ireland)", "Linux", 0.0228),
      price("AWS", "r5.large", 2.0, 16.0, "EU (Ireland)", "Linux", 0.141),
  };
  const auto price_rows = models::PricingRecords::from_records(records);
  const PriceTable prices(price_rows);
  const Value row = profile("AWS", "w-odd", "eu-west-1", "m5.odd",
                            {{"memory_source", "agent"}, {"p99_memory_util", 90.0}});
  log::Capture capture;
  const models::CandidateSet today = build_candidates(row, prices, 25);
  const models::CandidateSet aware = build_candidates(row, prices, 25, MemoryAware::Yes);
  EXPECT_EQ(instances(today), (std::vector<std::string>{"t3.small@0.0228", "m5.odd@0.1", "r5.large@0.141"}));
  EXPECT_EQ(instances(aware), instances(today));
  ASSERT_FALSE(today.empty());
  EXPECT_EQ(aware.lead().band, today.lead().band);
  EXPECT_EQ(capture.field("memory_floor_skipped", "workload_id"), "w-odd");
}

}  // namespace
}  // namespace kelvora::pipeline
