/*
 * Turns workload profile rows and their candidate offers into decision packs and writes a pack as
 * JSON. Two routes lead to a pack: a typed candidate set, whose baseline is read once and whose
 * offer columns are found once, and a plain table, where each row is read by column name with its
 * own baseline. Both start from the same shell, compare offers through the same function and grade
 * evidence last, because grading reads the workload and candidates already stored in the pack. The
 * batch builder confines a failure to the pack that caused it.
 */
#include "kelvora/pipeline/decision_packs.hpp"

#include <fmt/format.h>

#include <cmath>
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
#include "kelvora/pipeline/profile_row.hpp"

namespace kelvora::pipeline {

namespace {

const log::Logger logger{"kelvora.pipeline.decision_packs"};

constexpr int MONEY_DECIMALS = 2;
// Hourly price differences are often below one cent: 0.0042 would round to 0.00 with two decimals.
constexpr int HOURLY_CHANGE_DECIMALS = 4;
constexpr int RATIO_DECIMALS = 2;
constexpr int PERCENT_DECIMALS = 2;
constexpr double MONTHS_PER_YEAR = 12.0;
constexpr double PERCENT = 100.0;
// Counted in code points. It must equal the length of the prefix `pack_shell` puts before the
// workload id, or `pack_file_name` cuts the id in the wrong place.
constexpr std::size_t PACK_ID_PREFIX_LENGTH = 3;

using Number = std::optional<double>;

// The result points into `row`, so it must not outlive it; null means the key is absent, which
// `text` and `number` accept.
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

// Missing, null and NaN all become an empty text, which `differs` takes as unknown.
std::string text(const Value* value) {
  if (value == nullptr || is_null_or_nan(*value)) return {};
  return std::string(strip_text(text_form(*value)));
}

// A size of zero is treated like an unknown one, which also keeps zero out of the ratios'
// divisors.
bool given_non_zero(const Number& n) { return n && *n != 0.0; }

// The sign is written for increases too: a delta of 2 with no decimals and " vCPU" gives "+2
// vCPU".
std::string signed_change(double delta, int decimals, std::string_view unit) {
  return format_fixed(delta, decimals, Sign::Always) + std::string(unit);
}

// No answer when either side is unknown, so a blank region is not reported as a move.
std::optional<bool> differs(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return std::nullopt;
  return a != b;
}

// The nested structs are filled by position, so the order of values here must follow the order of
// their fields. A row without an id becomes "None", the same key `build_decision_packs` uses for
// it.
models::WorkloadSummary workload_summary(const ProfileRow& row) {
  models::WorkloadSummary w;
  w.workload_id = row.workload_id ? text_form(*row.workload_id) : std::string("None");
  // "Linux" stands in only when the row has no os cell; a cell holding null gives an empty text.
  w.current_vm = {text(row.provider), text(row.region),    text(row.instance_type),
                  number(row.vcpu),   number(row.memory_gb), row.os ? text(row.os) : "Linux"};
  w.cpu_utilization = {number(row.avg_cpu_util), number(row.peak_cpu_util), number(row.p50_cpu_util),
                       number(row.p95_cpu_util), number(row.p99_cpu_util),  number(row.min_cpu_util)};
  w.characteristics = {text(row.pattern), text(row.workload_type), text(row.burstiness),
                       number(row.coefficient_of_variation), number(row.utilization_efficiency)};
  w.observation = {number(row.observation_hours), number(row.datapoints), number(row.data_completeness)};
  w.constraints = {text(row.data_residency), text(row.criticality), text(row.latency_sensitivity),
                   text(row.environment)};
  return w;
}

// What a pack needs of the lead columns of a candidate row.
struct LeadFacts {
  Number price, vcpu, memory;
  std::string provider, region, band;
};

// What a pack needs of a candidate's offer columns.
struct OfferFacts {
  std::string provider, region, instance, os;
  Number vcpu, memory, price;
};

LeadFacts lead_facts(const Value& row) {
  return {number(cell(row, "baseline_price_per_hour_usd")), number(cell(row, "baseline_vcpu")),
          number(cell(row, "baseline_memory_gb")),          text(cell(row, "baseline_provider")),
          text(cell(row, "baseline_region")),               text(cell(row, "band"))};
}

LeadFacts lead_facts(const models::CandidateLead& lead) {
  // The typed lead marks a missing number with NaN. Kept as a value, it would pass the presence
  // checks in `decision_candidate` and spread through the cost figures.
  const auto n = [](double value) { return std::isnan(value) ? Number() : Number(value); };
  return {n(lead.baseline_price_per_hour_usd), n(lead.baseline_vcpu), n(lead.baseline_memory_gb),
          std::string(strip_text(lead.baseline_provider)), std::string(strip_text(lead.baseline_region)),
          std::string(strip_text(lead.band))};
}

OfferFacts offer_facts(const Value& row, bool has_os_column) {
  return {text(cell(row, "Provider")), text(cell(row, "Region")), text(cell(row, "Instance")),
          has_os_column ? text(cell(row, "OS")) : "Linux", number(cell(row, "vCPU")),
          number(cell(row, "MemoryGB")), number(cell(row, "PricePerHourUSD"))};
}

// Positions of the offer columns a pack reads, looked up once per set.
struct OfferColumns {
  std::optional<std::size_t> provider, region, instance, os, vcpu, memory, price;
  // Separates a set without an OS column, whose offers count as Linux, from a blank OS cell, which
  // stays empty.
  bool has_os;

