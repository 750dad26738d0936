#include "kelvora/platform/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "kelvora/core/text.hpp"

namespace kelvora::platform {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_icase(key, name)) return value;
  }
  return std::nullopt;
}

std::string redact_url(std::string_view url) {
  // Presigned URLs carry signatures and session tokens in the query; a user-info part
  // carries a password. Neither belongs in a message.
  std::string_view kept = url.substr(0, url.find_first_of("?#"));
  const auto scheme_end = kept.find("://");
  const auto authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto authority_end = std::min(kept.find('/', authority_start), kept.size());
  const auto at = kept.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority_start) return std::string{kept};
  return std::string{kept.substr(0, authority_start)} + std::string{kept.substr(at + 1)};
}

std::string url_host(std::string_view url) {
  const std::string kept = redact_url(url);
  const auto scheme_end = kept.find("://");
  const auto start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  return kept.substr(start, kept.find('/', start) - start);
}

std::string format_byte_limit(std::size_t bytes) {
  constexpr std::size_t mebibyte = 1024 * 1024;
  if (bytes >= mebibyte && bytes % mebibyte == 0) return fmt::format("{} MB", bytes / mebibyte);
  return fmt::format("{} bytes", bytes);
}

namespace {

/// Error bodies of a streamed request are kept (for the caller's message) up to this size.
constexpr std::size_t STREAM_ERROR_BODY_LIMIT = 64 * 1024;
constexpr long MIN_HTTP_ERROR_STATUS = 300;

/// A set, non-empty environment variable.
std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string{value};
}

/// Where TLS trust comes from when the operator names it: a private CA (a corporate
/// proxy that inspects traffic, a mirror) is added the way curl and OpenSSL users add it.
/// libcurl has a built-in bundle path and reads neither variable itself.
void set_trust_store(CURL* curl) {
  if (auto file = environment_value("CURL_CA_BUNDLE")) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, file->c_str());
  } else if (auto openssl_file = environment_value("SSL_CERT_FILE")) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, openssl_file->c_str());
  }
  if (auto dir = environment_value("SSL_CERT_DIR")) curl_easy_setopt(curl, CURLOPT_CAPATH, dir->c_str());
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlHandle {
  CURL* handle = nullptr;
  CurlHandle() : handle(curl_easy_init()) {
    if (handle == nullptr) throw HttpError("cannot initialise the HTTP client");
  }
  ~CurlHandle() { curl_easy_cleanup(handle); }
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
};

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) throw HttpError("cannot build the request headers");
    list = next;
  }
};

/// State shared with libcurl's callbacks during one transfer.
struct Transfer {
  CURL* handle = nullptr;
  HttpResponse response;
  const std::function<void(std::string_view)>* on_chunk = nullptr;
  std::size_t max_body_bytes = MAX_BUFFERED_RESPONSE_BYTES;
  bool too_large = false;
  std::exception_ptr callback_error;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  const std::string_view line(data, bytes);
  if (starts_with_icase(line, "HTTP/")) {
    // A new status line (after 100 Continue or a proxy's CONNECT answer) starts a new
    // header block: only the final response's headers are kept.
    transfer.response.headers.clear();
    return bytes;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return bytes;
  transfer.response.headers.emplace_back(std::string{trim(line.substr(0, colon))},
                                         std::string{trim(line.substr(colon + 1))});
  return bytes;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  const std::string_view chunk(data, bytes);
  if (transfer.on_chunk == nullptr) {
    if (bytes > transfer.max_body_bytes - transfer.response.body.size()) {
      transfer.too_large = true;
      return 0;  // aborts the transfer
    }
    transfer.response.body.append(chunk);
    return bytes;
  }
  long status = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= MIN_HTTP_ERROR_STATUS) {
    // An error answer is small and the caller wants to read it, not stream it.
    const std::size_t room = STREAM_ERROR_BODY_LIMIT - std::min(STREAM_ERROR_BODY_LIMIT, transfer.response.body.size());
    transfer.response.body.append(chunk.substr(0, room));
    return bytes;
  }
  try {
    (*transfer.on_chunk)(chunk);
  } catch (...) {
    transfer.callback_error = std::current_exception();
    return 0;  // aborts the transfer
  }
  return bytes;
}

class CurlHttpClient final : public HttpClient {
 public:
  HttpResponse send(const HttpRequest& request) override { return perform(request, nullptr); }

  HttpResponse stream(const HttpRequest& request,
                      const std::function<void(std::string_view chunk)>& on_chunk) override {
    return perform(request, &on_chunk);
  }

 private:
  HttpResponse perform(const HttpRequest& request, const std::function<void(std::string_view)>* on_chunk) {
    global_init();
    const HandleLease lease(*this);
    CURL* curl = lease.handle->handle;
    curl_easy_reset(curl);

    Transfer transfer;
    transfer.handle = curl;
    transfer.on_chunk = on_chunk;
    transfer.max_body_bytes = request.max_body_bytes;
    char error_buffer[CURL_ERROR_SIZE] = {};

    HeaderList headers;
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
      if (equals_icase(name, "content-type")) has_content_type = true;
      headers.add(value.empty() ? name + ";" : name + ": " + value);
    }
    // libcurl would otherwise add headers of its own that change what was signed.
    if (!has_content_type) headers.add("Content-Type:");
    headers.add("Expect:");

    const std::string method = to_upper(request.method);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    set_trust_store(curl);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    const auto timeout = std::max<long>(1, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout);
    if (request.stall_timeout.count() > 0) {
      const auto stall = std::chrono::ceil<std::chrono::seconds>(request.stall_timeout).count();
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT,
                       static_cast<long>(std::max<std::size_t>(1, request.min_bytes_per_second)));
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall));
    } else {
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout);
    }
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);

    if (method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || !request.body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    const CURLcode code = curl_easy_perform(curl);
    if (transfer.callback_error) std::rethrow_exception(transfer.callback_error);
    if (transfer.too_large)
      throw ResponseTooLargeError(fmt::format("the answer from {} is larger than the {} limit for one response",
                                              url_host(request.url), format_byte_limit(request.max_body_bytes)));
    if (code != CURLE_OK) {
      const std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
      throw HttpError(fmt::format("{} {} failed: {}", method, redact_url(request.url), detail),
                      code == CURLE_OPERATION_TIMEDOUT);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    return std::move(transfer.response);
  }

  // A transfer borrows an idle handle (its connections stay warm for the next one) or a
  // new one when every handle is busy, so transfers on several threads run side by side.
  struct HandleLease {
    explicit HandleLease(CurlHttpClient& client) : owner(client) {
      std::lock_guard guard(owner.mutex_);
      if (owner.idle_.empty()) {
        handle = std::make_unique<CurlHandle>();
      } else {
        handle = std::move(owner.idle_.back());
        owner.idle_.pop_back();
      }
    }
    ~HandleLease() {
      std::lock_guard guard(owner.mutex_);
      owner.idle_.push_back(std::move(handle));
    }
    HandleLease(const HandleLease&) = delete;
    HandleLease& operator=(const HandleLease&) = delete;
    CurlHttpClient& owner;
    std::unique_ptr<CurlHandle> handle;
  };

  std::mutex mutex_;
  std::vector<std::unique_ptr<CurlHandle>> idle_;
};

}  // namespace

std::shared_ptr<HttpClient> default_http_client() {
  global_init();
  return std::make_shared<CurlHttpClient>();
}

}  // namespace kelvora::platform
