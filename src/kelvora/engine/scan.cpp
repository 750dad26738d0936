#include "kelvora/engine/scan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <vector>

#include "kelvora/analysis/memory_metrics.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/stage_report.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/core/text_forms.hpp"
#include "kelvora/core/value_access.hpp"
#include "kelvora/pipeline/analysis.hpp"
#include "kelvora/pipeline/normalise.hpp"
#include "kelvora/platform/request_budget.hpp"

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

// The clouds in the order a scan visits them.
constexpr std::array<std::string_view, 3> CLOUD_ORDER = {"aws", "azure", "gcp"};

std::size_t cloud_rank(std::string_view cloud) {
  return static_cast<std::size_t>(std::find(CLOUD_ORDER.begin(), CLOUD_ORDER.end(), cloud) - CLOUD_ORDER.begin());
}

// Blocks of a scan that reach the clouds, and steps that work on what they brought. Run one
// after another everything happens where it is added. Run side by side the blocks all go at
// once, each one's events held; then, in the order they were added, each block's events are
// told and each step runs, so the log reads as a run one after another.
class Blocks {
 public:
  explicit Blocks(bool side_by_side) : side_by_side_(side_by_side) {}

  void add(std::function<void()> block) { push(std::move(block), true); }
  /// A step on the calling thread, once the blocks added before it have ended.
  void then(std::function<void()> step) { push(std::move(step), false); }

  void run() {
    if (!side_by_side_) return;  // all done where it was added
    std::vector<std::size_t> blocks;
    for (std::size_t index = 0; index < entries_.size(); ++index)
      if (entries_[index].side_by_side) blocks.push_back(index);
    platform::run_bounded(blocks.size(), static_cast<int>(blocks.size()), [&](std::size_t index) {
      Entry& entry = entries_[blocks[index]];
      log::ThreadBuffer buffer;
      try {
        entry.work();
      } catch (...) {
        entry.events = buffer.take();
        throw;
      }
      entry.events = buffer.take();
    });
    for (Entry& entry : entries_) {
      if (entry.side_by_side) log::replay(std::move(entry.events));
      else entry.work();
    }
    entries_.clear();
  }

 private:
  struct Entry {
    std::function<void()> work;
    bool side_by_side;
    std::vector<log::Event> events{};
  };

  void push(std::function<void()> work, bool block) {
    if (side_by_side_) entries_.push_back({std::move(work), block});
    else work();
  }

  bool side_by_side_;
  std::vector<Entry> entries_;
};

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

// Each cloud's price rows, as its block left them, and what each block reported.
struct PriceRows {
  models::PricingRecords aws;
  models::PricingRecords azure;
  models::PricingRecords gcp;
  std::array<StageReport, 3> reports;  ///< in cloud order
};

// Adds the three price fetches to `blocks`, then the step that makes one price list of their
// rows in `pricing`. `gcp_raw` receives Google's raw SKU records when its machine types are
// to be priced.
void fetch_all_pricing(const EngineConfig& config, const ScanStages& stages, Records& gcp_raw, PriceRows& rows,
                       models::PricingRecords& pricing, Blocks& blocks) {
  using Rows = models::PricingRecords;
  blocks.add([&] { rows.aws = guarded<Rows>("engine_fetch_aws_pricing", "engine_aws_pricing_failed", [&] {
    return pipeline::normalise_aws_live_rows(stages.fetch_aws_pricing(config, rows.reports[0]));
  }); });
  blocks.add([&] { rows.azure = guarded<Rows>("engine_fetch_azure_pricing", "engine_azure_pricing_failed", [&] {
    const Records raw = stages.fetch_azure_pricing(config, rows.reports[1]);
    return pipeline::normalise_azure_live_rows(stages.enrich_azure_specs(raw, config));
  }); });
  blocks.add([&] { rows.gcp = guarded<Rows>("engine_fetch_gcp_pricing", "engine_gcp_pricing_failed", [&] {
    Records raw = stages.fetch_gcp_pricing(config, rows.reports[2]);
    Rows normalised = pipeline::normalise_gcp_live_rows(raw);
    if (config.offers_gcp()) gcp_raw = std::move(raw);
    return normalised;
  }); });
  blocks.then([&] { pricing = pipeline::normalise_pricing(std::move(rows.aws), rows.azure, rows.gcp); });
}

// What one cloud's discovery found, what it reported, and whether it failed.
struct Discovered {
  Records workloads;
  StageReport report;
  bool failed = false;
  std::string error;  ///< why it failed
};

