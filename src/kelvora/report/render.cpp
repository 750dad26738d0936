#include "kelvora/report/render.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/core/time.hpp"
#include "kelvora/report/embedded_templates.hpp"
#include "kelvora/report/filters.hpp"

namespace kelvora::report {

namespace {

const Value& empty_map() {
  static const Value empty = Value::object();
  return empty;
}

/// `container[key]` when `container` is a map holding the key, else nullptr.
const Value* member(const Value& container, const char* key) {
  if (!container.is_object()) return nullptr;
  const auto it = container.find(key);
  return it == container.end() ? nullptr : &*it;
}

/// `container[key]` when it is a map; absent, null or anything else reads as an empty map.
const Value& map_member(const Value& container, const char* key) {
  const Value* value = member(container, key);
  return value != nullptr && value->is_object() ? *value : empty_map();
}

/// An integer or a real; booleans are not numbers here.
bool is_number(const Value* value) { return value != nullptr && value->is_number(); }

/// The savings percentage of a candidate, when its cost comparison is a map holding a
/// number.
std::optional<double> savings_of(const Value& candidate) {
  const Value* comparison = member(candidate, "cost_comparison");
  if (comparison == nullptr || comparison->is_null()) return std::nullopt;
  const Value* savings = member(*comparison, "savings_percent");
  if (!is_number(savings)) return std::nullopt;
  return savings->get<double>();
}

/// A provider name for comparison: missing, null or empty is the empty text.
std::string cloud_of(const Value& record) {
  const Value* provider = member(record, "provider");
  if (provider == nullptr || provider->is_null()) return "";
  if (provider->is_string()) return to_lower(provider->get_ref<const std::string&>());
  return to_lower(json::write(*provider, {json::Escape::Utf8, -1}));
}

std::optional<std::string> load_embedded(std::string_view name) {
  if (name == SCAN_REPORT_TEMPLATE_NAME) return std::string(SCAN_REPORT_TEMPLATE);
  return std::nullopt;
}

}  // namespace

namespace detail {

Environment create_env() {
  Environment environment(load_embedded);
  add_number_filters(environment);
  return environment;
}

const Value* best_candidate(const Value& pack) {
  const Value* candidates = member(pack, "candidates");
  if (candidates == nullptr || !candidates->is_array()) return nullptr;
  const Value* best = nullptr;
  double best_savings = -std::numeric_limits<double>::infinity();
  for (const auto& candidate : *candidates) {
    if (!candidate.is_object()) continue;
    const auto savings = savings_of(candidate);
    if (savings && *savings > best_savings) {
      best = &candidate;
      best_savings = *savings;
    }
  }
  return best;
}

Value summarise(const engine::ScanResult& result) {
  double current_total = 0.0;
  double best_total = 0.0;
  bool any_cost = false;
  std::int64_t cross_cloud = 0;
  for (const auto& pack : result.decision_packs) {
    const Value& workload = map_member(pack, "workload");
    const Value* current_monthly = member(map_member(workload, "current_cost"), "price_per_month_usd");
    const Value* best = best_candidate(pack);
    if (best == nullptr) continue;
    const Value* best_monthly =
        member(map_member(*best, "cost_comparison"), "candidate_price_per_month_usd");
    if (is_number(current_monthly) && is_number(best_monthly)) {
      current_total += current_monthly->get<double>();
      best_total += best_monthly->get<double>();
      any_cost = true;
    }
    const std::string current_cloud = cloud_of(map_member(workload, "current_vm"));
    const std::string best_cloud = cloud_of(*best);
    if (!current_cloud.empty() && !best_cloud.empty() && current_cloud != best_cloud) ++cross_cloud;
  }

  Value summary = Value::object();
  if (any_cost) {
    const double saving = current_total - best_total;
    summary["total_current_monthly_usd"] = current_total;
    summary["total_best_monthly_usd"] = best_total;
    summary["monthly_saving_usd"] = saving;
    summary["annual_saving_usd"] = saving * 12;
    summary["saving_percent"] = current_total > 0 ? Value(saving / current_total * 100) : Value(nullptr);
  } else {
    for (const char* key : {"total_current_monthly_usd", "total_best_monthly_usd",
                            "monthly_saving_usd", "annual_saving_usd", "saving_percent"})
      summary[key] = nullptr;
  }
  summary["cross_cloud_recommendations"] = cross_cloud;
  return summary;
}

std::vector<EnrichedPack> enrich_packs(const engine::ScanResult& result) {
  std::vector<EnrichedPack> out;
  out.reserve(result.decision_packs.size());
  for (const auto& pack : result.decision_packs) {
    EnrichedPack enriched;
    enriched.pack = &pack;
    enriched.best_candidate = best_candidate(pack);
    const Value* candidates = member(pack, "candidates");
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

Context report_context(const engine::ScanResult& result, const std::string& title,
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
      {"pricing_records", TemplateValue::borrow(result.pricing_records)},
      {"raw_workloads", TemplateValue::borrow(result.raw_workloads)},
      {"profiles", TemplateValue::borrow(result.profiles)},
      {"candidate_sets", TemplateValue::borrow(result.candidate_sets)},
      {"decision_packs", TemplateValue::borrow(result.decision_packs)},
      {"workload_count", Value(result.workload_count())},
      {"candidate_count", Value(result.candidate_count())},
      {"duration_seconds", Value(result.duration_seconds())},
      {"warnings", warnings_view(result)},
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
  const auto packs = enrich_packs(result);
  const std::string html = page.render(report_context(result, title, packs));
  files::write_atomic(output_path, html);
  return output_path;
}

}  // namespace detail

std::filesystem::path render_html_report(const engine::ScanResult& result,
                                         const std::filesystem::path& output_path,
                                         const std::string& title) {
  const Environment environment = detail::create_env();
  const Template page = environment.get_template(SCAN_REPORT_TEMPLATE_NAME);
  return detail::write_report(page, result, output_path, title);
}

}  // namespace kelvora::report
