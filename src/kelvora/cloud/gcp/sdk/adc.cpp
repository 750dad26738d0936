#include "kelvora/cloud/gcp/sdk/adc.hpp"

#include <fmt/format.h>

#include <fstream>
#include <system_error>

#include "kelvora/cloud/gcp/sdk/errors.hpp"
#include "kelvora/cloud/gcp/sdk/transport.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora::cloud::gcp::sdk {

namespace {

constexpr std::string_view METADATA_PROJECT_PATH = "/computeMetadata/v1/project/project-id";
constexpr std::string_view METADATA_EMAIL_PATH =
    "/computeMetadata/v1/instance/service-accounts/default/email";
constexpr std::string_view DEFAULT_CONFIGURATION = "default";
/// Longest configuration name or metadata answer taken seriously.
constexpr std::size_t MAX_SHORT_TEXT = 1024;

bool env_true(const platform::EnvironmentReader& env, const char* name) {
  const auto value = env(name);
  return value && (equals_icase(*value, "true") || *value == "1");
}

bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec);
}

/// gcloud names configurations with letters, digits, "-" and "_"; anything else could
/// leave the configurations folder and is ignored.
bool valid_configuration_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_SHORT_TEXT) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

/// The value of `key` in `[section]` of an INI file as gcloud writes them; none when absent.
std::optional<std::string> ini_value(const std::filesystem::path& path, std::string_view section,
                                     std::string_view key) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::string current;
  while (std::getline(in, line)) {
    const std::string_view text = trim(line);
    if (text.empty() || text.front() == '#' || text.front() == ';') continue;
    if (text.front() == '[') {
      const auto close = text.find(']');
      current = std::string{trim(
          text.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1))};
      continue;
    }
    if (current != section) continue;
    const auto sep = text.find_first_of("=:");
    if (sep == std::string_view::npos) continue;
    if (trim(text.substr(0, sep)) != key) continue;
    const std::string_view value = trim(text.substr(sep + 1));
    if (value.empty()) return std::nullopt;
    return std::string{value};
  }
  return std::nullopt;
}

struct ProjectFound {
  std::string project;
  std::string source;
};

std::optional<ProjectFound> gcloud_project_with_source(const platform::EnvironmentReader& env) {
  if (auto project = env("CLOUDSDK_CORE_PROJECT"))
    return ProjectFound{*project, "CLOUDSDK_CORE_PROJECT"};
  const auto dir = gcloud_config_dir(env);
  if (dir.empty()) return std::nullopt;
  std::string name{DEFAULT_CONFIGURATION};
  if (auto named = env("CLOUDSDK_ACTIVE_CONFIG_NAME")) {
    name = *named;
  } else if (std::ifstream in(dir / "active_config"); in) {
    std::string line;
    std::getline(in, line);
    if (!trim(line).empty()) name = std::string{trim(line)};
  }
  if (!valid_configuration_name(name)) return std::nullopt;
  const auto config_file = dir / "configurations" / ("config_" + name);
  std::optional<std::string> project;
  if (is_file(config_file)) {
    project = ini_value(config_file, "core", "project");
  } else {
    // Installations from before named configurations keep one "properties" file.
    project = ini_value(dir / "properties", "core", "project");
  }
  if (!project) return std::nullopt;
  return ProjectFound{*project, fmt::format("gcloud configuration {}", kelvora::quoted(name))};
}

/// The metadata server's short text answer at `path`, or empty on any failure.
std::string metadata_text(platform::HttpClient& http, const std::string& host,
                          std::string_view path) {
  platform::HttpRequest request;
  request.url = fmt::format("http://{}{}", host, path);
  request.headers = {{"Metadata-Flavor", "Google"}};
  request.timeout = METADATA_PROBE_TIMEOUT;
  try {
    const auto response = http.send(request);
    if (response.status != 200 || response.body.size() > MAX_SHORT_TEXT) return {};
    return std::string{trim(response.body)};
  } catch (const std::exception&) {
    return {};
  }
}

/// Whether a metadata server answers at `host` and says it is Google's.
bool metadata_server_present(platform::HttpClient& http, const std::string& host) {
  platform::HttpRequest request;
  request.url = fmt::format("http://{}/", host);
  request.headers = {{"Metadata-Flavor", "Google"}};
  request.timeout = METADATA_PROBE_TIMEOUT;
  try {
    const auto response = http.send(request);
    const auto flavor = detail::find_header(response.headers, "Metadata-Flavor");
    return response.status == 200 && flavor && trim(*flavor) == "Google";
  } catch (const std::exception&) {
    return false;
  }
}

