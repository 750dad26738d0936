#pragma once
// The HTML scan report: one self-contained page rendered from a scan result.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/core/value.hpp"
#include "kelvora/engine/result.hpp"
#include "kelvora/report/template.hpp"

namespace kelvora::report {

inline constexpr const char* DEFAULT_REPORT_TITLE = "Kelvora scan report";
inline constexpr std::string_view SCAN_REPORT_TEMPLATE_NAME = "scan_report.html.j2";

/// Renders `result` with the report template and writes the page to `output_path`
/// (missing parent folders are created; the file appears whole or not at all). Returns
/// `output_path` as given. `result` is not changed. Throws `TemplateError` when the
/// template fails and `Error` (kind "OSError") when the file cannot be written.
std::filesystem::path render_html_report(const engine::ScanResult& result,
                                         const std::filesystem::path& output_path,
                                         const std::string& title = DEFAULT_REPORT_TITLE);

/// The report page of `result` as HTML text, as `render_html_report` writes it. Throws
/// `TemplateError` when the template fails.
std::string render_html_page(const engine::ScanResult& result, const std::string& title = DEFAULT_REPORT_TITLE);

namespace detail {

/// A decision pack as the template sees it: the pack itself, shared rather than copied,
/// plus its best candidate and its candidates ranked by saving.
struct EnrichedPack {
  const Value* pack = nullptr;
  /// A member of the pack's `candidates`, or nullptr.
  const Value* best_candidate = nullptr;
  /// The pack's candidates that are maps, highest savings percentage first; candidates
  /// without a numeric saving keep their order at the end.
  std::vector<const Value*> ranked_candidates;
};

/// The report's template environment: the embedded templates, autoescaping by name, the
/// number filters. A new one per render.
Environment create_env();

/// The pack's best offer: `engine::best_offer`, the rule the console summary uses too.
const Value* best_candidate(const Value& pack);

/// The headline figures (`summary`), summed in pack order without rounding.
Value summarise(const engine::ScanResult& result);

/// Per cloud of the best offers: the number of offers and, over those whose workload has
/// both prices, the current and best monthly costs and the saving; largest saving first.
Value saving_by_cloud(const std::vector<EnrichedPack>& packs);

/// The earliest `observation_start` and latest `observation_end` of the raw workloads as
/// "YYYY-MM-DD HH:MM UTC", with the number of workloads that had both; null without any.
Value observation_window(const engine::ScanResult& result);

/// The price rows by `SourceFile` and cloud, in order of first appearance, with row counts.
Value price_lists(const engine::ScanResult& result);

/// The VMs without a decision pack and why (`engine::unanalysed_workloads`).
Value not_analysed(const engine::ScanResult& result);

/// What a scan of several accounts read (`coverage`: per cloud its line and the scopes not covered) and
/// what each account and cloud costs now, after the best offers, and saves (`accounts`,
/// `clouds`); null when the scan recorded no coverage.
Value estate_view(const engine::ScanResult& result);

/// The scan's decision packs as records, the form the page reads them in.
Records pack_records(const engine::ScanResult& result);

/// One enriched pack per pack record, in order; borrows from `packs`.
std::vector<EnrichedPack> enrich_packs(const Records& packs);

/// The scan's metadata as indented, ASCII-only JSON (`result_json`).
std::string result_json(const engine::ScanResult& result);

/// The five variables the report template is rendered with. Borrows from `result`,
/// `pack_records` and `packs`, which must outlive the context.
Context report_context(const engine::ScanResult& result, const std::string& title, const Records& pack_records,
                       const std::vector<EnrichedPack>& packs);

/// Renders `page` with the report context and writes it whole to `output_path`.
std::filesystem::path write_report(const Template& page, const engine::ScanResult& result,
                                   const std::filesystem::path& output_path,
                                   const std::string& title);

}  // namespace detail

}  // namespace kelvora::report
