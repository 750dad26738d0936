#include "kelvora/cloud/azure/pricing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "kelvora/cloud/azure/az_json.hpp"
#include "kelvora/cloud/azure/discovery.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/scan_warnings.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/models/record_builder.hpp"

namespace kelvora::cloud::azure {

namespace {

const log::Logger logger{"kelvora.cloud.azure.pricing"};

// Room for the two size keys the enrichment appends.
constexpr std::size_t RECORD_CAPACITY = std::size(AZURE_PRICE_KEYS) + 2;

bool success(int status) { return status >= 200 && status < 300; }

// "scheme://host[:port]" of an address, lower-cased; empty when it has none.
std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const auto authority_end = url.find_first_of("/?#", scheme_end + 3);
  std::string origin = to_lower(url.substr(0, authority_end));
  // The API writes its links with the default port ("https://prices.azure.com:443/...").
  const std::string_view default_port = origin.starts_with("https:") ? ":443" : ":80";
  if (origin.ends_with(default_port)) origin.resize(origin.size() - default_port.size());
  return origin;
}

// A page's address as compared for repeats: the origin as `origin_of` writes it, then
// the path and query exactly as given.
std::string page_key(std::string_view url) {
  const auto scheme_end = url.find("://");
  const auto authority_end = scheme_end == std::string_view::npos ? std::string_view::npos
                                                                  : url.find_first_of("/?#", scheme_end + 3);
  if (authority_end == std::string_view::npos) return origin_of(url);
  return origin_of(url) + std::string(url.substr(authority_end));
}

// A 2xx body that is no price page; retried like a lost connection.
class MalformedPage : public platform::HttpError {
 public:
  using HttpError::HttpError;
};

struct PageFailure {
  std::string error;   // for the log line
  std::string reason;  // for the scan warning: "HTTP 503", "not JSON"…
};

// Parses `body` into `page`; why it is no price page, or empty text when it is one.
std::string read_page(const std::string& body, Value& page) {
  try {
    page = json::parse(body);
  } catch (const std::exception&) {
    return "not JSON";
  }
  return page.is_object() ? std::string() : std::string("not a JSON object");
}

std::string first_page_url() {
  return fmt::format("{}?api-version={}&$filter={}", RETAIL_PRICES_URL, detail::percent_encode(RETAIL_PRICES_API_VERSION),
                     detail::percent_encode(RETAIL_PRICES_FILTER));
}

bool text_is(const Value& item, std::string_view key, std::string_view expected) {
  const Value* value = member(item, key);
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

bool text_contains(const Value& item, std::string_view key, std::string_view part) {
  const Value* value = member(item, key);
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>().find(part) != std::string::npos;
}

bool is_vm_consumption_meter(const Value& item) {
  const Value* meter = member(item, "meterName");
  return text_is(item, "type", "Consumption") && text_is(item, "serviceName", "Virtual Machines") &&
         text_contains(item, "productName", "Virtual Machines") && meter != nullptr && meter->is_string() &&
         !meter->get_ref<const std::string&>().empty();
}

// The item's own values, moved: the page they came from is dropped right after.
Value price_record(Value& item) {
  Value record = models::object_with_capacity(RECORD_CAPACITY);
  for (const std::string_view key : AZURE_PRICE_KEYS) {
    const auto found = item.find(key);
    models::append_member(record, std::string(key), found == item.end() ? Value(nullptr) : std::move(*found));
  }
  return record;
}

}  // namespace

Records fetch_azure_pricing(StageReport& report, const ProgressFn& on_progress, const AzurePricingDeps& deps) {
  const std::shared_ptr<platform::HttpClient> http = deps.http ? deps.http : platform::default_http_client();
  platform::RetryOptions retry = deps.retry;
  if (!retry.sleeper) retry.sleeper = platform::real_sleeper();

  Records records;
  std::int64_t pages = 0;
  std::string url = first_page_url();
  const std::string origin = origin_of(url);
  std::unordered_set<std::string> seen{page_key(url)};
  // Ends the listing early: logged, and the scan told that Azure's prices are incomplete.
  const auto stop = [&](const std::string& error, const std::string& what) {
    logger.error("azure_pricing_error", {{"error", error}});
    report.warn(ScanWarning{"azure", "pricing", what, static_cast<std::int64_t>(records.size())});
  };
  while (!url.empty()) {
    platform::HttpRequest request;
    request.url = url;
    request.headers = {{"Accept", "application/json"}};
    request.timeout = RETAIL_PAGE_TIMEOUT;
    Value page;
    std::string malformed;  // why the last body was refused, for the retry line
    std::optional<PageFailure> failure;
    try {
      const platform::HttpResponse response = platform::send_with_retries(
          retry,
          [&] {
            malformed.clear();
            platform::HttpResponse answer = http->send(request);
            if (success(answer.status)) {
              malformed = read_page(answer.body, page);
              // A cut or garbled body is as passing as a dropped connection: ask again.
              if (!malformed.empty()) throw MalformedPage(malformed);
            }
            return answer;
          },
          nullptr,
          [&](int attempt, const std::string& reason, std::chrono::milliseconds wait) {
            logger.warning("azure_pricing_retry", {{"page", pages + 1},
                                                   {"attempt", attempt},
                                                   {"wait_s", static_cast<double>(wait.count()) / 1000.0},
                                                   {"reason", malformed.empty() ? reason : malformed}});
          });
      if (!success(response.status))
        failure = PageFailure{fmt::format("HTTP {} for {}", response.status, platform::redact_url(url)),
                              fmt::format("HTTP {}", response.status)};
    } catch (const MalformedPage& error) {
      failure = PageFailure{fmt::format("the page at {} is {}", platform::redact_url(url), error.what()), error.what()};
    } catch (const platform::HttpError& error) {
      failure = PageFailure{error.what(), error.timed_out() ? "timed out" : "no answer"};
    }
    if (failure) {
      stop(failure->error, fmt::format("stopped at page {} ({})", pages + 1, failure->reason));
      break;
    }

    if (const auto items = page.find("Items"); items != page.end() && items->is_array())
      for (Value& item : *items)
        if (is_vm_consumption_meter(item)) records.push_back(price_record(item));

    std::string next;
    if (const Value* link = member(page, "NextPageLink"); link != nullptr && link->is_string())
      next = link->get<std::string>();
    ++pages;
    if (pages % RETAIL_PROGRESS_EVERY == 0) {
      logger.info("azure_pricing_progress", {{"pages", pages}, {"records", records.size()}});
      if (on_progress) on_progress(fmt::format("Azure: {} records ({} pages fetched)", records.size(), pages));
    }
    retry.sleeper->sleep(RETAIL_PAGE_PAUSE);
    if (next.empty()) break;
    // The next page comes from the same site: a link elsewhere would send this tool to an
    // address of the answer's choosing.
    if (origin_of(next) != origin) {
      stop(fmt::format("NextPageLink leaves {}: {}", origin, platform::redact_url(next)),
           fmt::format("stopped after page {} (its next-page link leaves {})", pages, origin));
      break;
    }
    // A link back to a page already read would go round for ever.
    if (!seen.insert(page_key(next)).second) {
      stop(fmt::format("NextPageLink of page {} repeats an earlier page: {}", pages, platform::redact_url(next)),
           fmt::format("stopped after page {} (its next-page link repeats an earlier page)", pages));
      break;
    }
    if (pages >= deps.max_pages) {
      stop(fmt::format("more than {} pages; the listing is not ending", deps.max_pages),
           fmt::format("stopped after page {} (page limit)", pages));
      break;
    }
    url = std::move(next);
  }
  logger.info("azure_pricing_complete", {{"records", records.size()}, {"pages", pages}});
  return records;
}

}  // namespace kelvora::cloud::azure
