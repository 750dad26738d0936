#pragma once
// Every pay-as-you-go VM price of every Azure region, from the public Retail Prices API
// (no sign-in), one page after another.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kelvora/core/stage_report.hpp"
#include "kelvora/core/value.hpp"
#include "kelvora/platform/http.hpp"
#include "kelvora/platform/retry.hpp"

namespace kelvora::cloud::azure {

inline constexpr std::string_view RETAIL_PRICES_URL = "https://prices.azure.com/api/retail/prices";
inline constexpr std::string_view RETAIL_PRICES_API_VERSION = "2023-01-01-preview";
inline constexpr std::string_view RETAIL_PRICES_FILTER = "serviceFamily eq 'Compute' and priceType eq 'Consumption'";
inline constexpr std::chrono::seconds RETAIL_PAGE_TIMEOUT{30};
/// Pause after every page, the last one too: the API throttles eager readers.
inline constexpr std::chrono::milliseconds RETAIL_PAGE_PAUSE{100};
/// Progress is logged and reported after every this many pages.
inline constexpr std::int64_t RETAIL_PROGRESS_EVERY = 10;
/// The listing is about 1,500 pages long; a listing that runs on past this is not ending.
inline constexpr std::int64_t RETAIL_MAX_PAGES = 20000;

/// The keys of a raw Azure price record, in order, each copied from the price item's
/// field of the same name (null when the item lacks it).
inline constexpr std::string_view AZURE_PRICE_KEYS[] = {
    "skuId",         "productId",    "skuName",      "productName", "serviceName",        "serviceFamily",
    "meterName",     "armRegionName", "location",    "unitOfMeasure", "currencyCode",     "retailPrice",
    "unitPrice",     "effectiveStartDate", "tierMinimumUnits", "reservationTerm", "operatingSystem", "priceType"};

using ProgressFn = std::function<void(const std::string& text)>;

/// Attempts per page: the listing is about 1,500 pages long and one throttled or dropped
/// answer must not cut it short.
inline constexpr int RETAIL_PAGE_ATTEMPTS = 4;

/// The outside pieces the fetch uses; each absent one is made by default.
struct AzurePricingDeps {
  std::shared_ptr<platform::HttpClient> http = nullptr;
  /// Back-off of a page asked for again (429, 5xx, time-out, lost connection), honouring
  /// `Retry-After` up to a minute. Its sleeper also takes the pause between pages.
  /// A page whose body is not a JSON object is asked for again the same way.
  platform::RetryOptions retry{.max_attempts = RETAIL_PAGE_ATTEMPTS, .sleeper = nullptr, .random = nullptr};
  /// Pages fetched at most (tests lower it).
  std::int64_t max_pages = RETAIL_MAX_PAGES;
};

/// Raw Azure price records of every "Consumption" VM meter. Never fails for HTTP
/// reasons: a page that still fails after its retries (or is still not a JSON object), a
/// next page on another site or one already fetched, or reaching `max_pages` ends the
/// listing with the records gathered so far, and leaves a warning in `report` saying where
/// it stopped. Reports "Azure: {records} records ({pages} pages fetched)" to `on_progress`
/// every tenth page.
Records fetch_azure_pricing(StageReport& report, const ProgressFn& on_progress = {},
                            const AzurePricingDeps& deps = {});

}  // namespace kelvora::cloud::azure
