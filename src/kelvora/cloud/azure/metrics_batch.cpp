#include "kelvora/cloud/azure/metrics_batch.hpp"

#include <fmt/format.h>

#include <map>

#include "kelvora/cloud/azure/cli/az.hpp"
#include "kelvora/cloud/azure/az_json.hpp"
#include "kelvora/cloud/azure/discovery.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/core/time.hpp"

namespace kelvora::cloud::azure {

namespace {

const log::Logger logger{"kelvora.cloud.azure.metrics_batch"};

constexpr std::string_view SUCCESS_CODE = "Success";

std::string text_or_empty(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string{};
}

// An entry's resource id: the service writes "resourceid"; SDK-shaped answers "resourceId".
std::string entry_resource_id(const Value& entry) {
  std::string id = text_or_empty(entry, "resourceid");
  return id.empty() ? text_or_empty(entry, "resourceId") : id;
}

// "ResourceNotFound: the message", or nothing when the object reports success.
std::optional<std::string> error_of(const Value& object) {
  const std::string code = text_or_empty(object, "errorCode");
  if (code.empty() || code == SUCCESS_CODE) return std::nullopt;
  const std::string message = text_or_empty(object, "errorMessage");
  // The message is the service's text: quoted as standard error is, secrets blanked.
  return quote_stderr(message.empty() ? code : code + ": " + message);
}

}  // namespace

std::string vm_resource_id(const std::string& subscription, const std::string& resource_group,
                           const std::string& name) {
  return fmt::format("/subscriptions/{}/resourceGroups/{}/providers/Microsoft.Compute/virtualMachines/{}",
                     subscription, resource_group, name);
}

std::vector<MetricsBatch> plan_metrics_batches(const std::string& subscription, const std::vector<BatchVm>& vms) {
  std::vector<MetricsBatch> batches;
  // Region → the batch of it still being filled.
  std::map<std::string, std::size_t> open;
  for (const BatchVm& vm : vms) {
    const std::string region = to_lower(vm.location);
    auto found = open.find(region);
    if (found == open.end() || batches[found->second].members.size() >= METRICS_BATCH_MAX_RESOURCES) {
      batches.push_back({.region = region, .members = {}});
      found = open.insert_or_assign(region, batches.size() - 1).first;
    }
    batches[found->second].members.push_back(
        {.position = vm.position, .resource_id = vm_resource_id(subscription, vm.resource_group, vm.name)});
  }
  return batches;
}

bool is_region_label(std::string_view region) {
  if (region.empty()) return false;
  for (const char c : region)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::string metrics_batch_url(const std::string& region, const std::string& subscription,
                              const analysis::SampleWindow& window) {
  using detail::percent_encode;
  return fmt::format(
      "https://{}{}/subscriptions/{}/metrics:getBatch?api-version={}&metricnamespace={}&metricnames={}"
      "&starttime={}&endtime={}&interval={}&aggregation={}",
      region, METRICS_BATCH_HOST_SUFFIX, percent_encode(subscription), percent_encode(METRICS_BATCH_API_VERSION),
      percent_encode(METRICS_BATCH_NAMESPACE), percent_encode(METRICS_NAMES),
      percent_encode(format_iso_compact_z(window.start)), percent_encode(format_iso_compact_z(window.end)),
      percent_encode(METRICS_INTERVAL), percent_encode(METRICS_BATCH_AGGREGATION));
}

std::string metrics_batch_body(const MetricsBatch& batch) {
  Value ids = Value::array();
  for (const BatchMember& member : batch.members) ids.push_back(member.resource_id);
  return Value{{"resourceids", std::move(ids)}}.dump();
}

std::string batch_key(std::string_view resource_id) { return to_lower(resource_id); }

std::optional<std::unordered_map<std::string, BatchEntry>> parse_metrics_batch(const Value& body) {
  const Value* values = member(body, "values");
  if (values == nullptr || !values->is_array()) return std::nullopt;
  std::unordered_map<std::string, BatchEntry> entries;
  for (const Value& item : *values) {
    const std::string id = entry_resource_id(item);
    if (id.empty()) continue;
    BatchEntry entry;
    entry.error = error_of(item);
    // The CPU metric speaks for the VM (the first one when none is named); memory that
    // cannot be read only leaves memory unmeasured.
    if (const Value* metrics = member(item, "value");
        !entry.error && metrics != nullptr && metrics->is_array() && !metrics->empty()) {
      const Value* cpu = detail::cpu_metric(item);
      entry.error = error_of(cpu != nullptr ? *cpu : metrics->front());
    }
    if (!entry.error) {
      entry.series = detail::parse_metric_series(item);
      entry.available_memory = detail::parse_available_memory(item);
    }
    // A VM the answer names twice keeps its first entry, and the repeat is said, not taken.
    if (!entries.try_emplace(batch_key(id), std::move(entry)).second)
      logger.warning("azure_metrics_batch_repeated", {{"resource_id", id}, {"kept", "the first entry"}});
  }
  return entries;
}

}  // namespace kelvora::cloud::azure
