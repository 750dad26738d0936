#include "kelvora/cloud/gcp/discovery.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "kelvora/analysis/cpu_metrics.hpp"
#include "kelvora/cloud/gcp/sdk/adc.hpp"
#include "kelvora/cloud/gcp/sdk/errors.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/scan_warnings.hpp"
#include "kelvora/models/record_builder.hpp"

namespace kelvora::cloud::gcp {

namespace {

const log::Logger logger{"kelvora.cloud.gcp.discovery"};

constexpr double PERCENT = 100.0;
/// Members of a GCP raw workload record: 14 identity keys, 13 metrics, 3 labels, efficiency.
constexpr std::size_t RECORD_MEMBERS = 31;

struct Clients {
  std::shared_ptr<sdk::InstancesClient> instances;
  std::shared_ptr<sdk::ZonesClient> zones;
  std::shared_ptr<sdk::MetricServiceClient> monitoring;
};

Clients make_clients(const GcpDiscoveryOptions& options) {
  Clients clients{options.compute_client, options.zones_client, options.monitoring_client};
  if (clients.instances && clients.zones && clients.monitoring) return clients;
  // One credentials lookup for all clients created here, not one per client.
  auto credentials = options.credentials
                         ? options.credentials
                         : sdk::detail::credentials_or_default(nullptr, nullptr);
  if (!clients.instances) clients.instances = sdk::make_instances_client(credentials);
  if (!clients.zones) clients.zones = sdk::make_zones_client(credentials);
  if (!clients.monitoring) clients.monitoring = sdk::make_metric_service_client(credentials);
  return clients;
}

std::string text_member(const Value& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

/// Compute Engine sends 64-bit ids as decimal text; a number is written out in full.
std::string id_text(const Value& instance) {
  const auto it = instance.find("id");
  if (it == instance.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  return {};
}

Value labels_of(const Value& instance) {
  Value labels = Value::object();
  const auto it = instance.find("labels");
  if (it == instance.end() || !it->is_object()) return labels;
  for (const auto& [key, value] : it->items())
    if (value.is_string()) labels[key] = value;
  return labels;
}

Value label_or(const Value& labels, std::string_view key, Value fallback) {
  const auto it = labels.find(key);
  return it != labels.end() ? *it : fallback;
}

/// Every point's double value, as a percentage (values that are no number are counted,
/// not kept). A failure on any page of the listing
/// counts like one on the first: the instance is skipped, the rest of the scan goes on.
std::optional<analysis::CpuSeries> cpu_samples(sdk::MetricServiceClient& monitoring,
                                               const std::string& project,
                                               const std::string& instance_id,
                                               const analysis::SampleWindow& window) {
  sdk::ListTimeSeriesRequest request;
  request.name = "projects/" + project;
  request.filter = detail::cpu_filter(instance_id);
  // The API takes whole seconds; the record keeps the exact window.
  request.start_time = std::chrono::floor<std::chrono::seconds>(window.start);
  request.end_time = std::chrono::floor<std::chrono::seconds>(window.end);
  request.view = sdk::TimeSeriesView::Full;
  request.aggregation = sdk::Aggregation{.alignment_period = MONITORING_ALIGNMENT_PERIOD,
                                         .per_series_aligner = "ALIGN_MEAN",
                                         .cross_series_reducer = {},
                                         .group_by_fields = {}};
  analysis::CpuSeries values;
  try {
    auto listing = monitoring.list_time_series(request);
    while (auto series = listing.next()) {
      const auto points = series->find("points");
      if (points == series->end() || !points->is_array()) continue;
      for (const auto& point : *points) {
        const auto value = point.find("value");
        if (value == point.end() || !value->is_object()) continue;
        const auto number = value->find("doubleValue");
        if (number == value->end()) continue;
        if (const auto fraction = analysis::read_cpu_sample(*number, values.unreadable))
          values.averages.push_back(*fraction * PERCENT);
      }
    }
  } catch (const std::exception& e) {
    logger.error("gcp_monitoring_error", {{"instance_id", instance_id}, {"error", e.what()}});
    return std::nullopt;
  }
  return values;
}

std::optional<Value> instance_to_raw(const Value& instance, const std::string& region,
                                     const std::string& zone, const analysis::SampleWindow& window,
                                     sdk::MetricServiceClient& monitoring,
                                     const std::string& project,
                                     const analysis::ClassificationThresholds& thresholds) {
  const std::string instance_id = id_text(instance);
  const auto samples = cpu_samples(monitoring, project, instance_id, window);
  if (!samples) return std::nullopt;
  const auto metrics = analysis::compute_cpu_metrics(*samples, window, {"GCP", instance_id});
  if (!metrics) {
    logger.info("gcp_instance_skipped_no_metrics", {{"instance_id", instance_id}});
    return std::nullopt;
  }
  Value labels = labels_of(instance);
  Value record = models::object_with_capacity(RECORD_MEMBERS);
  auto add = [&record](std::string key, Value value) {
    models::append_member(record, std::move(key), std::move(value));
  };
  add("provider", "GCP");
  add("region", region);
  add("zone", zone);
  add("instance_id", instance_id);
  add("instance_name", text_member(instance, "name"));
  add("instance_type", detail::machine_type_name(text_member(instance, "machineType")));
  add("launch_time", text_member(instance, "creationTimestamp"));
  add("vcpu", nullptr);
  add("memory_gb", nullptr);
  add("environment", label_or(labels, "environment", "unknown"));
  add("criticality", label_or(labels, "criticality", "medium"));
  add("latency_sensitivity", label_or(labels, "latency_sensitivity", "medium"));
  add("data_residency_requirement", label_or(labels, "data_residency", nullptr));
  add("labels", std::move(labels));
  analysis::append_cpu_analysis(record, *metrics, thresholds);
  return record;
}

}  // namespace

namespace detail {

std::vector<Zone> list_zones(sdk::ZonesClient& zones, const std::string& project) {
  std::vector<Zone> out;
  auto listing = zones.list(project);
  while (auto zone = listing.next()) {
    std::string name = text_member(*zone, "name");
    if (name.empty()) continue;  // nothing could be listed in it
    out.push_back({std::move(name), text_member(*zone, "region")});
  }
  return out;
}

bool zone_in_region(std::string_view region_url, std::string_view region) {
  while (region_url.ends_with('/')) region_url.remove_suffix(1);
  if (region.empty() || region_url.size() <= region.size()) return false;
  return region_url.ends_with(region) && region_url[region_url.size() - region.size() - 1] == '/';
}

std::vector<std::string> zones_for_region(const std::vector<Zone>& zones, std::string_view region) {
  std::vector<std::string> names;
  for (const auto& zone : zones)
    if (zone_in_region(zone.region_url, region)) names.push_back(zone.name);
  return names;
}

std::string machine_type_name(std::string_view machine_type_url) {
  if (machine_type_url.empty()) return "unknown";
  const auto slash = machine_type_url.rfind('/');
  return std::string{slash == std::string_view::npos ? machine_type_url
                                                     : machine_type_url.substr(slash + 1)};
}

std::string cpu_filter(std::string_view instance_id) {
  return fmt::format(R"(metric.type = "{}" AND resource.labels.instance_id = "{}")",
                     CPU_UTILIZATION_METRIC, instance_id);
}

}  // namespace detail

GcpDiscoveryOptions application_default_options() {
  auto found = sdk::find_default_credentials();
  GcpDiscoveryOptions options;
  options.credentials = std::move(found.credentials);
  if (found.project_id && !found.project_id->empty()) options.project_id = found.project_id;
  return options;
}

Records discover_gcp_workloads(const GcpScope& scope,
                               const GcpDiscoveryOptions& options) {
  const Clients clients = make_clients(options);
  std::string project;
  if (options.project_id) project = *options.project_id;
  else if (options.credentials) project = options.credentials->project_id();
  if (project.empty()) throw InvalidArgumentError(std::string{MISSING_PROJECT_MESSAGE});

  const Clock& clock = options.clock != nullptr ? *options.clock : default_clock();
  // The zone list is the same for every region: read it once, at the first region.
  std::optional<std::vector<detail::Zone>> zones;
  Records records;
  try {
    for (const auto& region : scope.regions) {
      if (!zones) zones = detail::list_zones(*clients.zones, project);
      const auto names = detail::zones_for_region(*zones, region);
      if (names.empty()) {
        logger.info("gcp_region_no_zones", {{"region", region}});
        continue;
      }
      logger.info("gcp_discovery_region",
                  {{"region", region}, {"zones", static_cast<std::int64_t>(names.size())}});
      for (const auto& zone : names) {
        auto listing = clients.instances->list(project, zone);
        while (auto instance = listing.next()) {
          if (text_member(*instance, "status") != RUNNING_STATUS) continue;
          // One window per instance, read just before its query.
          const auto window = analysis::observation_window(clock.now(), scope.observation_hours);
          auto record = instance_to_raw(*instance, region, zone, window, *clients.monitoring,
                                        project, scope.thresholds);
          if (!record) continue;
          logger.info("gcp_workload_discovered", {{"instance_id", (*record)["instance_id"]},
                                                  {"instance_type", (*record)["instance_type"]}});
          records.push_back(std::move(*record));
        }
      }
    }
  } catch (const sdk::RepeatedPageTokenError& error) {
    // Discovery yields all of its VMs or none: the scan is told why there are none.
    add_scan_warning({.cloud = "gcp",
                      .stage = "discovery",
                      .what = fmt::format("{} stopped after {} pages (page token repeated)", error.operation(),
                                          error.pages()),
                      .kept = 0});
    throw;
  }
  logger.info("gcp_discovery_complete", {{"total", static_cast<std::int64_t>(records.size())}});
  return records;
}

}  // namespace kelvora::cloud::gcp
