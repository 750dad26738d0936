#include "kelvora/cloud/aws/sdk/cloudwatch.hpp"

#include "kelvora/cloud/aws/sdk/protocols.hpp"
#include "kelvora/cloud/aws/sdk/xml.hpp"

namespace kelvora::cloud::aws::sdk {

namespace {

class QueryCloudWatchClient final : public CloudWatchClient {
 public:
  explicit QueryCloudWatchClient(TransportConfig config) : transport_(std::move(config)) {}

  Value get_metric_statistics(const GetMetricStatisticsRequest& request) override {
    QueryParams params{{"Namespace", request.metric_namespace}, {"MetricName", request.metric_name}};
    for (std::size_t i = 0; i < request.dimensions.size(); ++i) {
      const std::string prefix = "Dimensions.member." + std::to_string(i + 1);
      params.emplace_back(prefix + ".Name", request.dimensions[i].name);
      params.emplace_back(prefix + ".Value", request.dimensions[i].value);
    }
    params.emplace_back("StartTime", query_timestamp(request.start_time));
    params.emplace_back("EndTime", query_timestamp(request.end_time));
    params.emplace_back("Period", std::to_string(request.period_seconds));
    for (std::size_t i = 0; i < request.statistics.size(); ++i) {
      params.emplace_back("Statistics.member." + std::to_string(i + 1), request.statistics[i]);
    }
    if (request.unit) params.emplace_back("Unit", *request.unit);
    const auto answer = query_call(transport_, "GetMetricStatistics", params);
    Value out = Value::object();
    copy_text(out, "Label", answer.result, "Label");
    Value datapoints = Value::array();
    for (const auto& member : child(answer.result, "Datapoints").children()) {
      if (member.type() != pugi::node_element) continue;
      Value point = Value::object();
      copy_time(point, "Timestamp", member, "Timestamp");
      for (const char* statistic : {"SampleCount", "Average", "Sum", "Minimum", "Maximum"}) {
        copy_real(point, statistic, member, statistic);
      }
      copy_text(point, "Unit", member, "Unit");
      datapoints.push_back(point);
    }
    out["Datapoints"] = datapoints;
    return out;
  }

  std::optional<std::string> region() const override { return transport_.config().region; }

 private:
  Transport transport_;
};

}  // namespace

std::shared_ptr<CloudWatchClient> make_cloudwatch_client(const ClientOptions& options) {
  return std::make_shared<QueryCloudWatchClient>(make_transport_config(options, cloudwatch_service(), ErrorFormat::QueryXml));
}

}  // namespace kelvora::cloud::aws::sdk
