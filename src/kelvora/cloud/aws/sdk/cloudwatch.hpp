#pragma once
// Amazon CloudWatch: GetMetricStatistics, GetMetricData for many series at once, and
// ListMetrics to find the dimensions an agent publishes a metric under.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvora/cloud/aws/sdk/session.hpp"
#include "kelvora/core/time.hpp"
#include "kelvora/core/value.hpp"

namespace kelvora::cloud::aws::sdk {

struct MetricDimension {
  std::string name;
  std::string value;
};

struct GetMetricStatisticsRequest {
  std::string metric_namespace;  ///< "AWS/EC2"
  std::string metric_name;       ///< "CPUUtilization"
  std::vector<MetricDimension> dimensions;
  Instant start_time;
  Instant end_time;
  int period_seconds = 300;
  std::vector<std::string> statistics;  ///< "Average", "Maximum", …, sent in this order
  std::optional<std::string> unit;      ///< "Percent"
};

/// The most queries one GetMetricData call takes.
inline constexpr std::size_t MAX_METRIC_DATA_QUERIES = 500;
/// The most datapoints one GetMetricData answer holds over all its queries.
inline constexpr std::int64_t MAX_METRIC_DATA_DATAPOINTS = 100800;

/// One statistic of one metric, answered under `id` (a lower-case letter first, then
/// letters, digits and underscores).
struct MetricDataQuery {
  std::string id;
  std::string metric_namespace;
  std::string metric_name;
  std::vector<MetricDimension> dimensions;
  int period_seconds = 300;
  std::string stat;                 ///< "Average", "Maximum", …
  std::optional<std::string> unit;  ///< "Percent"
};

struct GetMetricDataRequest {
  std::vector<MetricDataQuery> queries;
  Instant start_time;
  Instant end_time;
  std::optional<std::string> next_token;
  std::string scan_by = "TimestampAscending";
};

/// One query's series of a GetMetricData answer. `timestamps` and `values` pair up by place
/// when the answer is sound; the reader checks that they are as long as each other. A value
/// that cannot be read as a number is NaN.
struct MetricDataResult {
  std::string id;
  std::string label;
  std::vector<Instant> timestamps;
  std::vector<double> values;
  std::string status_code;  ///< "Complete" | "PartialData" | "Forbidden" | "InternalError"
  std::vector<std::string> messages;  ///< each message's Value, in order
};

/// One page of a GetMetricData answer, held as plain numbers: a page carries up to
/// 100,800 datapoints and several regions read theirs at once.
struct MetricDataPage {
  std::vector<MetricDataResult> results;
  std::optional<std::string> next_token;  ///< when more follows
};

/// ListMetrics: the series published under a namespace and name, whatever their dimensions.
struct ListMetricsRequest {
  std::string metric_namespace;  ///< "CWAgent"
  std::string metric_name;       ///< "mem_used_percent"
  std::optional<std::string> next_token;
};

struct ListedMetric {
  std::string metric_namespace;
  std::string metric_name;
  std::vector<MetricDimension> dimensions;
};

struct ListMetricsPage {
  std::vector<ListedMetric> metrics;
  std::optional<std::string> next_token;  ///< when more follows
};

class CloudWatchClient {
 public:
  virtual ~CloudWatchClient() = default;
  /// {"Label": text, "Datapoints": [{"Timestamp" (ISO 8601 with "+00:00"), "SampleCount",
  /// "Average", "Sum", "Minimum", "Maximum" (reals, those asked for), "Unit"}, …]} in the
  /// order CloudWatch sent them (not sorted).
  virtual Value get_metric_statistics(const GetMetricStatisticsRequest& request) = 0;
  /// One page of answers. Only clients that answer it (`answers_metric_data`) are asked.
  virtual MetricDataPage get_metric_data(const GetMetricDataRequest& request);
  /// Whether `get_metric_data` is served; a client that only reads one series at a time
  /// says no and is asked per series.
  virtual bool answers_metric_data() const { return false; }
  /// One page of the series listed. A client that cannot list answers an empty page: it
  /// knows of no series beyond those it is asked for by name.
  virtual ListMetricsPage list_metrics(const ListMetricsRequest& request);
  virtual std::optional<std::string> region() const = 0;
};

std::shared_ptr<CloudWatchClient> make_cloudwatch_client(const ClientOptions& options = {});

}  // namespace kelvora::cloud::aws::sdk
