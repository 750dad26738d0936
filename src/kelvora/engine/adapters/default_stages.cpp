// The real cloud adapters behind a scan. A cloud whose adapter is not part of this build
// fails its stage with a clear message, which the scan logs like any other failure.

#include <string>

#include "kelvora/cloud/azure/discovery.hpp"
#include "kelvora/cloud/azure/pricing.hpp"
#include "kelvora/cloud/azure/specs.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/engine/scan.hpp"

namespace kelvora::engine {

namespace {

[[noreturn]] void unavailable(const std::string& what) { throw Error(what + " is not available in this build"); }

}  // namespace

ScanStages default_stages() {
  return ScanStages{
      .fetch_aws_pricing = [](const EngineConfig&) -> Records { unavailable("AWS pricing"); },
      .fetch_azure_pricing = [](const EngineConfig&) { return cloud::azure::fetch_azure_pricing(); },
      .enrich_azure_specs =
          [](const Records& raw, const EngineConfig& config) {
            return cloud::azure::enrich_with_specs(raw, config.fields().azure_reference_region);
          },
      .fetch_gcp_pricing = [](const EngineConfig&) -> Records { unavailable("GCP pricing"); },
      .discover_aws = [](const EngineConfig&) -> Records { unavailable("AWS discovery"); },
      .discover_azure =
          [](const EngineConfig& config) {
            return cloud::azure::discover_azure_workloads({.subscription_id = config.fields().azure_subscription_id,
                                                           .observation_hours = config.fields().observation_hours,
                                                           .thresholds = config.classification_thresholds()});
          },
      .discover_gcp = [](const EngineConfig&) -> Records { unavailable("GCP discovery"); },
  };
}

ScanResult scan(std::string_view provider, const EngineConfig& config) {
  return scan(provider, config, default_stages());
}

}  // namespace kelvora::engine
