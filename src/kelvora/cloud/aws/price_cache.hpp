#pragma once
// Records of price-list files already read, kept on disk by price-list version. A price
// list's ARN names its version, so a file whose ARN was read before never needs
// downloading again; when a region's list gets a new ARN, the older entries go.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kelvora/cloud/aws/price_rows.hpp"
#include "kelvora/platform/environment.hpp"

namespace kelvora::cloud::aws {

/// $XDG_CACHE_HOME/kelvora/aws-prices, else ~/.cache/kelvora/aws-prices; nothing when
/// neither variable names a folder.
std::optional<std::filesystem::path> default_price_cache_folder(const platform::EnvironmentReader& env);

class PriceCache {
 public:
  explicit PriceCache(std::filesystem::path folder) : folder_(std::move(folder)) {}

  /// The rows kept for `arn`, or nothing. An entry that is truncated, corrupt or written
  /// for another ARN is removed and reported as missing, never trusted; one of an earlier
  /// format is removed and missing too, without a warning.
  std::optional<PriceRows> load(const std::string& region_code, const std::string& arn) const;
  /// Keeps `rows` for `arn`, written whole (temporary file, then rename). A failure to
  /// write is not the caller's problem: the cache only saves time.
  void store(const std::string& region_code, const std::string& arn, const PriceRows& rows) const;
  /// Removes the entries of `region_code` that belong to any ARN but `current_arn`.
  void prune(const std::string& region_code, const std::string& current_arn) const;

  /// Where the entry of `arn` lives.
  std::filesystem::path entry_path(const std::string& region_code, const std::string& arn) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace kelvora::cloud::aws
