#pragma once
// One whole scan in memory: prices of all three clouds, discovery of the requested ones,
// then profiling, candidates and decision packs.

#include <functional>
#include <string_view>

#include "kelvora/core/stage_report.hpp"
#include "kelvora/core/time.hpp"
#include "kelvora/core/value.hpp"
#include "kelvora/engine/config.hpp"
#include "kelvora/engine/result.hpp"
#include "kelvora/models/aws_price_rows.hpp"

namespace kelvora::engine {

/// The operations of a scan that reach a cloud. Tests pass fakes; the command passes the
/// real adapters (`default_stages()`, engine/adapters). Each fetch and discovery writes its
/// warnings and coverage to the report it is given, one per stage and scan, and keeps what it
/// wrote there even when it then fails.
struct ScanStages {
  std::function<models::AwsPriceRows(const EngineConfig&, StageReport&)> fetch_aws_pricing;
  std::function<Records(const EngineConfig&, StageReport&)> fetch_azure_pricing;
  /// Adds vCPU and memory to raw Azure price records.
  std::function<Records(const Records&, const EngineConfig&)> enrich_azure_specs;
  std::function<Records(const EngineConfig&, StageReport&)> fetch_gcp_pricing;
  std::function<Records(const EngineConfig&, StageReport&)> discover_aws;
  std::function<Records(const EngineConfig&, StageReport&)> discover_azure;
  std::function<Records(const EngineConfig&, StageReport&)> discover_gcp;
  /// The project's machine-type shapes; called only when Google offers are asked for.
  /// Unset, Google gets no machine-type prices.
  /// Google machine-type price rows derived from Google's raw SKU records, for the custom
  /// machine types the given workloads run too.
  std::function<Records(const EngineConfig&, const Records& gcp_raw, const Records& workloads)>
      price_gcp_machine_types;
};

/// Valid `provider` arguments of a scan, in ascending order.
inline constexpr std::string_view SCAN_PROVIDERS[] = {"all", "aws", "azure", "gcp"};

/// Runs one scan. `provider` must be exactly "aws", "azure", "gcp" or "all"
/// (`InvalidArgumentError` otherwise, before any cloud is contacted). One cloud's failing
/// pricing or discovery is logged and leaves that cloud's share empty. With more than one
/// request in flight the three price fetches and the requested discoveries run side by side;
/// the result, the warnings and the order of the log events are those of a run one after
/// another (each stage's events held until its turn).
ScanResult scan(std::string_view provider, const EngineConfig& config, const ScanStages& stages,
                const Clock& clock = default_clock());

/// The analysis half of a scan on given raw workloads and pricing records (used by the
/// scan and by offline replay): profiles, candidate sets and decision packs.
ScanResult analyse_records(std::string_view provider, Records raw_workloads, models::PricingRecords pricing_records,
                           const EngineConfig& config, const Clock& clock = default_clock());

}  // namespace kelvora::engine
