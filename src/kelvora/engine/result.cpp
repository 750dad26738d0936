#include "kelvora/engine/result.hpp"

#include <fmt/format.h>

#include <functional>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/engine/candidate_section.hpp"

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

using Flush = std::function<void(std::string&)>;

void write_records(std::string& out, const Records& records, const json::WriteOptions& options, const Flush& flush) {
  if (records.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < records.size(); ++i) {
    out += i ? ",\n    " : "\n    ";
    json::write_to(out, records[i], options, 2);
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
  write_records(out, result.pricing_records, options, flush);
  member(out, "raw_workloads");
  write_records(out, result.raw_workloads, options, flush);
  member(out, "profiles");
  write_records(out, result.profiles, options, flush);
  member(out, "candidate_sets");
  write_candidate_sets(out, result.candidate_sets, options, 1);
  member(out, "decision_packs");
  write_records(out, result.decision_packs, options, flush);
  // Only when there are some: a dump of a complete scan stays as it always was.
  if (!result.warnings.empty()) {
    member(out, "warnings");
    write_records(out, warning_records(result.warnings), options, flush);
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
  result.pricing_records = take_records(dump, "pricing_records");
  result.raw_workloads = take_records(dump, "raw_workloads");
  result.profiles = take_records(dump, "profiles");
  if (auto it = dump.find("candidate_sets"); it != dump.end())
    result.candidate_sets = read_candidate_sets(std::move(*it));
  result.decision_packs = take_records(dump, "decision_packs");
  result.warnings = take_warnings(dump);
  return result;
}

ScanResult read_scan_dump(const std::filesystem::path& path) {
  return scan_result_from_dump(json::parse_file(path));
}

}  // namespace kelvora::engine
