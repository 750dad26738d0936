#pragma once
// The in-memory outcome of one scan, and its JSON dump.

#include <filesystem>
#include <string>
#include <vector>

#include "kelvora/core/files.hpp"
#include "kelvora/core/scan_coverage.hpp"
#include "kelvora/core/scan_warnings.hpp"
#include "kelvora/core/time.hpp"
#include "kelvora/core/value.hpp"
#include "kelvora/models/candidate.hpp"
#include "kelvora/models/decision.hpp"
#include "kelvora/models/pricing_records.hpp"

namespace kelvora::engine {

struct ScanResult {
  std::string provider;  ///< "aws", "azure", "gcp" or "all"
  Instant started_at;
  Instant completed_at;
  models::PricingRecords pricing_records;
  Records raw_workloads;
  Records profiles;
  /// Candidate sets by workload id, in insertion order.
  models::CandidateSets candidate_sets;
  std::vector<models::DecisionPack> decision_packs;
  /// Requested clouds whose discovery failed in this run ("aws", "azure", "gcp"), in scan
  /// order. Not part of the dump: a replay reads no cloud.
  std::vector<std::string> failed_discoveries;
  /// Why each of `failed_discoveries` failed, in the same order: the short error text.
  std::vector<std::string> discovery_errors;
  /// Price lists and discoveries that ended early, in the order they were noticed.
  std::vector<ScanWarning> warnings;
  /// Accounts, subscriptions and projects read and not read, per cloud; empty unless the
  /// scan was asked for more than the signed-in scope of a cloud.
  std::vector<CloudCoverage> coverage;
  /// Clouds whose offers were proposed, ascending. In the dump only when it differs from
  /// the default, so a dump of a default scan stays as it always was.
  std::vector<std::string> offers = default_offers();

  static std::vector<std::string> default_offers() { return {"aws", "azure"}; }

  /// Number of profiles (not of raw workloads).
  std::int64_t workload_count() const { return static_cast<std::int64_t>(profiles.size()); }
  /// Rows over all candidate sets.
  std::int64_t candidate_count() const;
  /// `completed_at` − `started_at` in seconds, microseconds included.
  double duration_seconds() const;
};

/// The scan dump text of `result` (exact format: see the README).
std::string scan_dump_text(const ScanResult& result);

/// Writes the scan dump of `result` to `path`, whole, creating parent folders.
void write_scan_json(const ScanResult& result, const std::filesystem::path& path);
/// Writes the scan dump through `writer` and commits it.
void write_scan_json(const ScanResult& result, files::OutputWriter& writer);

/// Rebuilds a result from a parsed dump. Missing collections read as empty (warnings too),
/// a missing provider as "all"; a missing or unparsable `started_at`/`completed_at` fails with
/// "cannot parse datetime from …", a `completed_at` before `started_at` fails too (both
/// `InvalidArgumentError`). Takes the records over without copying them.
ScanResult scan_result_from_dump(Value&& dump);

/// How `read_scan_dump` reads; the defaults suit every caller.
struct DumpReadOptions {
  /// From this file size on, the later half of the price rows is read on a second thread.
  std::size_t two_threads_from_bytes = std::size_t{64} << 20;
};

/// The path that names standard input to `read_scan_dump`.
inline constexpr std::string_view STANDARD_INPUT_ARGUMENT = "-";

/// Reads a dump file while parsing it, price rows straight into their table, then rebuilds
/// the result. `read_in_two_parts`, when given, tells whether a second thread took part.
/// `-` reads standard input; it, a pipe and a FIFO are read once, whole, on one thread.
ScanResult read_scan_dump(const std::filesystem::path& path, const DumpReadOptions& options = {},
                          bool* read_in_two_parts = nullptr);

/// Parses an instant field the way the dump reader does.
Instant parse_dump_instant(const Value& value);

}  // namespace kelvora::engine
