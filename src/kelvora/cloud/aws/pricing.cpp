#include "kelvora/cloud/aws/pricing.hpp"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "kelvora/cloud/aws/price_file.hpp"
#include "kelvora/cloud/aws/sdk/paging.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/scan_warnings.hpp"
#include "kelvora/platform/http_source.hpp"

namespace kelvora::cloud::aws {

namespace {

const log::Logger logger{"kelvora.cloud.aws.pricing"};

constexpr const char* SERVICE_CODE = "AmazonEC2";
constexpr const char* CURRENCY = "USD";
constexpr const char* FILE_FORMAT = "json";
constexpr std::size_t PROGRESS_EVERY = 5;
constexpr const char* QUERY_SYSTEMS[] = {"Linux", "Windows"};

const Value* member(const Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string text_of(const Value* value) { return value != nullptr && value->is_string() ? value->get<std::string>() : ""; }

void progress(const AwsPricingOptions& options, const std::string& text) {
  if (options.on_progress) options.on_progress(text);
}

sdk::Sleeper& sleeper_of(const AwsPricingOptions& options) {
  static const auto real = sdk::real_sleeper();
  return options.sleeper ? *options.sleeper : *real;
}

/// Follows `NextToken` page by page. A price listing that loops or never ends fails: the
/// bulk path then falls back to the query path, a query pair is skipped.
class PageTokens {
 public:
  explicit PageTokens(const char* operation) : operation_(operation), tokens_(operation, MAX_LISTING_PAGES) {}
  /// The next page's token, or nothing after the last page.
  std::optional<std::string> next(const Value& answer) {
    const std::string token = text_of(member(answer, "NextToken"));
    auto next = tokens_.next(token);
    if (tokens_.state() == sdk::PageWalk::Repeated)
      throw Error(fmt::format("{} returned a NextToken it had returned before", operation_), "PaginationError");
    if (tokens_.state() == sdk::PageWalk::TooLong)
      throw Error(fmt::format("{} did not end after {} pages", operation_, MAX_LISTING_PAGES), "PaginationError");
    return next;
  }

 private:
  const char* operation_;
  sdk::PageTokens tokens_;
};

/// A price-list file that could not be read: its download failed, stalled or was cut off,
/// or its content was not a price list.
class PriceFileError : public Error {
 public:
  PriceFileError(const std::string& region, const Error& cause)
      : Error(fmt::format("price list of {}: {}", region, cause.what()), cause.kind()), region_(region) {}
  const std::string& region() const { return region_; }

 private:
  std::string region_;
};

/// What the scan warning says when the bulk path failed and the query path stood in.
std::string bulk_failure_text(const std::exception& error) {
  const auto* file = dynamic_cast<const PriceFileError*>(&error);
  const auto* known = dynamic_cast<const Error*>(&error);
  const std::string kind = known != nullptr ? known->kind() : "Error";
  const std::string failed = file != nullptr ? fmt::format("price file of {} failed ({})", file->region(), kind)
                                             : fmt::format("price lists failed ({})", kind);
  return fmt::format("{}, fell back to {} listed types", failed, QUERY_INSTANCE_TYPES.size());
}

struct PriceListRef {
  std::optional<std::string> arn;
  std::string region_code;
};

std::vector<PriceListRef> list_json_price_lists(sdk::PricingClient& client, const AwsPricingOptions& options) {
  const Clock& clock = options.clock != nullptr ? *options.clock : default_clock();
  sdk::ListPriceListsRequest request;
  request.service_code = SERVICE_CODE;
  request.currency_code = CURRENCY;
  request.effective_date = std::chrono::floor<std::chrono::days>(clock.now());
  std::vector<Value> lists;
  PageTokens tokens("ListPriceLists");
  for (;;) {
    const Value answer = client.list_price_lists(request);
    if (const Value* page = member(answer, "PriceLists"); page != nullptr && page->is_array())
      for (const auto& entry : *page) lists.push_back(entry);
    request.next_token = tokens.next(answer);
    if (!request.next_token) break;
    sleeper_of(options).sleep(LIST_PAGE_PAUSE);
  }
  if (lists.empty()) throw Error(fmt::format("Bulk API returned no price lists for {}", SERVICE_CODE));
  std::vector<PriceListRef> kept;
  for (const auto& entry : lists) {
    const Value* formats = member(entry, "FileFormats");
    if (formats == nullptr || !formats->is_array() ||
        std::find(formats->begin(), formats->end(), Value(FILE_FORMAT)) == formats->end())
      continue;
    PriceListRef ref;
    if (const Value* arn = member(entry, "PriceListArn"); arn != nullptr && arn->is_string()) ref.arn = arn->get<std::string>();
    ref.region_code = text_of(member(entry, "RegionCode"));
    if (ref.region_code.empty()) ref.region_code = "Unknown";
    kept.push_back(std::move(ref));
  }
  return kept;
}

/// Downloads and reads the kept price lists on up to `parallel_downloads` connections.
/// Files are handed out in list order and each one's event and progress text is emitted
/// when it is handed out, so both come in list order whatever the number of connections.
class BulkDownload {
 public:
  BulkDownload(sdk::PricingClient& client, const AwsPricingOptions& options, std::vector<PriceListRef> lists,
               std::optional<PriceCache> cache)
      : client_(client), options_(options), lists_(std::move(lists)), cache_(std::move(cache)), rows_(lists_.size()) {}

  /// The rows of every list, in list order; the first failure is thrown.
  std::vector<PriceRows> run() {
    const std::size_t connections =
        std::min<std::size_t>(lists_.size(), static_cast<std::size_t>(std::max(1, options_.parallel_downloads)));
    if (connections <= 1) {
      work();
    } else {
      std::vector<std::thread> workers;
      for (std::size_t i = 0; i < connections; ++i) workers.emplace_back([this] { work(); });
      for (auto& worker : workers) worker.join();
    }
    if (failure_) std::rethrow_exception(failure_);
    return std::move(rows_);
  }

 private:
  void work() {
    std::shared_ptr<platform::HttpClient> http;
    for (;;) {
      std::size_t index = 0;
      {
        std::lock_guard lock(dispatch_);
        if (failed_ || next_ >= lists_.size()) return;
        index = next_++;
        const std::string& region = lists_[index].region_code;
        logger.info("aws_bulk_api_region", {{"region", region}});
        progress(options_, fmt::format("AWS: Processing region {} ({}/{})", region, index + 1, lists_.size()));
      }
      try {
        if (read_list(index, http)) sleeper_of(options_).sleep(PRICE_FILE_PAUSE);
      } catch (...) {
        std::lock_guard lock(dispatch_);
        if (!failure_) failure_ = std::current_exception();
        failed_ = true;
      }
    }
  }

  // True when the file was downloaded (not served by the cache).
  bool read_list(std::size_t index, std::shared_ptr<platform::HttpClient>& http) {
    const PriceListRef& list = lists_[index];
    if (!list.arn) throw Error(fmt::format("price list of {} without PriceListArn", list.region_code), "KeyError");
    if (cache_) {
      if (auto rows = cache_->load(list.region_code, *list.arn)) {
        rows_[index] = std::move(*rows);
        return false;
      }
    }
    std::string url;
    {
      // The API client's retry quota is not shared across threads.
      std::lock_guard lock(client_mutex_);
      url = text_of(member(client_.get_price_list_file_url(*list.arn, FILE_FORMAT), "Url"));
    }
    if (url.empty())
      throw Error(fmt::format("GetPriceListFileUrl gave no Url for the price list of {}", list.region_code), "KeyError");
    if (!http) http = options_.http_factory ? options_.http_factory() : platform::default_http_client();
    platform::HttpRequest request;
    request.url = url;
    request.timeout = PRICE_FILE_CONNECT_TIMEOUT;
    request.stall_timeout = options_.stall_timeout;
    request.min_bytes_per_second = options_.min_bytes_per_second;
    PriceRows rows;
    try {
      platform::HttpStreamSource source(http, request);
      rows = read_price_file(source, list.region_code, &failed_);
    } catch (const Error& error) {
      throw PriceFileError(list.region_code, error);
    }
    if (cache_) cache_->store(list.region_code, *list.arn, rows);
    rows_[index] = std::move(rows);
    return true;
  }

  sdk::PricingClient& client_;
  const AwsPricingOptions& options_;
  std::vector<PriceListRef> lists_;
  std::optional<PriceCache> cache_;
  std::vector<PriceRows> rows_;
  std::mutex dispatch_;
  std::mutex client_mutex_;
  std::size_t next_ = 0;
  std::atomic<bool> failed_{false};
  std::exception_ptr failure_;
};

std::optional<PriceCache> cache_for(const AwsPricingOptions& options) {
  if (options.price_cache == PriceCacheUse::Bypass) return std::nullopt;
  if (options.cache_folder) return PriceCache(*options.cache_folder);
  if (auto folder = default_price_cache_folder(platform::environment_or_process(options.env)))
    return PriceCache(*folder);
  return std::nullopt;
}

// Appends the records of one GetProducts price item.
void append_item_records(Records& out, const Value& item, std::string_view instance_type, std::string_view os) {
  const Value* product = member(item, "product");
  const Value* attributes = product != nullptr ? member(*product, "attributes") : nullptr;
  const Value none = Value::object();
  const Value& attrs = attributes != nullptr ? *attributes : none;
  const Value* vcpu = member(attrs, "vcpu");
  const Value* memory = member(attrs, "memory");
  std::string location = text_of(member(attrs, "location"));
  if (location.empty()) location = "Unknown";
  const Value* terms = member(item, "terms");
  const Value* on_demand = terms != nullptr ? member(*terms, "OnDemand") : nullptr;
  if (on_demand == nullptr || !on_demand->is_object()) return;
  for (const auto& [code, term] : on_demand->items()) {
    const Value* dimensions = member(term, "priceDimensions");
    if (dimensions == nullptr || !dimensions->is_object()) continue;
    for (const auto& [rate, dimension] : dimensions->items()) {
      const Value* per_unit = member(dimension, "pricePerUnit");
      const std::string usd = per_unit != nullptr ? text_of(member(*per_unit, "USD")) : "";
      if (usd.empty()) continue;
      out.push_back(normalise_record(instance_type, os, vcpu != nullptr ? text_of(vcpu) : "N/A",
                                     memory != nullptr ? text_of(memory) : "N/A", usd, location));
    }
  }
}

}  // namespace

namespace detail {

Records fetch_from_bulk_api(sdk::PricingClient& client, const AwsPricingOptions& options) {
  logger.info("aws_bulk_api_start");
  std::vector<PriceListRef> lists = list_json_price_lists(client, options);
  auto cache = cache_for(options);
  if (cache)
    for (const auto& list : lists)
      if (list.arn) cache->prune(list.region_code, *list.arn);
  std::vector<PriceRows> rows = BulkDownload(client, options, std::move(lists), std::move(cache)).run();

  std::size_t total = 0;
  for (const auto& file : rows) total += file.size();
  Records records;
  records.reserve(total);
  for (auto& file : rows) {
    file.append_records(records);
    file = PriceRows{};  // give each file's pool back as soon as its records exist
  }
  logger.info("aws_bulk_api_complete", {{"records", records.size()}});
  if (records.empty()) throw Error("Bulk API returned zero records");
  return records;
}

Records fetch_from_query_api(sdk::PricingClient& client, const AwsPricingOptions& options) {
  logger.info("aws_query_api_start");
  Records records;
  std::size_t failed_pairs = 0;
  for (std::size_t position = 0; position < QUERY_INSTANCE_TYPES.size(); ++position) {
    const std::string_view instance_type = QUERY_INSTANCE_TYPES[position];
    if (position % PROGRESS_EVERY == 0)
      progress(options, fmt::format("AWS (Query API): {} ({}/{}), {} records so far", instance_type, position + 1,
                                    QUERY_INSTANCE_TYPES.size(), records.size()));
    for (const char* os : QUERY_SYSTEMS) {
      try {
        sdk::GetProductsRequest request;
        request.service_code = SERVICE_CODE;
        request.filters = {{"TERM_MATCH", "instanceType", std::string(instance_type)},
                           {"TERM_MATCH", "operatingSystem", os},
                           {"TERM_MATCH", "tenancy", "Shared"},
                           {"TERM_MATCH", "capacitystatus", "Used"},
                           {"TERM_MATCH", "preInstalledSw", "NA"}};
        request.format_version = "aws_v1";
        PageTokens tokens("GetProducts");
        for (;;) {
          const Value answer = client.get_products(request);
          if (const Value* items = member(answer, "PriceList"); items != nullptr && items->is_array()) {
            for (const auto& item : *items)
              append_item_records(records, item.is_string() ? json::parse(item.get<std::string>()) : item,
                                  instance_type, os);
          }
          request.next_token = tokens.next(answer);
          if (!request.next_token) break;
          sleeper_of(options).sleep(QUERY_PAGE_PAUSE);
        }
        sleeper_of(options).sleep(QUERY_PAIR_PAUSE);
      } catch (const std::exception& error) {
        ++failed_pairs;
        logger.warning("aws_query_api_error",
                       {{"instance", std::string(instance_type)}, {"os", os}, {"error", error.what()}});
      }
    }
  }
  logger.info("aws_query_api_complete", {{"records", records.size()}});
  if (failed_pairs > 0)
    add_scan_warning({.cloud = "aws",
                      .stage = "pricing",
                      .what = fmt::format("GetProducts failed for {} of {} instance type and system pairs",
                                          failed_pairs, QUERY_INSTANCE_TYPES.size() * std::size(QUERY_SYSTEMS)),
                      .kept = static_cast<std::int64_t>(records.size())});
  return records;
}

}  // namespace detail

Records fetch_aws_pricing(const AwsPricingOptions& options) {
  std::shared_ptr<sdk::PricingClient> client = options.pricing_client;
  if (!client) {
    sdk::ClientOptions client_options;
    if (!options.pricing_region.empty()) client_options.region = options.pricing_region;
    client = sdk::make_pricing_client(client_options);
  }
  std::string bulk_failure;
  try {
    return detail::fetch_from_bulk_api(*client, options);
  } catch (const std::exception& error) {
    logger.warning("aws_bulk_api_failed", {{"error", error.what()}});
    bulk_failure = bulk_failure_text(error);
  }
  Records records = detail::fetch_from_query_api(*client, options);
  // The query path asks a fixed list of types only: far from every type the files list.
  add_scan_warning({.cloud = "aws",
                    .stage = "pricing",
                    .what = std::move(bulk_failure),
                    .kept = static_cast<std::int64_t>(records.size())});
  return records;
}

}  // namespace kelvora::cloud::aws
