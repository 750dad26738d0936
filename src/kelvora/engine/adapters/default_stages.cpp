// The real cloud adapters behind a scan. Each adapter reads its own options; this is where
// they are taken from the scan's configuration.

#include <memory>
#include <optional>
#include <utility>

#include "kelvora/cloud/aws/discovery.hpp"
#include "kelvora/cloud/aws/pricing.hpp"
#include "kelvora/cloud/azure/discovery.hpp"
#include "kelvora/cloud/azure/pricing.hpp"
#include "kelvora/cloud/azure/size_enrichment.hpp"
#include "kelvora/cloud/gcp/discovery.hpp"
#include "kelvora/cloud/gcp/machine_type_prices.hpp"
#include "kelvora/cloud/gcp/machine_types.hpp"
#include "kelvora/cloud/gcp/pricing.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/engine/scan.hpp"

namespace kelvora::engine {

namespace {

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
  options.requests_in_flight = platform::requests_in_flight(config.fields().requests_in_flight);
  return options;
}

cloud::azure::AzureDiscoveryOptions azure_discovery_options(const EngineConfig& config) {
  return {.subscription_id = config.fields().azure_subscription_id,
          .observation_hours = config.fields().observation_hours,
          .thresholds = config.classification_thresholds(),
          .metrics_fetch = cloud::azure::MetricsFetch::Batched,
          .requests_in_flight = platform::requests_in_flight(config.fields().requests_in_flight)};
}

cloud::azure::SizeListDeps azure_size_list_deps(const EngineConfig& config) {
  return {.runner = nullptr, .http = nullptr, .subscription = config.fields().azure_subscription_id};
}

// The Azure size list, fetched before the price download: every price row without a size
// is dropped, so when the list cannot be had (az signed out, say) the download of about
// 1,500 pages is not worth starting. The enrichment stage then uses the list fetched here.
struct AzureSizeList {
  std::optional<Value> sizes;

  Records fetch_pricing(const EngineConfig& config) {
    sizes = cloud::azure::list_reference_sizes(config.fields().azure_reference_region, {}, azure_size_list_deps(config));
    return cloud::azure::fetch_azure_pricing();
  }

  Records enrich(const Records& raw, const EngineConfig& config) {
    if (!sizes)  // the enrichment run on its own
      return cloud::azure::enrich_with_specs(raw, config.fields().azure_reference_region, {},
                                             azure_size_list_deps(config));
    const Value listed = std::exchange(sizes, std::nullopt).value();
    return cloud::azure::enrich_with_sizes(raw, listed);
  }
};

cloud::gcp::GcpScope gcp_scope(const EngineConfig& config) {
  return {.regions = config.fields().gcp_eu_region_codes,
          .observation_hours = config.fields().observation_hours,
          .thresholds = config.classification_thresholds()};
}

// The machine types of the project the discovery scans, under the same credentials.
cloud::gcp::MachineTypeCatalog list_gcp_machine_types(const EngineConfig& config) {
  const auto options = cloud::gcp::application_default_options();
  std::string project = options.project_id.value_or("");
  if (project.empty() && options.credentials) project = options.credentials->project_id();
  if (project.empty()) throw InvalidArgumentError(std::string{cloud::gcp::MISSING_PROJECT_MESSAGE});
  auto client = cloud::gcp::sdk::make_machine_types_client(options.credentials);
  return cloud::gcp::list_machine_types(*client, project, config.fields().gcp_eu_region_codes);
}

Records price_gcp_machine_types(const EngineConfig& config, const Records& gcp_raw, const Records& workloads) {
  return cloud::gcp::derive_machine_type_prices(gcp_raw, list_gcp_machine_types(config),
                                               cloud::gcp::custom_machine_uses(workloads));
}

}  // namespace

ScanStages default_stages() {
  const auto azure_sizes = std::make_shared<AzureSizeList>();
  return ScanStages{
      .fetch_aws_pricing = [](const EngineConfig& config) { return cloud::aws::fetch_aws_pricing(aws_pricing_options(config)); },
      .fetch_azure_pricing = [azure_sizes](const EngineConfig& config) { return azure_sizes->fetch_pricing(config); },
      .enrich_azure_specs = [azure_sizes](const Records& raw,
                                          const EngineConfig& config) { return azure_sizes->enrich(raw, config); },
      .fetch_gcp_pricing = [](const EngineConfig& config) { return cloud::gcp::fetch_gcp_pricing(gcp_scope(config)); },
      .discover_aws = [](const EngineConfig& config) { return cloud::aws::discover_aws_workloads(aws_discovery_options(config)); },
      .discover_azure =
          [](const EngineConfig& config) { return cloud::azure::discover_azure_workloads(azure_discovery_options(config)); },
      .discover_gcp =
          [](const EngineConfig& config) {
            auto options = cloud::gcp::application_default_options();
            options.requests_in_flight = platform::requests_in_flight(config.fields().requests_in_flight);
            return cloud::gcp::discover_gcp_workloads(gcp_scope(config), options);
          },
      .price_gcp_machine_types = price_gcp_machine_types,
  };
}

ScanResult scan(std::string_view provider, const EngineConfig& config) {
  return scan(provider, config, default_stages());
}

}  // namespace kelvora::engine
