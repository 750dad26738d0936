#include "kelvora/engine/scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/scan_warnings.hpp"
#include "kelvora/engine/estate_totals.hpp"

namespace kelvora::engine {
namespace {

models::AwsPriceRows aws_prices(const std::vector<std::pair<std::string, std::string>>& types_and_prices) {
  models::AwsPriceRows rows;
  for (const auto& [type, price] : types_and_prices) rows.add({type, "Linux", "2", "8 GiB", price, "EU (Ireland)"});
  return rows;
}

Value gcp_price(const std::string& description) {
  return {{"InstanceFamily", "CPU"}, {"Description", description}, {"PricePerHour", 0.03},
          {"Currency", "USD"}, {"Region", "europe-west1"}, {"UsageType", "OnDemand"}};
}

Value azure_price(const std::string& sku) {
  Value v = Value::object();
  for (const char* key : {"skuId", "productId", "skuName", "productName", "serviceName", "serviceFamily", "meterName",
                          "armRegionName", "location", "unitOfMeasure", "currencyCode", "retailPrice", "unitPrice",
                          "effectiveStartDate", "tierMinimumUnits", "reservationTerm", "operatingSystem", "priceType"})
    v[key] = nullptr;
  v["skuName"] = sku;
  v["armRegionName"] = "westeurope";
  v["retailPrice"] = 0.05;
  v["unitPrice"] = 0.05;
  v["operatingSystem"] = "Linux";
  return v;
}

Value workload(const std::string& provider, const std::string& id, const std::string& type) {
  Value v = {{"provider", provider}};
  if (provider == "Azure") {
    v["vm_name"] = id;
    v["location"] = "westeurope";
    v["vm_size"] = type;
    v["vcpu"] = 2;
    v["memory_gb"] = 8.0;
  } else {
    v["region"] = provider == "AWS" ? "eu-west-1" : "europe-west1";
    v["instance_id"] = id;
    v["instance_type"] = type;
    v["vcpu"] = provider == "AWS" ? Value(2) : Value(nullptr);
    v["memory_gb"] = nullptr;
  }
  v["avg_cpu_util"] = 10.0;
  v["peak_cpu_util"] = 20.0;
  v["pattern"] = "steady";
  v["observation_hours"] = 24;
  v["datapoint_count"] = 288;
  v["data_residency_requirement"] = nullptr;
  return v;
}

// Records which stages ran; each can be told to fail. The scan may run stages side by side.
struct FakeClouds {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::set<std::string> failing;
  Records aws_workloads{workload("AWS", "i-1", "m5.large")};
  Records azure_workloads{workload("Azure", "vm-a", "Standard_D2s_v5"), workload("Azure", "vm-b", "Standard_D2s_v5")};
  Records gcp_workloads{workload("GCP", "42", "e2-standard-2")};

  ScanStages stages() {
    const auto stage = [this](const std::string& name, auto records) {
      return [this, name, records](const EngineConfig&, StageReport&) {
        {
          const std::lock_guard lock(mutex);
          calls.push_back(name);
        }
        if (failing.count(name)) throw std::runtime_error(name + " failed: no route to host");
        return records;
      };
    };
    ScanStages s;
    s.fetch_aws_pricing = stage("aws_pricing", aws_prices({{"m5.large", "0.096"}, {"t3.small", "0.0208"}}));
    s.fetch_azure_pricing = stage("azure_pricing", Records{azure_price("D2s v5")});
    s.enrich_azure_specs = [this](const Records& raw, const EngineConfig&) {
      {
        const std::lock_guard lock(mutex);
        calls.push_back("azure_enrich");
      }
      if (failing.count("azure_enrich")) throw Error("size list unavailable");
      Records enriched = raw;
      for (auto& r : enriched) {
        r["vCPU"] = 2;
        r["MemoryGB"] = 8.0;
      }
      return enriched;
    };
    s.fetch_gcp_pricing = stage("gcp_pricing", Records{gcp_price("E2 Instance Core running in Belgium")});
    s.discover_aws = stage("aws_discovery", aws_workloads);
    s.discover_azure = stage("azure_discovery", azure_workloads);
    s.discover_gcp = stage("gcp_discovery", gcp_workloads);
    return s;
  }
};

std::vector<std::string> providers_of(const Records& records, const char* key) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r[key].get<std::string>());
  return out;
}

std::vector<std::string> providers_of(const models::PricingRecords& records, const char* key) {
  return providers_of(records.to_records(), key);
}

