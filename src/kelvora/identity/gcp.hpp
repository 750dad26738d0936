#pragma once
// Which Google Cloud project the application-default credentials are bound to.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kelvora/cloud/gcp/sdk/credentials.hpp"
#include "kelvora/identity/types.hpp"

namespace kelvora::identity {

/// What a credential lookup yields: the credentials and the project bound to them.
struct GcpSession {
  std::shared_ptr<cloud::gcp::sdk::Credentials> credentials;
  std::optional<std::string> project_id;
};

/// Finds the credentials; throws when there are none or they are unusable.
using GcpCredentialLoader = std::function<GcpSession()>;

/// The application-default-credentials lookup (no token is fetched).
GcpSession load_default_gcp_session();

/// The project and service account of the credentials `loader` finds (the
/// application-default lookup when empty). Makes no call of its own to Google. Never throws.
CloudIdentity identify_gcp(const GcpCredentialLoader& loader = {});

}  // namespace kelvora::identity
