#include "kelvora/report/render.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/core/value_access.hpp"
#include "kelvora/core/time.hpp"
#include "kelvora/engine/coverage.hpp"
#include "kelvora/engine/estate_totals.hpp"
#include "kelvora/engine/offers.hpp"
#include "kelvora/report/embedded_templates.hpp"
#include "kelvora/report/filters.hpp"

namespace kelvora::report {

namespace {

/// An integer or a real; booleans are not numbers here.
bool is_number(const Value* value) { return value != nullptr && value->is_number(); }

/// The savings percentage of a candidate, when its cost comparison is a map holding a
/// number.
std::optional<double> savings_of(const Value& candidate) {
  const Value* comparison = find_member(candidate, "cost_comparison");
  if (comparison == nullptr || comparison->is_null()) return std::nullopt;
  const Value* savings = find_member(*comparison, "savings_percent");
  if (!is_number(savings)) return std::nullopt;
  return savings->get<double>();
}

/// An ISO 8601 member as an instant; anything unreadable gives nothing.
std::optional<Instant> instant_of(const Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  try {
    return parse_iso(value->get_ref<const std::string&>());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

/// "2025-04-30 09:00 UTC": minutes are as fine as a reader of the report needs.
std::string display_time(Instant instant) {
  const std::string iso = format_iso_seconds(instant);
  return iso.substr(0, 10) + " " + iso.substr(11, 5) + " UTC";
}

std::optional<std::string> load_embedded(std::string_view name) {
  if (name == SCAN_REPORT_TEMPLATE_NAME) return std::string(SCAN_REPORT_TEMPLATE);
  return std::nullopt;
}

/// Recommendations per evidence grade, and how many packs carry a grade at all.
Value evidence_counts(const engine::ScanResult& result) {
  const engine::EvidenceCounts counts = engine::evidence_counts(result.decision_packs);
  return {{"high", counts.high}, {"medium", counts.medium}, {"low", counts.low}, {"graded", counts.graded()}};
}

}  // namespace

namespace detail {

Environment create_env() {
  Environment environment(load_embedded);
  add_number_filters(environment);
  return environment;
}

const Value* best_candidate(const Value& pack) { return engine::best_offer(pack); }

Value summarise(const engine::ScanResult& result) {
  const engine::OfferTotals totals = engine::offer_totals(result.decision_packs);
  Value summary = Value::object();
  if (totals.priced_packs > 0) {
    const double current_total = totals.current_monthly_usd;
    const double saving = totals.monthly_saving_usd();
    summary["total_current_monthly_usd"] = current_total;
    summary["total_best_monthly_usd"] = totals.best_monthly_usd;
    summary["monthly_saving_usd"] = saving;
    summary["annual_saving_usd"] = saving * 12;
    summary["saving_percent"] = current_total > 0 ? Value(saving / current_total * 100) : Value(nullptr);
  } else {
    for (const char* key : {"total_current_monthly_usd", "total_best_monthly_usd",
                            "monthly_saving_usd", "annual_saving_usd", "saving_percent"})
      summary[key] = nullptr;
  }
  summary["cross_cloud_recommendations"] = totals.cross_cloud;
  return summary;
}

Value saving_by_cloud(const std::vector<EnrichedPack>& packs) {
  struct Cloud {
    std::string key, name;
    std::int64_t offers = 0, priced = 0;
    double current = 0.0, best = 0.0;
  };
  std::vector<Cloud> clouds;
  for (const auto& enriched : packs) {
    const Value& pack = *enriched.pack;
    const Value* best = enriched.best_candidate;
    if (best == nullptr) continue;
    const std::string key = engine::cloud_key(*best);
    auto it = std::find_if(clouds.begin(), clouds.end(), [&](const Cloud& c) { return c.key == key; });
    if (it == clouds.end()) {
      const Value* provider = find_member(*best, "provider");
      const std::string name = provider && provider->is_string() ? provider->get<std::string>() : key;
      it = clouds.insert(clouds.end(), Cloud{key, name.empty() ? "unknown" : engine::cloud_display_name(name)});
    }
    ++it->offers;
    const Value* current = engine::current_monthly_cost(pack);
    const Value* offered = engine::offer_monthly_price(*best);
    if (current != nullptr && offered != nullptr) {
      ++it->priced;
      it->current += current->get<double>();
      it->best += offered->get<double>();
    }
  }
  // The clouds that save most first; a cloud without a priced offer goes last.
  std::stable_sort(clouds.begin(), clouds.end(), [](const Cloud& a, const Cloud& b) {
    if ((a.priced > 0) != (b.priced > 0)) return a.priced > 0;
    return a.priced > 0 && a.current - a.best > b.current - b.best;
  });
  std::int64_t all_offers = 0;
  double largest = 0.0;
  for (const auto& cloud : clouds) {
    all_offers += cloud.offers;
    if (cloud.priced > 0) largest = std::max(largest, std::abs(cloud.current - cloud.best));
  }
  Value out = Value::array();
  for (const auto& cloud : clouds) {
    const bool priced = cloud.priced > 0;
    const double saving = cloud.current - cloud.best;
    out.push_back({{"cloud", cloud.name},
                   {"key", cloud.key},
                   {"offers", cloud.offers},
                   {"offers_percent", static_cast<double>(cloud.offers) / static_cast<double>(all_offers) * 100},
                   {"priced", cloud.priced},
                   {"current_monthly_usd", priced ? Value(cloud.current) : Value(nullptr)},
                   {"best_monthly_usd", priced ? Value(cloud.best) : Value(nullptr)},
                   {"monthly_saving_usd", priced ? Value(saving) : Value(nullptr)},
                   {"saving_bar_percent", priced && largest > 0 ? std::abs(saving) / largest * 100 : 0.0}});
  }
  return out;
}

Value observation_window(const engine::ScanResult& result) {
  std::optional<Instant> first, last;
  std::int64_t workloads = 0;
  for (const auto& raw : result.raw_workloads) {
    const auto start = instant_of(find_member(raw, "observation_start"));
    const auto end = instant_of(find_member(raw, "observation_end"));
    if (!start || !end) continue;
    ++workloads;
    if (!first || *start < *first) first = start;
    if (!last || *end > *last) last = end;
  }
  if (workloads == 0) return nullptr;
  return {{"start", display_time(*first)}, {"end", display_time(*last)}, {"workloads", workloads}};
}

Value price_lists(const engine::ScanResult& result) {
  struct Source {
    std::string name, cloud;
    std::int64_t rows = 0;
  };
  std::vector<Source> sources;
  const auto& records = result.pricing_records;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::uint32_t file = records.text_id(i, models::PriceColumn::SourceFile);
    const std::string name =
        file != models::PricingRecords::NO_TEXT && !records.text(file).empty() ? std::string(records.text(file)) : "unnamed";
    const auto provider = records.cell(i, models::PriceColumn::Provider);
    const std::string cloud =
        engine::cloud_display_name(provider && provider->is_string() ? provider->get<std::string>() : "");
    auto it = std::find_if(sources.begin(), sources.end(),
                           [&](const Source& s) { return s.name == name && s.cloud == cloud; });
    if (it == sources.end()) it = sources.insert(sources.end(), Source{name, cloud});
    ++it->rows;
  }
  Value out = Value::array();
  for (const auto& source : sources)
    out.push_back({{"source", source.name}, {"cloud", source.cloud.empty() ? "unknown" : source.cloud}, {"rows", source.rows}});
  return out;
}

Value not_analysed(const engine::ScanResult& result) {
  Value out = Value::array();
  for (const auto& workload : engine::unanalysed_workloads(result))
    out.push_back({{"workload_id", workload.workload_id},
                   {"provider", workload.provider},
                   {"cloud", engine::cloud_display_name(workload.provider)},
                   {"region", workload.region},
                   {"instance_type", workload.instance_type},
                   {"reason", workload.reason}});
  return out;
}

Records pack_records(const engine::ScanResult& result) {
  Records out;
  out.reserve(result.decision_packs.size());
  for (const auto& pack : result.decision_packs) out.push_back(pack.to_record());
  return out;
}

std::vector<EnrichedPack> enrich_packs(const Records& packs) {
  std::vector<EnrichedPack> out;
  out.reserve(packs.size());
  for (const auto& pack : packs) {
    EnrichedPack enriched;
    enriched.pack = &pack;
    enriched.best_candidate = best_candidate(pack);
    const Value* candidates = find_member(pack, "candidates");
    if (candidates != nullptr && candidates->is_array()) {
      std::vector<std::pair<double, const Value*>> keyed;
      keyed.reserve(candidates->size());
      for (const auto& candidate : *candidates) {
        if (!candidate.is_object()) continue;
        // Not-a-number has no place in an order; it ranks with the candidates that have
        // no saving at all.
        const auto savings = savings_of(candidate);
        const double key = savings && !std::isnan(*savings)
                               ? *savings
                               : -std::numeric_limits<double>::infinity();
        keyed.emplace_back(key, &candidate);
      }
      std::stable_sort(keyed.begin(), keyed.end(),
                       [](const auto& a, const auto& b) { return a.first > b.first; });
      enriched.ranked_candidates.reserve(keyed.size());
      for (const auto& [key, candidate] : keyed) enriched.ranked_candidates.push_back(candidate);
    }
    out.push_back(std::move(enriched));
  }
  return out;
}

std::string result_json(const engine::ScanResult& result) {
  Value meta = Value::object();
  meta["provider"] = result.provider;
  meta["started_at"] = format_iso(result.started_at);
  meta["completed_at"] = format_iso(result.completed_at);
  meta["workload_count"] = result.workload_count();
  meta["candidate_count"] = result.candidate_count();
  return json::write(meta, {json::Escape::Ascii, 2});
}

Value warnings_view(const engine::ScanResult& result) {
  Value warnings = Value::array();
  for (const auto& warning : result.warnings)
    warnings.push_back(Value{{"cloud", warning.cloud},
                             {"stage", warning.stage},
                             {"what", warning.what},
                             {"kept", warning.kept},
                             {"text", scan_warning_text(warning)}});
  return warnings;
}

Value coverage_view(const engine::ScanResult& result) {
  Value clouds = Value::array();
  for (const auto& cloud : result.coverage) {
    Value missed = Value::array();
    for (const auto& scope : cloud.scopes)
      if (!scope.covered()) missed.push_back(Value{{"id", scope.id}, {"name", scope.name}, {"error", scope.error}});
    clouds.push_back(Value{{"cloud", engine::cloud_display_name(cloud.cloud)},
                           {"kind", scope_kind(cloud.cloud)},
                           {"line", coverage_line(cloud)},
                           {"not_covered", std::move(missed)}});
  }
  return clouds;
}

Value totals_view(const std::vector<engine::EstateTotals>& totals) {
  Value rows = Value::array();
  for (const auto& entry : totals) {
    const bool priced = entry.priced > 0;
    rows.push_back(Value{{"cloud", engine::cloud_display_name(entry.cloud.empty() ? "unknown" : entry.cloud)},
                         {"account", entry.account},
                         {"account_name", entry.account_name},
                         {"workloads", entry.workloads},
                         {"priced", entry.priced},
                         {"current_monthly_usd", priced ? Value(entry.current_monthly_usd) : Value(nullptr)},
                         {"recommended_monthly_usd", priced ? Value(entry.recommended_monthly_usd) : Value(nullptr)},
                         {"monthly_saving_usd", priced ? Value(entry.monthly_saving_usd()) : Value(nullptr)}});
  }
  return rows;
}

Value estate_view(const engine::ScanResult& result) {
  if (result.coverage.empty()) return Value(nullptr);
  const auto accounts = engine::account_totals(result);
  return Value{{"coverage", coverage_view(result)},
               {"accounts", totals_view(accounts)},
               {"clouds", totals_view(engine::cloud_totals(accounts))}};
}

Context report_context(const engine::ScanResult& result, const std::string& title, const Records& pack_records,
                       const std::vector<EnrichedPack>& packs) {
  TemplateValue::List pack_views;
  pack_views.reserve(packs.size());
  for (const auto& enriched : packs) {
    TemplateValue::List ranked;
    ranked.reserve(enriched.ranked_candidates.size());
    for (const Value* candidate : enriched.ranked_candidates)
      ranked.push_back(TemplateValue::borrow(*candidate));
    pack_views.push_back(TemplateValue::map(
        {{"_best_candidate", enriched.best_candidate != nullptr
                                 ? TemplateValue::borrow(*enriched.best_candidate)
                                 : TemplateValue(Value(nullptr))},
         {"_ranked_candidates", TemplateValue::list(std::move(ranked))}},
        TemplateValue::borrow(*enriched.pack)));
  }

  const TemplateValue result_view = TemplateValue::map({
      {"provider", Value(result.provider)},
      {"started_at", Value(format_iso(result.started_at))},
      {"completed_at", Value(format_iso(result.completed_at))},
      {"raw_workloads", TemplateValue::borrow(result.raw_workloads)},
      {"profiles", TemplateValue::borrow(result.profiles)},
      {"candidate_sets", Value(result.candidate_sets.to_value())},
      {"decision_packs", TemplateValue::borrow(pack_records)},
      {"workload_count", Value(result.workload_count())},
      {"candidate_count", Value(result.candidate_count())},
      {"duration_seconds", Value(result.duration_seconds())},
      {"saving_by_cloud", saving_by_cloud(packs)},
      {"observation_window", observation_window(result)},
      {"price_lists", price_lists(result)},
      {"not_analysed", not_analysed(result)},
      {"warnings", warnings_view(result)},
      {"evidence_grades", evidence_counts(result)},
      {"estate", estate_view(result)},
  });

  Context context;
  context.emplace("title", Value(title));
  context.emplace("result", result_view);
  context.emplace("summary", summarise(result));
  context.emplace("packs", TemplateValue::list(std::move(pack_views)));
  context.emplace("result_json", Value(result_json(result)));
  return context;
}

std::filesystem::path write_report(const Template& page, const engine::ScanResult& result,
                                   const std::filesystem::path& output_path,
                                   const std::string& title) {
  const Records records = pack_records(result);
  const auto packs = enrich_packs(records);
  const std::string html = page.render(report_context(result, title, records, packs));
  files::write_atomic(output_path, html);
  return output_path;
}

}  // namespace detail

std::string render_html_page(const engine::ScanResult& result, const std::string& title) {
  const Environment environment = detail::create_env();
  const Template page = environment.get_template(SCAN_REPORT_TEMPLATE_NAME);
  const Records records = detail::pack_records(result);
  const auto packs = detail::enrich_packs(records);
  return page.render(detail::report_context(result, title, records, packs));
}

std::filesystem::path render_html_report(const engine::ScanResult& result,
                                         const std::filesystem::path& output_path,
                                         const std::string& title) {
  const Environment environment = detail::create_env();
  const Template page = environment.get_template(SCAN_REPORT_TEMPLATE_NAME);
  return detail::write_report(page, result, output_path, title);
}

}  // namespace kelvora::report
