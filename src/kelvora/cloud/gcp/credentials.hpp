#pragma once
// Service-account keys handed over as JSON: checking them, turning them into credentials,
// and proving that the credentials can call Compute Engine. Library operations; no
// command calls them.

#include <array>
#include <memory>
#include <string_view>

#include "kelvora/cloud/gcp/sdk/credentials.hpp"
#include "kelvora/cloud/gcp/sdk/errors.hpp"
#include "kelvora/cloud/gcp/sdk/rest.hpp"
#include "kelvora/core/value.hpp"

namespace kelvora::cloud::gcp {

/// A malformed or unusable key (an invalid-value error).
using sdk::GcpCredentialError;

/// Fields a usable key must carry, non-empty, in the order a message lists them.
inline constexpr std::array<std::string_view, 6> REQUIRED_FIELDS = {
    "type", "project_id", "private_key_id", "private_key", "client_email", "token_uri"};

/// The key as a JSON object, checked: valid JSON, an object, of type "service_account",
/// every required field present and non-empty. `key` is the parsed key, or a JSON string
/// holding the key's text. Throws `GcpCredentialError` otherwise; no message quotes the key.
Value parse_service_account_json(const Value& key);

/// Service-account credentials of a checked key, limited to the cloud-platform scope.
/// `options.http` carries the token requests (the default client when null).
std::shared_ptr<sdk::ServiceAccountCredentials> build_credentials(
    const Value& info, sdk::CredentialOptions options = {});

/// Where the credential test sends its calls; the defaults reach Google.
struct CredentialTestOptions {
  /// Token requests and the Compute Engine call both go through `credentials.http`.
  sdk::CredentialOptions credentials = {};
  sdk::ClientOptions compute = {};
};

/// Checks the key, builds its credentials (a failure there propagates unchanged) and lists
/// every Compute Engine region of the key's project. Returns {"status": "ok", "project",
/// "service_account"}; a failing listing raises `GcpCredentialError` "GCP credential test
/// failed: …".
/// `key` as for `parse_service_account_json`.
Value test_gcp_credentials(const Value& key, const CredentialTestOptions& options = {});

}  // namespace kelvora::cloud::gcp
