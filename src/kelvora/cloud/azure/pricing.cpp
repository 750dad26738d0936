#include "kelvora/cloud/azure/pricing.hpp"

#include <fmt/format.h>

#include <algorithm>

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

Records fetch_azure_pricing(const ProgressFn& on_progress, const AzurePricingDeps& deps) {
  const std::shared_ptr<platform::HttpClient> http = deps.http ? deps.http : platform::default_http_client();
  platform::RetryOptions retry = deps.retry;
  if (!retry.sleeper) retry.sleeper = platform::real_sleeper();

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
      const platform::HttpResponse response = platform::send_with_retries(
          retry, [&] { return http->send(request); }, nullptr,
          [&](int attempt, const std::string& reason, std::chrono::milliseconds wait) {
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
    retry.sleeper->sleep(RETAIL_PAGE_PAUSE);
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
