#pragma once
// The compact summary printed after a scan.

#include <string>

#include "kelvora/core/value.hpp"
#include "kelvora/engine/result.hpp"
#include "kelvora/term/console.hpp"

namespace kelvora::cli {

/// Decision packs shown in the summary table; the rest are counted below it.
inline constexpr std::size_t SUMMARY_MAX_ROWS = 25;

/// Header grid and the best candidate per workload, then the result's warnings. Reads the
/// result only.
void print_scan_summary(const engine::ScanResult& result, term::Console& console);

/// One line per price list or discovery that ended early, after an empty line; nothing
/// when the scan was complete.
void print_scan_warnings(const engine::ScanResult& result, term::Console& console);

/// The candidate with the strictly highest numeric `savings_percent` (the earlier on a
/// tie; NaN never wins); without any, the first candidate when it is a map; else null.
const Value* best_candidate(const Value& pack);

/// "$1,234.50", "$-12.30"; "—" for null; text that is not a number as it stands.
std::string format_money(const Value& value);

}  // namespace kelvora::cli
