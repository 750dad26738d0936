#pragma once
// The environment-driven settings record. No command reads it: a scan is configured by
// its options alone. It exists for embedding kelvora's engine in other tools.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "kelvora/engine/config.hpp"

namespace kelvora::settings {

/// Prefix of the environment variables (matched without regard to letter case).
inline constexpr const char* ENV_PREFIX = "KELVORA_";

/// The scan's fields (with the scan's defaults) and the settings around them.
struct Settings : engine::EngineFields {
  std::string environment = "dev";
  std::filesystem::path data_dir = "data";
  std::filesystem::path output_dir = "output";
  std::string log_level = "INFO";
  std::string log_format = "text";

  bool operator==(const Settings&) const = default;

  /// The scan's configuration from the fields it shares with these settings.
  engine::EngineConfig engine_config() const { return engine::EngineConfig(*this); }
};

using Environment = std::map<std::string, std::string>;

/// Builds the settings from, in falling precedence: `given` (field name → text), the
/// `KELVORA_<FIELD>` variables of `environment` (the process environment when absent),
/// the `.env` file at `dotenv` (skipped when missing), and the defaults. Set-valued fields
/// are comma-separated text ("eu-west-1,eu-west-2") or a JSON array. A value that does not
/// convert fails with `InvalidArgumentError` naming the variable.
Settings load_settings(const Environment& given = {}, const std::optional<Environment>& environment = std::nullopt,
                       const std::filesystem::path& dotenv = ".env");

/// KEY=VALUE lines of a `.env` file: blank lines and # comments skipped, an `export `
/// prefix and matching quotes around the value removed.
Environment parse_dotenv(const std::string& text);

}  // namespace kelvora::settings
