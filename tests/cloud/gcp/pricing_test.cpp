// Billing catalogue prices on a fake catalogue: the SKU conversion rules, the catalogue
// listed once for all regions with the same records, events and progress as a listing
// per region, and the two kinds of listing failure.

#include "kelvora/cloud/gcp/pricing.hpp"

#include <gtest/gtest.h>

#include <random>

#include "cloud/gcp/gcp_fakes.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/scan_warnings.hpp"

namespace kelvora::cloud::gcp {
namespace {

using namespace testing;

Value unit_price(Value units, Value nanos, const char* currency = "USD") {
  Value price = Value::object();
  if (currency != nullptr) price["currencyCode"] = currency;
  if (!units.is_null()) price["units"] = units;
  if (!nanos.is_null()) price["nanos"] = nanos;
  return price;
}

Value tier(Value price) { return {{"startUsageAmount", 0}, {"unitPrice", std::move(price)}}; }

Value sku(const std::string& description, std::vector<std::string> regions,
          Value price = unit_price("0", 31611000), const char* family = "Compute",
          const char* usage = "OnDemand") {
  return {{"name", "services/6F81-5844-456A/skus/" + description},
          {"description", description},
          {"category", {{"serviceDisplayName", "Compute Engine"}, {"resourceFamily", family},
                        {"resourceGroup", "N2Standard"}, {"usageType", usage}}},
          {"serviceRegions", regions},
          {"pricingInfo", Value::array({{{"pricingExpression",
                                          {{"usageUnit", "h"}, {"tieredRates", Value::array({tier(price)})}}}}})}};
}

TEST(SkuRecord, ConversionRules) {
  struct Case {
    const char* name;
    Value sku;
    std::optional<double> price;
  };
  Value two_infos = sku("two", {});
  two_infos["pricingInfo"].push_back(two_infos["pricingInfo"][0]);
  two_infos["pricingInfo"][1]["pricingExpression"]["tieredRates"][0]["unitPrice"] =
      unit_price("2", 250000000);
  Value free_first_tier = sku("free", {}, unit_price(Value{}, Value{}));
  free_first_tier["pricingInfo"][0]["pricingExpression"]["tieredRates"].push_back(
      tier(unit_price("5", 0)));
  Value no_category = sku("nocat", {});
  no_category.erase("category");
  Value empty_tiers = sku("notiers", {});
  empty_tiers["pricingInfo"][0]["pricingExpression"]["tieredRates"] = Value::array();
  Value info_not_list = sku("infomap", {});
  info_not_list["pricingInfo"] = info_not_list["pricingInfo"][0];
  Value no_infos = sku("noinfo", {});
  no_infos["pricingInfo"] = Value::array();

  const std::vector<Case> cases = {
      {"units and nanos", sku("a", {}, unit_price("1", 500000000)), 1.5},
      {"units as a number", sku("a", {}, unit_price(3, Value{})), 3.0},
      {"nanos only", sku("a", {}, unit_price(Value{}, 31611000)), 0.031611},
      {"preemptible", sku("a", {}, unit_price("0", 7000000), "Compute", "Preemptible"), 0.007},
      {"last pricing info", two_infos, 2.25},
      {"free first tier", free_first_tier, std::nullopt},
      {"commitment", sku("a", {}, unit_price("1", 0), "Compute", "Commit1Yr"), std::nullopt},
      {"storage", sku("a", {}, unit_price("1", 0), "Storage"), std::nullopt},
      {"license", sku("a", {}, unit_price("1", 0), "License"), std::nullopt},
      {"no category", no_category, std::nullopt},
      {"empty tiers", empty_tiers, std::nullopt},
      {"pricing info not a list", info_not_list, std::nullopt},
      {"no pricing info", no_infos, std::nullopt},
      {"units not a number", sku("a", {}, unit_price("1.5", 0)), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto record = detail::record_from_sku(c.sku, "europe-west4");
    ASSERT_EQ(record.has_value(), c.price.has_value()) << c.name;
    if (!record) continue;
    EXPECT_DOUBLE_EQ((*record)["PricePerHour"].get<double>(), *c.price) << c.name;
  }
}

TEST(SkuRecord, RecordFormAndDefaults) {
  Value bare = sku("N2 Instance Core running in Belgium", {}, unit_price("0", 31611000, nullptr));
  bare["category"].erase("resourceGroup");
  const auto record = detail::record_from_sku(bare, "europe-west1");
  ASSERT_TRUE(record);
  EXPECT_EQ(json::write(*record, {}),
            json::write(Value{{"InstanceFamily", ""},
                              {"Description", "N2 Instance Core running in Belgium"},
                              {"PricePerHour", 0.031611},
                              {"Currency", "USD"},
                              {"Region", "europe-west1"},
                              {"UsageType", "OnDemand"}},
                        {}));
}

struct Run {
  Records records;
  std::vector<std::string> progress;
  std::vector<std::string> events;  // rendered, so fields count too
  std::string error;
  StageReport report;
};

std::vector<std::string> rendered(const log::Capture& capture) {
  std::vector<std::string> lines;
  for (const auto& event : capture.events()) lines.push_back(log::render_text(event));
  return lines;
}

Run run(const GcpScope& config, std::shared_ptr<sdk::CloudCatalogClient> client) {
  log::Capture capture;
  Run out;
  try {
    out.records = fetch_gcp_pricing(
        config, out.report,
        {.billing_client = std::move(client),
         .on_progress = [&out](const std::string& text) { out.progress.push_back(text); }});
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  out.events = rendered(capture);
  return out;
}

/// The listing the way it is described for one region at a time: the whole catalogue
/// again for each region, a first-page failure logged for that region.
Run run_per_region(const GcpScope& config, const Script& script) {
  log::Capture capture;
  const log::Logger logger{"kelvora.cloud.gcp.pricing"};
  Run out;
  logger.info("gcp_billing_catalog_start");
  std::size_t n = 0;
  try {
    for (const auto& region : config.regions) {
      out.progress.push_back("GCP: Processing region " + region + " (" + std::to_string(++n) +
                             "/" + std::to_string(config.regions.size()) + ")");
      logger.info("gcp_billing_catalog_region", {{"region", region}});
      std::optional<sdk::Pager> listing;
      try {
        listing.emplace(play(script));
      } catch (const std::exception& e) {
        logger.warning("gcp_billing_catalog_error", {{"region", region}, {"error", e.what()}});
        continue;
      }
      while (auto item = listing->next()) {
        const auto& regions = (*item)["serviceRegions"];
        if (std::find(regions.begin(), regions.end(), Value(region)) == regions.end()) continue;
        if (auto record = detail::record_from_sku(*item, region)) out.records.push_back(*record);
      }
    }
    logger.info("gcp_billing_catalog_complete",
                {{"records", static_cast<std::int64_t>(out.records.size())}});
  } catch (const std::exception& e) {
    out.error = e.what();
    out.records.clear();  // the fetch failed: nothing of it reaches the caller
  }
  out.events = rendered(capture);
  return out;
}

const GcpScope THREE_REGIONS{
    .regions = {"europe-west4", "europe-west1", "europe-north1"}};

TEST(FetchGcpPricing, CatalogueListedOnceRecordsByRegionThenCatalogueOrder) {
  const Script script{.pages = {{sku("b", {"europe-west1", "europe-west4", "us-east1"}),
                                 sku("storage", {"europe-west1"}, unit_price("1", 0), "Storage")},
                                {},  // Google sends empty pages with a token now and then
                                {sku("a", {"europe-west4", "europe-west4"}),
                                 sku("c", {"europe-west1"})}}};
  auto catalog = std::make_shared<FakeCatalog>(script);
  const auto got = run(THREE_REGIONS, catalog);

  EXPECT_EQ(catalog->requests, 3);
  EXPECT_EQ(catalog->parents, std::vector<std::string>{"services/6F81-5844-456A"});
  std::vector<std::string> order;
  for (const auto& r : got.records)
    order.push_back(r["Region"].get<std::string>() + ":" + r["Description"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"europe-west1:b", "europe-west1:c", "europe-west4:b",
                                             "europe-west4:a"}));
  EXPECT_EQ(got.progress, (std::vector<std::string>{"GCP: Processing region europe-north1 (1/3)",
                                                    "GCP: Processing region europe-west1 (2/3)",
                                                    "GCP: Processing region europe-west4 (3/3)"}));
  const auto reference = run_per_region(THREE_REGIONS, script);
  EXPECT_EQ(got.events, reference.events);
  EXPECT_EQ(json::write(Value(got.records), {}), json::write(Value(reference.records), {}));
}

TEST(FetchGcpPricing, SameOutcomeAsAListingPerRegion) {
  // A generated catalogue, and the three ways a listing ends: whole, failing at once,
  // failing on a later page.
  std::mt19937 random(7);
  const std::vector<std::string> all_regions = {"europe-west1", "europe-west12", "europe-west4",
                                                "us-central1", "asia-east1"};
  const char* usages[] = {"OnDemand", "Preemptible", "Commit1Yr"};
  std::vector<std::vector<Value>> pages(4);
  for (int i = 0; i < 200; ++i) {
    std::vector<std::string> regions;
    for (const auto& region : all_regions)
      if (random() % 3 == 0) regions.push_back(region);
    pages[static_cast<std::size_t>(i) % pages.size()].push_back(
        sku("sku-" + std::to_string(i), regions,
            unit_price(std::to_string(random() % 2), static_cast<int>(random() % 1000)),
            random() % 5 == 0 ? "Storage" : "Compute", usages[random() % 3]));
  }
  const GcpScope config{
      .regions = {"europe-west1", "europe-west12", "europe-west4", "europe-west9"}};
  for (const auto& script : {Script{.pages = pages}, Script{.pages = pages, .fail_at = 0},
                             Script{.pages = pages, .fail_at = 2}}) {
    auto catalog = std::make_shared<FakeCatalog>(script);
    const auto got = run(config, catalog);
    const auto reference = run_per_region(config, script);
    EXPECT_EQ(got.events, reference.events);
    EXPECT_EQ(got.progress, reference.progress);
    EXPECT_EQ(got.error, reference.error);
    EXPECT_EQ(json::write(Value(got.records), {}), json::write(Value(reference.records), {}));
    EXPECT_LE(catalog->requests, static_cast<int>(pages.size()));
  }
}

TEST(FetchGcpPricing, FirstCallFailureIsLoggedForEveryRegion) {
  StageReport report;
  auto catalog = std::make_shared<FakeCatalog>(Script::failing(0));
  log::Capture capture;
  const auto records = fetch_gcp_pricing(THREE_REGIONS, report, {.billing_client = catalog});
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(catalog->requests, 1);
  std::vector<std::string> regions;
  for (const auto& event : capture.events())
    if (event.name == "gcp_billing_catalog_error") {
      EXPECT_EQ(event.level, log::Level::Warning);
      regions.push_back(event.fields.at(0).second.get<std::string>());
    }
  EXPECT_EQ(regions, (std::vector<std::string>{"europe-north1", "europe-west1", "europe-west4"}));
  EXPECT_EQ(capture.field("gcp_billing_catalog_complete", "records"), 0);
}

TEST(FetchGcpPricing, LaterPageFailureOrRepeatingTokenEndsTheFetch) {
  StageReport report;
  EXPECT_THROW(fetch_gcp_pricing(THREE_REGIONS, report,
                                 {.billing_client = std::make_shared<FakeCatalog>(Script::failing(
                                      1, {{sku("a", {"europe-west1"})}, {}}))}),
               sdk::GoogleApiError);
  EXPECT_THROW(fetch_gcp_pricing(THREE_REGIONS, report,
                                 {.billing_client = std::make_shared<FakeCatalog>(
                                      Script{.pages = {{sku("a", {"europe-west1"})}, {}},
                                             .repeat_token = true})}),
               sdk::MalformedResponseError);
  // Only the circle is the price list's own fault worth a line under the summary; the API
  // failure is the scan's logged pricing failure.
  const auto warnings = report.take_warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].what, "SKU listing stopped after 2 pages (page token repeated)");
}

}  // namespace
}  // namespace kelvora::cloud::gcp
