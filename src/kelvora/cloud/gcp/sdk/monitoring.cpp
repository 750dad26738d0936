#include "kelvora/cloud/gcp/sdk/monitoring.hpp"

#include <fmt/format.h>

#include "kelvora/cloud/gcp/sdk/transport.hpp"

namespace kelvora::cloud::gcp::sdk {

namespace {

constexpr std::string_view UTC_OFFSET = "+00:00";

class RestMetricServiceClient final : public MetricServiceClient {
 public:
  explicit RestMetricServiceClient(std::shared_ptr<detail::RestSession> session)
      : session_(std::move(session)) {}

  Pager list_time_series(const ListTimeSeriesRequest& request) override {
    if (request.name.empty())
      throw InvalidArgumentError("timeSeries.list needs a name such as 'projects/PROJECT'");
    detail::Query query;
    if (!request.filter.empty()) query.emplace_back("filter", request.filter);
    query.emplace_back("interval.startTime", rfc3339(request.start_time));
    query.emplace_back("interval.endTime", rfc3339(request.end_time));
    if (const auto& aggregation = request.aggregation) {
      if (aggregation->alignment_period.count() > 0)
        query.emplace_back("aggregation.alignmentPeriod",
                           fmt::format("{}s", aggregation->alignment_period.count()));
      if (!aggregation->per_series_aligner.empty())
        query.emplace_back("aggregation.perSeriesAligner", aggregation->per_series_aligner);
      if (!aggregation->cross_series_reducer.empty())
        query.emplace_back("aggregation.crossSeriesReducer", aggregation->cross_series_reducer);
      for (const auto& field : aggregation->group_by_fields)
        query.emplace_back("aggregation.groupByFields", field);
    }
    query.emplace_back("view", request.view == TimeSeriesView::Full ? "FULL" : "HEADERS");
    if (request.page_size > 0) query.emplace_back("pageSize", std::to_string(request.page_size));
    return session_->list("/" + detail::resource_path(request.name) + "/timeSeries",
                          std::move(query), "timeSeries", "Cloud Monitoring timeSeries.list");
  }

 private:
  std::shared_ptr<detail::RestSession> session_;
};

}  // namespace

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
