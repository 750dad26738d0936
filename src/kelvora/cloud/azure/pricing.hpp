#pragma once
// Every pay-as-you-go VM price of every Azure region, from the public Retail Prices API
// (no sign-in), one page after another.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kelvora/core/value.hpp"
#include "kelvora/engine/config.hpp"
#include "kelvora/platform/http.hpp"

namespace kelvora::cloud::azure {

inline constexpr std::string_view RETAIL_PRICES_URL = "https://prices.azure.com/api/retail/prices";
inline constexpr std::string_view RETAIL_PRICES_API_VERSION = "2023-01-01-preview";
inline constexpr std::string_view RETAIL_PRICES_FILTER = "serviceFamily eq 'Compute' and priceType eq 'Consumption'";
inline constexpr std::chrono::seconds RETAIL_PAGE_TIMEOUT{30};
/// Pause after every page, the last one too: the API throttles eager readers.
inline constexpr std::chrono::milliseconds RETAIL_PAGE_PAUSE{100};
/// Progress is logged and reported after every this many pages.
inline constexpr std::int64_t RETAIL_PROGRESS_EVERY = 10;

/// The keys of a raw Azure price record, in order, each copied from the price item's
/// field of the same name (null when the item lacks it).
inline constexpr std::string_view AZURE_PRICE_KEYS[] = {
    "skuId",         "productId",    "skuName",      "productName", "serviceName",        "serviceFamily",
    "meterName",     "armRegionName", "location",    "unitOfMeasure", "currencyCode",     "retailPrice",
    "unitPrice",     "effectiveStartDate", "tierMinimumUnits", "reservationTerm", "operatingSystem", "priceType"};

using ProgressFn = std::function<void(const std::string& text)>;
using SleepFn = std::function<void(std::chrono::milliseconds)>;

/// How one page is asked for again after a transient failure (HTTP 429 or 5xx, a
/// time-out, a dropped connection): the listing is about 1,500 pages long and one hiccup
/// must not cut it short.
struct PageRetryPolicy {
  int max_attempts = 4;
  /// First back-off; doubled for every further attempt, then scaled by a random factor
  /// between 0.5 and 1.
  std::chrono::milliseconds base_delay{1000};
  /// A server's `Retry-After` is honoured up to this long.
  std::chrono::seconds max_retry_after{60};
};

/// The outside pieces the fetch uses; each absent one is made by default.
struct AzurePricingDeps {
  std::shared_ptr<platform::HttpClient> http = nullptr;
  SleepFn sleep = nullptr;                ///< default: the thread sleeps
  std::function<double()> jitter = nullptr;  ///< uniform in [0, 1); default: random
  PageRetryPolicy retry = {};
};

/// Raw Azure price records of every "Consumption" VM meter. Never fails for HTTP
/// reasons: a page that still fails after its retries (or is not JSON, or points its next
/// page at another site) ends the listing with the records gathered so far. Reports
/// "Azure: {records} records ({pages} pages fetched)" to `on_progress` every tenth page.
/// Reads no field of `config`.
Records fetch_azure_pricing(const engine::EngineConfig& config, const ProgressFn& on_progress = {},
                            const AzurePricingDeps& deps = {});

/// Sends `request`, and again after a pause while the answer is transient (429, 5xx, a
/// time-out or a lost connection) and attempts remain. Returns the last answer or throws
/// the last transport error. `on_retry` hears of each retry with the reason.
platform::HttpResponse send_with_retry(platform::HttpClient& http, const platform::HttpRequest& request,
                                       const PageRetryPolicy& policy, const SleepFn& sleep,
                                       const std::function<double()>& jitter,
                                       const std::function<void(int attempt, std::chrono::milliseconds wait,
                                                                const std::string& reason)>& on_retry = {});

}  // namespace kelvora::cloud::azure
