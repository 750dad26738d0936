#include "kelvora/pipeline/decision_packs.hpp"

#include <fmt/format.h>

#include <limits>
#include <unordered_map>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/core/text_forms.hpp"
#include "kelvora/core/time.hpp"
#include "kelvora/models/decision.hpp"

namespace kelvora::pipeline {

namespace {

const log::Logger logger{"kelvora.pipeline.decision_packs"};

constexpr int MONEY_DECIMALS = 2;
constexpr int HOURLY_CHANGE_DECIMALS = 4;
constexpr int RATIO_DECIMALS = 2;
constexpr int PERCENT_DECIMALS = 2;
constexpr double MONTHS_PER_YEAR = 12.0;
constexpr double PERCENT = 100.0;
constexpr std::size_t PACK_ID_PREFIX_LENGTH = 3;

using Number = std::optional<double>;

const Value* cell(const Value& row, std::string_view key) {
  const auto found = row.find(key);
  return found == row.end() ? nullptr : &*found;
}

// Missing, null and NaN are "no number"; texts are read as numbers; anything unreadable
// is no number either.
Number number(const Value* value) {
  if (value == nullptr || is_null_or_nan(*value)) return std::nullopt;
  return to_real(*value);
}

std::string text(const Value* value) {
  if (value == nullptr || is_null_or_nan(*value)) return {};
  return std::string(strip_text(text_form(*value)));
}

bool given_non_zero(const Number& n) { return n && *n != 0.0; }

std::string signed_change(double delta, int decimals, std::string_view unit) {
  return format_fixed(delta, decimals, Sign::Always) + std::string(unit);
}

std::optional<bool> differs(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return std::nullopt;
  return a != b;
}

models::WorkloadSummary workload_summary(const Value& row) {
  const auto n = [&row](const char* key) { return number(cell(row, key)); };
  const auto t = [&row](const char* key) { return text(cell(row, key)); };
  models::WorkloadSummary w;
  const Value* id = cell(row, "workload_id");
  w.workload_id = id ? text_form(*id) : std::string("None");
  const Value* os = cell(row, "os");
  w.current_vm = {t("provider"), t("region"),    t("instance_type"),
                  n("vcpu"),     n("memory_gb"), os ? text(os) : "Linux"};
  w.cpu_utilization = {n("avg_cpu_util"), n("peak_cpu_util"), n("p50_cpu_util"),
                       n("p95_cpu_util"), n("p99_cpu_util"),  n("min_cpu_util")};
  w.characteristics = {t("pattern"), t("workload_type"), t("burstiness"),
                       n("coefficient_of_variation"), n("utilization_efficiency")};
  w.observation = {n("observation_hours"), n("datapoints"), n("data_completeness")};
  w.constraints = {t("data_residency"), t("criticality"), t("latency_sensitivity"),
                   t("environment")};
  return w;
}

models::DecisionCandidate decision_candidate(const Value& row, bool has_os_column, double hours) {
  models::DecisionCandidate c;
  c.provider = text(cell(row, "Provider"));
  c.region = text(cell(row, "Region"));
  c.instance_type = text(cell(row, "Instance"));
  c.vcpu = number(cell(row, "vCPU"));
  c.memory_gb = number(cell(row, "MemoryGB"));
  c.operating_system = has_os_column ? text(cell(row, "OS")) : "Linux";

  const Number cand_price = number(cell(row, "PricePerHourUSD"));
  const Number baseline_price = number(cell(row, "baseline_price_per_hour_usd"));
  const Number baseline_vcpu = number(cell(row, "baseline_vcpu"));
  const Number baseline_memory = number(cell(row, "baseline_memory_gb"));

  if (cand_price && baseline_price) {
    const double hourly_delta = *cand_price - *baseline_price;
    const double monthly_delta = hourly_delta * hours;
    const double yearly_delta = monthly_delta * MONTHS_PER_YEAR;
    models::CostComparison cost;
    cost.candidate_price_per_hour_usd = *cand_price;
    cost.candidate_price_per_month_usd = round_to(*cand_price * hours, MONEY_DECIMALS);
    cost.candidate_price_per_year_usd =
        round_to(*cand_price * hours * MONTHS_PER_YEAR, MONEY_DECIMALS);
    cost.cost_change_per_hour_usd = round_to(hourly_delta, HOURLY_CHANGE_DECIMALS);
    cost.cost_change_per_month_usd = round_to(monthly_delta, MONEY_DECIMALS);
    cost.cost_change_per_year_usd = round_to(yearly_delta, MONEY_DECIMALS);
    if (*baseline_price > 0)
      cost.savings_percent =
          round_to(-(hourly_delta / *baseline_price) * PERCENT, PERCENT_DECIMALS);
    c.cost_comparison = cost;
  }

  if (baseline_vcpu && baseline_memory) {
    models::ResourceComparison resources;
    if (given_non_zero(baseline_vcpu) && *baseline_vcpu > 0 && given_non_zero(c.vcpu))
      resources.vcpu_ratio = round_to(*c.vcpu / *baseline_vcpu, RATIO_DECIMALS);
    if (given_non_zero(baseline_memory) && *baseline_memory > 0 && given_non_zero(c.memory_gb))
      resources.memory_ratio = round_to(*c.memory_gb / *baseline_memory, RATIO_DECIMALS);
    if (given_non_zero(c.vcpu) && given_non_zero(baseline_vcpu))
      resources.vcpu_change = signed_change(*c.vcpu - *baseline_vcpu, 0, " vCPU");
    if (given_non_zero(c.memory_gb) && given_non_zero(baseline_memory))
      resources.memory_change = signed_change(*c.memory_gb - *baseline_memory, 1, " GB");
    c.resource_comparison = resources;
  }

  const std::string baseline_provider = text(cell(row, "baseline_provider"));
  c.changes.provider_change =
      differs(lower_text(c.provider), lower_text(baseline_provider));
  c.changes.region_change = differs(c.region, text(cell(row, "baseline_region")));
  c.selection_band = text(cell(row, "band"));
  return c;
}

models::Evidence pack_evidence(const Value& workload_row, const Table& candidates,
                               const models::DecisionPack& pack, MemoryAware memory_aware) {
  EvidenceInputs in;
  in.provider = pack.workload.current_vm.provider;
  in.completeness = pack.workload.observation.data_completeness;
  in.window_hours = pack.workload.observation.observation_hours;
  in.memory = read_memory_history(workload_row);
  in.baseline_price_found = pack.workload.current_cost.has_value();
  // The baseline's memory is the current size (AWS profiles carry none of their own).
  const Number baseline_memory =
      candidates.empty() ? std::nullopt : number(cell(candidates.row(0), "baseline_memory_gb"));
  in.current_memory_gb = baseline_memory ? baseline_memory : pack.workload.current_vm.memory_gb;
  for (const auto& candidate : pack.candidates) in.candidate_memory_gb.push_back(candidate.memory_gb);
  if (memory_aware == MemoryAware::Yes) in.floor = memory_floor(baseline_memory.value_or(std::numeric_limits<double>::quiet_NaN()), in.memory);
  return grade_evidence(in);
}

std::string pack_file_name(const Value& pack) {
  const Value* id_value = cell(pack, "decision_pack_id");
  const std::string id = id_value ? text_form(*id_value) : std::string();
  std::size_t pos = 0;
  for (std::size_t skipped = 0; skipped < PACK_ID_PREFIX_LENGTH && pos < id.size(); ++skipped)
    next_code_point(id, pos);
  const std::string workload_id = id.substr(pos);
  if (workload_id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    throw InvalidArgumentError(
        fmt::format("workload id {} cannot be used in a file name", kelvora::quoted(workload_id)));
  return "decision_pack_" + workload_id + ".json";
}

}  // namespace

Value build_decision_pack(const Value& workload_row, const Table& candidates,
                          const DecisionPackOptions& options, const Clock& clock) {
  const auto hours = static_cast<double>(options.assumed_hours_per_month);
  models::DecisionPack pack;
  pack.workload = workload_summary(workload_row);
  pack.decision_pack_id = models::DECISION_PACK_ID_PREFIX + pack.workload.workload_id;
  if (candidates.has_column("baseline_price_per_hour_usd") && !candidates.empty()) {
    if (const Number price = number(cell(candidates.row(0), "baseline_price_per_hour_usd"))) {
      pack.workload.current_cost = models::CurrentCost{
          .price_per_hour_usd = *price,
          .price_per_month_usd = round_to(*price * hours, MONEY_DECIMALS),
          .price_per_year_usd =
              round_to(*price * hours * MONTHS_PER_YEAR, MONEY_DECIMALS),
      };
    }
  }
  const bool has_os_column = candidates.has_column("OS");
  pack.candidates.reserve(candidates.size());
  for (const auto& row : candidates.rows())
    pack.candidates.push_back(decision_candidate(row, has_os_column, hours));
  pack.metadata.total_candidates = static_cast<std::int64_t>(pack.candidates.size());
  pack.metadata.assumed_hours_per_month = options.assumed_hours_per_month;
  pack.evidence = pack_evidence(workload_row, candidates, pack, options.memory_aware);
  pack.generated_at = format_local_iso(clock.now());
  return pack.to_record();
}

Records build_decision_packs(const Table& profiles, const CandidateSets& candidate_sets,
                             const DecisionPackOptions& options, const Clock& clock) {
  std::unordered_map<std::string, std::size_t> first_row;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const Value* id = cell(profiles.row(i), "workload_id");
    first_row.try_emplace(id ? text_form(*id) : std::string("None"), i);
  }

  Records packs;
  for (const auto& [workload_id, set] : candidate_sets) {
    if (set.empty()) {
      logger.info("decision_pack_skipped_empty", {{"workload_id", workload_id}});
      continue;
    }
    const auto found = first_row.find(workload_id);
    if (found == first_row.end()) {
      logger.warning("decision_pack_workload_not_found", {{"workload_id", workload_id}});
      continue;
    }
    try {
      Value pack = build_decision_pack(profiles.row(found->second), set, options, clock);
      const std::size_t count = pack["candidates"].size();
      packs.push_back(std::move(pack));
      logger.info("decision_pack_built", {{"workload_id", workload_id}, {"candidates", count}});
    } catch (const std::exception& error) {
      logger.error("decision_pack_error", {{"workload_id", workload_id}, {"error", error.what()}});
    }
  }
  return packs;
}

std::filesystem::path write_decision_pack(const Value& pack, const std::filesystem::path& out_dir) {
  const auto path = out_dir / pack_file_name(pack);
  files::write_atomic(path, json::write(pack, {.escape = json::Escape::Utf8, .indent = 2}));
  return path;
}

}  // namespace kelvora::pipeline
