#pragma once
// Finding the state bucket of a cloud: the AWS account's SSM parameter first, then the
// local configuration file.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvora/cloud/aws/sdk/ssm.hpp"
#include "kelvora/core/errors.hpp"

namespace kelvora::state {

/// The SSM parameter that holds the AWS state bucket URI ("s3://…").
inline constexpr std::string_view KELVORA_PARAMETER_NAME = "/kelvora/state-bucket";
/// Host suffix of the Azure public cloud's blob service ("<account>.blob.core.windows.net").
inline constexpr std::string_view AZURE_BLOB_HOST_SUFFIX = ".blob.core.windows.net";
/// Names the folder of the local configuration file when set and not empty.
inline constexpr std::string_view CONFIG_HOME_VARIABLE = "KELVORA_CONFIG_HOME";
inline constexpr std::string_view CONFIG_FILE_NAME = "config.toml";
/// Folder of the configuration file inside the home folder when the variable is not set.
inline constexpr std::string_view DEFAULT_CONFIG_FOLDER = ".kelvora";

inline constexpr std::string_view SOURCE_SSM = "ssm";
inline constexpr std::string_view SOURCE_LOCAL_CONFIG = "local-config";

struct BucketLocation {
  std::string provider;  ///< "aws", "azure" or "gcp"
  std::string uri;       ///< trimmed, in the cloud's form (s3://, https://…blob…, gs://)
  std::string source;    ///< "ssm" or "local-config"

  bool operator==(const BucketLocation&) const = default;
};

/// Neither the cloud nor the local configuration names a bucket for the cloud.
class BucketNotFoundError : public Error {
 public:
  explicit BucketNotFoundError(const std::string& message) : Error(message, "BucketNotFoundError") {}
};

/// The user's home folder: $HOME, else the password database.
std::filesystem::path home_folder();

/// `config.toml` in $KELVORA_CONFIG_HOME (a leading "~" expanded) when that is set and not
/// empty, else ~/.kelvora/config.toml.
std::filesystem::path default_config_path();

struct DiscoveryOptions {
  std::optional<std::filesystem::path> config_path;      ///< else `default_config_path()`
  std::shared_ptr<cloud::aws::sdk::SsmClient> ssm;       ///< else one from the default chain
};

/// Where the state bucket of `provider` ("aws", "azure", "gcp") is. Throws
/// `BucketNotFoundError` when nothing names one, `InvalidArgumentError` for another provider.
BucketLocation discover_state_bucket(const std::string& provider, const DiscoveryOptions& options = {});

}  // namespace kelvora::state
