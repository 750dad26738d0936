#pragma once
// HTTP seam: every outbound HTTP call goes through an `HttpClient`. Tests pass a fake or
// point the real client at a loopback server.

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvora/core/errors.hpp"

namespace kelvora::platform {

using Headers = std::vector<std::pair<std::string, std::string>>;

/// Default time-out of one HTTP call, connection included.
inline constexpr std::chrono::seconds DEFAULT_HTTP_TIMEOUT{60};
/// Largest body `send` holds in memory: an API answer is a few megabytes; a page hundreds
/// of megabytes large is a fault of the service and would cost several times its size
/// once parsed. Downloads too large to hold go through `stream`, which has no such bound.
inline constexpr std::size_t MAX_BUFFERED_RESPONSE_BYTES = std::size_t{64} * 1024 * 1024;
/// `max_body_bytes` of a download that is held whole by design (a scan dump from a bucket).
inline constexpr std::size_t UNBOUNDED_BODY_BYTES = std::numeric_limits<std::size_t>::max();

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds timeout = DEFAULT_HTTP_TIMEOUT;
  /// When set (above zero), `timeout` bounds only the connection and the transfer fails
  /// once it received less than `min_bytes_per_second` for this long (whole seconds): for
  /// downloads whose length makes a limit on the whole call wrong on a slow link.
  std::chrono::milliseconds stall_timeout{0};
  std::size_t min_bytes_per_second = 1;
  /// `send` fails with `ResponseTooLargeError` once the body grows past this many bytes.
  std::size_t max_body_bytes = MAX_BUFFERED_RESPONSE_BYTES;
};

struct HttpResponse {
  int status = 0;
  Headers headers;  ///< names as the server sent them
  std::string body;

  /// First header with this name, compared without letter case.
  std::optional<std::string> header(std::string_view name) const;
};

/// A transport failure: no connection, time-out, TLS failure. HTTP error statuses are
/// not failures here; they come back as responses.
class HttpError : public Error {
 public:
  explicit HttpError(const std::string& message, bool timed_out = false)
      : Error(message, timed_out ? "TimeoutError" : "ConnectionError"), timed_out_(timed_out) {}
  bool timed_out() const { return timed_out_; }

 protected:
  /// A failure of its own kind (pass a `std::string`: a bare literal would pick `timed_out`).
  HttpError(const std::string& message, std::string kind) : Error(message, std::move(kind)), timed_out_(false) {}

 private:
  bool timed_out_;
};

/// A buffered answer larger than its request's `max_body_bytes`. The text names the limit
/// and the host only (a query may carry a signature). Asking again would fetch it again,
/// so it is never retried.
class ResponseTooLargeError : public HttpError {
 public:
  explicit ResponseTooLargeError(const std::string& message)
      : HttpError(message, std::string{"ResponseTooLargeError"}) {}
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  /// Sends the request and returns the whole response.
  virtual HttpResponse send(const HttpRequest& request) = 0;
  /// Sends the request and hands the body to `on_chunk` as it arrives (the returned
  /// response has an empty body). For bodies too large to hold, such as price-list files.
  virtual HttpResponse stream(const HttpRequest& request,
                              const std::function<void(std::string_view chunk)>& on_chunk) = 0;
};

/// `url` without its query, fragment and user-info: the form safe to show in a message
/// (presigned URLs carry signatures and tokens in the query).
std::string redact_url(std::string_view url);

/// The host (and port, when given) of `url`, without user-info.
std::string url_host(std::string_view url);

/// A byte count as people read a limit: "64 MB" for whole mebibytes, "1500 bytes" else.
std::string format_byte_limit(std::size_t bytes);

/// The libcurl client: TLS verification on, proxies from the environment (`http_proxy`,
/// `https_proxy`, `no_proxy`), trusted CAs from `CURL_CA_BUNDLE` or `SSL_CERT_FILE` (a
/// file) and `SSL_CERT_DIR` (a folder) when set, else the system's; compressed answers accepted, redirects not followed, each
/// call bounded by its request's time-out. `stream` hands only a success body to the
/// callback; an error answer (status 300 and above) is kept in the response body (first
/// 64 KiB) for the caller to read. An exception thrown by the callback aborts the transfer
/// and reaches the caller unchanged. One transfer at a time per client.
std::shared_ptr<HttpClient> default_http_client();

}  // namespace kelvora::platform
