#include "kelvora/cloud/gcp/sdk/credentials.hpp"

#include <fmt/format.h>

#include <cmath>

#include "kelvora/cloud/gcp/sdk/errors.hpp"
#include "kelvora/cloud/gcp/sdk/jwt.hpp"
#include "kelvora/cloud/gcp/sdk/transport.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/redact.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora::cloud::gcp::sdk {

namespace {

constexpr std::string_view JWT_BEARER_GRANT = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr std::string_view METADATA_TOKEN_PATH =
    "/computeMetadata/v1/instance/service-accounts/default/token";

using detail::string_member;

/// The text of a required member; `GcpCredentialError` naming it when absent or empty.
std::string required_member(const Value& info, std::string_view key, std::string_view what) {
  std::string value = string_member(info, key);
  if (value.empty())
    throw GcpCredentialError(fmt::format("{} has no {} field", what, kelvora::quoted(key)));
  return value;
}

/// Seconds of life an answer grants: `expires_in` as a number or a numeric text.
std::chrono::seconds lifetime_of(const Value& answer) {
  const auto it = answer.find("expires_in");
  if (it == answer.end()) return DEFAULT_TOKEN_LIFETIME;
  double seconds = NAN;
  if (it->is_number()) {
    seconds = it->get<double>();
  } else if (it->is_string()) {
    try {
      seconds = std::stod(it->get<std::string>());
    } catch (const std::exception&) {
      seconds = NAN;
    }
  }
  if (!std::isfinite(seconds)) return DEFAULT_TOKEN_LIFETIME;
  if (seconds <= 0) return std::chrono::seconds{0};
  constexpr double LONGEST = 366.0 * 24 * 3600;  // keeps the sum with "now" far from overflow
  return std::chrono::seconds{static_cast<std::int64_t>(std::min(seconds, LONGEST))};
}

/// Reads an OAuth2 token answer. Only the error code and description of a refusal enter
/// the message; the body of a successful answer never does, since it holds the token.
std::string read_token_answer(const platform::HttpResponse& response, std::string_view context,
                              std::chrono::seconds& lifetime) {
  if (response.status < 200 || response.status >= 300) {
    std::string code;
    std::string description;
    try {
      const Value body = json::parse(response.body);
      if (body.is_object() && body.contains("error")) {
        const Value& error = body["error"];
        if (error.is_string()) {
          code = error.get<std::string>();
          description = string_member(body, "error_description");
        } else if (error.is_object()) {
          code = string_member(error, "status");
          description = string_member(error, "message");
        }
      }
    } catch (const std::exception&) {
      // Not JSON: only the status is reported.
    }
    if (code.empty() && description.empty())
      throw RefreshError(fmt::format("{} failed with HTTP status {}", context, response.status));
    if (description.empty()) throw RefreshError(fmt::format("{} was refused: {}", context, code));
    if (code.empty()) throw RefreshError(fmt::format("{} was refused: {}", context, description));
    throw RefreshError(fmt::format("{} was refused: {}: {}", context, code, description));
  }
  Value answer;
  try {
    answer = json::parse(response.body);
  } catch (const std::exception&) {
    throw RefreshError(fmt::format("{} answered with malformed JSON", context));
  }
  if (!answer.is_object())
    throw RefreshError(fmt::format("{} answered with JSON that is not an object", context));
  std::string token = string_member(answer, "access_token");
  if (token.empty())
    throw RefreshError(fmt::format("{} answered without an access token", context));
  lifetime = lifetime_of(answer);
  return token;
}

}  // namespace

std::string_view credential_type_name(CredentialType type) {
  switch (type) {
    case CredentialType::AuthorizedUser:
      return "authorized_user";
    case CredentialType::ServiceAccount:
      return "service_account";
    case CredentialType::ComputeEngine:
      return "compute_engine";
  }
  return "unknown";
}

// ---- Credentials ---------------------------------------------------------------------

Credentials::Credentials(CredentialOptions options, std::vector<std::string> default_scopes,
                         std::string project_id, std::string quota_project_id)
    : options_(std::move(options)),
      scopes_(options_.scopes.empty() ? std::move(default_scopes) : options_.scopes),
      project_id_(std::move(project_id)),
      quota_project_id_(std::move(quota_project_id)) {
  if (!options_.token_uri.empty())
    detail::require_secure_endpoint(options_.token_uri, "the token endpoint");
}

std::string Credentials::access_token() {
  std::lock_guard guard(mutex_);
  if (!token_ || clock().now() + TOKEN_EXPIRY_MARGIN >= token_->expiry) {
    token_ = fetch_token();
    redact::register_secret(token_->value);
  }
  return token_->value;
}

