#include "kelvora/cloud/azure/pricing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <random>
#include <thread>

#include "kelvora/cloud/azure/az_json.hpp"
#include "kelvora/cloud/azure/discovery.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/models/record_builder.hpp"

namespace kelvora::cloud::azure {

namespace {

const log::Logger logger{"kelvora.cloud.azure.pricing"};

// Room for the two size keys the enrichment appends.
constexpr std::size_t RECORD_CAPACITY = std::size(AZURE_PRICE_KEYS) + 2;

constexpr int HTTP_TOO_MANY_REQUESTS = 429;
constexpr int HTTP_FIRST_SERVER_ERROR = 500;

bool success(int status) { return status >= 200 && status < 300; }
bool transient(int status) { return status == HTTP_TOO_MANY_REQUESTS || status >= HTTP_FIRST_SERVER_ERROR; }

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

// Delta-seconds of a `Retry-After` header; a date or anything else gives nothing.
std::optional<std::chrono::seconds> retry_after(const platform::HttpResponse& response) {
  const auto header = response.header("Retry-After");
  if (!header) return std::nullopt;
  const std::string_view text = trim(*header);
  long long seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size() || seconds < 0) return std::nullopt;
  return std::chrono::seconds(seconds);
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

double random_unit() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

platform::HttpResponse send_with_retry(platform::HttpClient& http, const platform::HttpRequest& request,
                                       const PageRetryPolicy& policy, const SleepFn& sleep,
                                       const std::function<double()>& jitter,
                                       const std::function<void(int, std::chrono::milliseconds, const std::string&)>&
                                           on_retry) {
  for (int attempt = 1;; ++attempt) {
    std::optional<platform::HttpResponse> response;
    std::string reason;
    try {
      response = http.send(request);
      if (!transient(response->status)) return std::move(*response);
      reason = fmt::format("HTTP {}", response->status);
    } catch (const platform::HttpError& error) {
      if (attempt >= policy.max_attempts) throw;
      reason = error.what();
    }
    if (attempt >= policy.max_attempts) return std::move(*response);

    const double factor = 0.5 + 0.5 * std::clamp(jitter ? jitter() : random_unit(), 0.0, 1.0);
    auto wait = std::chrono::milliseconds(
        static_cast<std::int64_t>(static_cast<double>(policy.base_delay.count() << (attempt - 1)) * factor));
    if (response) {
      if (const auto asked = retry_after(*response))
        wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(*asked, policy.max_retry_after));
    }
    if (on_retry) on_retry(attempt, wait, reason);
    if (sleep)
      sleep(wait);
    else
      std::this_thread::sleep_for(wait);
  }
}

Records fetch_azure_pricing(const engine::EngineConfig&, const ProgressFn& on_progress,
                            const AzurePricingDeps& deps) {
  const std::shared_ptr<platform::HttpClient> http = deps.http ? deps.http : platform::default_http_client();
  const auto pause = [&](std::chrono::milliseconds how_long) {
    if (deps.sleep)
      deps.sleep(how_long);
    else
      std::this_thread::sleep_for(how_long);
  };

  Records records;
  std::int64_t pages = 0;
  std::string url = first_page_url();
  const std::string origin = origin_of(url);
  while (!url.empty()) {
    platform::HttpRequest request;
    request.url = url;
    request.headers = {{"Accept", "application/json"}};
    request.timeout = RETAIL_PAGE_TIMEOUT;
    std::string failure;
    Value page;
    try {
      const platform::HttpResponse response = send_with_retry(
          *http, request, deps.retry, pause, deps.jitter,
          [&](int attempt, std::chrono::milliseconds wait, const std::string& reason) {
            logger.warning("azure_pricing_retry", {{"page", pages + 1},
                                                   {"attempt", attempt},
                                                   {"wait_s", static_cast<double>(wait.count()) / 1000.0},
                                                   {"reason", reason}});
          });
      if (!success(response.status))
        failure = fmt::format("HTTP {} for {}", response.status, platform::redact_url(url));
      else
        page = json::parse(response.body);
    } catch (const platform::HttpError& error) {
      failure = error.what();
    } catch (const std::exception&) {  // the body did not parse
      failure = fmt::format("the page at {} is not JSON", platform::redact_url(url));
    }
    if (failure.empty() && !page.is_object())
      failure = fmt::format("the page at {} is not a JSON object", platform::redact_url(url));
    if (!failure.empty()) {
      logger.error("azure_pricing_error", {{"error", failure}});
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
    pause(RETAIL_PAGE_PAUSE);
    // The next page comes from the same site: a link elsewhere would send this tool to an
    // address of the answer's choosing.
    if (!next.empty() && origin_of(next) != origin) {
      logger.error("azure_pricing_error",
                   {{"error", fmt::format("NextPageLink leaves {}: {}", origin, platform::redact_url(next))}});
      break;
    }
    url = std::move(next);
  }
  logger.info("azure_pricing_complete", {{"records", records.size()}, {"pages", pages}});
  return records;
}

}  // namespace kelvora::cloud::azure
