#include "kelvora/state/discovery.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "kelvora/cloud/aws/sdk/errors.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/state/config_toml.hpp"
#include "kelvora/term/console.hpp"

namespace kelvora::state {

namespace {

const log::Logger LOG("kelvora.state.discovery");

constexpr std::string_view S3_SCHEME = "s3://";
constexpr std::string_view BUCKET_TABLE = "bucket";

bool is_known_provider(std::string_view provider) {
  return provider == "aws" || provider == "azure" || provider == "gcp";
}

/// What the cloud tier found, and whether it could not look because no AWS region is set.
struct CloudLookup {
  std::optional<BucketLocation> found;
  bool no_region = false;
};

CloudLookup discover_aws_ssm(const DiscoveryOptions& options) {
  Value response;
  try {
    auto ssm = options.ssm ? options.ssm : cloud::aws::sdk::make_ssm_client();
    response = ssm->get_parameter(std::string(KELVORA_PARAMETER_NAME));
  } catch (const cloud::aws::sdk::NoRegionError& error) {
    LOG.debug("ssm_state_bucket_lookup_failed", {{"error", std::string(error.what())}});
    return {std::nullopt, true};
  } catch (const std::exception& error) {
    LOG.debug("ssm_state_bucket_lookup_failed", {{"error", std::string(error.what())}});
    return {};
  }
  const auto parameter = response.find("Parameter");
  if (parameter == response.end() || !parameter->is_object()) return {};
  const auto value = parameter->find("Value");
  if (value == parameter->end() || !value->is_string()) return {};
  const std::string uri(trim(value->get<std::string>()));
  if (uri.empty()) return {};
  if (!uri.starts_with(S3_SCHEME)) {
    LOG.warning("ssm_state_bucket_invalid_scheme",
                {{"parameter", std::string(KELVORA_PARAMETER_NAME)}, {"value", uri}});
    return {};
  }
  return {BucketLocation{"aws", uri, std::string(SOURCE_SSM)}, false};
}

CloudLookup discover_from_cloud(const std::string& provider, const DiscoveryOptions& options) {
  // Only AWS has a place in the account that every operator can read; the other clouds
  // are registered on the workstation.
  if (provider == "aws") return discover_aws_ssm(options);
  return {};
}

std::optional<BucketLocation> discover_from_local_config(const std::string& provider,
                                                         const DiscoveryOptions& options) {
  const std::filesystem::path path = options.config_path ? *options.config_path : default_config_path();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  TomlValue document;
  try {
    if (std::filesystem::is_directory(path, ec)) throw Error("Is a directory", "IsADirectoryError");
    document = parse_config_text(files::read(path), path);
  } catch (const std::exception& error) {
    // A broken hand-edited file must not stop discovery; say so and treat it as absent.
    term::err_console().print("warning: failed to read " + path.string() + ": " +
                              std::string(trim(first_line(trim(error.what())))));
    return std::nullopt;
  }
  if (!document.is_table()) return std::nullopt;
  const auto& root = document.as_table();
  const auto bucket = root.find(std::string(BUCKET_TABLE));
  if (bucket == root.end() || !bucket->second.is_table()) return std::nullopt;
  const auto& entries = bucket->second.as_table();
  const auto entry = entries.find(provider);
  if (entry == entries.end() || !entry->second.is_string()) return std::nullopt;
  const std::string uri(trim(entry->second.as_string().str));
  if (uri.empty()) return std::nullopt;
  return BucketLocation{provider, uri, std::string(SOURCE_LOCAL_CONFIG)};
}

}  // namespace

std::filesystem::path home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return ".";
}

std::filesystem::path default_config_path() {
  const char* configured = std::getenv(std::string(CONFIG_HOME_VARIABLE).c_str());
  if (configured != nullptr && *configured != '\0') {
    const std::string folder = configured;
    if (folder == "~") return home_folder() / CONFIG_FILE_NAME;
    if (folder.starts_with("~/")) return home_folder() / folder.substr(2) / CONFIG_FILE_NAME;
    return std::filesystem::path(folder) / CONFIG_FILE_NAME;
  }
  return home_folder() / DEFAULT_CONFIG_FOLDER / CONFIG_FILE_NAME;
}

BucketLocation discover_state_bucket(const std::string& provider, const DiscoveryOptions& options) {
  if (!is_known_provider(provider)) {
    throw InvalidArgumentError("unknown provider " + kelvora::quoted(provider) + "; expected aws, azure, or gcp");
  }
  const CloudLookup cloud = discover_from_cloud(provider, options);
  if (cloud.found) return *cloud.found;
  if (auto found = discover_from_local_config(provider, options)) return *found;
  if (cloud.no_region) {
    // Without a region the parameter cannot even be asked for; bootstrapping would not help.
    throw BucketNotFoundError("no Kelvora state bucket found for aws: no AWS region is configured, so the SSM parameter " +
                              std::string(KELVORA_PARAMETER_NAME) +
                              " could not be read. Set AWS_REGION (or a region with `aws configure`), or set "
                              "[bucket].aws in " + default_config_path().string());
  }
  throw BucketNotFoundError("no Kelvora state bucket found for " + provider +
                            ". Run `kelvora bootstrap` to create and tag one, or set [bucket]." + provider + " in " +
                            default_config_path().string());
}

}  // namespace kelvora::state
