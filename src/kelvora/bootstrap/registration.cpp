#include "kelvora/bootstrap/registration.hpp"

#include "kelvora/bootstrap/local_config.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/state/discovery.hpp"

namespace kelvora::bootstrap {

namespace {

constexpr std::string_view STEP_NAME = "register-local-config";

BootstrapResult register_local(const std::string& provider, const std::string& uri,
                               const RegistrationOptions& options) {
  BootstrapResult result{provider, uri, {}, options.dry_run};
  const std::string entry = "[bucket]." + provider + " = " + kelvora::quoted(uri);
  if (options.dry_run) {
    result.steps.push_back({std::string(STEP_NAME), std::string(STATUS_PLANNED), "would write " + entry});
    return result;
  }
  try {
    const auto path = upsert_local_bucket_uri(provider, uri, options.config_path);
    result.steps.push_back({std::string(STEP_NAME), std::string(STATUS_OK), "wrote " + entry + " to " + path.string()});
  } catch (const std::exception& error) {
    result.steps.push_back({std::string(STEP_NAME), std::string(STATUS_FAILED), error.what()});
  }
  return result;
}

}  // namespace

BootstrapResult bootstrap_azure(const std::string& uri, const RegistrationOptions& options) {
  const std::string trimmed(trim(uri));
  if (!trimmed.starts_with("https://") || trimmed.find(state::AZURE_BLOB_HOST_SUFFIX) == std::string::npos) {
    throw InvalidArgumentError("azure --uri must look like https://<account>" +
                               std::string(state::AZURE_BLOB_HOST_SUFFIX) + "/<container> (got " +
                               kelvora::quoted(trimmed) + ")");
  }
  return register_local("azure", trimmed, options);
}

BootstrapResult bootstrap_gcp(const std::string& uri, const RegistrationOptions& options) {
  const std::string trimmed(trim(uri));
  if (!trimmed.starts_with("gs://")) {
    throw InvalidArgumentError("gcp --uri must start with gs:// (got " + kelvora::quoted(trimmed) + ")");
  }
  return register_local("gcp", trimmed, options);
}

}  // namespace kelvora::bootstrap
