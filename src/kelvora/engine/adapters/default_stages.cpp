// The real cloud adapters behind a scan. Each adapter reads its own options; this is where
// they are taken from the scan's configuration.

#include "kelvora/engine/adapters/default_stages.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kelvora/cloud/aws/discovery.hpp"
#include "kelvora/cloud/aws/estate.hpp"
#include "kelvora/cloud/aws/pricing.hpp"
#include "kelvora/cloud/azure/discovery.hpp"
#include "kelvora/cloud/azure/pricing.hpp"
#include "kelvora/cloud/azure/size_enrichment.hpp"
#include "kelvora/cloud/azure/subscriptions.hpp"
#include "kelvora/cloud/gcp/discovery.hpp"
#include "kelvora/cloud/gcp/machine_type_prices.hpp"
#include "kelvora/cloud/gcp/machine_types.hpp"
#include "kelvora/cloud/gcp/pricing.hpp"
#include "kelvora/cloud/gcp/projects.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/errors.hpp"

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

Records discover_aws(const EngineConfig& config, StageReport& report) {
  const AwsEstateFields& estate = config.fields().aws_estate;
  // Without estate options, the signed-in account exactly as before.
  if (estate == AwsEstateFields{}) return cloud::aws::discover_aws_workloads(aws_discovery_options(config), report);
  cloud::aws::AwsEstateOptions options;
  options.discovery = aws_discovery_options(config);
  options.scope = {.profiles = estate.profiles,
                   .org_role = estate.org_role,
                   .account_ids = estate.account_ids,
                   .external_id = estate.external_id,
                   .regions = estate.all_regions ? cloud::aws::AwsRegionScope::AllEnabled
                                                 : cloud::aws::AwsRegionScope::Configured};
  if (estate.organization) {
    cloud::aws::OrganizationPlan plan{.partition = estate.organization->partition,
                                      .signed_in_account = estate.organization->signed_in_account,
                                      .accounts = {}};
    for (const auto& [id, name] : estate.organization->accounts) plan.accounts.push_back({id, name});
    options.scope.organization = std::move(plan);
  }
  return cloud::aws::discover_aws_estate(options, report);
}

cloud::azure::AzureDiscoveryOptions azure_discovery_options(const EngineConfig& config) {
  return {.subscription_id = config.fields().azure_subscription_id,
          .observation_hours = config.fields().observation_hours,
          .thresholds = config.classification_thresholds(),
          .metrics_fetch = cloud::azure::MetricsFetch::Batched,
          .requests_in_flight = platform::requests_in_flight(config.fields().requests_in_flight)};
}

// One subscription as always, or several side by side without switching the session.
Records discover_azure(const EngineConfig& config, StageReport& report) {
  if (config.fields().azure_subscriptions.empty())
    return cloud::azure::discover_azure_workloads(azure_discovery_options(config), report);
  return cloud::azure::discover_azure_estate(
      {.subscriptions = config.fields().azure_subscriptions,
       .discovery = azure_discovery_options(config),
       .requests_in_flight = platform::requests_in_flight(config.fields().requests_in_flight)},
      report);
}

cloud::azure::SizeListDeps azure_size_list_deps(const EngineConfig& config) {
  return {.runner = nullptr, .http = nullptr, .subscription = config.fields().azure_subscription_id};
}

// The Azure size list, fetched before the price download: every price row without a size
// is dropped, so when the list cannot be had (az signed out, say) the download of about
// 1,500 pages is not worth starting. The enrichment stage then uses the list fetched here.
struct AzureSizeList {
  std::optional<Value> sizes;

