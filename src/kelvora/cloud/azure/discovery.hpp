#pragma once
// The running VMs of one Azure subscription as raw workload records: listing, size and
// disk lookups through `az`, CPU samples from Azure Monitor over HTTPS with the token `az`
// hands out.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvora/analysis/cpu_metrics.hpp"
#include "kelvora/cloud/azure/arm_compute.hpp"
#include "kelvora/cloud/azure/cli/az.hpp"
#include "kelvora/core/stage_report.hpp"
#include "kelvora/core/time.hpp"
#include "kelvora/core/value.hpp"
#include "kelvora/analysis/classification.hpp"
#include "kelvora/models/workload.hpp"
#include "kelvora/platform/http.hpp"
#include "kelvora/platform/request_budget.hpp"
#include "kelvora/platform/retry.hpp"

namespace kelvora::cloud::azure {

inline constexpr std::string_view METRICS_API_VERSION = "2018-01-01";
inline constexpr std::string_view METRICS_NAME = "Percentage CPU";
/// Reported by the platform for most VM kinds, without an agent in the guest.
inline constexpr std::string_view MEMORY_METRIC_NAME = "Available Memory Bytes";
/// Both metrics in one call.
inline constexpr std::string_view METRICS_NAMES = "Percentage CPU,Available Memory Bytes";
inline constexpr std::string_view METRICS_INTERVAL = "PT5M";
inline constexpr std::string_view METRICS_AGGREGATION = "Average,Maximum,Minimum";
inline constexpr std::chrono::seconds METRICS_TIMEOUT{20};

/// vCPU count and memory in GiB of a VM size; both empty when the size was not found.
struct VmSpecs {
  std::optional<std::int64_t> vcpu;
  std::optional<double> memory_gb;
};

/// Successful size lookups by "{location}:{vm_size}". One lives for the whole process
/// (`process_size_cache()`); a failed lookup is not stored, so it runs again next time.
class VmSizeCache {
 public:
  const VmSpecs* find(const std::string& key) const;
  void store(const std::string& key, VmSpecs specs) { entries_[key] = specs; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, VmSpecs> entries_;
};

VmSizeCache& process_size_cache();

/// The size list of each location, read once per discovery run and shared by every size of
/// that location. A read that failed is not kept, so the next VM there asks again.
class LocationSizeLists {
 public:
  LocationSizeLists() = default;
  /// Lists sizes in `subscription` (`--subscription` on each line) rather than in the
  /// session's active subscription; empty: the active one.
  explicit LocationSizeLists(std::string subscription) : subscription_(std::move(subscription)) {}

  /// The parsed list of `location`; the failure of reading it propagates.
  const Value& get(ComputeReader& compute, const std::string& location);
  std::size_t size() const { return lists_.size(); }

 private:
  std::string subscription_;
  std::map<std::string, Value> lists_;
};

/// How the CPU samples are fetched: the metrics batch endpoint (falling back to one ARM
/// call per VM where it is refused), or one ARM call per VM throughout.
enum class MetricsFetch { Batched, PerVm };

/// Whether discovery makes its subscription the `az` session's active one first, or names
/// it on every command line and leaves the user's session as it was (a scan of several).
enum class ActiveSubscription { Switch, Keep };

/// What discovery reads of a scan's configuration.
struct AzureDiscoveryOptions {
  /// Empty: discovery finds nothing (and runs no `az`).
  std::string subscription_id{};
  std::int64_t observation_hours = models::DEFAULT_OBSERVATION_HOURS;
  analysis::ClassificationThresholds thresholds{};
  MetricsFetch metrics_fetch = MetricsFetch::Batched;
  ActiveSubscription active_subscription = ActiveSubscription::Switch;
  /// Metrics calls (batches, then per-VM calls) at once; 1 makes them one after another.
  int requests_in_flight = platform::DEFAULT_REQUESTS_IN_FLIGHT;
};

/// The outside pieces discovery uses; each absent one is made by default.
struct AzureDiscoveryDeps {
  std::shared_ptr<platform::ProcessRunner> runner = nullptr;
  std::shared_ptr<platform::HttpClient> http = nullptr;
  const Clock* clock = nullptr;
  VmSizeCache* size_cache = nullptr;
  /// Back-off of the throttled batch calls (429, 529); real sleeps by default.
  platform::RetryOptions retry{};
  /// Per-VM ARM metrics reads, a bucket per "subscription/region"; else ARM's documented
  /// read rate, for this discovery alone.
  std::shared_ptr<platform::RateLimits> arm_read_rate = nullptr;
  /// Batch calls, a bucket per "subscription/region" of the regional host; else the same rate.
  std::shared_ptr<platform::RateLimits> metrics_batch_rate = nullptr;
};

/// One raw workload record per VM of `options.subscription_id` that has CPU samples
/// in the window. An empty subscription gives an empty list without running `az`. Fails
/// (and loses every record) when selecting the subscription, the token, the listing, a
/// VM entry without a required field or a per-VM metrics answer that is not JSON fails.
/// The samples are fetched first (by batch, or per VM; up to `requests_in_flight` calls at
/// once, each region within its rate), then the records are built in listing order, so
/// records and events are those of one call per VM after another either way. VMs whose CPU
/// history could not be read are a warning in `report`.
Records discover_azure_workloads(const AzureDiscoveryOptions& options, StageReport& report,
                                 const AzureDiscoveryDeps& deps = {});

namespace detail {

/// Looks `vm_size` up in the size list of `location` (from `lists`, else read through
/// `compute`); found specs are cached. Logs and gives empty specs when the size is not
/// listed or the list cannot be had.
VmSpecs get_vm_specs(ComputeReader& compute, VmSizeCache& cache, LocationSizeLists& lists, const std::string& vm_size,
                     const std::string& location);

/// The Azure Monitor metrics address of one VM for the window, query keys in order.
std::string metrics_url(const std::string& subscription, const std::string& resource_group,
                        const std::string& vm_name, const analysis::SampleWindow& window);

/// Averages, maxima and minima of the first time series of the CPU metric of a metrics
/// answer (the first metric when none is named); empty lists when it holds no series.
analysis::CpuSeries parse_metric_series(const Value& body);

/// The average available bytes per interval of the memory metric, in time order; nothing
/// when the answer does not hold the metric or the metric carries an error.
std::optional<std::vector<double>> parse_available_memory(const Value& body);

/// The metric named `name` in a metrics answer's `value` list, if there.
const Value* named_metric(const Value& body, std::string_view name);

/// The CPU metric of a metrics answer: the one named so, else the first when it carries no
/// name; nothing when the answer names only other metrics.
const Value* cpu_metric(const Value& body);

/// RFC 3986 percent-encoding of everything but the unreserved characters.
std::string percent_encode(std::string_view text);

}  // namespace detail

}  // namespace kelvora::cloud::azure
