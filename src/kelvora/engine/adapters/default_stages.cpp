// The real cloud adapters behind a scan. A cloud whose adapter is not part of this build
// fails its stage with a clear message, which the scan logs like any other failure.

#include <string>

#include "kelvora/cloud/aws/discovery.hpp"
#include "kelvora/cloud/aws/pricing.hpp"
#include "kelvora/cloud/gcp/discovery.hpp"
#include "kelvora/cloud/gcp/pricing.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/engine/scan.hpp"

namespace kelvora::engine {

namespace {

[[noreturn]] void unavailable(const std::string& what) { throw Error(what + " is not available in this build"); }

cloud::gcp::GcpScope gcp_scope(const EngineConfig& config) {
  return {.regions = config.fields().gcp_eu_region_codes,
          .observation_hours = config.fields().observation_hours,
          .thresholds = config.classification_thresholds()};
}

cloud::aws::AwsPricingOptions aws_pricing_options(const EngineConfig& config) {
  cloud::aws::AwsPricingOptions options;
  options.pricing_region = config.fields().aws_pricing_region;
  return options;
}

cloud::aws::AwsDiscoveryOptions aws_discovery_options(const EngineConfig& config) {
  cloud::aws::AwsDiscoveryOptions options;
  options.regions = config.fields().aws_eu_region_codes;
  options.observation_hours = config.fields().observation_hours;
  options.thresholds = config.classification_thresholds();
  return options;
}

}  // namespace

ScanStages default_stages() {
  return ScanStages{
      .fetch_aws_pricing = [](const EngineConfig& config) { return cloud::aws::fetch_aws_pricing(aws_pricing_options(config)); },
      .fetch_azure_pricing = [](const EngineConfig&) -> Records { unavailable("Azure pricing"); },
      .enrich_azure_specs = [](const Records&, const EngineConfig&) -> Records { unavailable("Azure size enrichment"); },
      .fetch_gcp_pricing = [](const EngineConfig& config) { return cloud::gcp::fetch_gcp_pricing(gcp_scope(config)); },
      .discover_aws = [](const EngineConfig& config) { return cloud::aws::discover_aws_workloads(aws_discovery_options(config)); },
      .discover_azure = [](const EngineConfig&) -> Records { unavailable("Azure discovery"); },
      .discover_gcp =
          [](const EngineConfig& config) {
            return cloud::gcp::discover_gcp_workloads(gcp_scope(config), cloud::gcp::application_default_options());
          },
  };
}

ScanResult scan(std::string_view provider, const EngineConfig& config) {
  return scan(provider, config, default_stages());
}

}  // namespace kelvora::engine