TEST(Scan, RejectsProvidersOtherThanTheFourNamesBeforeAnyCall) {
  FakeClouds clouds;
  for (const char* bad : {"AWS", "amazon", ""}) {
    try {
      scan(bad, EngineConfig{}, clouds.stages());
      ADD_FAILURE() << bad;
    } catch (const InvalidArgumentError& error) {
      EXPECT_EQ(std::string(error.what()),
                std::string("Unknown provider '") + bad + "'; expected one of ['all', 'aws', 'azure', 'gcp']");
    }
  }
  EXPECT_TRUE(clouds.calls.empty());
}

TEST(Scan, PricesAllCloudsButDiscoversOnlyTheRequestedOne) {
  FakeClouds clouds;
  log::Capture capture;
  // One request in flight: the stages run one after another, in this order.
  const ScanResult result = scan("gcp", EngineConfig({.requests_in_flight = 1}), clouds.stages());
  EXPECT_EQ(clouds.calls, (std::vector<std::string>{"aws_pricing", "azure_pricing", "azure_enrich", "gcp_pricing",
                                                    "gcp_discovery"}));
  EXPECT_EQ(result.provider, "gcp");
  EXPECT_EQ(providers_of(result.raw_workloads, "provider"), (std::vector<std::string>{"GCP"}));
  EXPECT_EQ(providers_of(result.pricing_records, "Provider"), (std::vector<std::string>{"AWS", "AWS", "Azure", "GCP"}));
  EXPECT_EQ(result.workload_count(), 1);
  EXPECT_EQ(capture.names().front(), "engine_scan_start");
  EXPECT_EQ(capture.names().back(), "engine_scan_complete");
  EXPECT_EQ(capture.field("engine_scan_complete", "workloads"), 1);
  EXPECT_LE(result.started_at, result.completed_at);
}

TEST(Scan, ItsClockStampsTheResultAndTheDecisionPacks) {
  FakeClouds clouds;
  const log::Capture quiet;
  const FixedClock clock{parse_iso("2025-05-01T09:31:00.25Z")};
  const ScanResult result = scan("aws", EngineConfig{}, clouds.stages(), clock);
  EXPECT_EQ(result.started_at, clock.now());
  EXPECT_EQ(result.completed_at, clock.now());
  ASSERT_FALSE(result.decision_packs.empty());
  for (const auto& pack : result.decision_packs)
    EXPECT_EQ(pack.generated_at.substr(16), ":00.250000") << pack.generated_at;
}

// Discovery leaves the current size's memory for the price list to tell; a record of a
// size not in the list, or one read without the key, is left as it is.
TEST(Scan, ProvisionedMemoryComesFromTheBaselinePriceRow) {
  FakeClouds clouds;
  clouds.aws_workloads = {workload("AWS", "i-1", "m5.large"), workload("AWS", "i-2", "x9.huge"),
                          workload("AWS", "i-3", "t3.small")};
  clouds.aws_workloads[0]["memory_gb_provisioned"] = nullptr;
  clouds.aws_workloads[1]["memory_gb_provisioned"] = nullptr;
  const log::Capture quiet;
  const ScanResult result = scan("aws", EngineConfig{}, clouds.stages());
  ASSERT_EQ(result.raw_workloads.size(), 3u);
  EXPECT_EQ(result.raw_workloads[0]["memory_gb_provisioned"], 8.0);
  EXPECT_TRUE(result.raw_workloads[1]["memory_gb_provisioned"].is_null());
  EXPECT_FALSE(result.raw_workloads[2].contains("memory_gb_provisioned"));
}