void Credentials::invalidate_token() {
  std::lock_guard guard(mutex_);
  token_.reset();
}

std::optional<Instant> Credentials::token_expiry() const {
  std::lock_guard guard(mutex_);
  if (!token_) return std::nullopt;
  return token_->expiry;
}

platform::HttpClient& Credentials::http() {
  if (!options_.http) options_.http = platform::default_http_client();
  return *options_.http;
}

const Clock& Credentials::clock() const {
  return options_.clock ? *options_.clock : default_clock();
}

Credentials::Token Credentials::exchange(
    const std::string& token_uri, const std::vector<std::pair<std::string, std::string>>& form) {
  detail::require_secure_endpoint(token_uri, "the token endpoint");
  platform::HttpRequest request;
  request.method = "POST";
  request.url = token_uri;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Accept", "application/json"}};
  request.body = detail::form_encode(form);
  request.timeout = TOKEN_REQUEST_TIMEOUT;
  const std::string context = fmt::format("the access-token request to {}", token_uri);
  const Instant sent_at = clock().now();
  const auto response = detail::send(http(), request, context);
  std::chrono::seconds lifetime{0};
  std::string token = read_token_answer(response, context, lifetime);
  return Token{std::move(token), sent_at + lifetime};
}

// ---- authorized_user -----------------------------------------------------------------

AuthorizedUserCredentials::AuthorizedUserCredentials(
    CredentialOptions options, std::string client_id, std::string client_secret,
    std::string refresh_token, std::string token_uri, std::string quota_project_id)
    : Credentials(std::move(options), {}, "", std::move(quota_project_id)),
      client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      refresh_token_(std::move(refresh_token)),
      token_uri_(token_uri_override().empty() ? std::move(token_uri) : token_uri_override()) {
  if (token_uri_.empty()) token_uri_ = DEFAULT_TOKEN_URI;
  redact::register_secret(client_secret_);
  redact::register_secret(refresh_token_);
}

std::shared_ptr<AuthorizedUserCredentials> AuthorizedUserCredentials::from_info(
    const Value& info, CredentialOptions options) {
  constexpr std::string_view WHAT = "authorized_user credentials";
  if (!info.is_object())
    throw GcpCredentialError("authorized_user credentials must be a JSON object");
  std::string client_id = required_member(info, "client_id", WHAT);
  std::string client_secret = required_member(info, "client_secret", WHAT);
  std::string refresh_token = required_member(info, "refresh_token", WHAT);
  return std::make_shared<AuthorizedUserCredentials>(
      std::move(options), std::move(client_id), std::move(client_secret), std::move(refresh_token),
      string_member(info, "token_uri"), string_member(info, "quota_project_id"));
}

Credentials::Token AuthorizedUserCredentials::fetch_token() {
  std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "refresh_token"},
                                                           {"client_id", client_id_},
                                                           {"client_secret", client_secret_},
                                                           {"refresh_token", refresh_token_}};
  if (!scopes().empty()) form.emplace_back("scope", join(scopes(), " "));
  return exchange(token_uri_, form);
}

// ---- service_account -----------------------------------------------------------------

ServiceAccountCredentials::ServiceAccountCredentials(CredentialOptions options,
                                                     std::shared_ptr<const RsaSigner> signer,
                                                     std::string client_email,
                                                     std::string private_key_id,
                                                     std::string token_uri, std::string project_id,
                                                     std::string quota_project_id)
    : Credentials(std::move(options), {std::string{CLOUD_PLATFORM_SCOPE}}, std::move(project_id),
                  std::move(quota_project_id)),
      signer_(std::move(signer)),
      client_email_(std::move(client_email)),
      private_key_id_(std::move(private_key_id)),
      token_uri_(token_uri_override().empty() ? std::move(token_uri) : token_uri_override()) {
  if (token_uri_.empty()) token_uri_ = DEFAULT_TOKEN_URI;
}

std::shared_ptr<ServiceAccountCredentials> ServiceAccountCredentials::from_info(
    const Value& info, CredentialOptions options) {
  constexpr std::string_view WHAT = "the service-account key";
  if (!info.is_object()) throw GcpCredentialError("the service-account key must be a JSON object");
  std::string client_email = required_member(info, "client_email", WHAT);
  const std::string pem = required_member(info, "private_key", WHAT);
  std::shared_ptr<const RsaSigner> signer;
  try {
    signer = std::make_shared<const RsaSigner>(pem);
  } catch (const GcpCredentialError& e) {
    throw GcpCredentialError(fmt::format("the service-account key of {} is unusable: {}",
                                         kelvora::quoted(client_email), e.what()));
  }
  return std::make_shared<ServiceAccountCredentials>(
      std::move(options), std::move(signer), std::move(client_email),
      string_member(info, "private_key_id"), string_member(info, "token_uri"),
      string_member(info, "project_id"), string_member(info, "quota_project_id"));
}

