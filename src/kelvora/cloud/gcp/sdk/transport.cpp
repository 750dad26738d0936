#include "kelvora/cloud/gcp/sdk/transport.hpp"

#include <fmt/format.h>

#include "kelvora/core/json_io.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora::cloud::gcp::sdk {

namespace detail {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

/// Scheme and host (lower-cased, without port or brackets) of an absolute URL.
std::pair<std::string, std::string> scheme_and_host(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string scheme = to_lower(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    host = close == std::string_view::npos ? rest.substr(1) : rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  return {scheme, to_lower(host)};
}

bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string path_segment(std::string_view text) {
  if (text == "." || text == "..") return text == "." ? "%2E" : "%2E%2E";
  return percent_encode(text);
}

std::string form_encode(const Query& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += percent_encode(name);
    out += '=';
    out += percent_encode(value);
  }
  return out;
}

std::string with_query(std::string base, const Query& fields) {
  if (fields.empty()) return base;
  base += base.find('?') == std::string::npos ? '?' : '&';
  base += form_encode(fields);
  return base;
}

std::optional<std::string> find_header(const platform::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (equals_icase(key, name)) return value;
  return std::nullopt;
}

void require_secure_endpoint(std::string_view url, std::string_view what) {
  const auto [scheme, host] = scheme_and_host(url);
  if (scheme == "https" && !host.empty()) return;
  if (scheme == "http" && loopback_host(host)) return;
  throw InvalidArgumentError(
      fmt::format("{} must be an https URL (plain http only to a loopback host), got {}", what,
                  kelvora::quoted(url)));
}

platform::HttpResponse send(platform::HttpClient& http, const platform::HttpRequest& request,
                            std::string_view context) {
  try {
    return http.send(request);
  } catch (const platform::ResponseTooLargeError& e) {
    throw platform::ResponseTooLargeError(fmt::format("{}: {}", context, e.what()));
  } catch (const platform::HttpError& e) {
    throw platform::HttpError(fmt::format("{}: {}", context, e.what()), e.timed_out());
  }
}

Value parse_object(const std::string& body, std::string_view context) {
  Value value;
  try {
    value = json::parse(body);
  } catch (const std::exception& e) {
    throw MalformedResponseError(
        fmt::format("{} answered with malformed JSON ({})", context, e.what()));
  }
  if (!value.is_object())
    throw MalformedResponseError(
        fmt::format("{} answered with JSON that is not an object", context));
  return value;
}

std::string string_member(const Value& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

GoogleApiError api_error(const platform::HttpResponse& response, std::string_view context) {
  std::string status;
  std::string message;
  std::string reason;
  Value body;
  try {
    body = json::parse(response.body);
  } catch (const std::exception&) {
    body = nullptr;
  }
  if (body.is_object() && body.contains("error")) {
    const Value& error = body["error"];
    if (error.is_object()) {
      // Google's error document: {"error": {"code", "message", "status", "errors": [{"reason"}]}}.
      status = string_member(error, "status");
      message = string_member(error, "message");
      if (const auto it = error.find("errors"); it != error.end() && it->is_array() && !it->empty())
        reason = string_member(it->front(), "reason");
    } else if (error.is_string()) {
      // OAuth-style document: {"error": "invalid_token", "error_description": "…"}.
      reason = error.get<std::string>();
      message = string_member(body, "error_description");
      if (message.empty()) message = reason;
    }
  }
  if (status.empty()) status = status_for_http_code(response.status);
  if (message.empty())
    message = fmt::format("{} failed with HTTP status {} and no Google error message", context,
                          response.status);
  return GoogleApiError(message, status, response.status, reason);
}

std::string trim_base(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string{base};
}

}  // namespace detail
}  // namespace kelvora::cloud::gcp::sdk
