#pragma once
// Running EC2 instances of the configured regions, each with its CPU history from
// CloudWatch, as raw workload records.

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelvora/analysis/cpu_metrics.hpp"
#include "kelvora/cloud/aws/sdk/cloudwatch.hpp"
#include "kelvora/cloud/aws/sdk/ec2.hpp"
#include "kelvora/cloud/aws/sdk/session.hpp"
#include "kelvora/core/time.hpp"
#include "kelvora/core/value.hpp"
#include "kelvora/analysis/classification.hpp"

namespace kelvora::cloud::aws {

/// Seconds per CloudWatch sample.
inline constexpr int CPU_SAMPLE_PERIOD_SECONDS = 300;
/// The most datapoints CloudWatch answers in one GetMetricStatistics call; longer windows
/// are asked for in consecutive pieces.
inline constexpr std::int64_t MAX_DATAPOINTS_PER_CALL = 1440;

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
};

/// One raw workload record per running instance with CPU datapoints, regions in ascending
/// order. A region whose listing fails is logged (`aws_region_failed`) and left out; when
/// every region fails, the first region's failure is thrown. An instance whose metrics
/// cannot be read is logged and skipped.
Records discover_aws_workloads(const AwsDiscoveryOptions& options);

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

/// The record of one running instance, or nullopt when it has no samples. Throws
/// `Error` for an instance without `InstanceId`/`InstanceType` or a tag without `Key`/`Value`.
std::optional<Value> instance_to_raw(const Value& instance, const std::string& region, sdk::CloudWatchClient& cw,
                                     const AwsDiscoveryOptions& options, const Clock& clock);

}  // namespace detail

}  // namespace kelvora::cloud::aws
