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

struct Settings {
  std::string environment = "dev";
  std::string azure_subscription_id;
  std::string azure_reference_region = "northeurope";
  engine::RegionSet azure_eu_regions = engine::DEFAULT_AZURE_REGIONS;
  std::string aws_pricing_region = "us-east-1";
  engine::RegionSet aws_eu_region_codes = engine::DEFAULT_AWS_REGIONS;
  engine::RegionSet gcp_eu_region_codes = engine::DEFAULT_GCP_REGIONS;
  std::filesystem::path data_dir = "data";
  std::filesystem::path output_dir = "output";
  std::int64_t observation_hours = 24;
  std::int64_t candidate_top_n = 25;
  std::int64_t assumed_hours_per_month = 730;
  double cpu_light_threshold = 20.0;
  double cpu_heavy_threshold = 60.0;
  double burstiness_low_threshold = 0.3;
  double burstiness_high_threshold = 0.7;
  std::string log_level = "INFO";
  std::string log_format = "text";

  bool operator==(const Settings&) const = default;

  /// The thirteen fields a scan's configuration shares with these settings.
  engine::EngineConfig engine_config() const;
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