// Adds the requested clouds' discoveries to `blocks`; `found` holds what each found once the
// blocks have run. A failed discovery is logged and leaves its cloud's share empty.
void discover_workloads(std::string_view provider, const EngineConfig& config, const ScanStages& stages,
                        std::array<Discovered, 3>& found, Blocks& blocks) {
  const auto visit = [&](const char* cloud, const char* start_event, const char* failed_event,
                         const std::function<Records(const EngineConfig&, StageReport&)>& discover) {
    if (provider != cloud && provider != "all") return;
    blocks.add([&config, &discover, &out = found[cloud_rank(cloud)], cloud, start_event, failed_event] {
      logger.info(start_event);
      try {
        out.workloads = discover(config, out.report);
        // Without a subscription the Azure adapter has nothing to list: that cloud was not read.
        if (out.workloads.empty() && std::string_view(cloud) == "azure" &&
            config.fields().azure_subscription_id.empty() && config.fields().azure_subscriptions.empty()) {
          out.failed = true;
          out.error = "no Azure subscription";
        }
      } catch (const std::exception& error) {
        logger.warning(failed_event, {{"error", error.what()}});
        out.failed = true;
        out.error = short_error(error);
      }
    });
  };
  visit("aws", "engine_discover_aws", "engine_aws_discovery_failed", stages.discover_aws);
  visit("azure", "engine_discover_azure", "engine_azure_discovery_failed", stages.discover_azure);
  visit("gcp", "engine_discover_gcp", "engine_gcp_discovery_failed", stages.discover_gcp);
}

// The clouds' workloads in visiting order; the names of those whose discovery failed go to
// `failed` and why to `errors`, so the command can tell a scan that read nothing from one
// that found no VMs.
Records gather_workloads(std::array<Discovered, 3>& found, std::vector<std::string>& failed,
                         std::vector<std::string>& errors) {
  Records workloads;
  for (std::size_t rank = 0; rank < found.size(); ++rank) {
    if (found[rank].failed) {
      failed.emplace_back(CLOUD_ORDER[rank]);
      errors.push_back(std::move(found[rank].error));
    }
    std::move(found[rank].workloads.begin(), found[rank].workloads.end(), std::back_inserter(workloads));
  }
  return workloads;
}

// What the stages reported, in scan order: prices first, then discoveries, each cloud by
// cloud. The Google project listing is told by whichever stage needed the projects first; it
// goes with the discovery notes either way.
void gather_notes(PriceRows& rows, std::array<Discovered, 3>& found, ScanResult& result) {
  StageReport report;
  for (StageReport& each : rows.reports) report.append(std::move(each));
  for (Discovered& each : found) report.append(std::move(each.report));
  result.warnings = report.take_warnings();
  std::stable_sort(result.warnings.begin(), result.warnings.end(), [](const ScanWarning& a, const ScanWarning& b) {
    const auto rank = [](const ScanWarning& w) { return std::pair{w.stage == "pricing" ? 0 : 1, cloud_rank(w.cloud)}; };
    return rank(a) < rank(b);
  });
  result.coverage = report.take_coverage();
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

// Discovery leaves the memory of the current size for the price list to tell: the memory of
// the baseline each workload's candidates were drawn from. Only records that carry the key
// empty are filled: a dump without it replays unchanged, a value already there stays. The
// profiles are one per raw workload, in order, and carry the id its candidate set is under.
void fill_provisioned_memory(Records& raw_workloads, const Records& profiles, const models::CandidateSets& sets) {
  for (std::size_t i = 0; i < raw_workloads.size() && i < profiles.size(); ++i) {
    Value& record = raw_workloads[i];
    const auto slot = record.find(analysis::MEMORY_GB_PROVISIONED_KEY);
    if (slot == record.end() || !slot->is_null()) continue;
    const Value* id = find_member(profiles[i], "workload_id");
    if (id == nullptr) continue;
    const models::CandidateSet* set = sets.find(text_form(*id));
    if (set == nullptr || !set->lead().baseline_resolved || !std::isfinite(set->lead().baseline_memory_gb)) continue;
    *slot = set->lead().baseline_memory_gb;
  }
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
  fill_provisioned_memory(raw_workloads, output.profiles, output.candidate_sets);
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
  Records gcp_raw;
  PriceRows rows;
  std::array<Discovered, 3> found;
  // With one request in flight the blocks run where they are added, one after another;
  // otherwise the price fetches and the discoveries all run side by side.
  Blocks blocks(platform::requests_in_flight(config.fields().requests_in_flight) > 1);
  models::PricingRecords pricing;
  fetch_all_pricing(config, stages, gcp_raw, rows, pricing, blocks);
  discover_workloads(provider, config, stages, found, blocks);
  blocks.run();
  std::vector<std::string> failed;
  std::vector<std::string> errors;
  Records workloads = gather_workloads(found, failed, errors);
  add_gcp_machine_types(config, stages, gcp_raw, workloads, pricing);
  gcp_raw = Records{};
  ScanResult result = analyse_from(provider, started_at, std::move(workloads), std::move(pricing), config, clock);
  result.failed_discoveries = std::move(failed);
  result.discovery_errors = std::move(errors);
  gather_notes(rows, found, result);
  return result;
}

ScanResult analyse_records(std::string_view provider, Records raw_workloads, models::PricingRecords pricing_records,
                           const EngineConfig& config, const Clock& clock) {
  check_provider(provider);
  return analyse_from(provider, clock.now(), std::move(raw_workloads), std::move(pricing_records), config, clock);
}

}  // namespace kelvora::engine
