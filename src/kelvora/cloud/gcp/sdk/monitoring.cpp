#include "kelvora/cloud/gcp/sdk/monitoring.hpp"

#include <fmt/format.h>

#include "kelvora/cloud/gcp/sdk/errors.hpp"
#include "kelvora/cloud/gcp/sdk/transport.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora::cloud::gcp::sdk {

namespace {

constexpr std::string_view UTC_OFFSET = "+00:00";
constexpr std::string_view OPERATION = "Cloud Monitoring timeSeries.list";

std::string path_of(const ListTimeSeriesRequest& request) {
  if (request.name.empty())
    throw InvalidArgumentError("timeSeries.list needs a name such as 'projects/PROJECT'");
  return "/" + detail::resource_path(request.name) + "/timeSeries";
}

detail::Query query_of(const ListTimeSeriesRequest& request) {
  detail::Query query;
  if (!request.filter.empty()) query.emplace_back("filter", request.filter);
  query.emplace_back("interval.startTime", rfc3339(request.start_time));
  query.emplace_back("interval.endTime", rfc3339(request.end_time));
  if (const auto& aggregation = request.aggregation) {
    if (aggregation->alignment_period.count() > 0)
      query.emplace_back("aggregation.alignmentPeriod", fmt::format("{}s", aggregation->alignment_period.count()));
    if (!aggregation->per_series_aligner.empty())
      query.emplace_back("aggregation.perSeriesAligner", aggregation->per_series_aligner);
    if (!aggregation->cross_series_reducer.empty())
      query.emplace_back("aggregation.crossSeriesReducer", aggregation->cross_series_reducer);
    for (const auto& field : aggregation->group_by_fields) query.emplace_back("aggregation.groupByFields", field);
  }
  query.emplace_back("view", request.view == TimeSeriesView::Full ? "FULL" : "HEADERS");
  if (request.page_size > 0) query.emplace_back("pageSize", std::to_string(request.page_size));
  return query;
}

// The list under `key`: absent or null is empty, anything but a list is a broken answer.
std::vector<Value> items(Value& answer, const char* key) {
  std::vector<Value> out;
  const auto it = answer.find(key);
  if (it == answer.end() || it->is_null()) return out;
  if (!it->is_array())
    throw MalformedResponseError(fmt::format("{} answered with {} that is not a list", OPERATION, kelvora::quoted(key)));
  out.reserve(it->size());
  for (auto& item : *it) out.push_back(std::move(item));
  return out;
}

class RestMetricServiceClient final : public MetricServiceClient {
 public:
  explicit RestMetricServiceClient(std::shared_ptr<detail::RestSession> session)
      : session_(std::move(session)) {}

  Pager list_time_series(const ListTimeSeriesRequest& request) override {
    return session_->list(path_of(request), query_of(request), "timeSeries", std::string(OPERATION));
  }

  TimeSeriesPage list_time_series_page(const ListTimeSeriesRequest& request, const std::string& page_token) override {
    detail::Query query = query_of(request);
    if (!page_token.empty()) query.emplace_back("pageToken", page_token);
    Value answer = session_->get(path_of(request), query, OPERATION);
    TimeSeriesPage page;
    page.series = items(answer, "timeSeries");
    page.execution_errors = items(answer, "executionErrors");
    if (const auto it = answer.find("nextPageToken"); it != answer.end() && it->is_string())
      page.next_page_token = it->get<std::string>();
    return page;
  }

 private:
  std::shared_ptr<detail::RestSession> session_;
};

}  // namespace

TimeSeriesPage MetricServiceClient::list_time_series_page(const ListTimeSeriesRequest& request,
                                                         const std::string& page_token) {
  if (!page_token.empty())
    throw InvalidArgumentError("this monitoring client answers every series on its first page");
  TimeSeriesPage page;
  page.series = list_time_series(request).all();
  return page;
}

std::string rfc3339(Instant instant) {
  std::string text = format_iso(instant);
  if (text.ends_with(UTC_OFFSET))
    text.replace(text.size() - UTC_OFFSET.size(), UTC_OFFSET.size(), "Z");
  return text;
}

std::shared_ptr<MetricServiceClient> make_metric_service_client(
    std::shared_ptr<Credentials> credentials, std::shared_ptr<platform::HttpClient> http,
    const ClientOptions& options) {
  return std::make_shared<RestMetricServiceClient>(std::make_shared<detail::RestSession>(
      std::move(credentials), std::move(http), MONITORING_ENDPOINT, options));
}

}  // namespace kelvora::cloud::gcp::sdk
