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
#include "kelvora/core/text_forms.hpp"
#include "kelvora/core/scan_warnings.hpp"
#include "kelvora/models/pricing.hpp"
#include "kelvora/platform/http_source.hpp"

namespace kelvora::cloud::aws {

namespace {

const log::Logger logger{"kelvora.cloud.aws.pricing"};

constexpr const char* SERVICE_CODE = "AmazonEC2";
constexpr const char* CURRENCY = "USD";
constexpr const char* FILE_FORMAT = "json";
constexpr std::size_t PROGRESS_EVERY = 5;
constexpr const char* QUERY_SYSTEMS[] = {"Linux", "Windows"};
/// Serves the price-list files to anyone, signed in or not.
constexpr const char* PUBLIC_PRICE_LIST_HOST = "https://pricing.us-east-1.amazonaws.com";
constexpr const char* REGION_INDEX_PATH = "/offers/v1.0/aws/AmazonEC2/current/region_index.json";

/// Kinds of failure that every further call of the session repeats: the credential chain
/// found no credentials or could not load them, or the service refused them as unknown,
/// expired or wrongly signed.
constexpr std::string_view CREDENTIAL_FAILURES[] = {
    "NoCredentialsError",          "PartialCredentialsError",     "CredentialRetrievalError",
    "UnauthorizedSSOTokenError",   "ProfileNotFound",             "UnrecognizedClientException",
    "InvalidClientTokenId",        "ExpiredTokenException",       "ExpiredToken",
    "InvalidSignatureException"};

bool is_credential_failure(const std::exception& error) {
  const auto* known = dynamic_cast<const Error*>(&error);
  return known != nullptr &&
         std::find(std::begin(CREDENTIAL_FAILURES), std::end(CREDENTIAL_FAILURES), known->kind()) !=
             std::end(CREDENTIAL_FAILURES);
}

/// A price text that reads as a number no catalogue holds. Texts that are no number at
/// all are left to the normaliser, which skips them.
bool implausible_price(std::string_view text) {
  const auto number = parse_real(text);
  return number && !models::plausible_price(*number);
}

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
  std::optional<std::string> arn;  ///< names the version; the cache key
  std::string region_code;
  /// Where the file is, when known without asking GetPriceListFileUrl (the public index).
  std::optional<std::string> file_url;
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

std::string public_base(const sdk::PricingClient& client) {
  std::string base = client.endpoint_override().value_or(PUBLIC_PRICE_LIST_HOST);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string resolve_link(const std::string& base, const std::string& link) {
  if (link.starts_with("https://") || link.starts_with("http://")) return link;
  return base + (link.starts_with('/') ? "" : "/") + link;
}

// The version a file link names: the path segment before the region code, as in
// /offers/v1.0/aws/AmazonEC2/20250401000000/eu-west-1/index.json. The whole link when the
// layout is another one (still one key per version, just not the signed path's).
std::string version_of(std::string_view link, std::string_view region_code) {
  const std::string needle = fmt::format("/{}/", region_code);
  const auto at = link.rfind(needle);
  if (at == std::string_view::npos || at == 0) return std::string(link);
  const auto start = link.rfind('/', at - 1);
  if (start == std::string_view::npos) return std::string(link);
  return std::string(link.substr(start + 1, at - start - 1));
}

/// The regional files the public index lists, in index order, keyed like the Price List
/// API keys them (the ARN names the same version), so either path reuses the other's cache.
std::vector<PriceListRef> list_public_price_files(const sdk::PricingClient& client, const AwsPricingOptions& options) {
  const std::string base = public_base(client);
  platform::HttpRequest request;
  request.url = base + REGION_INDEX_PATH;
  request.timeout = PRICE_INDEX_TIMEOUT;
  const auto http = options.http_factory ? options.http_factory() : platform::default_http_client();
  const platform::HttpResponse response = http->send(request);
  if (response.status < 200 || response.status >= 300)
    throw Error(fmt::format("the public price list index {} answered HTTP {}", platform::redact_url(request.url),
                            response.status),
                "HTTPError");
  Value index;
  try {
    index = json::parse(response.body);
  } catch (const Error& error) {
    throw Error(fmt::format("the public price list index is not JSON: {}", error.what()), error.kind());
  }
  const Value* regions = member(index, "regions");
  if (regions == nullptr || !regions->is_object())
    throw Error("the public price list index has no regions", "KeyError");
  std::vector<PriceListRef> refs;
  for (const auto& [key, entry] : regions->items()) {
    PriceListRef ref;
    ref.region_code = text_of(member(entry, "regionCode"));
    if (ref.region_code.empty()) ref.region_code = key;
    const std::string link = text_of(member(entry, "currentVersionUrl"));
    if (link.empty())
      throw Error(fmt::format("the public price list index gives no currentVersionUrl for {}", ref.region_code),
                  "KeyError");
    ref.file_url = resolve_link(base, link);
    ref.arn = fmt::format("arn:aws:pricing:::price-list/aws/{}/{}/{}/{}", SERVICE_CODE, CURRENCY,
                          version_of(link, ref.region_code), ref.region_code);
    refs.push_back(std::move(ref));
  }
  if (refs.empty()) throw Error(fmt::format("Bulk API returned no price lists for {}", SERVICE_CODE));
  return refs;
}

/// Downloads and reads the kept price lists on up to `parallel_downloads` connections.
/// Files are handed out in list order and each one's event and progress text is emitted
/// when it is handed out, so both come in list order whatever the number of connections.
class BulkDownload {
 public:
  BulkDownload(sdk::PricingClient& client, const AwsPricingOptions& options, std::vector<PriceListRef> lists,
               std::optional<PriceCache> cache)
      : client_(client),
        options_(options),
        lists_(std::move(lists)),
        cache_(std::move(cache)),
        rows_(lists_.size()),
        dropped_(lists_.size(), 0) {}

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
    report_dropped();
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

  // In list order after the run, so the events do not depend on the number of connections.
  void report_dropped() const {
    for (std::size_t i = 0; i < lists_.size(); ++i)
      if (dropped_[i] > 0)
        logger.warning("aws_bulk_api_prices_dropped", {{"region", lists_[i].region_code}, {"dropped", dropped_[i]}});
  }

  // True when the file was downloaded (not served by the cache).
  bool read_list(std::size_t index, std::shared_ptr<platform::HttpClient>& http) {
    const PriceListRef& list = lists_[index];
    if (!list.arn) throw Error(fmt::format("price list of {} without PriceListArn", list.region_code), "KeyError");
    if (cache_) {
      if (auto rows = cache_->load(list.region_code, *list.arn)) {
        // Entries kept before such prices were dropped on the way in may still hold some.
        dropped_[index] = rows->remove_rows_where(PriceField::PricePerHour, implausible_price);
        rows_[index] = std::move(*rows);
        return false;
      }
    }
    std::string url = list.file_url.value_or("");
    if (!list.file_url) {
      // The API client's retry quota is not shared across threads.
      std::lock_guard lock(client_mutex_);
      url = text_of(member(client_.get_price_list_file_url(*list.arn, FILE_FORMAT), "Url"));
    }
    if (url.empty())
      throw Error(fmt::format("GetPriceListFileUrl gave no Url for the price list of {}", list.region_code), "KeyError");
    if (!http) {
      // The caller's factory is called from every download thread and need not be thread-safe.
      std::lock_guard lock(client_mutex_);
      http = options_.http_factory ? options_.http_factory() : platform::default_http_client();
    }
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
    dropped_[index] = rows.remove_rows_where(PriceField::PricePerHour, implausible_price);
    if (cache_) cache_->store(list.region_code, *list.arn, rows);
    rows_[index] = std::move(rows);
    return true;
  }

  sdk::PricingClient& client_;
  const AwsPricingOptions& options_;
  std::vector<PriceListRef> lists_;
  std::optional<PriceCache> cache_;
  std::vector<PriceRows> rows_;
  std::vector<std::size_t> dropped_;  ///< rows dropped for their price, per list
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

// Appends the rows of one GetProducts price item; counts the prices it drops.
void append_item_rows(PriceRows& out, std::size_t& dropped, const Value& item, std::string_view instance_type,
                         std::string_view os) {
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
      if (implausible_price(usd)) {
        ++dropped;
        continue;
      }
      const std::string vcpu_text = vcpu != nullptr ? text_of(vcpu) : "N/A";
      const std::string memory_text = memory != nullptr ? text_of(memory) : "N/A";
      out.add({instance_type, os, vcpu_text, memory_text, usd, location});
    }
  }
}

}  // namespace

namespace detail {

PriceRows fetch_from_bulk_api(sdk::PricingClient& client, const AwsPricingOptions& options) {
  logger.info("aws_bulk_api_start");
  std::vector<PriceListRef> lists;
  try {
    lists = list_json_price_lists(client, options);
  } catch (const std::exception& error) {
    // The files themselves are public: a user of the other clouds needs no AWS account.
    if (!is_credential_failure(error)) throw;
    logger.info("aws_bulk_api_public_index", {{"error", error.what()}});
    lists = list_public_price_files(client, options);
  }
  auto cache = cache_for(options);
  if (cache)
    for (const auto& list : lists)
      if (list.arn) cache->prune(list.region_code, *list.arn);
  std::vector<PriceRows> rows = BulkDownload(client, options, std::move(lists), std::move(cache)).run();

  std::size_t total = 0;
  for (const auto& file : rows) total += file.size();
  PriceRows records;
  records.reserve(total);
  for (auto& file : rows) {
    if (records.empty()) records = std::move(file);
    else records.append(file);
    file = PriceRows{};  // give each file's pool back as soon as its rows are merged
  }
  logger.info("aws_bulk_api_complete", {{"records", records.size()}});
  if (records.empty()) throw Error("Bulk API returned zero records");
  return records;
}

PriceRows fetch_from_query_api(sdk::PricingClient& client, const AwsPricingOptions& options, StageReport& report) {
  logger.info("aws_query_api_start");
  PriceRows records;
  std::size_t dropped = 0;
  std::size_t failed_pairs = 0;
  bool stopped = false;
  for (std::size_t position = 0; position < QUERY_INSTANCE_TYPES.size() && !stopped; ++position) {
    const std::string_view instance_type = QUERY_INSTANCE_TYPES[position];
    if (position % PROGRESS_EVERY == 0)
      progress(options, fmt::format("AWS (Query API): {} ({}/{}), {} records so far", instance_type, position + 1,
                                    QUERY_INSTANCE_TYPES.size(), records.size()));
    for (std::size_t system = 0; system < std::size(QUERY_SYSTEMS) && !stopped; ++system) {
      const char* os = QUERY_SYSTEMS[system];
      try {
        sdk::GetProductsRequest request;
        request.service_code = SERVICE_CODE;
        request.filters = {{"TERM_MATCH", "instanceType", std::string(instance_type)},
                           {"TERM_MATCH", "operatingSystem", os},
                           {"TERM_MATCH", "tenancy", "Shared"},
                           {"TERM_MATCH", "capacitystatus", "Used"},
                           {"TERM_MATCH", "preInstalledSw", "NA"},
                           {"TERM_MATCH", "licenseModel", std::string(licence_model_of(os))}};
        request.format_version = "aws_v1";
        PageTokens tokens("GetProducts");
        for (;;) {
          const Value answer = client.get_products(request);
          if (const Value* items = member(answer, "PriceList"); items != nullptr && items->is_array()) {
            for (const auto& item : *items)
              append_item_rows(records, dropped, item.is_string() ? json::parse(item.get<std::string>()) : item,
                                  instance_type, os);
          }
          request.next_token = tokens.next(answer);
          if (!request.next_token) break;
          sleeper_of(options).sleep(QUERY_PAGE_PAUSE);
        }
        sleeper_of(options).sleep(QUERY_PAIR_PAUSE);
      } catch (const std::exception& error) {
        ++failed_pairs;
        log::Fields fields{{"instance", std::string(instance_type)}, {"os", os}, {"error", error.what()}};
        // Without usable credentials every further pair fails the same way: one line, not 130.
        if (is_credential_failure(error)) {
          stopped = true;
          const std::size_t asked = position * std::size(QUERY_SYSTEMS) + system + 1;
          const std::size_t skipped = QUERY_INSTANCE_TYPES.size() * std::size(QUERY_SYSTEMS) - asked;
          failed_pairs += skipped;
          fields.emplace_back("skipped", skipped);
        }
        logger.warning("aws_query_api_error", std::move(fields));
      }
    }
  }
  if (dropped > 0) logger.warning("aws_query_api_prices_dropped", {{"dropped", dropped}});
  logger.info("aws_query_api_complete", {{"records", records.size()}});
  if (failed_pairs > 0)
    report.warn({.cloud = "aws",
                 .stage = "pricing",
                 .what = fmt::format("GetProducts failed for {} of {} instance type and system pairs",
                                     failed_pairs, QUERY_INSTANCE_TYPES.size() * std::size(QUERY_SYSTEMS)),
                 .kept = static_cast<std::int64_t>(records.size())});
  return records;
}

}  // namespace detail

PriceRows fetch_aws_pricing(const AwsPricingOptions& options, StageReport& report) {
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
  PriceRows records = detail::fetch_from_query_api(*client, options, report);
  // The query path asks a fixed list of types only: far from every type the files list.
  report.warn({.cloud = "aws",
               .stage = "pricing",
               .what = std::move(bulk_failure),
               .kept = static_cast<std::int64_t>(records.size())});
  return records;
}

}  // namespace kelvora::cloud::aws