// Azure names are unique only within a resource group: VMs named alike in two groups, or in
// two subscriptions, each keep their own candidate set, pack and account; nothing merges.
TEST(Scan, VmsNamedAlikeKeepTheirOwnPacksAndAccounts) {
  const auto vm = [](const char* subscription, const char* group, const char* size) {
    Value v = workload("Azure", "vm-web-01", size);
    v["subscription_id"] = subscription;
    v["resource_group"] = group;
    v["account"] = subscription;
    v["account_name"] = subscription;
    return v;
  };
  FakeClouds clouds;
  clouds.azure_workloads = {vm("sub-a", "rg-a", "Standard_D2s_v5"), vm("sub-a", "rg-b", "Standard_D2s_v5"),
                            vm("sub-b", "rg-a", "Standard_D2s_v5")};
  clouds.azure_workloads[1]["memory_gb_provisioned"] = nullptr;
  // Numeric and missing ids: each still gets its own set, and its memory filled in.
  clouds.aws_workloads = {workload("AWS", "i-1", "m5.large"), workload("AWS", "", "m5.large")};
  clouds.aws_workloads[0]["instance_id"] = 12345;
  for (auto& w : clouds.aws_workloads) w["memory_gb_provisioned"] = nullptr;
  log::Capture capture;
  const ScanResult result = scan("all", EngineConfig{}, clouds.stages());

  std::vector<std::string> pack_ids;
  for (const auto& pack : result.decision_packs)
    if (pack.workload.workload_id != "42") pack_ids.push_back(pack.workload.workload_id);
  EXPECT_EQ(pack_ids, (std::vector<std::string>{"12345", "workload-2", "sub-a/rg-a/vm-web-01", "rg-b/vm-web-01",
                                                "sub-b/rg-a/vm-web-01"}));
  for (const auto& id : pack_ids) EXPECT_NE(result.candidate_sets.find(id), nullptr) << id;
  EXPECT_EQ(capture.field("workload_ids_qualified", "ids"), "vm-web-01");
  EXPECT_EQ(capture.field("workload_ids_positional", "ids"), "workload-2");
  EXPECT_EQ(result.raw_workloads[0]["memory_gb_provisioned"], 8.0) << "a numeric id finds its set";
  EXPECT_EQ(result.raw_workloads[1]["memory_gb_provisioned"], 8.0);
  EXPECT_EQ(result.raw_workloads[3]["memory_gb_provisioned"], 8.0);

  std::vector<std::pair<std::string, std::int64_t>> azure_accounts;
  for (const auto& totals : account_totals(result))
    if (totals.cloud == "azure") azure_accounts.emplace_back(totals.account, totals.workloads);
  EXPECT_EQ(azure_accounts, (std::vector<std::pair<std::string, std::int64_t>>{{"sub-a", 2}, {"sub-b", 1}}));
}

TEST(Scan, AFailingCloudIsLoggedAndContributesNothing) {
  for (const char* failing : {"azure_pricing", "azure_enrich"}) {
    FakeClouds clouds;
    clouds.failing = {failing};
    log::Capture capture;
    const ScanResult result = scan("aws", EngineConfig{}, clouds.stages());
    EXPECT_EQ(providers_of(result.pricing_records, "Provider"), (std::vector<std::string>{"AWS", "AWS", "GCP"}));
    ASSERT_NE(capture.find("engine_azure_pricing_failed"), nullptr) << failing;
    EXPECT_EQ(capture.find("engine_azure_pricing_failed")->level, log::Level::Warning);
    EXPECT_FALSE(capture.field("engine_azure_pricing_failed", "error").get<std::string>().empty());
  }

  FakeClouds clouds;
  clouds.failing = {"aws_discovery"};
  log::Capture capture;
  const ScanResult result = scan("all", EngineConfig{}, clouds.stages());
  EXPECT_EQ(providers_of(result.raw_workloads, "provider"), (std::vector<std::string>{"Azure", "Azure", "GCP"}));
  const auto names = capture.names();
  const auto failed = std::find(names.begin(), names.end(), "engine_aws_discovery_failed");
  const auto azure = std::find(names.begin(), names.end(), "engine_discover_azure");
  ASSERT_NE(failed, names.end());
  EXPECT_LT(failed, azure);
  EXPECT_EQ(capture.field("engine_aws_discovery_failed", "error"), "aws_discovery failed: no route to host");
}

TEST(Scan, NamesTheCloudsWhoseDiscoveryFailed) {
  struct Case {
    const char* provider;
    std::set<std::string> failing;
    std::string subscription;
    bool azure_empty;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"all", {}, "sub-1", false, {}},
      {"all", {"aws_discovery", "gcp_discovery"}, "sub-1", false, {"aws", "gcp"}},
      {"all", {"aws_discovery", "azure_discovery", "gcp_discovery"}, "sub-1", false, {"aws", "azure", "gcp"}},
      // An Azure subscription that answers with no VMs was read; no subscription at all was not.
      {"azure", {}, "sub-1", true, {}},
      {"azure", {}, "", true, {"azure"}},
      {"all", {"aws_discovery", "gcp_discovery"}, "", true, {"aws", "azure", "gcp"}},
      // Only requested clouds count.
      {"gcp", {"aws_discovery"}, "", true, {}},
  };
  for (const auto& c : cases) {
    FakeClouds clouds;
    clouds.failing = c.failing;
    if (c.azure_empty) clouds.azure_workloads.clear();
    const log::Capture quiet;
    const ScanResult result = scan(c.provider, EngineConfig({.azure_subscription_id = c.subscription}), clouds.stages());
    EXPECT_EQ(result.failed_discoveries, c.expected) << c.provider << " " << c.subscription;
  }
}

