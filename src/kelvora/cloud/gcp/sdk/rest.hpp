#pragma once
// Authorised JSON calls to Google REST APIs: the bearer token, the quota project, the
// shared retry policy on 429, 5xx and dropped or timed-out connections, one more try with
// a new token when the API rejects the old one, Google's errors as `GoogleApiError`, and
// `pageToken` paging.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "kelvora/cloud/gcp/sdk/credentials.hpp"
#include "kelvora/cloud/gcp/sdk/pager.hpp"
#include "kelvora/cloud/gcp/sdk/transport.hpp"
#include "kelvora/platform/http.hpp"
#include "kelvora/platform/retry.hpp"

namespace kelvora::cloud::gcp::sdk {

/// Settings of one API client.
struct ClientOptions {
  /// Replaces the API's base URL (loopback tests, private endpoints), e.g.
  /// "http://127.0.0.1:8080/compute/v1". Must be https, or http to a loopback host.
  std::string endpoint;
  /// Time-out of each request.
  std::chrono::milliseconds timeout = platform::DEFAULT_HTTP_TIMEOUT;
  /// Attempts and back-off on 429, 5xx, time-outs and dropped connections.
  platform::RetryOptions retry;
};

namespace detail {

/// The credentials given, or the application-default ones (sharing `http`) when null.
std::shared_ptr<Credentials> credentials_or_default(
    std::shared_ptr<Credentials> credentials, const std::shared_ptr<platform::HttpClient>& http);

/// "projects/p/zones" → "projects/p/zones" with every segment percent-encoded. Throws
/// `InvalidArgumentError` for an empty name or an empty segment.
std::string resource_path(std::string_view name);

/// Shared by a client and the listings it starts, so a listing may outlive its client.
class RestSession : public std::enable_shared_from_this<RestSession> {
 public:
  /// `default_base` is the API's public base URL; `options.endpoint` replaces it.
  RestSession(std::shared_ptr<Credentials> credentials, std::shared_ptr<platform::HttpClient> http,
              std::string_view default_base, const ClientOptions& options);

  /// GET base + `path` (starting with "/") with `query`; the JSON object answered.
  /// `operation` names the call in messages ("Compute Engine zones.list").
  Value get(const std::string& path, const Query& query, std::string_view operation);

  /// A listing of GET base + `path`: items under `items_key`, pages by `pageToken`.
  Pager list(std::string path, Query query, std::string items_key, std::string operation);

  const std::string& base() const { return base_; }

 private:
  platform::HttpResponse send_once(const std::string& url, std::string_view operation);
  platform::HttpResponse send_with_retries(const std::string& url, std::string_view operation);

  std::shared_ptr<Credentials> credentials_;
  std::shared_ptr<platform::HttpClient> http_;
  std::string base_;
  std::chrono::milliseconds timeout_;
  platform::RetryOptions retry_;
};

}  // namespace detail
}  // namespace kelvora::cloud::gcp::sdk
