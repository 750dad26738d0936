#pragma once
// Running EC2 instances of the configured regions, each with its CPU history from
// CloudWatch, as raw workload records.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelvora/analysis/cpu_metrics.hpp"
#include "kelvora/analysis/memory_metrics.hpp"
#include "kelvora/cloud/aws/agent_memory.hpp"
#include "kelvora/cloud/aws/sdk/cloudwatch.hpp"
#include "kelvora/cloud/aws/sdk/ec2.hpp"
#include "kelvora/cloud/aws/sdk/session.hpp"
#include "kelvora/core/stage_report.hpp"
#include "kelvora/core/time.hpp"
#include "kelvora/core/value.hpp"
#include "kelvora/platform/request_budget.hpp"
#include "kelvora/analysis/classification.hpp"

namespace kelvora::cloud::aws {

/// Seconds per CloudWatch sample.
inline constexpr int CPU_SAMPLE_PERIOD_SECONDS = 300;
/// The most datapoints CloudWatch answers in one GetMetricStatistics call; longer windows
/// are asked for in consecutive pieces.
inline constexpr std::int64_t MAX_DATAPOINTS_PER_CALL = 1440;

/// How the CPU history is read.
enum class MetricCalls {
  /// GetMetricData for many instances at once (falls back per region to one call per
  /// instance when the account may not use it, or the client does not answer it).
  Batched,
  /// One GetMetricStatistics call per instance (and per 1,440-sample piece).
  PerInstance,
};

/// Every piece may be left empty. A given client serves every region; otherwise one is
/// made per region on `session` (else one new session shared by all regions).
struct AwsDiscoveryOptions {
  /// The regions visited, in ascending order (the scan's `aws_eu_region_codes`).
  std::set<std::string> regions;
  /// Look-back window of the CPU samples.
  std::int64_t observation_hours = models::DEFAULT_OBSERVATION_HOURS;
  analysis::ClassificationThresholds thresholds;
  std::shared_ptr<sdk::Ec2Client> ec2_client;
  std::shared_ptr<sdk::CloudWatchClient> cw_client;
  std::shared_ptr<sdk::Session> session;
  const Clock* clock = nullptr;  ///< else the process clock
  MetricCalls metric_calls = MetricCalls::Batched;
  /// Regions read at once (each with one request in flight); 1 reads them one after
  /// another. Given clients are shared by every region, so regions are then read in turn.
  int requests_in_flight = platform::DEFAULT_REQUESTS_IN_FLIGHT;
  /// GetMetricData buckets per region; else CloudWatch's documented rate, per discovery.
  std::shared_ptr<platform::RateLimits> metric_data_rate;
};

/// One raw workload record per running instance with CPU datapoints, regions in ascending
/// order, instances in listing order; each region's log events come together, in that
/// order, whether regions are read at once or in turn. A region whose listing fails is logged (`aws_region_failed`) and left out; when
/// every region fails, the first region's failure is thrown. An instance whose metrics
/// cannot be read is logged and skipped. `failed_regions`, when given, receives the regions
/// whose listing failed, so coverage names only the regions read. Regions whose CPU history
/// could not be read are warnings in `report`.
Records discover_aws_workloads(const AwsDiscoveryOptions& options, StageReport& report,
                               std::set<std::string>* failed_regions = nullptr);

namespace detail {

struct InstanceListing {
  std::vector<Value> instances;  ///< in answer order
  /// Why the listing stopped before its last page (a repeated `NextToken`); empty when
  /// every page was read.
  std::string stopped_early;
};

/// Every instance of one region, all pages of DescribeInstances. A `NextToken` seen before
/// ends the listing with the instances of the pages read so far.
InstanceListing list_instances(sdk::Ec2Client& ec2);

/// The consecutive pieces [start, end) of `window` that each hold at most
/// `MAX_DATAPOINTS_PER_CALL` periods.
std::vector<std::pair<Instant, Instant>> metric_pieces(Instant start, Instant end);

/// The CPU samples of one instance over `window`, in time order; nullopt (logged as
/// `cloudwatch_error`) when a call fails or an answer lacks a statistic.
std::optional<analysis::CpuSeries> get_cpu_series(sdk::CloudWatchClient& cw, const std::string& instance_id,
                                                  const analysis::SampleWindow& window);

/// The CPU samples of one instance read in a batch, or why they could not be read.
struct BatchedSeries {
  std::optional<analysis::CpuSeries> series;
  std::string error;  ///< non-empty: logged as `cloudwatch_error`, the instance skipped
  std::optional<analysis::MemorySamples> memory;  ///< when the agent reports on it and it was read
};

/// Where the GetMetricData call that starts at `first` ends (one past its last instance)
/// when each piece of the window holds `points_per_piece` samples: three queries an
/// instance, a fourth for those in `memory`, within the query and datapoint bounds; at
/// least one instance a call.
std::size_t metric_data_call_end(const std::vector<std::string>& instance_ids, std::size_t first,
                                 std::int64_t points_per_piece, const AgentMemoryIndex& memory);

/// The CPU samples of `instance_ids` over `window` through GetMetricData, by instance id;
/// nullopt when the account may not call it (the caller then asks per instance). The used
/// memory of the instances in `memory` is asked in the same calls. A call
/// that fails otherwise, or a result that says Forbidden or InternalError, leaves its
/// instances with an error.
std::optional<std::map<std::string, BatchedSeries>> get_cpu_series_batched(
    sdk::CloudWatchClient& cw, const std::vector<std::string>& instance_ids, const analysis::SampleWindow& window,
    platform::RateLimiter& rate, const AgentMemoryIndex& memory = {},
    const std::function<void(std::size_t)>& on_read = nullptr);

/// The record of one running instance, or nullopt when it has no samples. Throws
/// `Error` for an instance without `InstanceId`/`InstanceType` or a tag without `Key`/`Value`.
/// `metrics_failed`, when given, is set when the CPU history could not be read (logged as
/// `cloudwatch_error`), as opposed to an instance that has none yet.
std::optional<Value> instance_to_raw(const Value& instance, const std::string& region, sdk::CloudWatchClient& cw,
                                     const AwsDiscoveryOptions& options, const Clock& clock,
                                     const AgentMemoryIndex& memory = {}, bool* metrics_failed = nullptr);
/// The same with the samples already read in a batch (`window` is the batch's).
std::optional<Value> instance_to_raw(const Value& instance, const std::string& region, const BatchedSeries& batched,
                                     const analysis::SampleWindow& window, const AwsDiscoveryOptions& options);

}  // namespace detail

}  // namespace kelvora::cloud::aws
