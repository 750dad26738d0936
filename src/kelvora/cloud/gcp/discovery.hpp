#pragma once
// Running Compute Engine instances of one project in the configured regions, each with
// its CPU utilisation from Cloud Monitoring reduced to a raw workload record.

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/cloud/gcp/sdk/compute.hpp"
#include "kelvora/cloud/gcp/sdk/credentials.hpp"
#include "kelvora/cloud/gcp/sdk/monitoring.hpp"
#include "kelvora/core/stage_report.hpp"
#include "kelvora/core/time.hpp"
#include "kelvora/core/value.hpp"
#include "kelvora/analysis/classification.hpp"
#include "kelvora/models/workload.hpp"
#include "kelvora/platform/request_budget.hpp"

namespace kelvora::cloud::gcp {

/// Compute Engine's CPU utilisation metric: a fraction of 1 per 5-minute mean.
inline constexpr std::string_view CPU_UTILIZATION_METRIC =
    "compute.googleapis.com/instance/cpu/utilization";
/// The Ops Agent's memory use in percent, one series per `state` label ("used", "cached", …).
inline constexpr std::string_view MEMORY_PERCENT_METRIC = "agent.googleapis.com/memory/percent_used";
/// Width of the monitoring means the statistics are built from.
inline constexpr std::chrono::seconds MONITORING_ALIGNMENT_PERIOD{300};
/// The only instance status that counts as a running workload.
inline constexpr std::string_view RUNNING_STATUS = "RUNNING";

inline constexpr std::string_view MISSING_PROJECT_MESSAGE =
    "GCP project_id is required (pass explicitly or via credentials)";

/// What a scan asks of Google Cloud: the regions to visit (walked in ascending order),
/// the CPU look-back window and the classification thresholds.
struct GcpScope {
  std::set<std::string> regions;
  std::int64_t observation_hours = models::DEFAULT_OBSERVATION_HOURS;
  analysis::ClassificationThresholds thresholds = {};
};

/// How the CPU samples are read: one project-wide query (falling back to per-instance
/// queries for what it did not cover), or one query per instance throughout.
enum class MetricsFetch { ProjectQuery, PerInstance };

struct GcpDiscoveryOptions {
  /// The project to scan; when absent, the project of `credentials`. An empty text is
  /// taken as given (and fails).
  std::optional<std::string> project_id = std::nullopt;
  std::shared_ptr<sdk::InstancesClient> compute_client = nullptr;
  std::shared_ptr<sdk::ZonesClient> zones_client = nullptr;
  std::shared_ptr<sdk::MetricServiceClient> monitoring_client = nullptr;
  /// Used to create the clients not given; the application-default ones when null.
  std::shared_ptr<sdk::Credentials> credentials = nullptr;
  /// Where "now" comes from for the observation window; `default_clock()` when null.
  const Clock* clock = nullptr;
  MetricsFetch metrics_fetch = MetricsFetch::ProjectQuery;
  /// Zone listings and per-instance queries at once; 1 makes them one after another.
  int requests_in_flight = platform::DEFAULT_REQUESTS_IN_FLIGHT;
  /// Monitoring reads, a bucket per project; else Monitoring's documented rate, for this
  /// discovery alone.
  std::shared_ptr<platform::RateLimits> monitoring_rate = nullptr;
};

/// One raw workload record per running instance with CPU samples, regions in ascending
/// order, zones and instances in listing order. The zone list is read once and shared by
/// every region. A zone or instance listing that fails ends the discovery with its error;
/// a failing monitoring query skips that instance with an error event. The samples come
/// from one paged query over the project's instances in the visited zones; instances a
/// failed page or a partial answer may have missed are queried one by one. Records and
/// events are those of one query per instance. Zones are listed and instances queried up
/// to `requests_in_flight` at once, within Monitoring's rate per project; records and
/// events come out as in a run of one request after another. A listing that goes round in
/// circles, and instances whose CPU history could not be read, are warnings in `report`.
Records discover_gcp_workloads(const GcpScope& scope, StageReport& report,
                               const GcpDiscoveryOptions& options = {});

/// The options a scan discovers with: the application-default credentials and the
/// project bound to them (GOOGLE_CLOUD_PROJECT, the key's project, its quota project,
/// gcloud's project). No project found leaves `project_id` absent, so the discovery fails
/// with `MISSING_PROJECT_MESSAGE`. Throws `DefaultCredentialsError` without credentials.
GcpDiscoveryOptions application_default_options();

namespace detail {

/// A zone of the project: its name and the URL of its region.
struct Zone {
  std::string name;
  std::string region_url;
};

/// Every zone of the project, in listing order.
std::vector<Zone> list_zones(sdk::ZonesClient& zones, const std::string& project);

/// Whether a region URL names `region`: trailing "/" removed, it ends with "/" + region
/// (so europe-west1 is not europe-west12).
bool zone_in_region(std::string_view region_url, std::string_view region);

/// Names of the zones of `region`, in listing order.
std::vector<std::string> zones_for_region(const std::vector<Zone>& zones, std::string_view region);

/// "a/b/machineTypes/e2-medium" → "e2-medium"; "unknown" for an empty reference.
std::string machine_type_name(std::string_view machine_type_url);

/// The monitoring filter of one instance's CPU utilisation.
std::string cpu_filter(std::string_view instance_id);

/// The monitoring filter of the CPU utilisation of every instance in `zones`.
std::string project_cpu_filter(const std::vector<std::string>& zones);

/// The Ops Agent's used-memory filters, of one instance and of every instance in `zones`.
std::string memory_filter(std::string_view instance_id);
std::string project_memory_filter(const std::vector<std::string>& zones);

}  // namespace detail
}  // namespace kelvora::cloud::gcp
