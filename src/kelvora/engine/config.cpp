#include "kelvora/engine/config.hpp"

#include "kelvora/core/errors.hpp"

namespace kelvora::engine {

const RegionSet DEFAULT_AWS_REGIONS = {
    "eu-central-1", "eu-central-2", "eu-north-1", "eu-south-1",
    "eu-south-2",   "eu-west-1",    "eu-west-2",  "eu-west-3",
};

const RegionSet DEFAULT_AZURE_REGIONS = {
    "francecentral", "germanywestcentral", "italynorth",    "northeurope",
    "norwayeast",    "norwaywest",         "polandcentral", "swedencentral",
    "switzerlandnorth", "switzerlandwest", "westeurope",
};

const RegionSet DEFAULT_GCP_REGIONS = {
    "europe-central2", "europe-north1", "europe-southwest1", "europe-west1",
    "europe-west10",   "europe-west12", "europe-west2",      "europe-west3",
    "europe-west4",    "europe-west6",  "europe-west8",      "europe-west9",
};

EngineConfig with_azure_subscription(const std::string& subscription_id, const EngineConfig& o) {
  if (!o.azure_subscription_id.empty())
    throw InvalidArgumentError("azure_subscription_id is given twice");
  return EngineConfig{
      .aws_eu_region_codes = o.aws_eu_region_codes,
      .azure_eu_regions = o.azure_eu_regions,
      .gcp_eu_region_codes = o.gcp_eu_region_codes,
      .aws_pricing_region = o.aws_pricing_region,
      .azure_reference_region = o.azure_reference_region,
      .azure_subscription_id = subscription_id,
      .observation_hours = o.observation_hours,
      .candidate_top_n = o.candidate_top_n,
      .assumed_hours_per_month = o.assumed_hours_per_month,
      .cpu_light_threshold = o.cpu_light_threshold,
      .cpu_heavy_threshold = o.cpu_heavy_threshold,
      .burstiness_low_threshold = o.burstiness_low_threshold,
      .burstiness_high_threshold = o.burstiness_high_threshold,
  };
}

}  // namespace kelvora::engine
