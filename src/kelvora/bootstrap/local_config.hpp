#pragma once
// Writing the local configuration file: one bucket URI per cloud under [bucket], every
// other table and key kept in its place.

#include <filesystem>
#include <optional>
#include <string>

#include "kelvora/core/errors.hpp"
#include "kelvora/state/config_toml.hpp"

namespace kelvora::bootstrap {

/// The same file discovery reads (KELVORA_CONFIG_HOME, else ~/.kelvora/config.toml).
std::filesystem::path default_config_path();

/// A type error of the writer: the document holds something it cannot write back.
class ConfigShapeError : public Error {
 public:
  explicit ConfigShapeError(const std::string& message) : Error(message, "TypeError") {}
};

/// Sets [bucket].<provider> to the trimmed `uri` and replaces the file whole. Refuses (and
/// leaves the file byte for byte) when it is not TOML or holds anything but tables of
/// strings. Returns the path written.
std::filesystem::path upsert_local_bucket_uri(const std::string& provider, const std::string& uri,
                                              const std::optional<std::filesystem::path>& config_path = std::nullopt);

/// Tables of strings as TOML text: one blank line between tables, one final newline.
std::string render_toml(const state::TomlValue& document);

}  // namespace kelvora::bootstrap
