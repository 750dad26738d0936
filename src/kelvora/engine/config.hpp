#pragma once
// The only configuration a scan takes.

#include <cstdint>
#include <set>
#include <string>

namespace kelvora::engine {

using RegionSet = std::set<std::string>;  // walked in ascending text order

extern const RegionSet DEFAULT_AWS_REGIONS;
extern const RegionSet DEFAULT_AZURE_REGIONS;
extern const RegionSet DEFAULT_GCP_REGIONS;

/// Immutable once built: override any field with designated initialisers,
/// `EngineConfig{.observation_hours = 48}`. Holds no credentials, endpoints or paths.
struct EngineConfig {
  const RegionSet aws_eu_region_codes = DEFAULT_AWS_REGIONS;
  const RegionSet azure_eu_regions = DEFAULT_AZURE_REGIONS;
  const RegionSet gcp_eu_region_codes = DEFAULT_GCP_REGIONS;
  const std::string aws_pricing_region = "us-east-1";
  const std::string azure_reference_region = "northeurope";
  const std::string azure_subscription_id{};
  const std::int64_t observation_hours = 24;
  const std::int64_t candidate_top_n = 25;
  const std::int64_t assumed_hours_per_month = 730;
  const double cpu_light_threshold = 20.0;
  const double cpu_heavy_threshold = 60.0;
  const double burstiness_low_threshold = 0.3;
  const double burstiness_high_threshold = 0.7;

  bool operator==(const EngineConfig&) const = default;
};

/// `overrides` with `azure_subscription_id` set. Setting the subscription in `overrides`
/// as well is a caller error (`InvalidArgumentError`).
EngineConfig with_azure_subscription(const std::string& subscription_id, const EngineConfig& overrides = {});

}  // namespace kelvora::engine
