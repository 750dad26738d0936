#pragma once
// Application-default credentials: the lookup every Google client library makes, and the
// project bound to what it finds.
//
// Credentials, first found wins:
//   1. the JSON file named by GOOGLE_APPLICATION_CREDENTIALS (a missing or bad file is an
//      error, not a reason to look further);
//   2. gcloud's well-known file application_default_credentials.json in gcloud's
//      configuration folder (CLOUDSDK_CONFIG, else ~/.config/gcloud);
//   3. the metadata server of a Compute Engine VM (GCE_METADATA_HOST / GCE_METADATA_IP
//      move it; NO_GCE_CHECK=true skips it).
// Project, first non-empty wins:
//   1. GOOGLE_CLOUD_PROJECT, GCLOUD_PROJECT;
//   2. the credentials' own project (a key's project_id, the VM's project), then their
//      quota_project_id;
//   3. gcloud's project: CLOUDSDK_CORE_PROJECT, then `core/project` of gcloud's active
//      configuration (CLOUDSDK_ACTIVE_CONFIG_NAME, else the folder's active_config).

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kelvora/cloud/gcp/sdk/credentials.hpp"
#include "kelvora/platform/environment.hpp"
#include "kelvora/platform/http.hpp"

namespace kelvora::cloud::gcp::sdk {

/// How long the metadata server may take to answer the probe before the lookup decides it
/// is not on Google Cloud.
inline constexpr std::chrono::seconds METADATA_PROBE_TIMEOUT{3};
/// The metadata server's link-local address, probed without a DNS lookup.
inline constexpr std::string_view DEFAULT_METADATA_IP = "169.254.169.254";
/// Name of gcloud's application-default credentials file inside its configuration folder.
inline constexpr std::string_view WELL_KNOWN_FILE_NAME = "application_default_credentials.json";

enum class CredentialSource { EnvironmentFile, GcloudFile, MetadataServer };

/// "GOOGLE_APPLICATION_CREDENTIALS", "gcloud", "metadata server".
std::string_view credential_source_name(CredentialSource source);

struct DefaultCredentials {
  std::shared_ptr<Credentials> credentials;
  /// The project bound to the credentials; none when no source above names one.
  std::optional<std::string> project_id;
  /// Where the project came from ("GOOGLE_CLOUD_PROJECT", "credentials",
  /// "quota_project_id", "CLOUDSDK_CORE_PROJECT", "gcloud configuration 'NAME'");
  /// empty without a project.
  std::string project_source;
  CredentialSource source = CredentialSource::EnvironmentFile;
  /// The credentials file; empty for the metadata server.
  std::filesystem::path file;
};

struct AdcOptions {
  /// Passed to the credentials found (token endpoint override, scopes, clock). Its `http`
  /// is replaced by the client given to `find_default_credentials` when that is set.
  CredentialOptions credentials;
  /// host[:port] of the metadata server, for probe and tokens alike; overrides
  /// GCE_METADATA_HOST and GCE_METADATA_IP.
  std::string metadata_host;
  /// Where the variables above are read; the process environment when empty.
  platform::EnvironmentReader environment;
};

/// Finds the application-default credentials and their project as described above. Throws
/// `DefaultCredentialsError` when none exist (the text begins "Could not automatically
/// determine credentials") or a credentials file is unusable. No token is fetched; the
/// metadata server, if probed, is asked only whether it exists, for the VM's project and
/// for its service account's e-mail.
DefaultCredentials find_default_credentials(std::shared_ptr<platform::HttpClient> http = nullptr,
                                            AdcOptions options = {});

/// gcloud's configuration folder: CLOUDSDK_CONFIG, else ~/.config/gcloud; empty when
/// neither that variable nor HOME is set.
std::filesystem::path gcloud_config_dir(const platform::EnvironmentReader& env = platform::process_environment());

/// The `core/project` of gcloud's active configuration (CLOUDSDK_CORE_PROJECT first), read
/// from its files without running gcloud; none when unset.
std::optional<std::string> gcloud_project(const platform::EnvironmentReader& env = platform::process_environment());

}  // namespace kelvora::cloud::gcp::sdk
