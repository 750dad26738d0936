#include "kelvora/models/candidate.hpp"

#include <cmath>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/text_forms.hpp"
#include "kelvora/models/record_builder.hpp"
#include "kelvora/models/record_reading.hpp"

namespace kelvora::models {

using detail::given;

namespace {

// Figures that may come out of a table as NaN: NaN means "not known" here.
std::optional<double> figure(const Value& row, const char* key) {
  const Value* value = given(row, key);
  if (value == nullptr || is_null_or_nan(*value)) return std::nullopt;
  if (value->is_string() && value->get_ref<const std::string&>().empty()) return std::nullopt;
  const auto number = to_real(*value);
  if (number && std::isnan(*number)) return std::nullopt;
  return number;
}

std::optional<double> size(const Value* value, const char* key) {
  if (value == nullptr || is_null_or_nan(*value)) return std::nullopt;
  return detail::optional_real(value, key);
}

}  // namespace

CandidateRecord CandidateRecord::from_record(const Value& input) {
  const Value& row = detail::require_object(input, "candidate row");
  CandidateRecord c;
  const auto text = [&row](const char* key, const char* fallback) {
    return detail::text_or(given(row, key), key, fallback);
  };
  const auto either_text = [&row](const char* column, const char* field, const char* fallback) {
    const Value* value = detail::first_present(row, {column, field});
    return detail::text_or(value != nullptr && !value->is_null() ? value : nullptr, field,
                           fallback);
  };
  c.workload_id = detail::required_text(given(row, "workload_id"), "workload_id");
  c.baseline_provider = text("baseline_provider", "");
  c.baseline_region = text("baseline_region", "");
  c.baseline_instance = text("baseline_instance", "");
  c.baseline_price_per_hour_usd = figure(row, "baseline_price_per_hour_usd");
  c.baseline_vcpu = size(given(row, "baseline_vcpu"), "baseline_vcpu");
  c.baseline_memory_gb = size(given(row, "baseline_memory_gb"), "baseline_memory_gb");
  if (const Value* resolved = given(row, "baseline_resolved")) {
    if (!resolved->is_boolean())
      throw InvalidArgumentError("baseline_resolved: expected a boolean");
    c.baseline_resolved = resolved->get<bool>();
  }
  c.baseline_os = text("baseline_os", "Unknown");
  c.band = text("band", "");
  c.workload_avg_cpu = figure(row, "workload_avg_cpu");
  c.workload_p95_cpu = figure(row, "workload_p95_cpu");
  c.workload_cv = figure(row, "workload_cv");
  c.workload_type = text("workload_type", "");
  c.workload_burstiness = text("workload_burstiness", "");
  c.provider = either_text("Provider", "provider", "");
  c.instance = either_text("Instance", "instance", "");
  c.vcpu = size(detail::first_present(row, {"vCPU", "vcpu"}), "vcpu");
  c.memory_gb = size(detail::first_present(row, {"MemoryGB", "memory_gb"}), "memory_gb");
  c.region = either_text("Region", "region", "");
  c.os = either_text("OS", "os", "Unknown");
  c.price_per_hour_usd = size(detail::first_present(row, {"PricePerHourUSD", "price_per_hour_usd"}),
                              "price_per_hour_usd")
                             .value_or(0.0);
  c.source_file = either_text("SourceFile", "source_file", "");
  return c;
}

Value CandidateRecord::to_record() const {
  Value r = object_with_capacity(23);
  append_member(r, "workload_id", workload_id);
  append_member(r, "baseline_provider", baseline_provider);
  append_member(r, "baseline_region", baseline_region);
  append_member(r, "baseline_instance", baseline_instance);
  append_member(r, "baseline_price_per_hour_usd", detail::real_value(baseline_price_per_hour_usd));
  append_member(r, "baseline_vcpu", detail::real_value(baseline_vcpu));
  append_member(r, "baseline_memory_gb", detail::real_value(baseline_memory_gb));
  append_member(r, "baseline_resolved", baseline_resolved);
  append_member(r, "baseline_os", baseline_os);
  append_member(r, "band", band);
  append_member(r, "workload_avg_cpu", detail::real_value(workload_avg_cpu));
  append_member(r, "workload_p95_cpu", detail::real_value(workload_p95_cpu));
  append_member(r, "workload_cv", detail::real_value(workload_cv));
  append_member(r, "workload_type", workload_type);
  append_member(r, "workload_burstiness", workload_burstiness);
  append_member(r, "Provider", provider);
  append_member(r, "Instance", instance);
  append_member(r, "vCPU", detail::real_value(vcpu));
  append_member(r, "MemoryGB", detail::real_value(memory_gb));
  append_member(r, "Region", region);
  append_member(r, "OS", os);
  append_member(r, "PricePerHourUSD", price_per_hour_usd);
  append_member(r, "SourceFile", source_file);
  return r;
}

}  // namespace kelvora::models
