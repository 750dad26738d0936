#include "kelvora/engine/result.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/engine/candidate_section.hpp"
#include "kelvora/engine/dump_list.hpp"
#include "kelvora/engine/pricing_section.hpp"

namespace kelvora::engine {

std::int64_t ScanResult::candidate_count() const {
  std::int64_t count = 0;
  for (const auto& [id, set] : candidate_sets) count += static_cast<std::int64_t>(set.size());
  return count;
}

double ScanResult::duration_seconds() const {
  return static_cast<double>((completed_at - started_at).count()) / 1e6;
}

namespace {

void member(std::string& out, std::string_view key, bool first = false) {
  out += first ? "\n  " : ",\n  ";
  json::write_string(out, key);
  out += ": ";
}

// Large dumps are written in pieces of about this size rather than built whole in memory.
constexpr std::size_t FLUSH_BYTES = 1 << 20;

using Flush = DumpFlush;

void write_records(std::string& out, const Records& records, const json::WriteOptions& options, const Flush& flush) {
  write_dump_list(
      out, records.size(), [&](std::string& text, std::size_t i) { json::write_to(text, records[i], options, 2); },
      FLUSH_BYTES, flush);
}

// A pack's record stands only while it is written, so the packs and their records are
// never both whole.
void write_packs(std::string& out, const std::vector<models::DecisionPack>& packs, const json::WriteOptions& options,
                 const Flush& flush) {
  if (packs.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < packs.size(); ++i) {
    out += i ? ",\n    " : "\n    ";
    json::write_to(out, packs[i].to_record(), options, 2);
    if (flush && out.size() >= FLUSH_BYTES) flush(out);
  }
  out += "\n  ]";
}

Records warning_records(const std::vector<ScanWarning>& warnings) {
  Records records;
  records.reserve(warnings.size());
  for (const auto& warning : warnings)
    records.push_back(
        Value{{"cloud", warning.cloud}, {"stage", warning.stage}, {"what", warning.what}, {"kept", warning.kept}});
  return records;
}

std::string text_member(const Value& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

/// The warnings of a dump; entries that are not maps are passed over, missing fields read
/// as empty (a missing or non-integer `kept` as 0).
std::vector<ScanWarning> take_warnings(const Value& dump) {
  std::vector<ScanWarning> warnings;
  const auto it = dump.find("warnings");
  if (it == dump.end() || !it->is_array()) return warnings;
  for (const auto& record : *it) {
    if (!record.is_object()) continue;
    ScanWarning warning{.cloud = text_member(record, "cloud"),
                        .stage = text_member(record, "stage"),
                        .what = text_member(record, "what")};
    if (const auto kept = record.find("kept"); kept != record.end() && kept->is_number_integer())
      warning.kept = kept->get<std::int64_t>();
    warnings.push_back(std::move(warning));
  }
  return warnings;
}

Records coverage_records(const std::vector<CloudCoverage>& coverage) {
  Records records;
  records.reserve(coverage.size());
  for (const auto& cloud : coverage) {
    Value regions = Value::array();
    for (const auto& region : cloud.regions) regions.push_back(region);
    Value scopes = Value::array();
    for (const auto& scope : cloud.scopes)
      scopes.push_back(Value{{"id", scope.id}, {"name", scope.name}, {"error", scope.error}});
    records.push_back(Value{{"cloud", cloud.cloud}, {"regions", std::move(regions)}, {"scopes", std::move(scopes)}});
  }
  return records;
}

/// The coverage of a dump; entries that are not maps are passed over, missing fields read
/// as empty. A dump written before coverage was recorded has none.
std::vector<CloudCoverage> take_coverage(const Value& dump) {
  std::vector<CloudCoverage> coverage;
  const auto it = dump.find("coverage");
  if (it == dump.end() || !it->is_array()) return coverage;
  for (const auto& record : *it) {
    if (!record.is_object()) continue;
    CloudCoverage cloud{.cloud = text_member(record, "cloud"), .regions = {}, .scopes = {}};
    if (const auto regions = record.find("regions"); regions != record.end() && regions->is_array())
      for (const auto& region : *regions)
        if (region.is_string()) cloud.regions.push_back(region.get<std::string>());
    if (const auto scopes = record.find("scopes"); scopes != record.end() && scopes->is_array())
      for (const auto& scope : *scopes)
        if (scope.is_object())
          cloud.scopes.push_back(
              {.id = text_member(scope, "id"), .name = text_member(scope, "name"), .error = text_member(scope, "error")});
    coverage.push_back(std::move(cloud));
  }
  return coverage;
}

void write_dump(const ScanResult& result, std::string& out, const Flush& flush) {
  const json::WriteOptions options{};
  out += "{";
  member(out, "provider", true);
  json::write_string(out, result.provider);
  member(out, "started_at");
  json::write_string(out, format_iso(result.started_at));
  member(out, "completed_at");
  json::write_string(out, format_iso(result.completed_at));
  member(out, "duration_seconds");
  out += json::format_real(result.duration_seconds());
  member(out, "workload_count");
  out += std::to_string(result.workload_count());
  member(out, "candidate_count");
  out += std::to_string(result.candidate_count());
  member(out, "pricing_records");
  write_pricing_section(out, result.pricing_records, options, FLUSH_BYTES, flush);
  member(out, "raw_workloads");
  write_records(out, result.raw_workloads, options, flush);
  member(out, "profiles");
  write_records(out, result.profiles, options, flush);
  member(out, "candidate_sets");
  write_candidate_sets(out, result.candidate_sets, options, 1, FLUSH_BYTES, flush);
  member(out, "decision_packs");
  write_packs(out, result.decision_packs, options, flush);
  // Only when there are some: a dump of a complete scan stays as it always was.
  if (!result.warnings.empty()) {
    member(out, "warnings");
    write_records(out, warning_records(result.warnings), options, flush);
  }
  if (result.offers != ScanResult::default_offers()) {
    member(out, "offers");
    Value offers = Value::array();
    for (const auto& cloud : result.offers) offers.push_back(cloud);
    json::write_to(out, offers, options, 1);
  }
  // Only for a scan asked to read several scopes: a default dump stays as it always was.
  if (!result.coverage.empty()) {
    member(out, "coverage");
    write_records(out, coverage_records(result.coverage), options, flush);
  }
  out += "\n}";
}


Records take_records(Value& dump, const char* key) {
  Records out;
  auto it = dump.find(key);
  if (it == dump.end() || !it->is_array()) return out;
  auto& array = it->get_ref<Value::array_t&>();
  out.reserve(array.size());
  for (auto& item : array) out.push_back(std::move(item));
  return out;
}

}  // namespace

std::string scan_dump_text(const ScanResult& result) {
  std::string out;
  write_dump(result, out, nullptr);
  return out;
}

void write_scan_json(const ScanResult& result, const std::filesystem::path& path) {
  files::OutputWriter writer(path);
  write_scan_json(result, writer);
}

void write_scan_json(const ScanResult& result, files::OutputWriter& writer) {
  std::string buffer;
  buffer.reserve(2 * FLUSH_BYTES);
  write_dump(result, buffer, [&writer](std::string& pending) {
    writer.append(pending);
    pending.clear();
  });
  writer.append(buffer);
  writer.commit();
}

Instant parse_dump_instant(const Value& value) {
  if (value.is_string()) return parse_iso(value.get_ref<const std::string&>());
  std::string literal;
  if (value.is_null())
    literal = "None";
  else if (value.is_boolean())
    literal = value.get<bool>() ? "True" : "False";
  else
    literal = json::write(value, {json::Escape::Utf8, -1});
  throw InvalidArgumentError(fmt::format("cannot parse datetime from {}", literal));
}

ScanResult scan_result_from_dump(Value&& dump) {
  if (!dump.is_object())
    throw InvalidArgumentError("not a scan dump: the top level is not a JSON object");
  ScanResult result;
  const auto provider = dump.find("provider");
  if (provider == dump.end())
    result.provider = "all";
  else if (provider->is_string())
    result.provider = provider->get<std::string>();
  else if (provider->is_null())
    result.provider = "None";  // the text form other readers of the dump give it
  else if (provider->is_boolean())
    result.provider = provider->get<bool>() ? "True" : "False";
  else
    result.provider = json::write(*provider, {json::Escape::Utf8, -1});
  const auto instant = [&](const char* key) {
    const auto it = dump.find(key);
    return parse_dump_instant(it == dump.end() ? Value(nullptr) : *it);
  };
  result.started_at = instant("started_at");
  result.completed_at = instant("completed_at");
  if (result.completed_at < result.started_at)
    throw InvalidArgumentError(fmt::format("completed_at {} is earlier than started_at {}",
                                           kelvora::quoted(format_iso(result.completed_at)),
                                           kelvora::quoted(format_iso(result.started_at))));
  if (auto it = dump.find("pricing_records"); it != dump.end() && it->is_array()) {
    result.pricing_records.reserve(it->size());
    for (const auto& record : *it) result.pricing_records.add_record(record);
  }
  result.raw_workloads = take_records(dump, "raw_workloads");
  result.profiles = take_records(dump, "profiles");
  if (auto it = dump.find("candidate_sets"); it != dump.end())
    result.candidate_sets = read_candidate_sets(std::move(*it));
  Records packs = take_records(dump, "decision_packs");
  result.decision_packs.reserve(packs.size());
  for (auto& pack : packs) result.decision_packs.push_back(models::DecisionPack::read(std::move(pack)));
  result.warnings = take_warnings(dump);
  result.coverage = take_coverage(dump);
  if (const auto it = dump.find("offers"); it != dump.end() && it->is_array()) {
    result.offers.clear();
    for (const auto& cloud : *it)
      if (cloud.is_string()) result.offers.push_back(cloud.get<std::string>());
  }
  return result;
}

}  // namespace kelvora::engine

