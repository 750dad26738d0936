#pragma once
// The compact summary printed after a scan.

#include <string>

#include "kelvora/core/value.hpp"
#include "kelvora/engine/result.hpp"
#include "kelvora/term/console.hpp"

namespace kelvora::cli {

/// Decision packs shown in the summary table; the rest are counted below it.
inline constexpr std::size_t SUMMARY_MAX_ROWS = 25;

/// Header grid, the best candidate per workload with the monthly totals, the VMs that got
/// no offer, then the result's warnings. Reads the result only.
void print_scan_summary(const engine::ScanResult& result, term::Console& console);

/// One line per price list or discovery that ended early, after an empty line; nothing
/// when the scan was complete.
void print_scan_warnings(const engine::ScanResult& result, term::Console& console);

/// The pack's best offer (`engine::best_offer`, shared with the report); when no candidate
/// has a saving, the first candidate if it is a map; else null.
const Value* best_candidate(const Value& pack);

/// "monthly total: current …, best offers …, saving … (+x.x%)" over the packs with both
/// prices (saying how many when not all), wrapped to the console; nothing without any.
void print_offer_totals(const engine::ScanResult& result, term::Console& console);

/// "N VMs without an offer:" and one line per reason naming the VMs it explains; nothing
/// when every discovered VM has a decision pack.
void print_unanalysed(const engine::ScanResult& result, term::Console& console);

/// "Evidence: 5 high, 2 medium, 1 low; see the report" after an empty line, counting the
/// packs by the grade of their evidence; nothing when no pack has one.
void print_evidence_line(const engine::ScanResult& result, term::Console& console);

/// "$1,234.50", "$-12.30"; "—" for null; text that is not a number as it stands.
std::string format_money(const Value& value);

}  // namespace kelvora::cli
