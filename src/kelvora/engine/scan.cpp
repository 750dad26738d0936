#include "kelvora/engine/scan.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/scan_warnings.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/pipeline/analysis.hpp"
#include "kelvora/pipeline/normalise.hpp"

namespace kelvora::engine {

namespace {

const log::Logger logger{"kelvora.engine.scan"};

void check_provider(std::string_view provider) {
  if (std::find(std::begin(SCAN_PROVIDERS), std::end(SCAN_PROVIDERS), provider) != std::end(SCAN_PROVIDERS))
    return;
  std::vector<std::string> valid;
  for (auto name : SCAN_PROVIDERS) valid.push_back(kelvora::quoted(name));
  throw InvalidArgumentError(
      fmt::format("Unknown provider {}; expected one of [{}]", kelvora::quoted(provider), join(valid, ", ")));
}

// Runs one cloud's block; a failure is logged under `failed_event` and yields nothing.
template <typename Result>
Result guarded(const char* start_event, const char* failed_event, const std::function<Result()>& block) {
  logger.info(start_event);
  try {
    return block();
  } catch (const std::exception& error) {
    logger.warning(failed_event, {{"error", error.what()}});
    return {};
  }
}

// `gcp_raw` receives Google's raw SKU records when its machine types are to be priced.
models::PricingRecords fetch_all_pricing(const EngineConfig& config, const ScanStages& stages, Records& gcp_raw) {
  using Rows = models::PricingRecords;
  Rows aws = guarded<Rows>("engine_fetch_aws_pricing", "engine_aws_pricing_failed", [&] {
    return pipeline::normalise_aws_live_rows(stages.fetch_aws_pricing(config));
  });
  Rows azure = guarded<Rows>("engine_fetch_azure_pricing", "engine_azure_pricing_failed", [&] {
    const Records raw = stages.fetch_azure_pricing(config);
    return pipeline::normalise_azure_live_rows(stages.enrich_azure_specs(raw, config));
  });
  Rows gcp = guarded<Rows>("engine_fetch_gcp_pricing", "engine_gcp_pricing_failed", [&] {
    Records raw = stages.fetch_gcp_pricing(config);
    Rows normalised = pipeline::normalise_gcp_live_rows(raw);
    if (config.offers_gcp()) gcp_raw = std::move(raw);
    return normalised;
  });
  return pipeline::normalise_pricing(std::move(aws), azure, gcp);
}

// A failed discovery is logged and leaves its cloud's share empty; its name goes to `failed`
// so the command can tell a scan that read nothing from one that found no VMs.
Records discover_workloads(std::string_view provider, const EngineConfig& config, const ScanStages& stages,
                           std::vector<std::string>& failed) {
  Records workloads;
  const auto visit = [&](const char* cloud, const char* start_event, const char* failed_event,
                         const std::function<Records(const EngineConfig&)>& discover) {
    if (provider != cloud && provider != "all") return;
    logger.info(start_event);
    try {
      Records found = discover(config);
      // Without a subscription the Azure adapter has nothing to list: that cloud was not read.
      if (found.empty() && std::string_view(cloud) == "azure" && config.fields().azure_subscription_id.empty() &&
          config.fields().azure_subscriptions.empty())
        failed.emplace_back(cloud);
      std::move(found.begin(), found.end(), std::back_inserter(workloads));
    } catch (const std::exception& error) {
      logger.warning(failed_event, {{"error", error.what()}});
      failed.emplace_back(cloud);
    }
  };
  visit("aws", "engine_discover_aws", "engine_aws_discovery_failed", stages.discover_aws);
  visit("azure", "engine_discover_azure", "engine_azure_discovery_failed", stages.discover_azure);
  visit("gcp", "engine_discover_gcp", "engine_gcp_discovery_failed", stages.discover_gcp);
  return workloads;
}

// Google machine-type prices, after the catalogue rows. A listing that fails leaves Google
// without them; everything else of the scan is unchanged.
void add_gcp_machine_types(const EngineConfig& config, const ScanStages& stages, const Records& gcp_raw,
                           const Records& workloads, models::PricingRecords& pricing) {
  if (!config.offers_gcp()) return;
  if (gcp_raw.empty() || !stages.price_gcp_machine_types) {
    logger.warning("engine_gcp_machine_types_skipped",
                   {{"reason", gcp_raw.empty() ? "no Google prices" : "no machine-type listing"}});
    return;
  }
  Records rows = guarded<Records>("engine_list_gcp_machine_types", "engine_gcp_machine_types_failed",
                         [&] { return stages.price_gcp_machine_types(config, gcp_raw, workloads); });
  pricing.reserve(pricing.size() + rows.size());
  for (const auto& row : rows) pricing.add_record(row);
}

void log_complete(const ScanResult& result) {
  logger.info("engine_scan_complete", {{"provider", result.provider},
                                       {"workloads", result.workload_count()},
                                       {"candidates", result.candidate_count()},
                                       {"decision_packs", result.decision_packs.size()},
                                       {"duration_s", result.duration_seconds()}});
}

ScanResult analyse_from(std::string_view provider, Instant started_at, Records raw_workloads,
                        models::PricingRecords pricing_records, const EngineConfig& config,
                        const Clock& clock) {
  ScanResult result;
  result.provider = std::string(provider);
  result.started_at = started_at;
  result.offers.assign(config.fields().offers.begin(), config.fields().offers.end());
  if (raw_workloads.empty()) {
    logger.warning("engine_scan_no_workloads", {{"provider", result.provider}});
    result.pricing_records = std::move(pricing_records);
    result.completed_at = clock.now();
    return result;
  }
  auto output = pipeline::analyse(raw_workloads, pricing_records, config.analysis_options(), clock);
  result.completed_at = clock.now();
  result.pricing_records = std::move(pricing_records);
  result.raw_workloads = std::move(raw_workloads);
  result.profiles = std::move(output.profiles);
  result.candidate_sets = std::move(output.candidate_sets);
  result.decision_packs = std::move(output.decision_packs);
  log_complete(result);
  return result;
}

}  // namespace

ScanResult scan(std::string_view provider, const EngineConfig& config, const ScanStages& stages, const Clock& clock) {
  check_provider(provider);
  const Instant started_at = clock.now();
  logger.info("engine_scan_start", {{"provider", std::string(provider)}, {"started_at", format_iso(started_at)}});
  take_scan_warnings();  // left by an earlier scan in this process: not this scan's
  take_scan_coverage();
  Records gcp_raw;
  models::PricingRecords pricing = fetch_all_pricing(config, stages, gcp_raw);
  std::vector<std::string> failed;
  Records workloads = discover_workloads(provider, config, stages, failed);
  add_gcp_machine_types(config, stages, gcp_raw, workloads, pricing);
  gcp_raw = Records{};
  ScanResult result = analyse_from(provider, started_at, std::move(workloads), std::move(pricing), config, clock);
  result.failed_discoveries = std::move(failed);
  result.warnings = take_scan_warnings();
  result.coverage = take_scan_coverage();
  return result;
}

ScanResult analyse_records(std::string_view provider, Records raw_workloads, models::PricingRecords pricing_records,
                           const EngineConfig& config, const Clock& clock) {
  check_provider(provider);
  return analyse_from(provider, clock.now(), std::move(raw_workloads), std::move(pricing_records), config, clock);
}

}  // namespace kelvora::engine