std::string ServiceAccountCredentials::make_assertion(Instant now) const {
  const auto issued =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  Value header = Value::object();
  header["alg"] = "RS256";
  header["typ"] = "JWT";
  if (!private_key_id_.empty()) header["kid"] = private_key_id_;
  Value claims = Value::object();
  claims["iss"] = client_email_;
  claims["scope"] = join(scopes(), " ");
  claims["aud"] = token_uri_;
  claims["iat"] = issued;
  claims["exp"] = issued + ASSERTION_LIFETIME.count();
  return make_jwt(header, claims, *signer_);
}

std::string ServiceAccountCredentials::sign_bytes(std::string_view data) const {
  return signer_->sign(data);
}

std::shared_ptr<ServiceAccountCredentials> ServiceAccountCredentials::with_scopes(
    std::vector<std::string> scopes) const {
  CredentialOptions copy = options();
  copy.scopes = std::move(scopes);
  // The override already replaced the key's endpoint; keep the endpoint actually in use.
  copy.token_uri.clear();
  return std::make_shared<ServiceAccountCredentials>(std::move(copy), signer_, client_email_,
                                                     private_key_id_, token_uri_, project_id(),
                                                     quota_project_id());
}

Credentials::Token ServiceAccountCredentials::fetch_token() {
  return exchange(token_uri_, {{"grant_type", std::string{JWT_BEARER_GRANT}},
                               {"assertion", make_assertion(clock().now())}});
}

// ---- metadata server -----------------------------------------------------------------

ComputeEngineCredentials::ComputeEngineCredentials(CredentialOptions options,
                                                   std::string metadata_host, std::string email,
                                                   std::string project_id)
    : Credentials(std::move(options), {}, std::move(project_id), ""),
      metadata_host_(std::move(metadata_host)),
      email_(std::move(email)) {}

Credentials::Token ComputeEngineCredentials::fetch_token() {
  // The metadata server speaks plain http by design: it is reachable only from the VM.
  std::string url = fmt::format("http://{}{}", metadata_host_, METADATA_TOKEN_PATH);
  if (!options().scopes.empty()) url = detail::with_query(url, {{"scopes", join(scopes(), ",")}});
  platform::HttpRequest request;
  request.url = url;
  request.headers = {{"Metadata-Flavor", "Google"}};
  request.timeout = TOKEN_REQUEST_TIMEOUT;
  const std::string context =
      fmt::format("the access-token request to the metadata server {}", metadata_host_);
  const Instant sent_at = clock().now();
  const auto response = detail::send(http(), request, context);
  std::chrono::seconds lifetime{0};
  std::string token = read_token_answer(response, context, lifetime);
  return Token{std::move(token), sent_at + lifetime};
}

// ---- loading -------------------------------------------------------------------------

std::shared_ptr<Credentials> credentials_from_info(const Value& info, CredentialOptions options) {
  if (!info.is_object()) throw GcpCredentialError("credentials must be a JSON object");
  const std::string type = string_member(info, "type");
  if (type == "authorized_user")
    return AuthorizedUserCredentials::from_info(info, std::move(options));
  if (type == "service_account")
    return ServiceAccountCredentials::from_info(info, std::move(options));
  if (type.empty()) throw GcpCredentialError("credentials have no 'type' field");
  throw GcpCredentialError(
      fmt::format("credentials of type {} are not supported (expected 'authorized_user' or "
                  "'service_account')",
                  kelvora::quoted(type)));
}

std::shared_ptr<Credentials> credentials_from_file(const std::filesystem::path& path,
                                                   CredentialOptions options) {
  const std::string shown = kelvora::quoted(path.string());
  std::string text;
  try {
    text = files::read(path);
  } catch (const std::exception& e) {
    throw DefaultCredentialsError(
        fmt::format("cannot read the credentials file {}: {}", shown, e.what()));
  }
  Value info;
  try {
    info = json::parse(text);
  } catch (const std::exception& e) {
    throw DefaultCredentialsError(
        fmt::format("the credentials file {} is not valid JSON ({})", shown, e.what()));
  }
  try {
    return credentials_from_info(info, std::move(options));
  } catch (const GcpCredentialError& e) {
    throw DefaultCredentialsError(
        fmt::format("the credentials file {} is unusable: {}", shown, e.what()));
  }
}

}  // namespace kelvora::cloud::gcp::sdk
