#include "kelvora/cloud/aws/sdk/cloudwatch.hpp"

#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "kelvora/cloud/aws/sdk/errors.hpp"
#include "kelvora/cloud/aws/sdk/protocols.hpp"
#include "kelvora/cloud/aws/sdk/xml.hpp"

namespace kelvora::cloud::aws::sdk {

MetricDataPage CloudWatchClient::get_metric_data(const GetMetricDataRequest&) {
  throw Error("this CloudWatch client reads one series at a time", "NotImplementedError");
}

ListMetricsPage CloudWatchClient::list_metrics(const ListMetricsRequest&) { return {}; }

namespace {

/// Calls `each` with the text of every <member> child of a list element.
template <typename Each>
void for_each_member_text(const pugi::xml_node& list, Each each) {
  for (const auto& member : list.children())
    if (member.type() == pugi::node_element) each(std::string_view(member.text().get()));
}

MetricDataResult metric_data_result(const pugi::xml_node& node) {
  MetricDataResult result;
  result.id = child_text(node, "Id").value_or("");
  result.label = child_text(node, "Label").value_or("");
  for_each_member_text(child(node, "Timestamps"), [&](std::string_view text) {
    try {
      result.timestamps.push_back(parse_iso(text));
    } catch (const Error&) {
      throw ResponseParseError("unreadable GetMetricData timestamp '" + std::string(text) + "'");
    }
  });
  // Each text ends where pugixml's buffer holds a NUL, as strtod needs. An unreadable value
  // is NaN in its place, so its neighbours keep their timestamps: one bad value must not
  // cost the other series of the call.
  for_each_member_text(child(node, "Values"), [&](std::string_view text) {
    char* end = nullptr;
    const double number = std::strtod(text.data(), &end);
    result.values.push_back(text.empty() || end != text.data() + text.size() ? std::nan("") : number);
  });
  result.status_code = child_text(node, "StatusCode").value_or("");
  for (const auto& message : child(node, "Messages").children())
    if (message.type() == pugi::node_element) result.messages.push_back(child_text(message, "Value").value_or(""));
  return result;
}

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

  MetricDataPage get_metric_data(const GetMetricDataRequest& request) override {
    QueryParams params;
    for (std::size_t i = 0; i < request.queries.size(); ++i) {
      const MetricDataQuery& query = request.queries[i];
      const std::string prefix = "MetricDataQueries.member." + std::to_string(i + 1);
      params.emplace_back(prefix + ".Id", query.id);
      params.emplace_back(prefix + ".MetricStat.Metric.Namespace", query.metric_namespace);
      params.emplace_back(prefix + ".MetricStat.Metric.MetricName", query.metric_name);
      for (std::size_t d = 0; d < query.dimensions.size(); ++d) {
        const std::string dimension = prefix + ".MetricStat.Metric.Dimensions.member." + std::to_string(d + 1);
        params.emplace_back(dimension + ".Name", query.dimensions[d].name);
        params.emplace_back(dimension + ".Value", query.dimensions[d].value);
      }
      params.emplace_back(prefix + ".MetricStat.Period", std::to_string(query.period_seconds));
      params.emplace_back(prefix + ".MetricStat.Stat", query.stat);
      if (query.unit) params.emplace_back(prefix + ".MetricStat.Unit", *query.unit);
      params.emplace_back(prefix + ".ReturnData", "true");
    }
    params.emplace_back("StartTime", query_timestamp(request.start_time));
    params.emplace_back("EndTime", query_timestamp(request.end_time));
    if (request.next_token) params.emplace_back("NextToken", *request.next_token);
    params.emplace_back("ScanBy", request.scan_by);
    const auto answer = query_call(transport_, "GetMetricData", params);
    MetricDataPage page;
    for (const auto& member : child(answer.result, "MetricDataResults").children())
      if (member.type() == pugi::node_element) page.results.push_back(metric_data_result(member));
    if (auto token = child_text(answer.result, "NextToken"); token && !token->empty()) page.next_token = std::move(token);
    return page;
  }

  bool answers_metric_data() const override { return true; }

  ListMetricsPage list_metrics(const ListMetricsRequest& request) override {
    QueryParams params{{"Namespace", request.metric_namespace}, {"MetricName", request.metric_name}};
    if (request.next_token) params.emplace_back("NextToken", *request.next_token);
    const auto answer = query_call(transport_, "ListMetrics", params);
    ListMetricsPage page;
    for (const auto& member : child(answer.result, "Metrics").children()) {
      if (member.type() != pugi::node_element) continue;
      ListedMetric metric{.metric_namespace = child_text(member, "Namespace").value_or(""),
                          .metric_name = child_text(member, "MetricName").value_or(""),
                          .dimensions = {}};
      for (const auto& dimension : child(member, "Dimensions").children())
        if (dimension.type() == pugi::node_element)
          metric.dimensions.push_back(
              {child_text(dimension, "Name").value_or(""), child_text(dimension, "Value").value_or("")});
      page.metrics.push_back(std::move(metric));
    }
    if (auto token = child_text(answer.result, "NextToken"); token && !token->empty()) page.next_token = std::move(token);
    return page;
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
