#pragma once
// Azure Monitor's metrics batch endpoint: the CPU series of up to 50 VMs of one region and
// subscription in one call, on the region's own host ("{region}.metrics.monitor.azure.com")
// with a token for the metrics audience. Pure request building and answer reading; the
// call itself, its retries and the fallback to the per-VM ARM call live in discovery.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelvora/analysis/cpu_metrics.hpp"
#include "kelvora/core/value.hpp"

namespace kelvora::cloud::azure {

inline constexpr std::string_view METRICS_BATCH_API_VERSION = "2024-02-01";
inline constexpr std::string_view METRICS_BATCH_NAMESPACE = "Microsoft.Compute/virtualMachines";
inline constexpr std::string_view METRICS_BATCH_AGGREGATION = "average,maximum,minimum";
/// The regional hosts of the batch endpoint end with this.
inline constexpr std::string_view METRICS_BATCH_HOST_SUFFIX = ".metrics.monitor.azure.com";
/// The service takes at most this many resource ids per call.
inline constexpr std::size_t METRICS_BATCH_MAX_RESOURCES = 50;
/// 50 series of 288 points take longer to gather than one.
inline constexpr std::chrono::seconds METRICS_BATCH_TIMEOUT{60};
/// The batch endpoint's "too many requests" beside the usual 429.
inline constexpr int METRICS_BATCH_OVERLOADED_STATUS = 529;

/// One VM of a batch: where its answer goes (its place in the listing) and its resource id.
struct BatchMember {
  std::size_t position = 0;
  std::string resource_id;
};

/// VMs of one region (lower-cased location) and subscription, at most
/// `METRICS_BATCH_MAX_RESOURCES`.
struct MetricsBatch {
  std::string region;
  std::vector<BatchMember> members;
};

/// A VM as batching needs it.
struct BatchVm {
  std::size_t position = 0;
  std::string resource_group;
  std::string name;
  std::string location;
};

/// "/subscriptions/{s}/resourceGroups/{g}/providers/Microsoft.Compute/virtualMachines/{n}".
std::string vm_resource_id(const std::string& subscription, const std::string& resource_group,
                           const std::string& name);

/// Batches of the VMs: grouped by region in order of first appearance, listing order kept
/// inside each group, cut every `METRICS_BATCH_MAX_RESOURCES`.
std::vector<MetricsBatch> plan_metrics_batches(const std::string& subscription, const std::vector<BatchVm>& vms);

/// Whether `region` can stand as the first label of the batch host (letters and digits):
/// the token goes to that host, so nothing else may shape it.
bool is_region_label(std::string_view region);

/// The batch call's address for `region` over the window, query keys in a fixed order.
std::string metrics_batch_url(const std::string& region, const std::string& subscription,
                              const analysis::SampleWindow& window);

/// {"resourceids": [...]} of the batch.
std::string metrics_batch_body(const MetricsBatch& batch);

/// What the answer says of one VM: its samples, or the error its entry carries.
struct BatchEntry {
  analysis::CpuSeries series;
  std::optional<std::vector<double>> available_memory;  ///< bytes per interval, when reported
  std::optional<std::string> error;
};

/// The entries of a batch answer by lower-cased resource id (Azure may change the letter
/// case of an id). Nothing when the answer has no `values` list: the caller treats that
/// as a refused batch.
std::optional<std::unordered_map<std::string, BatchEntry>> parse_metrics_batch(const Value& body);

/// The key `parse_metrics_batch` files a resource id under.
std::string batch_key(std::string_view resource_id);

}  // namespace kelvora::cloud::azure
