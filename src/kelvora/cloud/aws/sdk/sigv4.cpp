#include "kelvora/cloud/aws/sdk/sigv4.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "kelvora/cloud/aws/sdk/crypto.hpp"
#include "kelvora/cloud/aws/sdk/uri.hpp"
#include "kelvora/core/redact.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora::cloud::aws::sdk {

namespace {

constexpr const char* ALGORITHM = "AWS4-HMAC-SHA256";
constexpr const char* TERMINATOR = "aws4_request";

bool is_unsigned_header(std::string_view lower_name) {
  return lower_name == "authorization" || lower_name == "user-agent" || lower_name == "expect" ||
         lower_name == "x-amzn-trace-id";
}

/// Trims the value and folds every run of spaces into one.
std::string canonical_header_value(std::string_view value) {
  std::string out;
  bool in_space = false;
  for (const char c : trim(value)) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (space) {
      in_space = true;
      continue;
    }
    if (in_space && !out.empty()) out.push_back(' ');
    in_space = false;
    out.push_back(c);
  }
  return out;
}

std::string normalized_path(std::string_view path) {
  std::vector<std::string> segments;
  for (const auto& segment : split(path, '/')) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string out = "/" + join(segments, "/");
  const bool trailing_slash = path.size() > 1 && path.back() == '/';
  if (trailing_slash && out.size() > 1) out.push_back('/');
  return out;
}

std::string canonical_path(std::string_view path, PathMode mode) {
  if (path.empty()) return "/";
  if (mode == PathMode::AsIs) return std::string(path);
  return uri_encode(normalized_path(path), Slash::Keep);
}

std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  if (!query.empty()) {
    for (const auto& item : split(query, '&')) {
      if (item.empty()) continue;
      const auto equals = item.find('=');
      const std::string key = item.substr(0, equals);
      const std::string value = equals == std::string::npos ? "" : item.substr(equals + 1);
      params.emplace_back(uri_encode(percent_decode(key)), uri_encode(percent_decode(value)));
    }
  }
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out.push_back('&');
    out += key + "=" + value;
  }
  return out;
}

std::string date_stamp(Instant time) { return amz_date(time).substr(0, 8); }

void set_header(platform::Headers& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& header) { return equals_icase(header.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace

std::string amz_date(Instant time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{seconds - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

SignatureParts compute_signature(const CanonicalInput& input, const Credentials& credentials,
                                 const SigningScope& scope) {
  // Header names sorted, duplicate names' values joined with "," in their order.
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& [name, value] : input.headers) {
    std::string lower = to_lower(trim(name));
    if (is_unsigned_header(lower)) continue;
    headers[lower].push_back(canonical_header_value(value));
  }
  std::string canonical_headers;
  std::vector<std::string> names;
  for (const auto& [name, values] : headers) {
    canonical_headers += name + ":" + join(values, ",") + "\n";
    names.push_back(name);
  }
  SignatureParts parts;
  parts.signed_headers = join(names, ";");
  parts.canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", to_upper(input.method),
                                        canonical_path(input.path, scope.path_mode), canonical_query(input.query),
                                        canonical_headers, parts.signed_headers, input.payload_hash);
  const std::string date = date_stamp(scope.time);
  const std::string credential_scope = fmt::format("{}/{}/{}/{}", date, scope.region, scope.service, TERMINATOR);
  parts.string_to_sign = fmt::format("{}\n{}\n{}\n{}", ALGORITHM, amz_date(scope.time), credential_scope,
                                     sha256_hex(parts.canonical_request));
  std::string key = hmac_sha256("AWS4" + credentials.secret_access_key, date);
  key = hmac_sha256(key, scope.region);
  key = hmac_sha256(key, scope.service);
  key = hmac_sha256(key, TERMINATOR);
  parts.signature = hex_encode(hmac_sha256(key, parts.string_to_sign));
  parts.authorization = fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", ALGORITHM,
                                    credentials.access_key_id, credential_scope, parts.signed_headers, parts.signature);
  return parts;
}

void sign_request(platform::HttpRequest& request, const Credentials& credentials, const SigningScope& scope) {
  const Url url = parse_url(request.url);
  const std::string payload_hash = sha256_hex(request.body);
  // A service may quote what it was sent in an error answer: these never leave unmasked.
  redact::register_secret(credentials.secret_access_key);
  redact::register_secret(credentials.session_token);
  set_header(request.headers, "Host", url.authority());
  set_header(request.headers, "X-Amz-Date", amz_date(scope.time));
  if (!credentials.session_token.empty()) {
    set_header(request.headers, "X-Amz-Security-Token", credentials.session_token);
  }
  if (scope.content_hash == ContentHashHeader::Send) set_header(request.headers, "x-amz-content-sha256", payload_hash);
  std::erase_if(request.headers, [](const auto& header) { return equals_icase(header.first, "authorization"); });
  const CanonicalInput input{request.method, url.path, url.query, request.headers, payload_hash};
  request.headers.emplace_back("Authorization", compute_signature(input, credentials, scope).authorization);
}

}  // namespace kelvora::cloud::aws::sdk
