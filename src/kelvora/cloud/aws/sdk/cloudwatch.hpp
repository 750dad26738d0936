#pragma once
// Amazon CloudWatch: GetMetricStatistics.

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

class CloudWatchClient {
 public:
  virtual ~CloudWatchClient() = default;
  /// {"Label": text, "Datapoints": [{"Timestamp" (ISO 8601 with "+00:00"), "SampleCount",
  /// "Average", "Sum", "Minimum", "Maximum" (reals, those asked for), "Unit"}, …]} in the
  /// order CloudWatch sent them (not sorted).
  virtual Value get_metric_statistics(const GetMetricStatisticsRequest& request) = 0;
  virtual std::optional<std::string> region() const = 0;
};

std::shared_ptr<CloudWatchClient> make_cloudwatch_client(const ClientOptions& options = {});

}  // namespace kelvora::cloud::aws::sdk