/// Credentials of the VM's service account when a metadata server answers; null otherwise.
std::shared_ptr<Credentials> metadata_server_credentials(AdcOptions& options) {
  if (!options.credentials.http) options.credentials.http = platform::default_http_client();
  auto& client = *options.credentials.http;
  const auto host_env = options.environment("GCE_METADATA_HOST");
  const auto ip_env = options.environment("GCE_METADATA_IP");
  // The probe goes to the link-local address so that it needs no DNS lookup off Google
  // Cloud; the data comes from the host name, as Google's libraries do.
  std::string probe_host{DEFAULT_METADATA_IP};
  std::string data_host{DEFAULT_METADATA_HOST};
  if (!options.metadata_host.empty()) {
    probe_host = data_host = options.metadata_host;
  } else {
    if (host_env) probe_host = data_host = *host_env;
    if (ip_env) probe_host = *ip_env;
  }
  if (!metadata_server_present(client, probe_host)) return nullptr;
  return std::make_shared<ComputeEngineCredentials>(
      options.credentials, data_host, metadata_text(client, data_host, METADATA_EMAIL_PATH),
      metadata_text(client, data_host, METADATA_PROJECT_PATH));
}

void bind_project(DefaultCredentials& found, const platform::EnvironmentReader& env) {
  auto take = [&found](std::string project, std::string source) {
    found.project_id = std::move(project);
    found.project_source = std::move(source);
  };
  for (const char* name : {"GOOGLE_CLOUD_PROJECT", "GCLOUD_PROJECT"}) {
    if (auto project = env(name)) return take(*project, name);
  }
  if (!found.credentials->project_id().empty())
    return take(found.credentials->project_id(), "credentials");
  if (!found.credentials->quota_project_id().empty())
    return take(found.credentials->quota_project_id(), "quota_project_id");
  if (auto gcloud = gcloud_project_with_source(env)) return take(gcloud->project, gcloud->source);
}

std::shared_ptr<Credentials> load_file(const std::filesystem::path& path, std::string_view named_by,
                                       const CredentialOptions& options) {
  if (!is_file(path))
    throw DefaultCredentialsError(fmt::format("the credentials file {} named by {} does not exist",
                                              kelvora::quoted(path.string()), named_by));
  return credentials_from_file(path, options);
}

}  // namespace

std::string_view credential_source_name(CredentialSource source) {
  switch (source) {
    case CredentialSource::EnvironmentFile:
      return "GOOGLE_APPLICATION_CREDENTIALS";
    case CredentialSource::GcloudFile:
      return "gcloud";
    case CredentialSource::MetadataServer:
      return "metadata server";
  }
  return "unknown";
}

std::filesystem::path gcloud_config_dir(const platform::EnvironmentReader& env) {
  if (auto dir = env("CLOUDSDK_CONFIG")) return std::filesystem::path{*dir};
  if (auto home = env("HOME")) return std::filesystem::path{*home} / ".config" / "gcloud";
  return {};
}

std::optional<std::string> gcloud_project(const platform::EnvironmentReader& env) {
  if (auto found = gcloud_project_with_source(env)) return found->project;
  return std::nullopt;
}

DefaultCredentials find_default_credentials(std::shared_ptr<platform::HttpClient> http,
                                            AdcOptions options) {
  if (http) options.credentials.http = http;
  options.environment = platform::environment_or_process(options.environment);
  const platform::EnvironmentReader& env = options.environment;
  DefaultCredentials found;
  const auto config_dir = gcloud_config_dir(env);
  const auto well_known =
      config_dir.empty() ? std::filesystem::path{} : config_dir / std::string{WELL_KNOWN_FILE_NAME};

  const bool metadata_skipped = env_true(env, "NO_GCE_CHECK");
  if (auto named = env("GOOGLE_APPLICATION_CREDENTIALS")) {
    found.file = *named;
    found.source = same_file(found.file, well_known) ? CredentialSource::GcloudFile
                                                     : CredentialSource::EnvironmentFile;
    found.credentials =
        load_file(found.file, "GOOGLE_APPLICATION_CREDENTIALS", options.credentials);
  } else if (!well_known.empty() && is_file(well_known)) {
    found.file = well_known;
    found.source = CredentialSource::GcloudFile;
    found.credentials = load_file(found.file, "gcloud", options.credentials);
  } else if (!metadata_skipped) {
    found.source = CredentialSource::MetadataServer;
    found.credentials = metadata_server_credentials(options);
  }
  if (!found.credentials) {
    throw DefaultCredentialsError(fmt::format(
        "Could not automatically determine credentials: GOOGLE_APPLICATION_CREDENTIALS is not set, "
        "there is no "
        "gcloud application-default credentials file{}, and {}. Run `gcloud auth "
        "application-default login`, or "
        "point GOOGLE_APPLICATION_CREDENTIALS at a service-account key.",
        well_known.empty() ? std::string{}
                           : fmt::format(" at {}", kelvora::quoted(well_known.string())),
        metadata_skipped ? "NO_GCE_CHECK turned the metadata server check off"
                         : "no metadata server answered"));
  }
  bind_project(found, env);
  return found;
}

}  // namespace kelvora::cloud::gcp::sdk