TEST(Scan, NoWorkloadsKeepsThePriceList) {
  FakeClouds clouds;
  clouds.failing = {"aws_discovery"};
  log::Capture capture;
  const ScanResult result = scan("aws", EngineConfig{}, clouds.stages());
  EXPECT_TRUE(result.raw_workloads.empty());
  EXPECT_TRUE(result.profiles.empty());
  EXPECT_TRUE(result.candidate_sets.empty());
  EXPECT_TRUE(result.decision_packs.empty());
  EXPECT_EQ(result.workload_count(), 0);
  EXPECT_EQ(result.pricing_records.size(), 4u);
  EXPECT_EQ(capture.field("engine_scan_no_workloads", "provider"), "aws");
  EXPECT_EQ(capture.find("engine_scan_complete"), nullptr);
}

TEST(Scan, WithoutPricesNoCandidatesAreBuilt) {
  FakeClouds clouds;
  clouds.failing = {"aws_pricing", "azure_pricing", "gcp_pricing"};
  const ScanResult result = scan("all", EngineConfig{}, clouds.stages());
  EXPECT_EQ(result.workload_count(), 4);
  EXPECT_TRUE(result.pricing_records.empty());
  EXPECT_TRUE(result.candidate_sets.empty());
  EXPECT_TRUE(result.decision_packs.empty());
}

// Stages warn through the report they are given; the scan gathers exactly its stages' notes,
// in order, even when the cloud then fails.
TEST(Scan, CollectsTheWarningsItsAdaptersLeft) {
  FakeClouds clouds;
  clouds.failing = {"gcp_discovery"};
  ScanStages stages = clouds.stages();
  const auto aws_pricing = stages.fetch_aws_pricing;
  stages.fetch_aws_pricing = [aws_pricing](const EngineConfig& config, StageReport& report) {
    report.warn({.cloud = "aws", .stage = "pricing", .what = "price file of eu-west-1 failed", .kept = 2});
    return aws_pricing(config, report);
  };
  const auto gcp_discovery = stages.discover_gcp;
  stages.discover_gcp = [gcp_discovery](const EngineConfig& config, StageReport& report) {
    report.warn({.cloud = "gcp", .stage = "discovery", .what = "a listing went round", .kept = 0});
    report.cover({.cloud = "gcp", .regions = {}, .scopes = {{.id = "p-1", .name = "", .error = "PermissionDenied"}}});
    return gcp_discovery(config, report);  // fails
  };
  const ScanResult result = scan("all", EngineConfig{}, stages);
  EXPECT_EQ(result.warnings,
            (std::vector<ScanWarning>{
                {.cloud = "aws", .stage = "pricing", .what = "price file of eu-west-1 failed", .kept = 2},
                {.cloud = "gcp", .stage = "discovery", .what = "a listing went round", .kept = 0}}));
  ASSERT_EQ(result.coverage.size(), 1U);
  EXPECT_EQ(result.coverage[0].scopes.at(0).error, "PermissionDenied");

  const ScanResult clean = scan("all", EngineConfig{}, FakeClouds{}.stages());
  EXPECT_TRUE(clean.warnings.empty());
  EXPECT_TRUE(clean.coverage.empty());
}

// Stages that wait for each other: each one's start is counted, and each waits until all
// have started (or a generous while has passed, which says they did not run side by side).
struct Rendezvous {
  explicit Rendezvous(std::size_t stages) : expected(stages) {}

  std::mutex mutex;
  std::condition_variable all_started;
  std::size_t started = 0;
  std::size_t expected;
  bool missed = false;

  void arrive() {
    std::unique_lock lock(mutex);
    ++started;
    all_started.notify_all();
    if (!all_started.wait_for(lock, std::chrono::seconds(60), [this] { return started >= expected; })) missed = true;
  }
};

