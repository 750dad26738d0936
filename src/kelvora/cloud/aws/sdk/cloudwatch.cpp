#include "kelvora/cloud/aws/sdk/cloudwatch.hpp"

#include <cstdlib>

#include "kelvora/cloud/aws/sdk/errors.hpp"
#include "kelvora/cloud/aws/sdk/protocols.hpp"
#include "kelvora/cloud/aws/sdk/xml.hpp"

namespace kelvora::cloud::aws::sdk {

Value CloudWatchClient::get_metric_data(const GetMetricDataRequest&) {
  throw Error("this CloudWatch client reads one series at a time", "NotImplementedError");
}

namespace {

/// The texts of the <member> children of a list element.
std::vector<std::string> member_texts(const pugi::xml_node& list) {
  std::vector<std::string> out;
  for (const auto& member : list.children()) {
    if (member.type() == pugi::node_element) out.emplace_back(member.text().get());
  }
  return out;
}

Value metric_data_result(const pugi::xml_node& node) {
  Value result = Value::object();
  copy_text(result, "Id", node, "Id");
  copy_text(result, "Label", node, "Label");
  Value timestamps = Value::array();
  for (const auto& text : member_texts(child(node, "Timestamps"))) {
    try {
      timestamps.push_back(format_iso(parse_iso(text)));
    } catch (const Error&) {
      throw ResponseParseError("unreadable GetMetricData timestamp '" + text + "'");
    }
  }
  result["Timestamps"] = timestamps;
  Value values = Value::array();
  for (const auto& text : member_texts(child(node, "Values"))) {
    char* end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size())
      throw ResponseParseError("unreadable GetMetricData value '" + text + "'");
    values.push_back(number);
  }
  result["Values"] = values;
  copy_text(result, "StatusCode", node, "StatusCode");
  Value messages = Value::array();
  for (const auto& message : child(node, "Messages").children()) {
    if (message.type() != pugi::node_element) continue;
    Value entry = Value::object();
    copy_text(entry, "Code", message, "Code");
    copy_text(entry, "Value", message, "Value");
    messages.push_back(entry);
  }
  result["Messages"] = messages;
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

  Value get_metric_data(const GetMetricDataRequest& request) override {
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
    Value out = Value::object();
    Value results = Value::array();
    for (const auto& member : child(answer.result, "MetricDataResults").children()) {
      if (member.type() == pugi::node_element) results.push_back(metric_data_result(member));
    }
    out["MetricDataResults"] = results;
    if (auto token = child_text(answer.result, "NextToken"); token && !token->empty()) out["NextToken"] = *token;
    return out;
  }

  bool answers_metric_data() const override { return true; }

  std::optional<std::string> region() const override { return transport_.config().region; }

 private:
  Transport transport_;
};

}  // namespace

std::shared_ptr<CloudWatchClient> make_cloudwatch_client(const ClientOptions& options) {
  return std::make_shared<QueryCloudWatchClient>(make_transport_config(options, cloudwatch_service(), ErrorFormat::QueryXml));
}

}  // namespace kelvora::cloud::aws::sdk
