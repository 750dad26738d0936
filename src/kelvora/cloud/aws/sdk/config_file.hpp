#pragma once
// The shared AWS `config` and `credentials` files, as the AWS CLI and SDKs read them.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "kelvora/platform/environment.hpp"

namespace kelvora::cloud::aws::sdk {

/// One section: flat settings, plus nested settings written as an empty value followed by
/// indented lines (`s3 =` / `  endpoint_url = …`).
struct ConfigSection {
  std::map<std::string, std::string> values;
  std::map<std::string, std::map<std::string, std::string>> nested;

  std::optional<std::string> get(const std::string& key) const;
};

/// Both files, read once.
struct SharedConfig {
  std::map<std::string, ConfigSection> config_profiles;       ///< `[default]`, `[profile x]` of `config`
  std::map<std::string, ConfigSection> credentials_profiles;  ///< `[x]` of `credentials`
  std::map<std::string, ConfigSection> sso_sessions;          ///< `[sso-session x]` of `config`
  std::map<std::string, ConfigSection> services;              ///< `[services x]` of `config`

  bool has_profile(const std::string& name) const;
  /// A profile's settings, the `credentials` file's values over the `config` file's.
  ConfigSection profile(const std::string& name) const;
};

/// Parses the text of a `config` (`ConfigFileKind::Config`) or `credentials` file.
enum class ConfigFileKind { Config, Credentials };
void parse_config_text(const std::string& text, ConfigFileKind kind, SharedConfig& into);

/// `AWS_CONFIG_FILE`, else ~/.aws/config.
std::filesystem::path config_file_path(const platform::EnvironmentReader& env);
/// `AWS_SHARED_CREDENTIALS_FILE`, else ~/.aws/credentials.
std::filesystem::path credentials_file_path(const platform::EnvironmentReader& env);
/// ~/.aws/sso/cache
std::filesystem::path sso_cache_folder(const platform::EnvironmentReader& env);

/// Reads both files; a missing file counts as empty.
SharedConfig load_shared_config(const platform::EnvironmentReader& env);

/// `AWS_PROFILE`, else `AWS_DEFAULT_PROFILE`, else "default"; `explicitly_set` tells
/// whether a variable named it (a named profile that no file defines is an error then).
struct ProfileChoice {
  std::string name;
  bool explicitly_set = false;
};
ProfileChoice active_profile(const platform::EnvironmentReader& env);

/// The user's home folder (`HOME`).
std::filesystem::path home_folder(const platform::EnvironmentReader& env);

}  // namespace kelvora::cloud::aws::sdk
