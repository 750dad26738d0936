#pragma once
// On-demand EC2 prices for Linux and Windows as raw AWS price rows: the regional price
// list files first (the bulk path), a fixed list of instance types asked one by one when
// the bulk path fails (the query path).

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvora/cloud/aws/price_cache.hpp"
#include "kelvora/cloud/aws/sdk/pricing.hpp"
#include "kelvora/cloud/aws/sdk/retry.hpp"
#include "kelvora/core/stage_report.hpp"
#include "kelvora/core/time.hpp"
#include "kelvora/core/value.hpp"
#include "kelvora/platform/http.hpp"

namespace kelvora::cloud::aws {

inline constexpr std::array<std::string_view, 65> QUERY_INSTANCE_TYPES = {
    "t3.nano",     "t3.micro",    "t3.small",    "t3.medium",   "t3.large",    "t3.xlarge",   "t3.2xlarge",
    "t4g.nano",    "t4g.micro",   "t4g.small",   "t4g.medium",  "t4g.large",   "t4g.xlarge",  "t4g.2xlarge",
    "m5.large",    "m5.xlarge",   "m5.2xlarge",  "m5.4xlarge",  "m5.8xlarge",  "m5.12xlarge", "m5.16xlarge",
    "m5.24xlarge", "m6i.large",   "m6i.xlarge",  "m6i.2xlarge", "m6i.4xlarge", "m6i.8xlarge", "m6i.12xlarge",
    "m6i.16xlarge", "m6i.24xlarge", "m6i.32xlarge", "c5.large",  "c5.xlarge",   "c5.2xlarge",  "c5.4xlarge",
    "c5.9xlarge",  "c5.12xlarge", "c5.18xlarge", "c5.24xlarge", "c6i.large",   "c6i.xlarge",  "c6i.2xlarge",
    "c6i.4xlarge", "c6i.8xlarge", "c6i.12xlarge", "c6i.16xlarge", "c6i.24xlarge", "c6i.32xlarge", "r5.large",
    "r5.xlarge",   "r5.2xlarge",  "r5.4xlarge",  "r5.8xlarge",  "r5.12xlarge", "r5.16xlarge", "r5.24xlarge",
    "r6i.large",   "r6i.xlarge",  "r6i.2xlarge", "r6i.4xlarge", "r6i.8xlarge", "r6i.12xlarge", "r6i.16xlarge",
    "r6i.24xlarge", "r6i.32xlarge"};

/// Price-list files downloaded at once. Each connection keeps the pause after its files,
/// so the load on the price-list host per connection is what a single one would make.
inline constexpr int DEFAULT_PARALLEL_DOWNLOADS = 4;
/// A price-list download fails once it stayed below `PRICE_FILE_MIN_BYTES_PER_SECOND` for
/// this long (not when the whole file takes longer: a 450 MB file takes minutes on an
/// ordinary link). A trickle above zero but far below any useful rate counts as a stall:
/// at the floor rate the largest file would still take half a day.
inline constexpr std::chrono::seconds PRICE_FILE_STALL_TIMEOUT{120};
inline constexpr std::size_t PRICE_FILE_MIN_BYTES_PER_SECOND = 10 * 1024;
/// Bound of the connection phase of a price-list download.
inline constexpr std::chrono::seconds PRICE_FILE_CONNECT_TIMEOUT{60};
/// Bound of the download of the public price-list index (a few kilobytes).
inline constexpr std::chrono::seconds PRICE_INDEX_TIMEOUT{60};
inline constexpr std::chrono::milliseconds LIST_PAGE_PAUSE{100};
inline constexpr std::chrono::milliseconds PRICE_FILE_PAUSE{100};
inline constexpr std::chrono::milliseconds QUERY_PAGE_PAUSE{50};
inline constexpr std::chrono::milliseconds QUERY_PAIR_PAUSE{50};
/// Pages of ListPriceLists or GetProducts followed before a listing counts as looping.
inline constexpr int MAX_LISTING_PAGES = 1000;

enum class PriceCacheUse {
  ReadWrite,  ///< serve known price-list versions from the cache, keep new ones
  Bypass,     ///< neither read nor write the cache (one run, `scan --no-price-cache`)
};

/// Every piece may be left empty; the default is then made.
struct AwsPricingOptions {
  /// Region of the Price List endpoint asked (the scan's `aws_pricing_region`).
  std::string pricing_region;
  std::shared_ptr<sdk::PricingClient> pricing_client;  ///< else one for `pricing_region`
  std::function<void(const std::string&)> on_progress;
  /// 1 downloads strictly one file after the other.
  int parallel_downloads = DEFAULT_PARALLEL_DOWNLOADS;
  PriceCacheUse price_cache = PriceCacheUse::ReadWrite;
  std::optional<std::filesystem::path> cache_folder;  ///< else `default_price_cache_folder`
  /// Makes the HTTP client of one download connection; else the libcurl client.
  std::function<std::shared_ptr<platform::HttpClient>()> http_factory;
  std::shared_ptr<sdk::Sleeper> sleeper;  ///< the pauses between calls
  const Clock* clock = nullptr;           ///< "today" of the listing
  std::chrono::milliseconds stall_timeout = PRICE_FILE_STALL_TIMEOUT;  ///< whole seconds
  std::size_t min_bytes_per_second = PRICE_FILE_MIN_BYTES_PER_SECOND;
  platform::EnvironmentReader env;  ///< else the process environment (for the cache folder)
};

/// The raw AWS price rows: the bulk path's, or, when it fails in any way, the query
/// path's (logged as `aws_bulk_api_failed`). When the Price List API refuses for lack of
/// usable credentials, the bulk path reads the same files through their public index
/// (`aws_bulk_api_public_index`), from the Price List endpoint override when one is set.
/// Prices that are not `models::plausible_price` are dropped (and never cached), counted
/// per file (`aws_bulk_api_prices_dropped`) or per query pass (`aws_query_api_prices_dropped`);
/// the query path stops at the first credential failure. A client that cannot be made is thrown.
/// Rows, their order, `aws_bulk_api_region` events and progress texts do not depend
/// on `parallel_downloads` or on whether the cache served a file. A fall back to the query
/// path, and pairs it could not read, are warnings in `report`.
PriceRows fetch_aws_pricing(const AwsPricingOptions& options, StageReport& report);

namespace detail {
PriceRows fetch_from_bulk_api(sdk::PricingClient& client, const AwsPricingOptions& options);
PriceRows fetch_from_query_api(sdk::PricingClient& client, const AwsPricingOptions& options, StageReport& report);
}  // namespace detail

}  // namespace kelvora::cloud::aws
