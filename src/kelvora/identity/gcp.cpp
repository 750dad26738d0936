#include "kelvora/identity/gcp.hpp"

#include <exception>

#include "kelvora/cloud/gcp/sdk/adc.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora::identity {

namespace {

const log::Logger logger{"kelvora.identity.gcp"};

constexpr const char* NO_CREDENTIALS = "no GCP credentials found (run `gcloud auth application-default login`)";
constexpr const char* NO_PROJECT =
    "no GCP project bound to ADC (run `gcloud auth application-default set-quota-project <project>`)";

std::string short_error(const std::string& kind, std::string_view text) {
  const std::string message{first_line(trim(text))};
  if (kind.find("DefaultCredentialsError") != std::string::npos ||
      to_lower(message).find("could not automatically determine") != std::string::npos)
    return NO_CREDENTIALS;
  return kelvora::short_error(kind, message);
}

CloudIdentity failed(const std::string& kind, std::string_view text) {
  logger.info("gcp_identify_failed", {{"error", std::string(text)}});
  return CloudIdentity::failure("gcp", short_error(kind, text));
}

// User credentials act as no service account: they name none.
std::optional<std::string> credential_principal(const cloud::gcp::sdk::Credentials* credentials) {
  if (credentials == nullptr) return std::nullopt;
  if (auto email = non_empty(credentials->service_account_email())) return email;
  return non_empty(credentials->signer_email());
}

}  // namespace

GcpSession load_default_gcp_session() {
  auto found = cloud::gcp::sdk::find_default_credentials();
  return GcpSession{std::move(found.credentials), std::move(found.project_id)};
}

CloudIdentity identify_gcp(const GcpCredentialLoader& loader) {
  GcpSession session;
  try {
    session = loader ? loader() : load_default_gcp_session();
  } catch (const std::exception& error) {
    return failed(error_kind(error), error.what());
  } catch (...) {
    return failed("UnknownError", "");
  }
  if (!session.project_id || session.project_id->empty()) return CloudIdentity::failure("gcp", NO_PROJECT);

  CloudIdentity identity;
  identity.provider = "gcp";
  identity.tenant_id = *session.project_id;
  identity.display_name = *session.project_id;
  identity.principal = credential_principal(session.credentials.get());
  return identity;
}

}  // namespace kelvora::identity
