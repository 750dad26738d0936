#pragma once
// Google OAuth2 credentials: user credentials (refresh-token grant), service-account keys
// (JWT-bearer grant) and the metadata server of a Compute Engine VM. Each hands out access
// tokens and keeps the last one until shortly before it expires.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/core/time.hpp"
#include "kelvora/core/value.hpp"
#include "kelvora/platform/http.hpp"

namespace kelvora::cloud::gcp::sdk {

/// Full access to the Google Cloud APIs the project's IAM roles allow.
inline constexpr std::string_view CLOUD_PLATFORM_SCOPE =
    "https://www.googleapis.com/auth/cloud-platform";
/// Google's OAuth2 token endpoint.
inline constexpr std::string_view DEFAULT_TOKEN_URI = "https://oauth2.googleapis.com/token";
/// A cached token is replaced once less than this is left of its life, so that a call
/// started with it does not meet its expiry on the way.
inline constexpr std::chrono::seconds TOKEN_EXPIRY_MARGIN{225};
/// Life of a service-account assertion (Google accepts at most one hour).
inline constexpr std::chrono::seconds ASSERTION_LIFETIME{3600};
/// Life assumed for a token whose answer states none.
inline constexpr std::chrono::seconds DEFAULT_TOKEN_LIFETIME{3600};
/// Time-out of one token request.
inline constexpr std::chrono::seconds TOKEN_REQUEST_TIMEOUT{30};
/// The metadata server's host name inside Google Cloud.
inline constexpr std::string_view DEFAULT_METADATA_HOST = "metadata.google.internal";

enum class CredentialType { AuthorizedUser, ServiceAccount, ComputeEngine };

/// "authorized_user", "service_account", "compute_engine".
std::string_view credential_type_name(CredentialType type);

/// Settings shared by every kind of credentials.
struct CredentialOptions {
  /// Carries the token requests; `platform::default_http_client()` when null.
  std::shared_ptr<platform::HttpClient> http;
  /// Replaces the token endpoint named in the credentials (loopback tests, private
  /// endpoints). Must be https, or http to a loopback host.
  std::string token_uri;
  /// Requested OAuth scopes. Empty: `CLOUD_PLATFORM_SCOPE` for service-account keys; for
  /// user and metadata credentials, the scopes granted when they were made.
  std::vector<std::string> scopes;
  /// Where "now" comes from for token expiry; `default_clock()` when null. Must outlive
  /// the credentials.
  const Clock* clock = nullptr;
};

/// Credentials hand out access tokens. One object may be shared by several clients; token
/// refreshes are serialised. Nothing here ever writes a token or key into a message.
class Credentials {
 public:
  virtual ~Credentials() = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  virtual CredentialType type() const = 0;

  /// A bearer token with more than `TOKEN_EXPIRY_MARGIN` of life left: the cached one, or
  /// a new one from the token endpoint or metadata server. Throws `RefreshError` when the
  /// endpoint refuses or answers nonsense, `platform::HttpError` when it cannot be reached.
  std::string access_token();
  /// Forgets the cached token, so the next `access_token()` fetches a new one (after an
  /// API refused the old one).
  void invalidate_token();
  /// Expiry of the cached token; none before the first fetch or after `invalidate_token`.
  std::optional<Instant> token_expiry() const;

  /// The project the credentials belong to: a service-account key's `project_id`, the
  /// metadata server's project. Empty when the credentials name none (user credentials).
  const std::string& project_id() const { return project_id_; }
  /// The project charged for quota (`quota_project_id`); sent with every API call as
  /// `x-goog-user-project`. Empty when none.
  const std::string& quota_project_id() const { return quota_project_id_; }
  /// The service account the credentials act as; empty for user credentials.
  virtual std::string service_account_email() const { return {}; }
  /// The account whose key signs the credentials' assertions; empty when they sign none.
  virtual std::string signer_email() const { return {}; }
  /// The scopes requested with each token (see `CredentialOptions::scopes`).
  const std::vector<std::string>& scopes() const { return scopes_; }

 protected:
  struct Token {
    std::string value;
    Instant expiry;
  };

  Credentials(CredentialOptions options, std::vector<std::string> default_scopes,
              std::string project_id, std::string quota_project_id);

  /// Fetches a new token; called with the cache lock held.
  virtual Token fetch_token() = 0;

  platform::HttpClient& http();
  const Clock& clock() const;
  const std::string& token_uri_override() const { return options_.token_uri; }
  const CredentialOptions& options() const { return options_; }

