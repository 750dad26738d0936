#include "kelvora/pipeline/profiling.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/core/text_forms.hpp"
#include "kelvora/core/value_access.hpp"
#include "kelvora/models/record_builder.hpp"
#include "kelvora/models/workload_ids.hpp"
#include "kelvora/pipeline/csv.hpp"

namespace kelvora::pipeline {

namespace {

const log::Logger logger{"kelvora.pipeline.profiling"};

// A raw value, or "absent" when the record lacks the key.
using Raw = const Value*;

Raw get(const Value& record, std::string_view key) {
  const auto found = record.find(key);
  return found == record.end() ? nullptr : &*found;
}

Value value_or(Raw raw, const char* fallback) { return raw ? *raw : Value(fallback); }

// "a or b": the first when it holds something, else the second (absent reads as "").
Value either(Raw first, Raw second) {
  if (first && is_truthy(*first)) return *first;
  return value_or(second, "");
}

std::string formatted(Raw raw, int decimals) {
  return raw ? format_profile_value(*raw, decimals) : std::string();
}

// The keys of a raw workload that its profile row is made of, each found once.
struct RawFields {
  Raw provider = nullptr;
  Raw region = nullptr, location = nullptr, instance_type = nullptr, vm_size = nullptr;
  Raw launch_time = nullptr, created_time = nullptr;
  Raw vcpu = nullptr, memory_gb = nullptr;
  Raw avg_cpu_util = nullptr, peak_cpu_util = nullptr, min_cpu_util = nullptr, p50_cpu_util = nullptr,
      p95_cpu_util = nullptr, p99_cpu_util = nullptr, coefficient_of_variation = nullptr;
  Raw pattern = nullptr, workload_type = nullptr, burstiness = nullptr, utilization_efficiency = nullptr;
  Raw observation_hours = nullptr, datapoint_count = nullptr, data_completeness = nullptr;
  Raw environment = nullptr, criticality = nullptr, latency_sensitivity = nullptr,
      data_residency_requirement = nullptr;
};

constexpr MemberField<RawFields> RAW_FIELDS[] = {
    {"provider", &RawFields::provider},
    {"region", &RawFields::region},
    {"location", &RawFields::location},
    {"instance_type", &RawFields::instance_type},
    {"vm_size", &RawFields::vm_size},
    {"launch_time", &RawFields::launch_time},
    {"created_time", &RawFields::created_time},
    {"vcpu", &RawFields::vcpu},
    {"memory_gb", &RawFields::memory_gb},
    {"avg_cpu_util", &RawFields::avg_cpu_util},
    {"peak_cpu_util", &RawFields::peak_cpu_util},
    {"min_cpu_util", &RawFields::min_cpu_util},
    {"p50_cpu_util", &RawFields::p50_cpu_util},
    {"p95_cpu_util", &RawFields::p95_cpu_util},
    {"p99_cpu_util", &RawFields::p99_cpu_util},
    {"coefficient_of_variation", &RawFields::coefficient_of_variation},
    {"pattern", &RawFields::pattern},
    {"workload_type", &RawFields::workload_type},
    {"burstiness", &RawFields::burstiness},
    {"utilization_efficiency", &RawFields::utilization_efficiency},
    {"observation_hours", &RawFields::observation_hours},
    {"datapoint_count", &RawFields::datapoint_count},
    {"data_completeness", &RawFields::data_completeness},
    {"environment", &RawFields::environment},
    {"criticality", &RawFields::criticality},
    {"latency_sensitivity", &RawFields::latency_sensitivity},
    {"data_residency_requirement", &RawFields::data_residency_requirement},
};

Value build_row(const Value& record, Value workload_id) {
  RawFields raw;
  bind_members<RawFields>(record, raw, RAW_FIELDS);
  const std::string kind =
      raw.provider && raw.provider->is_string() ? raw.provider->get<std::string>() : std::string();
  Value region, instance_type, created_time, launch_time;
  if (kind == "AWS") {
    region = value_or(raw.region, "");
    instance_type = value_or(raw.instance_type, "");
    created_time = "";
    launch_time = value_or(raw.launch_time, "");
  } else if (kind == "Azure") {
    region = value_or(raw.location, "");
    instance_type = value_or(raw.vm_size, "");
    created_time = value_or(raw.created_time, "");
    launch_time = "";
  } else if (kind == "GCP") {
    region = value_or(raw.region, "");
    instance_type = value_or(raw.instance_type, "");
    created_time = value_or(raw.launch_time, "");
    launch_time = value_or(raw.launch_time, "");
  } else {
    region = either(raw.region, raw.location);
    instance_type = either(raw.instance_type, raw.vm_size);
    created_time = value_or(raw.created_time, "");
    launch_time = value_or(raw.launch_time, "");
  }

  Value row = models::object_with_capacity(std::size(PROFILE_FIELDNAMES));
  models::append_member(row, "workload_id", std::move(workload_id));
  models::append_member(row, "provider", value_or(raw.provider, ""));
  models::append_member(row, "region", std::move(region));
  models::append_member(row, "instance_type", std::move(instance_type));
  models::append_member(row, "vcpu", formatted(raw.vcpu, 0));
  models::append_member(row, "memory_gb", formatted(raw.memory_gb, 1));
  models::append_member(row, "avg_cpu_util", formatted(raw.avg_cpu_util, 2));
  models::append_member(row, "peak_cpu_util", formatted(raw.peak_cpu_util, 2));
  models::append_member(row, "pattern", value_or(raw.pattern, ""));
  models::append_member(row, "observation_hours", formatted(raw.observation_hours, 0));
  models::append_member(row, "datapoints", formatted(raw.datapoint_count, 0));
  models::append_member(row, "min_cpu_util", formatted(raw.min_cpu_util, 2));
  models::append_member(row, "p50_cpu_util", formatted(raw.p50_cpu_util, 2));
  models::append_member(row, "p95_cpu_util", formatted(raw.p95_cpu_util, 2));
  models::append_member(row, "p99_cpu_util", formatted(raw.p99_cpu_util, 2));
  models::append_member(row, "coefficient_of_variation", formatted(raw.coefficient_of_variation, 4));
  models::append_member(row, "data_completeness", formatted(raw.data_completeness, 2));
  models::append_member(row, "workload_type", value_or(raw.workload_type, ""));
  models::append_member(row, "burstiness", value_or(raw.burstiness, ""));
  models::append_member(row, "utilization_efficiency", formatted(raw.utilization_efficiency, 4));
  models::append_member(row, "environment", value_or(raw.environment, "unknown"));
  models::append_member(row, "criticality", value_or(raw.criticality, "medium"));
  models::append_member(row, "latency_sensitivity", value_or(raw.latency_sensitivity, "medium"));
  models::append_member(row, "data_residency", value_or(raw.data_residency_requirement, ""));
  models::append_member(row, "created_time", std::move(created_time));
  models::append_member(row, "launch_time", std::move(launch_time));
  models::append_member(row, "carbon_intensity_gco2e_kwh", "");
  models::append_member(row, "hourly_emissions_kgco2e", "");
  models::append_member(row, "sustainability_source", "");
  return row;
}

}  // namespace

std::string format_profile_value(const Value& value, int decimals) {
  switch (value.type()) {
    case Value::value_t::null:
      return {};
    case Value::value_t::boolean:
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return format_fixed(*to_real(value), decimals);
    default:
      return text_form(value);
  }
}

Records build_profiles(const Records& raw_workloads) {
  Records rows;
  rows.reserve(raw_workloads.size());
  for (const auto& raw : raw_workloads)
    if (!raw.is_object()) throw Error("raw workload is not a map: " + text_form(raw), "TypeError");
  models::WorkloadIds ids = models::assign_workload_ids(raw_workloads);
  models::log_workload_id_changes(ids);
  for (std::size_t i = 0; i < raw_workloads.size(); ++i)
    rows.push_back(build_row(raw_workloads[i], std::move(ids.values[i])));
  logger.info("profiles_built", {{"count", rows.size()}});
  return rows;
}

void write_profiles_csv(const Records& rows, const std::filesystem::path& path) {
  const std::vector<std::string> header(std::begin(PROFILE_FIELDNAMES),
                                        std::end(PROFILE_FIELDNAMES));
  std::string out;
  csv::append_row(out, header, "\r\n");
  for (const auto& row : rows) {
    if (!row.is_object())
      throw Error("profile row is not a map: " + text_form(row), "TypeError");
    for (const auto& [key, value] : row.items())
      if (std::find(header.begin(), header.end(), key) == header.end())
        throw InvalidArgumentError("dict contains fields not in fieldnames: " +
                                   kelvora::quoted(key));
    std::vector<std::string> fields;
    fields.reserve(header.size());
    for (const auto& column : header) {
      const Raw cell = get(row, column);
      fields.push_back(cell == nullptr || cell->is_null() ? std::string()
                                                          : text_form(*cell));
    }
    csv::append_row(out, fields, "\r\n");
  }
  files::write_atomic(path, out);
  logger.info("profiles_csv_written", {{"path", path.string()}, {"rows", rows.size()}});
}

JsonLines::JsonLines(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  stream_ = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*stream_)
    throw Error(fmt::format("cannot open {}", kelvora::quoted(path.string())), "OSError");
}

bool JsonLines::read_line(std::string& line) {
  line.clear();
  if (!stream_) return false;
  // Lines end at a line feed, a carriage return, or both.
  std::streambuf& buffer = *stream_->rdbuf();
  bool any = false;
  while (true) {
    const int c = buffer.sbumpc();
    if (c == std::char_traits<char>::eof()) return any;
    any = true;
    if (c == '\n') return true;
    if (c == '\r') {
      if (buffer.sgetc() == '\n') buffer.sbumpc();
      return true;
    }
    line += static_cast<char>(c);
  }
}

std::optional<Value> JsonLines::next() {
  std::string line;
  while (read_line(line)) {
    const std::string_view text = strip_text(line);
    if (text.empty()) continue;
    return json::parse(text);
  }
  return std::nullopt;
}

JsonLines::iterator& JsonLines::iterator::operator++() {
  current_ = source_ ? source_->next() : std::nullopt;
  return *this;
}

JsonLines load_jsonl(const std::filesystem::path& path) { return JsonLines(path); }

}  // namespace kelvora::pipeline
