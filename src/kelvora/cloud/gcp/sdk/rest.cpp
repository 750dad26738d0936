#include "kelvora/cloud/gcp/sdk/rest.hpp"

#include <fmt/format.h>

#include "kelvora/cloud/gcp/sdk/adc.hpp"
#include "kelvora/cloud/gcp/sdk/errors.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora::cloud::gcp::sdk::detail {

namespace {

const log::Logger logger{"kelvora.cloud.gcp.sdk.rest"};

constexpr int HTTP_UNAUTHORIZED = 401;

bool success(int status) { return status >= 200 && status < 300; }

}  // namespace

std::shared_ptr<Credentials> credentials_or_default(
    std::shared_ptr<Credentials> credentials, const std::shared_ptr<platform::HttpClient>& http) {
  if (credentials) return credentials;
  return find_default_credentials(http).credentials;
}

std::string resource_path(std::string_view name) {
  if (name.empty()) throw InvalidArgumentError("a resource name must not be empty");
  std::string out;
  for (const auto& segment : split(name, '/')) {
    if (segment.empty())
      throw InvalidArgumentError(
          fmt::format("resource name {} has an empty segment", kelvora::quoted(name)));
    if (!out.empty()) out += '/';
    out += path_segment(segment);
  }
  return out;
}

RestSession::RestSession(std::shared_ptr<Credentials> credentials,
                         std::shared_ptr<platform::HttpClient> http, std::string_view default_base,
                         const ClientOptions& options)
    : credentials_(std::move(credentials)),
      http_(std::move(http)),
      base_(
          trim_base(options.endpoint.empty() ? default_base : std::string_view{options.endpoint})),
      timeout_(options.timeout),
      retry_(options.retry) {
  if (!retry_.sleeper) retry_.sleeper = platform::real_sleeper();
  if (!retry_.random) retry_.random = platform::default_random();
  // The throttled calls of one client share a budget, however many run at once.
  if (!retry_.throttling_budget) retry_.throttling_budget = std::make_shared<platform::RetryBudget>();
  require_secure_endpoint(base_, "the API endpoint");
  if (!http_) http_ = platform::default_http_client();
  credentials_ = credentials_or_default(std::move(credentials_), http_);
}

platform::HttpResponse RestSession::send_once(const std::string& url, std::string_view operation) {
  platform::HttpRequest request;
  request.url = url;
  request.timeout = timeout_;
  request.headers = {{"Authorization", "Bearer " + credentials_->access_token()},
                     {"Accept", "application/json"}};
  if (!credentials_->quota_project_id().empty())
    request.headers.emplace_back("x-goog-user-project", credentials_->quota_project_id());
  return send(*http_, request, operation);
}

platform::HttpResponse RestSession::send_with_retries(const std::string& url, std::string_view operation) {
  return platform::send_with_retries(
      retry_, [&] { return send_once(url, operation); }, nullptr,
      [operation](int attempt, const std::string& failure, std::chrono::milliseconds delay) {
        logger.debug("gcp_request_retry", {{"operation", std::string(operation)},
                                           {"attempt", attempt},
                                           {"error", failure},
                                           {"delay_ms", delay.count()}});
      });
}

Value RestSession::get(const std::string& path, const Query& query, std::string_view operation) {
  const std::string url = with_query(base_ + path, query);
  auto response = send_with_retries(url, operation);
  if (response.status == HTTP_UNAUTHORIZED) {
    // A token can be revoked or rotated before its stated expiry; one new token settles
    // that, a second refusal is the answer.
    credentials_->invalidate_token();
    response = send_with_retries(url, operation);
  }
  if (!success(response.status)) throw api_error(response, operation);
  return parse_object(response.body, operation);
}

Pager RestSession::list(std::string path, Query query, std::string items_key,
                        std::string operation) {
  std::string listing_name = operation;
  return Pager([self = shared_from_this(), path = std::move(path), query = std::move(query),
                items_key = std::move(items_key),
                operation = std::move(operation)](const std::string& page_token) {
    Query page_query = query;
    if (!page_token.empty()) page_query.emplace_back("pageToken", page_token);
    Value answer = self->get(path, page_query, operation);
    Page page;
    if (const auto it = answer.find(items_key); it != answer.end() && !it->is_null()) {
      if (!it->is_array())
        throw MalformedResponseError(fmt::format("{} answered with {} that is not a list",
                                                 operation, kelvora::quoted(items_key)));
      page.items.reserve(it->size());
      for (auto& item : *it) page.items.push_back(std::move(item));
    }
    if (const auto it = answer.find("nextPageToken"); it != answer.end() && it->is_string())
      page.next_page_token = it->get<std::string>();
    return page;
  }, std::move(listing_name));
}

}  // namespace kelvora::cloud::gcp::sdk::detail