  Records fetch_pricing(const EngineConfig& config, StageReport& report) {
    sizes = cloud::azure::list_reference_sizes(config.fields().azure_reference_region, {}, azure_size_list_deps(config));
    return cloud::azure::fetch_azure_pricing(report);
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

const log::Logger logger{"kelvora.engine.adapters"};

// The project bound to the application-default credentials, or the failure a discovery
// without one gives.
std::string default_project(const cloud::gcp::GcpDiscoveryOptions& options) {
  std::string project = options.project_id.value_or("");
  if (project.empty() && options.credentials) project = options.credentials->project_id();
  if (project.empty()) throw InvalidArgumentError(std::string{cloud::gcp::MISSING_PROJECT_MESSAGE});
  return project;
}

// The Google projects and regions of one scan, worked out once: prices are fetched before
// the discovery and must follow the regions it will visit. The price and discovery stages
// may ask at the same time; the first to ask works them out, and reports the listing.
struct GoogleEstate {
  std::mutex mutex;
  std::optional<std::vector<ScopeOutcome>> projects;
  std::optional<RegionSet> every_region;

  // Called with `mutex` held.
  const std::vector<ScopeOutcome>& scoped_projects(const EngineConfig& config,
                                                   const cloud::gcp::GcpDiscoveryOptions& options,
                                                   StageReport& report) {
    if (!projects) {
      if (config.fields().gcp_projects.empty()) {
        projects = std::vector<ScopeOutcome>{{.id = default_project(options)}};
      } else {
        auto client = cloud::gcp::sdk::make_projects_client(options.credentials);
        projects = cloud::gcp::resolve_projects(config.fields().gcp_projects, *client, report);
      }
    }
    return *projects;
  }

  // Every region the zone lists of the projects name; a project whose zones cannot be read
  // adds none (its discovery says why). Called with `mutex` held.
  const RegionSet& regions(const EngineConfig& config, const cloud::gcp::GcpDiscoveryOptions& options,
                           StageReport& report) {
    if (every_region) return *every_region;
    every_region.emplace();
    auto zones = cloud::gcp::sdk::make_zones_client(options.credentials);
    for (const auto& project : scoped_projects(config, options, report)) {
      try {
        const auto found = cloud::gcp::project_regions(*zones, project.id);
        every_region->insert(found.begin(), found.end());
      } catch (const std::exception& error) {
        logger.warning("gcp_project_regions_failed", {{"project_id", project.id}, {"error", short_error(error)}});
      }
    }
    return *every_region;
  }

  // The regions a stage reads: the configured ones, or every region of the projects.
  cloud::gcp::GcpScope scan_scope(const EngineConfig& config, StageReport& report) {
    cloud::gcp::GcpScope scope = gcp_scope(config);
    if (config.fields().gcp_all_regions) {
      const std::lock_guard lock(mutex);
      scope.regions = regions(config, cloud::gcp::application_default_options(), report);
    }
    return scope;
  }

  Records discover(const EngineConfig& config, StageReport& report) {
    auto options = cloud::gcp::application_default_options();
    options.requests_in_flight = platform::requests_in_flight(config.fields().requests_in_flight);
    // Without estate options, the credentials' project exactly as before.
    const EngineFields& fields = config.fields();
    if (fields.gcp_projects.empty() && !fields.gcp_all_regions && !fields.gcp_listed_regions)
      return cloud::gcp::discover_gcp_workloads(gcp_scope(config), report, options);
    std::vector<ScopeOutcome> scoped;
    {
      const std::lock_guard lock(mutex);
      scoped = scoped_projects(config, options, report);
    }
    return cloud::gcp::discover_gcp_estate(
        gcp_scope(config), std::move(scoped),
        {.all_regions = config.fields().gcp_all_regions,
         .requests_in_flight = platform::requests_in_flight(config.fields().requests_in_flight),
         .discovery = options},
        report);
  }
};

// The machine types of the project the discovery scans, under the same credentials.
cloud::gcp::MachineTypeCatalog list_gcp_machine_types(const EngineConfig& config, GoogleEstate& estate) {
  const auto options = cloud::gcp::application_default_options();
  const std::string project = default_project(options);
  auto client = cloud::gcp::sdk::make_machine_types_client(options.credentials);
  // The regions are worked out by then: nothing of the listing is left to tell.
  StageReport told_already;
  return cloud::gcp::list_machine_types(*client, project, estate.scan_scope(config, told_already).regions);
}

}  // namespace

ScanStages default_stages() {
  const auto azure_sizes = std::make_shared<AzureSizeList>();
  const auto google = std::make_shared<GoogleEstate>();
  return ScanStages{
      .fetch_aws_pricing = [](const EngineConfig& config,
                              StageReport& report) { return cloud::aws::fetch_aws_pricing(aws_pricing_options(config), report); },
      .fetch_azure_pricing = [azure_sizes](const EngineConfig& config,
                                           StageReport& report) { return azure_sizes->fetch_pricing(config, report); },
      .enrich_azure_specs = [azure_sizes](const Records& raw,
                                          const EngineConfig& config) { return azure_sizes->enrich(raw, config); },
      .fetch_gcp_pricing =
          [google](const EngineConfig& config, StageReport& report) {
            return cloud::gcp::fetch_gcp_pricing(google->scan_scope(config, report), report);
          },
      .discover_aws = discover_aws,
      .discover_azure = discover_azure,
      .discover_gcp = [google](const EngineConfig& config, StageReport& report) { return google->discover(config, report); },
      .price_gcp_machine_types =
          [google](const EngineConfig& config, const Records& gcp_raw, const Records& workloads) {
            return cloud::gcp::derive_machine_type_prices(gcp_raw, list_gcp_machine_types(config, *google),
                                                         cloud::gcp::custom_machine_uses(workloads));
          },
  };
}

ScanResult scan(std::string_view provider, const EngineConfig& config) {
  return scan(provider, config, default_stages());
}

}  // namespace kelvora::engine