// Two scans of one process at the same time (a program embedding the engine, say) keep their
// own notes: neither takes, clears nor mixes in the other's.
TEST(Scan, TwoScansAtOnceKeepTheirOwnWarnings) {
  Rendezvous both_warned(2);
  const auto run = [&](const std::string& name, ScanResult& out) {
    FakeClouds clouds;
    ScanStages stages = clouds.stages();
    const auto discover_aws = stages.discover_aws;
    stages.discover_aws = [&both_warned, discover_aws, name](const EngineConfig& config, StageReport& report) {
      report.warn({.cloud = "aws", .stage = "discovery", .what = name, .kept = 1});
      report.cover({.cloud = "aws", .regions = {}, .scopes = {{.id = name}}});
      both_warned.arrive();  // the other scan has warned too, and may be gathering already
      return discover_aws(config, report);
    };
    out = scan("all", EngineConfig({.requests_in_flight = 1}), stages);
  };
  ScanResult first;
  ScanResult second;
  std::thread other([&] { run("first", first); });
  run("second", second);
  other.join();
  ASSERT_FALSE(both_warned.missed);
  for (const auto& [result, name] : {std::pair{&first, "first"}, std::pair{&second, "second"}}) {
    EXPECT_EQ(result->warnings, (std::vector<ScanWarning>{{.cloud = "aws", .stage = "discovery", .what = name, .kept = 1}}));
    ASSERT_EQ(result->coverage.size(), 1U) << name;
    EXPECT_EQ(result->coverage[0].scopes.at(0).id, name);
    EXPECT_EQ(result->workload_count(), 4) << name;
  }
}

// Price fetches and discoveries run side by side, and the scan is the one of stages run one
// after another: the same result, warnings and failed clouds, and every event in order.
TEST(Scan, CloudsRunSideBySideWithTheResultOfOneAfterAnother) {
  const log::Logger stage_logger{"kelvora.test.stage"};
  const auto run = [&](std::int64_t in_flight, Rendezvous* rendezvous) {
    FakeClouds clouds;
    clouds.failing = {"azure_discovery"};
    ScanStages stages = clouds.stages();
    // Price stages return their own row types: the wrapper keeps each stage's type.
    const auto wrap = [&](auto& stage, const std::string& name, const char* cloud, const char* warning_stage) {
      stage = [&stage_logger, rendezvous, inner = stage, name, cloud, warning_stage](const EngineConfig& config,
                                                                                    StageReport& report) {
        if (rendezvous != nullptr) rendezvous->arrive();
        stage_logger.info("stage_begun", {{"stage", name}});
        report.warn({.cloud = cloud, .stage = warning_stage, .what = name + " was partial", .kept = 1});
        auto records = inner(config, report);
        stage_logger.info("stage_ended", {{"stage", name}, {"records", records.size()}});
        return records;
      };
    };
    wrap(stages.fetch_aws_pricing, "aws_pricing", "aws", "pricing");
    wrap(stages.fetch_azure_pricing, "azure_pricing", "azure", "pricing");
    wrap(stages.fetch_gcp_pricing, "gcp_pricing", "gcp", "pricing");
    wrap(stages.discover_aws, "aws_discovery", "aws", "discovery");
    wrap(stages.discover_azure, "azure_discovery", "azure", "discovery");
    wrap(stages.discover_gcp, "gcp_discovery", "gcp", "discovery");
    log::Capture capture;
    const FixedClock clock{parse_iso("2025-05-01T12:00:00Z")};
    ScanResult result = scan("all", EngineConfig({.requests_in_flight = in_flight}), stages, clock);
    std::vector<std::string> events;
    for (const auto& event : capture.events()) events.push_back(log::render_text(event));
    return std::pair{std::move(result), std::move(events)};
  };

  const auto [one_after_another, sequential_events] = run(1, nullptr);
  Rendezvous rendezvous(6);
  const auto [side_by_side, concurrent_events] = run(4, &rendezvous);

  EXPECT_FALSE(rendezvous.missed) << "the stages did not all run at once";
  EXPECT_EQ(rendezvous.started, 6u);
  ASSERT_EQ(one_after_another.workload_count(), 2);  // AWS and Google; Azure failed
  EXPECT_EQ(side_by_side.raw_workloads, one_after_another.raw_workloads);
  EXPECT_EQ(side_by_side.pricing_records.to_records(), one_after_another.pricing_records.to_records());
  EXPECT_EQ(side_by_side.decision_packs.size(), one_after_another.decision_packs.size());
  EXPECT_EQ(side_by_side.failed_discoveries, (std::vector<std::string>{"azure"}));
  EXPECT_EQ(side_by_side.failed_discoveries, one_after_another.failed_discoveries);
  ASSERT_EQ(one_after_another.warnings.size(), 6u);
  EXPECT_EQ(side_by_side.warnings, one_after_another.warnings);
  EXPECT_EQ(concurrent_events, sequential_events);
}

}  // namespace
}  // namespace kelvora::engine
