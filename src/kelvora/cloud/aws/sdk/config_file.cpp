#include "kelvora/cloud/aws/sdk/config_file.hpp"

#include <system_error>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora::cloud::aws::sdk {

namespace {

std::filesystem::path expand_home(const std::string& path, const platform::EnvironmentReader& env) {
  if (path == "~") return home_folder(env);
  if (path.starts_with("~/")) return home_folder(env) / path.substr(2);
  return path;
}

/// Where a `config` section header sends its settings, or nothing for sections the
/// configuration does not use.
std::map<std::string, ConfigSection>* section_for(const std::string& header, ConfigFileKind kind,
                                                   SharedConfig& into, std::string& name) {
  if (kind == ConfigFileKind::Credentials) {
    name = header;
    return &into.credentials_profiles;
  }
  if (header == "default") {
    name = header;
    return &into.config_profiles;
  }
  const auto space = header.find_first_of(" \t");
  if (space == std::string::npos) return nullptr;
  const std::string type = header.substr(0, space);
  name = std::string(trim(std::string_view(header).substr(space)));
  if (type == "profile") return &into.config_profiles;
  if (type == "sso-session") return &into.sso_sessions;
  if (type == "services") return &into.services;
  return nullptr;
}

}  // namespace

std::optional<std::string> ConfigSection::get(const std::string& key) const {
  const auto found = values.find(key);
  if (found == values.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

bool SharedConfig::has_profile(const std::string& name) const {
  return config_profiles.count(name) != 0 || credentials_profiles.count(name) != 0;
}

ConfigSection SharedConfig::profile(const std::string& name) const {
  ConfigSection merged;
  if (const auto found = config_profiles.find(name); found != config_profiles.end()) merged = found->second;
  if (const auto found = credentials_profiles.find(name); found != credentials_profiles.end()) {
    for (const auto& [key, value] : found->second.values) merged.values[key] = value;
    for (const auto& [key, value] : found->second.nested) merged.nested[key] = value;
  }
  return merged;
}

void parse_config_text(const std::string& text, ConfigFileKind kind, SharedConfig& into) {
  ConfigSection* section = nullptr;
  std::string nested_key;  // the setting whose indented lines follow
  for (std::string raw : split(text, '\n')) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const bool indented = raw.front() == ' ' || raw.front() == '\t';
    if (line.front() == '[') {
      nested_key.clear();
      section = nullptr;
      const auto close = line.find(']');
      if (close == std::string_view::npos) continue;
      std::string name;
      auto* sections = section_for(std::string(trim(line.substr(1, close - 1))), kind, into, name);
      // A later section of the same name adds to the first, as the AWS CLI reads it.
      if (sections != nullptr && !name.empty()) section = &(*sections)[name];
      continue;
    }
    if (section == nullptr) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string key{trim(line.substr(0, equals))};
    const std::string value{trim(line.substr(equals + 1))};
    if (indented && !nested_key.empty()) {
      section->nested[nested_key][key] = value;
      continue;
    }
    section->values[key] = value;
    nested_key = value.empty() ? key : std::string{};
  }
}

std::filesystem::path home_folder(const platform::EnvironmentReader& env) {
  if (auto home = env("HOME")) return *home;
  return "/";
}

std::filesystem::path config_file_path(const platform::EnvironmentReader& env) {
  if (auto path = env("AWS_CONFIG_FILE")) return expand_home(*path, env);
  return home_folder(env) / ".aws" / "config";
}

std::filesystem::path credentials_file_path(const platform::EnvironmentReader& env) {
  if (auto path = env("AWS_SHARED_CREDENTIALS_FILE")) return expand_home(*path, env);
  return home_folder(env) / ".aws" / "credentials";
}

std::filesystem::path sso_cache_folder(const platform::EnvironmentReader& env) {
  return home_folder(env) / ".aws" / "sso" / "cache";
}

SharedConfig load_shared_config(const platform::EnvironmentReader& env) {
  SharedConfig config;
  const auto read_into = [&](const std::filesystem::path& path, ConfigFileKind kind) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return;
    parse_config_text(files::read(path), kind, config);
  };
  read_into(config_file_path(env), ConfigFileKind::Config);
  read_into(credentials_file_path(env), ConfigFileKind::Credentials);
  return config;
}

ProfileChoice active_profile(const platform::EnvironmentReader& env) {
  if (auto name = env("AWS_PROFILE")) return {*name, true};
  if (auto name = env("AWS_DEFAULT_PROFILE")) return {*name, true};
  return {"default", false};
}

}  // namespace kelvora::cloud::aws::sdk