  explicit OfferColumns(const models::CandidateSet& set)
      : provider(set.offer_column("Provider")),
        region(set.offer_column("Region")),
        instance(set.offer_column("Instance")),
        os(set.offer_column("OS")),
        vcpu(set.offer_column("vCPU")),
        memory(set.offer_column("MemoryGB")),
        price(set.offer_column("PricePerHourUSD")),
        has_os(set.has_column("OS")) {}
};

OfferFacts offer_facts(const models::CandidateSet& set, std::size_t row, const OfferColumns& columns) {
  // A column the set lacks gives a null pointer, so its fact ends up empty or without a number.
  const auto at = [&](const std::optional<std::size_t>& column) {
    return column ? &set.offer_cell(row, *column) : nullptr;
  };
  return {text(at(columns.provider)), text(at(columns.region)), text(at(columns.instance)),
          columns.has_os ? text(at(columns.os)) : "Linux", number(at(columns.vcpu)),
          number(at(columns.memory)), number(at(columns.price))};
}

// Each part of the comparison is filled only when the numbers it needs are known; an offer without
// a price still gets its resource and location comparison.
models::DecisionCandidate decision_candidate(const LeadFacts& lead, const OfferFacts& offer, double hours) {
  models::DecisionCandidate c;
  c.provider = offer.provider;
  c.region = offer.region;
  c.instance_type = offer.instance;
  c.vcpu = offer.vcpu;
  c.memory_gb = offer.memory;
  c.operating_system = offer.os;

  const Number& cand_price = offer.price;
  const Number& baseline_price = lead.price;
  const Number& baseline_vcpu = lead.vcpu;
  const Number& baseline_memory = lead.memory;

  if (cand_price && baseline_price) {
    // Negative means the candidate is cheaper. With a baseline of 0.10, a candidate at 0.08 and
    // 730 hours, the changes are -0.02 an hour, -14.60 a month and -175.20 a year, and the savings
    // are 20 percent.
    const double hourly_delta = *cand_price - *baseline_price;
    const double monthly_delta = hourly_delta * hours;
    // Derived from the unrounded monthly change, so it may differ from twelve times the stored
    // one: 0.0123 an hour over 730 hours is stored as 8.98 a month but 107.75 a year, not 107.76.
    const double yearly_delta = monthly_delta * MONTHS_PER_YEAR;
    models::CostComparison cost;
    cost.candidate_price_per_hour_usd = *cand_price;
    cost.candidate_price_per_month_usd = round_to(*cand_price * hours, MONEY_DECIMALS);
    cost.candidate_price_per_year_usd =
        round_to(*cand_price * hours * MONTHS_PER_YEAR, MONEY_DECIMALS);
    cost.cost_change_per_hour_usd = round_to(hourly_delta, HOURLY_CHANGE_DECIMALS);
    cost.cost_change_per_month_usd = round_to(monthly_delta, MONEY_DECIMALS);
    cost.cost_change_per_year_usd = round_to(yearly_delta, MONEY_DECIMALS);
    // A baseline price of zero allows no percentage, while the absolute changes above still stand.
    if (*baseline_price > 0)
      cost.savings_percent =
          round_to(-(hourly_delta / *baseline_price) * PERCENT, PERCENT_DECIMALS);
    c.cost_comparison = cost;
  }

  // Both baseline sizes must be known; with only one of them the whole resource comparison is left
  // out.
  if (baseline_vcpu && baseline_memory) {
    models::ResourceComparison resources;
    // Ratios also need a positive baseline, while the changes below need only non-zero sizes.
    // Going from 4 vCPU and 16 GB to 2 and 8 gives ratios of 0.5, "-2 vCPU" and "-8.0 GB".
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

  // Provider names are compared without regard to case, so "AWS" and "aws" are no change; regions
  // must match exactly.
  c.changes.provider_change = differs(lower_text(c.provider), lower_text(lead.provider));
  c.changes.region_change = differs(c.region, lead.region);
  c.selection_band = lead.band;
  return c;
}

// `baseline_memory` is the memory of the baseline offer the set was built from, when known.
models::Evidence pack_evidence(const ProfileRow& workload_row, const Number& baseline_memory,
                               const models::DecisionPack& pack, MemoryAware memory_aware) {
  // Needs a pack whose current cost and candidates are already set, since both are read below.
  EvidenceInputs in;
  in.provider = pack.workload.current_vm.provider;
  in.completeness = pack.workload.observation.data_completeness;
  in.window_hours = pack.workload.observation.observation_hours;
  in.memory = read_memory_history(workload_row.memory_source, workload_row.p99_memory_util);
  in.baseline_price_found = pack.workload.current_cost.has_value();
  // The baseline's memory is the current size (AWS profiles carry none of their own).
  in.current_memory_gb = baseline_memory ? baseline_memory : pack.workload.current_vm.memory_gb;
  // Unknown sizes are pushed too, so the list has one entry per candidate.
  for (const auto& candidate : pack.candidates) in.candidate_memory_gb.push_back(candidate.memory_gb);
  // NaN tells `memory_floor` that the baseline memory is unknown. The profile's own memory, used
  // as a fallback for the current size above, does not take part here.
  if (memory_aware == MemoryAware::Yes) in.floor = memory_floor(baseline_memory.value_or(std::numeric_limits<double>::quiet_NaN()), in.memory);
  return grade_evidence(in);
}

// Recovers the workload id by dropping the prefix from the pack id. A record without a pack id
// yields "decision_pack_.json".
std::string pack_file_name(const Value& pack) {
  const Value* id_value = cell(pack, "decision_pack_id");
  const std::string id = id_value ? text_form(*id_value) : std::string();
  std::size_t pos = 0;
  // Steps over whole code points, not bytes, and stops at the end of an id shorter than the
  // prefix.
  for (std::size_t skipped = 0; skipped < PACK_ID_PREFIX_LENGTH && pos < id.size(); ++skipped)
    next_code_point(id, pos);
  const std::string workload_id = id.substr(pos);
  // The explicit length of 3 keeps the NUL in the search set; built from the bare literal, the
  // view would end before it.
  if (workload_id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    throw InvalidArgumentError(
        fmt::format("workload id {} cannot be used in a file name", kelvora::quoted(workload_id)));
  return "decision_pack_" + workload_id + ".json";
}

}  // namespace

namespace {

// Fills what does not depend on the offers. Without a baseline price `current_cost` stays unset,
// which `pack_evidence` reads as a baseline that was not found.
models::DecisionPack pack_shell(const ProfileRow& workload_row, const Number& baseline_price, double hours,
                                const DecisionPackOptions& options, const Clock& clock) {
  models::DecisionPack pack;
  pack.workload = workload_summary(workload_row);
  pack.decision_pack_id = models::DECISION_PACK_ID_PREFIX + pack.workload.workload_id;
  if (baseline_price) {
    pack.workload.current_cost = models::CurrentCost{
        .price_per_hour_usd = *baseline_price,
        .price_per_month_usd = round_to(*baseline_price * hours, MONEY_DECIMALS),
        .price_per_year_usd = round_to(*baseline_price * hours * MONTHS_PER_YEAR, MONEY_DECIMALS),
    };
  }
  // `hours` has to be this same option as a double, or the metadata would misstate how the figures
  // were computed.
  pack.metadata.assumed_hours_per_month = options.assumed_hours_per_month;
  pack.generated_at = format_local_iso(clock.now());
  return pack;
}

models::DecisionPack decision_pack(const ProfileRow& workload_row, const models::CandidateSet& candidates,
                                   const DecisionPackOptions& options, const Clock& clock) {
  const auto hours = static_cast<double>(options.assumed_hours_per_month);
  const LeadFacts lead = lead_facts(candidates.lead());
  // The lead's price counts as the current cost only if the set has that column and at least one
  // row.
  const bool priced = candidates.has_column("baseline_price_per_hour_usd") && !candidates.empty();
  models::DecisionPack pack = pack_shell(workload_row, priced ? lead.price : Number(), hours, options, clock);
  const OfferColumns columns(candidates);
  pack.candidates.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i)
    pack.candidates.push_back(decision_candidate(lead, offer_facts(candidates, i, columns), hours));
  pack.metadata.total_candidates = static_cast<std::int64_t>(pack.candidates.size());
  const bool baseline_sized = candidates.has_column("baseline_memory_gb") && !candidates.empty();
  // Runs after the loop because it reads the candidates' memory from the pack.
  pack.evidence = pack_evidence(workload_row, baseline_sized ? lead.memory : Number(), pack, options.memory_aware);
  return pack;
}

}  // namespace

// Errors reach the caller here; only `build_decision_packs` catches them.
models::DecisionPack build_decision_pack(const Value& workload_row, const models::CandidateSet& candidates,
                                         const DecisionPackOptions& options, const Clock& clock) {
  return decision_pack(ProfileRow::of(workload_row), candidates, options, clock);
}

Value build_decision_pack(const Value& profile, const Table& candidates,
                          const DecisionPackOptions& options, const Clock& clock) {
  const ProfileRow workload_row = ProfileRow::of(profile);
  const auto hours = static_cast<double>(options.assumed_hours_per_month);
  const bool priced = candidates.has_column("baseline_price_per_hour_usd") && !candidates.empty();
  // The first row alone supplies the workload's current cost.
  models::DecisionPack pack = pack_shell(
      workload_row, priced ? number(cell(candidates.row(0), "baseline_price_per_hour_usd")) : Number(), hours,
      options, clock);
  const bool has_os_column = candidates.has_column("OS");
  pack.candidates.reserve(candidates.size());
  // Each row is compared with the baseline cells it carries itself, so rows with different
  // baselines are each measured against their own.
  for (const auto& row : candidates.rows())
    pack.candidates.push_back(decision_candidate(lead_facts(row), offer_facts(row, has_os_column), hours));
  pack.metadata.total_candidates = static_cast<std::int64_t>(pack.candidates.size());
  // Needs no column check: a missing column gives a null cell and so no number.
  pack.evidence = pack_evidence(
      workload_row, candidates.empty() ? Number() : number(cell(candidates.row(0), "baseline_memory_gb")), pack,
      options.memory_aware);
  return pack.to_record();
}

std::vector<models::DecisionPack> build_decision_packs(const Table& profiles, const CandidateSets& candidate_sets,
                                                       const DecisionPackOptions& options, const Clock& clock) {
  std::unordered_map<std::string, std::size_t> first_row;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const Value* id = cell(profiles.row(i), "workload_id");
    // With duplicate ids the first profile row wins, as `try_emplace` leaves an existing entry
    // alone.
    first_row.try_emplace(id ? text_form(*id) : std::string("None"), i);
  }

  std::vector<models::DecisionPack> packs;
  for (const auto& [workload_id, set] : candidate_sets) {
    // Tested before the lookup, so an empty set without a profile row is logged as empty, not as
    // not found.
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
      models::DecisionPack pack = decision_pack(ProfileRow::of(profiles.row(found->second)), set, options, clock);
      // Taken before the move, after which `pack` can no longer be relied on for its candidates.
      const std::size_t count = pack.candidates.size();
      packs.push_back(std::move(pack));
      logger.info("decision_pack_built", {{"workload_id", workload_id}, {"candidates", count}});
    } catch (const std::exception& error) {
      logger.error("decision_pack_error", {{"workload_id", workload_id}, {"error", error.what()}});
    }
  }
  return packs;
}

std::filesystem::path write_decision_pack(const Value& pack, const std::filesystem::path& out_dir) {
  // The name is built first, so a refused id throws before anything is written.
  const auto path = out_dir / pack_file_name(pack);
  files::write_atomic(path, json::write(pack, {.escape = json::Escape::Utf8, .indent = 2}));
  return path;
}

}  // namespace kelvora::pipeline
