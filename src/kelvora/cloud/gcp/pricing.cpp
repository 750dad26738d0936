#include "kelvora/cloud/gcp/pricing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

#include "kelvora/cloud/gcp/sdk/errors.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/scan_warnings.hpp"
#include "kelvora/models/record_builder.hpp"

namespace kelvora::cloud::gcp {

namespace {

const log::Logger logger{"kelvora.cloud.gcp.pricing"};

constexpr double NANOS_PER_UNIT = 1000000000.0;
constexpr std::size_t RECORD_MEMBERS = 6;
constexpr std::size_t NOT_SEEN = std::numeric_limits<std::size_t>::max();

/// What a SKU's record holds apart from its region.
struct SkuPrice {
  std::string family;
  std::string description;
  double price = 0.0;
  std::string currency;
  std::string usage_type;
};

const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text_of(const Value* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string{};
}

/// An int64 sent as a number or as decimal text (Google's JSON form of int64); absent
/// counts as 0, anything unreadable as no price at all.
std::optional<double> whole_number(const Value* value) {
  if (value == nullptr || value->is_null()) return 0.0;
  if (value->is_number_integer()) return static_cast<double>(value->get<std::int64_t>());
  if (!value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  std::int64_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return static_cast<double>(number);
}

std::optional<SkuPrice> price_of(const Value& sku) {
  const Value* category = member(sku, "category");
  if (category == nullptr || !category->is_object()) return std::nullopt;
  if (text_of(member(*category, "resourceFamily")) != "Compute") return std::nullopt;
  std::string usage = text_of(member(*category, "usageType"));
  if (usage != "OnDemand" && usage != "Preemptible") return std::nullopt;

  const Value* infos = member(sku, "pricingInfo");
  if (infos == nullptr || !infos->is_array() || infos->empty()) return std::nullopt;
  const Value* expression = member(infos->back(), "pricingExpression");
  const Value* tiers = expression != nullptr ? member(*expression, "tieredRates") : nullptr;
  if (tiers == nullptr || !tiers->is_array() || tiers->empty()) return std::nullopt;
  const Value* unit_price = member(tiers->front(), "unitPrice");
  if (unit_price == nullptr || !unit_price->is_object()) return std::nullopt;
  const auto units = whole_number(member(*unit_price, "units"));
  const auto nanos = whole_number(member(*unit_price, "nanos"));
  if (!units || !nanos) return std::nullopt;
  const double price = *units + *nanos / NANOS_PER_UNIT;
  if (!(price > 0.0)) return std::nullopt;

  const Value* currency = member(*unit_price, "currencyCode");
  return SkuPrice{.family = text_of(member(*category, "resourceGroup")),
                  .description = text_of(member(sku, "description")),
                  .price = price,
                  .currency = currency != nullptr && currency->is_string()
                                  ? currency->get<std::string>()
                                  : std::string{DEFAULT_CURRENCY},
                  .usage_type = std::move(usage)};
}

Value make_record(const SkuPrice& sku, std::string_view region) {
  Value record = models::object_with_capacity(RECORD_MEMBERS);
  models::append_member(record, "InstanceFamily", sku.family);
  models::append_member(record, "Description", sku.description);
  models::append_member(record, "PricePerHour", sku.price);
  models::append_member(record, "Currency", sku.currency);
  models::append_member(record, "Region", std::string{region});
  models::append_member(record, "UsageType", sku.usage_type);
  return record;
}

/// The records of each configured region, from one walk of the catalogue.
std::vector<Records> records_by_region(sdk::Pager& listing, const std::vector<std::string>& regions) {
  std::vector<Records> buckets(regions.size());
  // A SKU that names a region twice still yields one record there.
  std::vector<std::size_t> last_sku(regions.size(), NOT_SEEN);
  std::size_t sku_index = 0;
  while (auto sku = listing.next()) {
    const Value* service_regions = member(*sku, "serviceRegions");
    if (service_regions != nullptr && service_regions->is_array()) {
      std::optional<std::optional<SkuPrice>> price;  // converted at its first matching region
      for (const auto& name : *service_regions) {
        if (!name.is_string()) continue;
        const auto at = std::lower_bound(regions.begin(), regions.end(), name.get<std::string>());
        if (at == regions.end() || *at != name.get_ref<const std::string&>()) continue;
        const auto index = static_cast<std::size_t>(at - regions.begin());
        if (last_sku[index] == sku_index) continue;
        last_sku[index] = sku_index;
        if (!price) price = price_of(*sku);
        if (*price) buckets[index].push_back(make_record(**price, regions[index]));
      }
    }
    ++sku_index;
  }
  return buckets;
}

/// A catalogue walk that goes round in circles drops the whole list, as any failure past
/// the first page does; the scan is told, since a missing price list looks like a cloud
/// without prices.
std::vector<Records> records_by_region_or_warn(sdk::Pager& listing, const std::vector<std::string>& regions,
                                               StageReport& report) {
  try {
    return records_by_region(listing, regions);
  } catch (const sdk::RepeatedPageTokenError& error) {
    report.warn({.cloud = "gcp",
                 .stage = "pricing",
                 .what = fmt::format("SKU listing stopped after {} pages (page token repeated)", error.pages()),
                 .kept = 0});
    throw;
  }
}

std::shared_ptr<sdk::CloudCatalogClient> client_for(const GcpPricingOptions& options) {
  if (options.billing_client) return options.billing_client;
  return sdk::make_cloud_catalog_client(options.credentials);
}

}  // namespace

namespace detail {

std::optional<Value> record_from_sku(const Value& sku, std::string_view region) {
  auto price = price_of(sku);
  if (!price) return std::nullopt;
  return make_record(*price, region);
}

}  // namespace detail

Records fetch_gcp_pricing(const GcpScope& scope, StageReport& report, const GcpPricingOptions& options) {
  auto client = client_for(options);
  logger.info("gcp_billing_catalog_start");
  const std::vector<std::string> regions(scope.regions.begin(), scope.regions.end());
  // The whole catalogue is the same for every region: it is listed once, at the first
  // region, and each region takes its share.
  std::optional<std::vector<Records>> buckets;
  std::optional<std::string> listing_error;
  Records records;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const auto& region = regions[i];
    if (options.on_progress)
      options.on_progress(
          fmt::format("GCP: Processing region {} ({}/{})", region, i + 1, regions.size()));
    logger.info("gcp_billing_catalog_region", {{"region", region}});
    if (!buckets && !listing_error) {
      std::optional<sdk::Pager> listing;
      try {
        listing.emplace(client->list_skus(std::string{COMPUTE_ENGINE_SERVICE_ID}));
      } catch (const std::exception& e) {
        listing_error = e.what();
      }
      if (listing) buckets = records_by_region_or_warn(*listing, regions, report);
    }
    if (listing_error) {
      logger.warning("gcp_billing_catalog_error", {{"region", region}, {"error", *listing_error}});
      continue;
    }
    for (auto& record : (*buckets)[i]) records.push_back(std::move(record));
  }
  logger.info("gcp_billing_catalog_complete",
              {{"records", static_cast<std::int64_t>(records.size())}});
  return records;
}

}  // namespace kelvora::cloud::gcp
