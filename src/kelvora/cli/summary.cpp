/*
 * Prints the text summary that follows a scan, reading an engine::ScanResult and writing to a
 * term::Console. print_scan_summary drives it: coverage lines, a grid of facts and a table of
 * workloads, then the smaller print functions, which print nothing when they have nothing to
 * report. Table cells come from Value records through find_member; a null lookup is carried along
 * and ends as the empty cell. Amounts go through format_money, so the table and the totals line
 * share one notation. No state is kept between calls, so the order of the output is simply the
 * order of the calls.
 */
#include "kelvora/cli/summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "kelvora/core/json_io.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/core/value_access.hpp"
#include "kelvora/engine/coverage.hpp"
#include "kelvora/engine/offers.hpp"
#include "kelvora/term/table.hpp"

namespace kelvora::cli {

namespace {

bool is_number(const Value& value) { return value.is_number(); }

// How a scalar reads as text in the summary (numbers as their JSON form).
std::string text_of(const Value& value) {
  // Strings leave before json::write, which would put them in quotes.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return json::write(value, {json::Escape::Utf8, -1});
}

// "provider / instance type", leaving out empty parts; "—" when nothing is left.
std::string provider_and_type(const Value* section) {
  std::vector<std::string> parts;
  for (const char* key : {"provider", "instance_type"}) {
    // A null `section` is treated like a missing part, so callers can hand over a failed lookup
    // unchecked and get the empty cell.
    const Value* part = section ? find_member(*section, key) : nullptr;
    if (part == nullptr || part->is_null()) continue;
    std::string text = text_of(*part);
    if (!text.empty()) parts.push_back(std::move(text));
  }
  return parts.empty() ? term::EMPTY_CELL : join(parts, " / ");
}

// Expects digits only, since a sign or a dot would be counted as a digit. A comma goes in wherever
// the number of digits still to come is a multiple of three: "1234567" gets one with 6 left and
// one with 3 left, giving "1,234,567". The `i > 0` test keeps "123" from starting with a comma.
std::string group_thousands(const std::string& digits) {
  std::string out;
  const std::size_t n = digits.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string money_of(double amount) {
  // NaN and infinity are formatted without a dot, so they must leave here: the `substr(dot)` below
  // would throw for them.
  if (std::isnan(amount)) return "$nan";
  if (std::isinf(amount)) return amount > 0 ? "$inf" : "$-inf";
  std::string text = fmt::format("{:.2f}", amount);
  // The sign is taken off before grouping and put back after the dollar sign: -1234.5 becomes
  // "-1234.50", is split into "1234" and ".50", and ends as "$-1,234.50".
  const bool negative = text.front() == '-';
  if (negative) text.erase(0, 1);
  const auto dot = text.find('.');
  return std::string("$") + (negative ? "-" : "") + group_thousands(text.substr(0, dot)) + text.substr(dot);
}

// Where the list of VMs without an offer starts its lines (continuations go twice as deep).
constexpr const char* UNANALYSED_INDENT = "  ";

const Value* cost_comparison(const Value& candidate) {
  const Value* comparison = find_member(candidate, "cost_comparison");
  return comparison && comparison->is_object() ? comparison : nullptr;
}

}  // namespace

// Booleans count as 1 and 0, so true gives "$1.00". Lists and maps fall through to their JSON
// text.
std::string format_money(const Value& value) {
  if (value.is_null()) return term::EMPTY_CELL;
  if (value.is_boolean()) return money_of(value.get<bool>() ? 1.0 : 0.0);
  if (value.is_number()) return money_of(value.get<double>());
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const std::string_view trimmed = trim(text);
    double amount = 0;
    const auto end = trimmed.data() + trimmed.size();
    const auto parsed = std::from_chars(trimmed.data(), end, amount);
    // The number has to fill the whole trimmed text: " 12.5 " gives "$12.50", while "12.5 USD" or
    // "1,234" stops early and is returned unchanged, spaces included. from_chars also takes no
    // leading plus, so "+5" stays as it is.
    if (!trimmed.empty() && parsed.ec == std::errc() && parsed.ptr == end) return money_of(amount);
    return text;
  }
  return text_of(value);
}

const Value* best_candidate(const Value& pack) {
  if (const Value* best = engine::best_offer(pack)) return best;
  // The summary still names an offer when none has a saving: the first, if it is a map.
  const Value* candidates = find_member(pack, "candidates");
  // The emptiness test must come before `front()`. The pointer returned below refers into `pack`,
  // so the caller has to keep the pack alive while using it.
  if (candidates == nullptr || !candidates->is_array() || candidates->empty()) return nullptr;
  const Value& first = candidates->front();
  return first.is_object() ? &first : nullptr;
}

void print_offer_totals(const engine::ScanResult& result, term::Console& console) {
  const engine::OfferTotals totals = engine::offer_totals(result.decision_packs);
  if (totals.priced_packs == 0) return;
  const double saving = totals.monthly_saving_usd();
  // Adding 0.0 turns a negative zero into a plain one, so a zero saving reads $0.00 and not
  // $-0.00.
  std::string line = fmt::format("monthly total: current {}, best offers {}, saving {}",
                                 format_money(Value(totals.current_monthly_usd)),
                                 format_money(Value(totals.best_monthly_usd)), format_money(Value(0.0 + saving)));
  // The percentage is left out without a positive current cost, which also avoids dividing by
  // zero. A saving of 50 on a current 200 adds " (+25.0%)".
  if (totals.current_monthly_usd > 0) line += fmt::format(" ({:+.1f}%)", saving / totals.current_monthly_usd * 100);
  const auto packs = static_cast<std::int64_t>(result.decision_packs.size());
  if (totals.priced_packs < packs) line += fmt::format(", over the {} of {} workloads with both prices", totals.priced_packs, packs);
  for (const auto& part : term::wrap_text(line, static_cast<std::size_t>(console.width()))) console.print(part);
}

void print_unanalysed(const engine::ScanResult& result, term::Console& console) {
  const auto missing = engine::unanalysed_workloads(result);
  if (missing.empty()) return;
  console.print();
  console.print(fmt::format("{} VM{} without an offer:", missing.size(), missing.size() == 1 ? "" : "s"));
  // One line per reason, the VMs it explains after it; reasons in the order they first occur.
  std::vector<std::pair<std::string, std::vector<std::string>>> by_reason;
  for (const auto& workload : missing) {
    // A linear search over a vector keeps the reasons in first-seen order, which a map keyed by
    // reason would lose.
    auto it = std::find_if(by_reason.begin(), by_reason.end(),
                           [&](const auto& entry) { return entry.first == workload.reason; });
    if (it == by_reason.end()) {
      by_reason.emplace_back(workload.reason, std::vector<std::string>{});
      // emplace_back may move the vector's storage, so the old iterator is replaced by one to the
      // new last entry.
      it = std::prev(by_reason.end());
    }
    it->second.push_back(workload.workload_id.empty() ? std::string(term::EMPTY_CELL) : workload.workload_id);
  }
  const auto width = static_cast<std::size_t>(console.width());
  const std::size_t indent = std::string_view(UNANALYSED_INDENT).size();
  for (const auto& [reason, ids] : by_reason) {
    // Every line is wrapped for the deeper continuation indent, so the first one fits as well: at
    // width 80 and indent 2 the text gets 76 columns. The sizes are unsigned, so a console of 4
    // columns or fewer would make the subtraction yield zero or wrap round to a huge number; it
    // gets 1 instead.
    const auto lines = term::wrap_text(reason + ": " + join(ids, ", "), width > 2 * indent ? width - 2 * indent : 1);
    for (std::size_t i = 0; i < lines.size(); ++i)
      console.print((i == 0 ? std::string(UNANALYSED_INDENT) : std::string(2 * indent, ' ')) + lines[i]);
  }
}

void print_evidence_line(const engine::ScanResult& result, term::Console& console) {
  const engine::EvidenceCounts counts = engine::evidence_counts(result.decision_packs);
  if (counts.graded() == 0) return;
  console.print();
  console.print(fmt::format("Evidence: {} high, {} medium, {} low; see the report", counts.high, counts.medium,
                            counts.low));
}

void print_scan_summary(const engine::ScanResult& result, term::Console& console) {
  // A scan of several accounts says first how much of the estate it read.
  for (const auto& cloud : result.coverage) {
    // An account with no scopes counts as whole, because all_of is true for an empty range; one
    // uncovered scope turns the line yellow.
    const bool whole = std::all_of(cloud.scopes.begin(), cloud.scopes.end(),
                                   [](const ScopeOutcome& scope) { return scope.covered(); });
    console.print(console.styled(coverage_line(cloud), whole ? term::Style{} : term::YELLOW));
  }
  if (!result.coverage.empty()) console.print();
  term::Grid grid;
  grid.add_row("provider", result.provider);
  grid.add_row("started", format_iso_seconds(result.started_at));
  grid.add_row("duration", fmt::format("{:.1f}s", result.duration_seconds()));
  grid.add_row("workloads", std::to_string(result.workload_count()));
  grid.add_row("candidates", std::to_string(result.candidate_count()));
  grid.add_row("decision packs", std::to_string(result.decision_packs.size()));
  grid.add_row("pricing rows", std::to_string(result.pricing_records.size()));
  console.write(grid.render(console));

  // Without packs there is nothing to tabulate, total or grade, but the VMs without an offer and
  // the warnings are still printed before returning.
  if (result.decision_packs.empty()) {
    console.print();
    console.print(console.styled("no decision packs produced this run.", term::DIM));
    print_unanalysed(result, console);
    print_scan_warnings(result, console);
    return;
  }

  term::Table table("Top candidate per workload",
                    {{"workload"},
                     {"current"},
                     {"best candidate"},
                     {"monthly saving", term::Align::Right, term::Overflow::Keep},
                     {"savings %", term::Align::Right, term::Overflow::Keep}});
  const std::size_t shown = std::min(result.decision_packs.size(), SUMMARY_MAX_ROWS);
  for (std::size_t i = 0; i < shown; ++i) {
    // The record must stay a local of the loop body: the pointers found below refer into it and
    // are used until the row is built.
    const Value pack = result.decision_packs[i].to_record();
    const Value* workload = find_member(pack, "workload");
    const Value* workload_id = workload ? find_member(*workload, "workload_id") : nullptr;
    const Value* current_vm = workload ? find_member(*workload, "current_vm") : nullptr;
    std::vector<std::string> row;
    row.push_back(workload_id && !workload_id->is_null() ? text_of(*workload_id) : term::EMPTY_CELL);
    row.push_back(provider_and_type(current_vm));
    const Value* best = best_candidate(pack);
    if (best == nullptr) {
      // Fills the last three columns, so the row still has the table's five cells.
      row.insert(row.end(), {term::EMPTY_CELL, term::EMPTY_CELL, term::EMPTY_CELL});
    } else {
      row.push_back(provider_and_type(best));
      const Value* comparison = cost_comparison(*best);
      // A negative change is a saving, so the sign is flipped for display: -120.5 shows as
      // $120.50, and a rise of 30 as $-30.00. Only real numbers pass; a number held as a string
      // gives the empty cell.
      const Value* change = comparison ? find_member(*comparison, "cost_change_per_month_usd") : nullptr;
      // 0.0 - x rather than -x: an unchanged cost shows $0.00, not $-0.00.
      row.push_back(change && is_number(*change) ? format_money(Value(0.0 - change->get<double>()))
                                                 : term::EMPTY_CELL);
      const Value* percent = comparison ? find_member(*comparison, "savings_percent") : nullptr;
      row.push_back(percent && is_number(*percent) ? fmt::format("{:+.1f}%", percent->get<double>())
                                                   : term::EMPTY_CELL);
    }
    table.add_row(std::move(row));
  }
  console.write(table.render(console));
  // With 30 packs the table holds 25 rows and this line says "…and 5 more."
  if (result.decision_packs.size() > SUMMARY_MAX_ROWS)
    console.print(console.styled(fmt::format("…and {} more.", result.decision_packs.size() - SUMMARY_MAX_ROWS),
                                 term::DIM));
  // Works on all decision packs, not just the rows shown, so with more than 25 packs the totals
  // can differ from the sum of the table.
  print_offer_totals(result, console);
  print_unanalysed(result, console);
  print_scan_warnings(result, console);
  print_evidence_line(result, console);
}

void print_scan_warnings(const engine::ScanResult& result, term::Console& console) {
  if (result.warnings.empty()) return;
  console.print();
  for (const auto& warning : result.warnings) console.print(console.styled(scan_warning_text(warning), term::YELLOW));
}

}  // namespace kelvora::cli
