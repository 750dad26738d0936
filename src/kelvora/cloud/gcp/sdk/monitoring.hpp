#pragma once
// Cloud Monitoring timeSeries.list. Items are the API's TimeSeries resources as Google
// sends them (`metric`, `resource`, `points` with `interval` and `value.doubleValue`).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/cloud/gcp/sdk/credentials.hpp"
#include "kelvora/cloud/gcp/sdk/pager.hpp"
#include "kelvora/cloud/gcp/sdk/rest.hpp"
#include "kelvora/core/time.hpp"
#include "kelvora/platform/http.hpp"

namespace kelvora::cloud::gcp::sdk {

/// Cloud Monitoring API v3.
inline constexpr std::string_view MONITORING_ENDPOINT = "https://monitoring.googleapis.com/v3";

enum class TimeSeriesView {
  Full,     ///< metadata and points
  Headers,  ///< metadata only
};

struct Aggregation {
  /// Width of the alignment windows; whole seconds.
  std::chrono::seconds alignment_period{0};
  /// e.g. "ALIGN_MEAN"; empty leaves it out.
  std::string per_series_aligner;
  /// e.g. "REDUCE_MEAN"; empty leaves it out.
  std::string cross_series_reducer;
  std::vector<std::string> group_by_fields;
};

struct ListTimeSeriesRequest {
  /// "projects/{project}".
  std::string name;
  /// Monitoring filter, e.g. metric.type = "…" AND resource.labels.instance_id = "…".
  std::string filter;
  Instant start_time;
  Instant end_time;
  TimeSeriesView view = TimeSeriesView::Full;
  std::optional<Aggregation> aggregation;
  /// Series per page; 0 leaves the choice to the server.
  int page_size = 0;
};

/// One page of a timeSeries.list answer, with what a `Pager` leaves out.
struct TimeSeriesPage {
  std::vector<Value> series;
  /// Empty on the last page.
  std::string next_page_token;
  /// `executionErrors`: the series of this answer may be incomplete.
  std::vector<Value> execution_errors;
};

class MetricServiceClient {
 public:
  virtual ~MetricServiceClient() = default;
  /// timeSeries.list: every series matching the request, page by page.
  virtual Pager list_time_series(const ListTimeSeriesRequest& request) = 0;
  /// One page of timeSeries.list, asked for with `page_token` (empty: the first). The
  /// default walks `list_time_series` whole and answers it as one page without errors,
  /// for clients that know no pages.
  virtual TimeSeriesPage list_time_series_page(const ListTimeSeriesRequest& request, const std::string& page_token);
};

/// The REST client; credentials and HTTP client as for the Compute Engine clients.
std::shared_ptr<MetricServiceClient> make_metric_service_client(
    std::shared_ptr<Credentials> credentials = nullptr,
    std::shared_ptr<platform::HttpClient> http = nullptr, const ClientOptions& options = {});

/// RFC 3339 text of an instant in UTC ("2025-05-01T09:30:00Z", a fraction only when
/// there is one), the form Google's APIs take.
std::string rfc3339(Instant instant);

}  // namespace kelvora::cloud::gcp::sdk
