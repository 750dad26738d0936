/*
 * Converts workload records to typed structs and back: `RawWorkload` for collected machines, with
 * its `CpuMetrics` stored flat among the other keys, and `WorkloadProfile` for profile rows.
 * Reading looks up each known key, applies a default or leaves an optional empty, and throws
 * InvalidArgumentError at the first cell it cannot accept; keys it does not know are ignored.
 * Writing puts the members in a fixed order, with null for an empty optional, so the sequence of
 * appends is the key order of the output.
 */
#include "kelvora/models/workload.hpp"

#include <fmt/format.h>

#include <cmath>

#include "kelvora/core/errors.hpp"
#include "kelvora/models/record_builder.hpp"
#include "kelvora/models/record_reading.hpp"

namespace kelvora::models {

using detail::given;

namespace {

constexpr std::string_view PROVIDERS[] = {"AWS", "Azure", "GCP"};

// The match is exact, case included, so "aws" is refused. The error text spells the names out
// separately from `PROVIDERS`, so the two must change together.
std::string checked_provider(const Value* value, std::string_view key) {
  std::string provider = detail::required_text(value, key);
  for (auto known : PROVIDERS)
    if (provider == known) return provider;
  throw InvalidArgumentError(
      fmt::format("{}: expected one of AWS, Azure, GCP, got '{}'", key, provider));
}

// Reads the metrics from the same flat record as the workload's own fields. None of them is
// required: a missing or null key gives 0, an empty text, or 24 for the observation hours, while a
// cell of the wrong type still throws.
CpuMetrics read_metrics(const Value& record) {
  CpuMetrics m;
  const auto real = [&record](const char* key, double fallback) {
    return detail::real_or(given(record, key), key, fallback);
  };
  const auto integer = [&record](const char* key, std::int64_t fallback) {
    return detail::integer_or(given(record, key), key, fallback);
  };
  m.avg_cpu_util = real("avg_cpu_util", 0.0);
  m.peak_cpu_util = real("peak_cpu_util", 0.0);
  m.min_cpu_util = real("min_cpu_util", 0.0);
  m.p50_cpu_util = real("p50_cpu_util", 0.0);
  m.p95_cpu_util = real("p95_cpu_util", 0.0);
  m.p99_cpu_util = real("p99_cpu_util", 0.0);
  m.coefficient_of_variation = real("coefficient_of_variation", 0.0);
  m.observation_hours = integer("observation_hours", 24);
  m.datapoint_count = integer("datapoint_count", 0);
  m.expected_datapoints = integer("expected_datapoints", 0);
  m.data_completeness = real("data_completeness", 0.0);
  m.observation_start =
      detail::text_or(given(record, "observation_start"), "observation_start", "");
  m.observation_end = detail::text_or(given(record, "observation_end"), "observation_end", "");
  return m;
}

// Empty texts are passed over like missing ones. The result refers to one of the arguments or to
// the static empty string, which is static so that the reference outlives the call; callers copy
// it into their own string.
const std::string& first_non_empty(const std::optional<std::string>& a,
                                   const std::optional<std::string>& b) {
  static const std::string empty;
  if (a && !a->empty()) return *a;
  if (b && !b->empty()) return *b;
  return empty;
}

}  // namespace

// Keys already in `record` are overwritten in place, so a record never holds a key twice.
void CpuMetrics::append_to(Value& record) const {
  record["avg_cpu_util"] = avg_cpu_util;
  record["peak_cpu_util"] = peak_cpu_util;
  record["min_cpu_util"] = min_cpu_util;
  record["p50_cpu_util"] = p50_cpu_util;
  record["p95_cpu_util"] = p95_cpu_util;
  record["p99_cpu_util"] = p99_cpu_util;
  record["coefficient_of_variation"] = coefficient_of_variation;
  record["observation_hours"] = observation_hours;
  record["datapoint_count"] = datapoint_count;
  record["expected_datapoints"] = expected_datapoints;
  // With no expected datapoints there is no ratio to report, so an integer 0 is written whatever
  // the field holds. The form matters: `detail::identical` tells 0 from 0.0. With 24 expected and
  // a completeness of 0.5, the real 0.5 is written.
  if (expected_datapoints > 0)
    record["data_completeness"] = data_completeness;
  else
    record["data_completeness"] = 0;
  record["observation_start"] = observation_start;
  record["observation_end"] = observation_end;
}

Value CpuMetrics::to_record() const {
  Value record = object_with_capacity(std::size(CPU_METRICS_KEYS));
  append_to(record);
  return record;
}

// The provider is the one field that must be present. The three derived members that `to_record`
// adds at the end are not read back, since they are computed again from the fields they come from.
RawWorkload RawWorkload::from_record(const Value& input) {
  const Value& record = detail::require_object(input, "raw workload record");
  RawWorkload w;
  const auto text = [&record](const char* key) {
    return detail::optional_text(given(record, key), key);
  };
  const auto text_default = [&record](const char* key, const char* fallback) {
    return detail::text_or(given(record, key), key, fallback);
  };
  w.provider = checked_provider(given(record, "provider"), "provider");
  w.instance_id = text("instance_id");
  w.instance_type = text("instance_type");
  w.region = text("region");
  w.availability_zone = text("availability_zone");
  w.launch_time = text("launch_time");
  w.subscription_id = text("subscription_id");
  w.resource_group = text("resource_group");
  w.vm_name = text("vm_name");
  w.vm_size = text("vm_size");
  w.location = text("location");
  w.created_time = text("created_time");
  // The vCPU count must be whole, so 2.5 throws here, whereas `WorkloadProfile` would cut it to 2.
  // Memory may be fractional.
  w.vcpu = detail::optional_integer(given(record, "vcpu"), "vcpu");
  w.memory_gb = detail::optional_real(given(record, "memory_gb"), "memory_gb");
  w.environment = text_default("environment", "unknown");
  w.criticality = text_default("criticality", "medium");
  w.latency_sensitivity = text_default("latency_sensitivity", "medium");
  w.data_residency_requirement = text("data_residency_requirement");
  if (const Value* tags = given(record, "tags")) {
    if (!tags->is_object()) throw InvalidArgumentError("tags: expected a map");
    // Each tag must hold a text. A null one fails as a missing field, with the tag named in the
    // error, such as "tags.owner: field required"; an empty text is accepted.
    for (const auto& [key, value] : tags->items())
      w.tags[key] = detail::required_text(&value, "tags." + key);
  }
  w.metrics = read_metrics(record);
  w.workload_type = text_default("workload_type", "");
  w.pattern = text_default("pattern", "");
  w.burstiness = text_default("burstiness", "");
  w.utilization_efficiency =
      detail::real_or(given(record, "utilization_efficiency"), "utilization_efficiency", 0.0);
  return w;
}

// The room is 23 own members, 13 metrics and 3 derived ones, 39 in all. Raise it when adding a
// member, or the vector may grow and copy what it already holds. `append_member` does not look for
// duplicates, so a new key must differ from the others, the metric keys included.
Value RawWorkload::to_record() const {
  Value r = object_with_capacity(39);
  append_member(r, "provider", provider);
  append_member(r, "instance_id", detail::text_value(instance_id));
  append_member(r, "instance_type", detail::text_value(instance_type));
  append_member(r, "region", detail::text_value(region));
  append_member(r, "availability_zone", detail::text_value(availability_zone));
  append_member(r, "launch_time", detail::text_value(launch_time));
  append_member(r, "subscription_id", detail::text_value(subscription_id));
  append_member(r, "resource_group", detail::text_value(resource_group));
  append_member(r, "vm_name", detail::text_value(vm_name));
  append_member(r, "vm_size", detail::text_value(vm_size));
  append_member(r, "location", detail::text_value(location));
  append_member(r, "created_time", detail::text_value(created_time));
  append_member(r, "vcpu", detail::integer_value(vcpu));
  append_member(r, "memory_gb", detail::real_value(memory_gb));
  append_member(r, "environment", environment);
  append_member(r, "criticality", criticality);
  append_member(r, "latency_sensitivity", latency_sensitivity);
  append_member(r, "data_residency_requirement", detail::text_value(data_residency_requirement));
  append_member(r, "tags", tags);
  // The metrics land between the tags and the workload type, which fixes their place in the
  // output.
  metrics.append_to(r);
  append_member(r, "workload_type", workload_type);
  append_member(r, "pattern", pattern);
  append_member(r, "burstiness", burstiness);
  append_member(r, "utilization_efficiency", utilization_efficiency);
  // These three are written as plain texts, so when neither source field has a value the member is
  // an empty text and not null.
  append_member(r, "workload_id", workload_id());
  append_member(r, "normalised_region", normalised_region());
  append_member(r, "normalised_instance_type", normalised_instance_type());
  return r;
}

// Each of these prefers the first field and falls back to the second: with `instance_id` null or
// empty and `vm_name` "web-1" the id is "web-1". With neither, it is empty.
std::string RawWorkload::workload_id() const { return first_non_empty(instance_id, vm_name); }
std::string RawWorkload::normalised_region() const { return first_non_empty(region, location); }
std::string RawWorkload::normalised_instance_type() const {
  return first_non_empty(instance_type, vm_size);
}

// Four texts are required, sizes are read leniently, and the remaining fields follow the strict
// readers with their defaults. Some keys differ from those of a raw record: `datapoints` here is
// `datapoint_count` there, and `data_residency` is `data_residency_requirement`.
WorkloadProfile WorkloadProfile::from_record(const Value& input) {
  const Value& row = detail::require_object(input, "profile row");
  WorkloadProfile p;
  const auto required = [&row](const char* key) {
    return detail::required_text(given(row, key), key);
  };
  const auto text_default = [&row](const char* key, const char* fallback) {
    return detail::text_or(given(row, key), key, fallback);
  };
  const auto text = [&row](const char* key) { return detail::optional_text(given(row, key), key); };
  const auto real = [&row](const char* key) { return detail::real_or(given(row, key), key, 0.0); };
  // Size columns tolerate anything: what does not read as a number is simply unknown.
  const auto lenient_real = [&row](const char* key) -> std::optional<double> {
    const Value* value = given(row, key);
    if (value == nullptr) return std::nullopt;
    // A size such as "n/a" makes `optional_real` throw; catching that here keeps one unreadable
    // size from rejecting the whole row. The same text under `avg_cpu_util` does reject it.
    try {
      return detail::optional_real(value, key);
    } catch (const InvalidArgumentError&) {
      return std::nullopt;
    }
  };
  const auto optional_real = [&row](const char* key) {
    return detail::optional_real(given(row, key), key);
  };

  // Required means present and not null: an empty text passes, which is what a raw workload
  // without any id yields. The provider is not checked against `PROVIDERS` here.
  p.workload_id = required("workload_id");
  p.provider = required("provider");
  p.region = required("region");
  p.instance_type = required("instance_type");
  // Fractions are cut toward zero, so 7.9 becomes 7. NaN and infinity have no integer form and
  // leave the count unknown.
  if (const auto vcpu = lenient_real("vcpu"); vcpu && std::isfinite(*vcpu))
    p.vcpu = static_cast<std::int64_t>(std::trunc(*vcpu));
  p.memory_gb = lenient_real("memory_gb");
  p.avg_cpu_util = real("avg_cpu_util");
  p.peak_cpu_util = real("peak_cpu_util");
  p.pattern = text_default("pattern", "");
  p.observation_hours =
      detail::integer_or(given(row, "observation_hours"), "observation_hours", 24);
  p.datapoints = detail::integer_or(given(row, "datapoints"), "datapoints", 0);
  p.min_cpu_util = real("min_cpu_util");
  p.p50_cpu_util = real("p50_cpu_util");
  p.p95_cpu_util = real("p95_cpu_util");
  p.p99_cpu_util = real("p99_cpu_util");
  p.coefficient_of_variation = real("coefficient_of_variation");
  p.data_completeness = real("data_completeness");
  p.workload_type = text_default("workload_type", "");
  p.burstiness = text_default("burstiness", "");
  p.utilization_efficiency = real("utilization_efficiency");
  p.environment = text_default("environment", "unknown");
  p.criticality = text_default("criticality", "medium");
  p.latency_sensitivity = text_default("latency_sensitivity", "medium");
  p.data_residency = text("data_residency");
  p.created_time = text("created_time");
  p.launch_time = text("launch_time");
  // These stay empty when not given, so an unknown footprint is not mistaken for a measured zero,
  // unlike the utilisation figures, which default to 0.0.
  p.carbon_intensity_gco2e_kwh = optional_real("carbon_intensity_gco2e_kwh");
  p.hourly_emissions_kgco2e = optional_real("hourly_emissions_kgco2e");
  p.sustainability_source = text("sustainability_source");
  return p;
}

// The room matches the 29 members appended below, so keep the two in step. Unknown values are
// written as null and not left out, which gives each profile the same keys in the same order.
Value WorkloadProfile::to_record() const {
  Value r = object_with_capacity(29);
  append_member(r, "workload_id", workload_id);
  append_member(r, "provider", provider);
  append_member(r, "region", region);
  append_member(r, "instance_type", instance_type);
  append_member(r, "vcpu", detail::integer_value(vcpu));
  append_member(r, "memory_gb", detail::real_value(memory_gb));
  append_member(r, "avg_cpu_util", avg_cpu_util);
  append_member(r, "peak_cpu_util", peak_cpu_util);
  append_member(r, "pattern", pattern);
  append_member(r, "observation_hours", observation_hours);
  append_member(r, "datapoints", datapoints);
  append_member(r, "min_cpu_util", min_cpu_util);
  append_member(r, "p50_cpu_util", p50_cpu_util);
  append_member(r, "p95_cpu_util", p95_cpu_util);
  append_member(r, "p99_cpu_util", p99_cpu_util);
  append_member(r, "coefficient_of_variation", coefficient_of_variation);
  // Written as the real it is, without the integer 0 that `CpuMetrics::append_to` uses when no
  // datapoints were expected.
  append_member(r, "data_completeness", data_completeness);
  append_member(r, "workload_type", workload_type);
  append_member(r, "burstiness", burstiness);
  append_member(r, "utilization_efficiency", utilization_efficiency);
  append_member(r, "environment", environment);
  append_member(r, "criticality", criticality);
  append_member(r, "latency_sensitivity", latency_sensitivity);
  append_member(r, "data_residency", detail::text_value(data_residency));
  append_member(r, "created_time", detail::text_value(created_time));
  append_member(r, "launch_time", detail::text_value(launch_time));
  append_member(r, "carbon_intensity_gco2e_kwh", detail::real_value(carbon_intensity_gco2e_kwh));
  append_member(r, "hourly_emissions_kgco2e", detail::real_value(hourly_emissions_kgco2e));
  append_member(r, "sustainability_source", detail::text_value(sustainability_source));
  return r;
}

}  // namespace kelvora::models