  /// POSTs a form to an OAuth2 token endpoint and reads the token from the answer.
  Token exchange(const std::string& token_uri,
                 const std::vector<std::pair<std::string, std::string>>& form);

 private:
  CredentialOptions options_;
  std::vector<std::string> scopes_;
  std::string project_id_;
  std::string quota_project_id_;
  mutable std::mutex mutex_;
  std::optional<Token> token_;
};

/// A user's credentials as `gcloud auth application-default login` stores them.
class AuthorizedUserCredentials final : public Credentials {
 public:
  /// From an "authorized_user" document: `client_id`, `client_secret` and `refresh_token`
  /// are required; `quota_project_id` and `token_uri` optional. Throws
  /// `GcpCredentialError` naming the first missing field.
  static std::shared_ptr<AuthorizedUserCredentials> from_info(const Value& info,
                                                              CredentialOptions options = {});

  CredentialType type() const override { return CredentialType::AuthorizedUser; }
  const std::string& client_id() const { return client_id_; }
  /// The endpoint the refresh token is sent to.
  const std::string& token_uri() const { return token_uri_; }

  AuthorizedUserCredentials(CredentialOptions options, std::string client_id,
                            std::string client_secret, std::string refresh_token,
                            std::string token_uri, std::string quota_project_id);

 private:
  Token fetch_token() override;

  std::string client_id_;
  std::string client_secret_;
  std::string refresh_token_;
  std::string token_uri_;
};

class RsaSigner;

/// A service account's JSON key; tokens come from the JWT-bearer grant.
class ServiceAccountCredentials final : public Credentials {
 public:
  /// From a "service_account" key: `client_email` and `private_key` (unencrypted PEM RSA)
  /// are required; `private_key_id`, `project_id`, `quota_project_id` and `token_uri`
  /// optional. Throws `GcpCredentialError` for a missing field or an unusable key; the
  /// message never quotes the key.
  static std::shared_ptr<ServiceAccountCredentials> from_info(const Value& info,
                                                              CredentialOptions options = {});

  CredentialType type() const override { return CredentialType::ServiceAccount; }
  std::string service_account_email() const override { return client_email_; }
  std::string signer_email() const override { return client_email_; }
  const std::string& private_key_id() const { return private_key_id_; }
  /// The endpoint assertions are sent to and addressed to (their `aud`).
  const std::string& token_uri() const { return token_uri_; }

  /// The signed assertion of the JWT-bearer grant, issued at `now`.
  std::string make_assertion(Instant now) const;
  /// RS256 signature of `data` with the account's key (raw bytes).
  std::string sign_bytes(std::string_view data) const;
  /// The same key asking for other scopes, with an empty token cache.
  std::shared_ptr<ServiceAccountCredentials> with_scopes(std::vector<std::string> scopes) const;

  ServiceAccountCredentials(CredentialOptions options, std::shared_ptr<const RsaSigner> signer,
                            std::string client_email, std::string private_key_id,
                            std::string token_uri, std::string project_id,
                            std::string quota_project_id);

 private:
  Token fetch_token() override;

  std::shared_ptr<const RsaSigner> signer_;
  std::string client_email_;
  std::string private_key_id_;
  std::string token_uri_;
};

/// The service account attached to a Compute Engine VM, through its metadata server.
class ComputeEngineCredentials final : public Credentials {
 public:
  /// `metadata_host` is host[:port] of the metadata server; `email` the account's e-mail
  /// when known (empty otherwise); `project_id` the VM's project when known.
  ComputeEngineCredentials(CredentialOptions options, std::string metadata_host, std::string email,
                           std::string project_id);

  CredentialType type() const override { return CredentialType::ComputeEngine; }
  std::string service_account_email() const override { return email_; }
  const std::string& metadata_host() const { return metadata_host_; }

 private:
  Token fetch_token() override;

  std::string metadata_host_;
  std::string email_;
};

/// Credentials of the kind named by the document's `type` ("authorized_user" or
/// "service_account"). Throws `GcpCredentialError` for any other type or a bad document.
std::shared_ptr<Credentials> credentials_from_info(const Value& info,
                                                   CredentialOptions options = {});

/// Credentials from a JSON file of either kind. Throws `DefaultCredentialsError` naming the
/// file when it cannot be read, is not JSON, or holds unusable credentials.
std::shared_ptr<Credentials> credentials_from_file(const std::filesystem::path& path,
                                                   CredentialOptions options = {});

}  // namespace kelvora::cloud::gcp::sdk
