#include "kelvora/cloud/gcp/discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <set>
#include <unordered_map>

#include "kelvora/analysis/cpu_metrics.hpp"
#include "kelvora/analysis/memory_metrics.hpp"
#include "kelvora/cloud/gcp/sdk/adc.hpp"
#include "kelvora/cloud/gcp/sdk/errors.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/scan_warnings.hpp"
#include "kelvora/models/record_builder.hpp"

namespace kelvora::cloud::gcp {

namespace {

const log::Logger logger{"kelvora.cloud.gcp.discovery"};

constexpr double PERCENT = 100.0;
/// Members of a GCP raw workload record: 14 identity keys, 13 metrics, 3 labels, efficiency,
/// 7 memory keys.
constexpr std::size_t RECORD_MEMBERS = 38;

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

sdk::ListTimeSeriesRequest monitoring_request(const std::string& project, std::string filter,
                                       const analysis::SampleWindow& window) {
  sdk::ListTimeSeriesRequest request;
  request.name = "projects/" + project;
  request.filter = std::move(filter);
  // The API takes whole seconds; the record keeps the exact window.
  request.start_time = std::chrono::floor<std::chrono::seconds>(window.start);
  request.end_time = std::chrono::floor<std::chrono::seconds>(window.end);
  request.view = sdk::TimeSeriesView::Full;
  request.aggregation = sdk::Aggregation{.alignment_period = MONITORING_ALIGNMENT_PERIOD,
                                         .per_series_aligner = "ALIGN_MEAN",
                                         .cross_series_reducer = {},
                                         .group_by_fields = {}};
  return request;
}

/// Calls `each` with every point's double value of one series; values that are no number
/// are counted in `unreadable`, not passed on.
template <class Each>
void for_each_point(const Value& series, std::size_t& unreadable, Each each) {
  const auto points = series.find("points");
  if (points == series.end() || !points->is_array()) return;
  for (const auto& point : *points) {
    const auto value = point.find("value");
    if (value == point.end() || !value->is_object()) continue;
    const auto number = value->find("doubleValue");
    if (number == value->end()) continue;
    if (const auto read = analysis::read_cpu_sample(*number, unreadable)) each(*read);
  }
}

/// CPU points are fractions of 1: they become percentages.
void add_points(const Value& series, analysis::CpuSeries& values) {
  for_each_point(series, values.unreadable, [&values](double fraction) { values.averages.push_back(fraction * PERCENT); });
}

/// Used-memory points are percentages already.
void add_memory_points(const Value& series, analysis::MemorySamples& values) {
  for_each_point(series, values.unreadable, [&values](double percent) { values.used_percent.push_back(percent); });
}

/// What the samples of one instance came to. Nothing is logged while fetching, so each
/// instance's events come out in visiting order, as one query after another would log them.
struct Samples {
  std::optional<analysis::CpuSeries> series;  ///< nothing: the query failed
  std::string error;
  analysis::SampleWindow window;
  std::optional<analysis::MemorySamples> memory = {};  ///< when the Ops Agent reports it
};

/// The used memory of one instance, when its agent reports it; a failed query leaves memory
/// unmeasured and the CPU history standing.
std::optional<analysis::MemorySamples> instance_memory(sdk::MetricServiceClient& monitoring, const std::string& project,
                                                       const std::string& instance_id,
                                                       const analysis::SampleWindow& window) {
  try {
    std::optional<analysis::MemorySamples> memory;
    auto listing = monitoring.list_time_series(monitoring_request(project, detail::memory_filter(instance_id), window));
    while (auto series = listing.next()) {
      if (!memory) memory.emplace();
      add_memory_points(*series, *memory);
    }
    return memory;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

/// One instance's own query. A failure on any page of the listing counts like one on the
/// first: the instance is skipped, the rest of the scan goes on.
Samples instance_samples(sdk::MetricServiceClient& monitoring, const std::string& project,
                         const std::string& instance_id, const analysis::SampleWindow& window) {
  Samples samples{.series = analysis::CpuSeries{}, .error = {}, .window = window};
  try {
    auto listing = monitoring.list_time_series(monitoring_request(project, detail::cpu_filter(instance_id), window));
    while (auto series = listing.next()) add_points(*series, *samples.series);
  } catch (const std::exception& e) {
    samples.series.reset();
    samples.error = e.what();
  }
  return samples;
}

/// A step of the walk over regions, zones and instances, replayed in order once the
/// samples are in.
struct Visit {
  enum class Kind { RegionWithoutZones, Region, Instance };
  Kind kind;
  std::string region;
  std::int64_t zones = 0;
  std::string zone{};
  Value instance{};
  std::string instance_id{};
};

std::string instance_id_of_series(const Value& series) {
  const auto resource = series.find("resource");
  if (resource == series.end() || !resource->is_object()) return {};
  const auto labels = resource->find("labels");
  return labels != resource->end() && labels->is_object() ? text_member(*labels, "instance_id") : std::string{};
}

/// Upper bound of pages of the project query: past it the answer is not ending.
constexpr std::size_t MAX_PROJECT_QUERY_PAGES = 100000;

/// Walks the pages of a query over the project and hands each series of a wanted instance
/// to `each`. Returns why the answer may lack instances; empty when it is whole.
template <class Each>
std::string query_project(sdk::MetricServiceClient& monitoring, const sdk::ListTimeSeriesRequest& request,
                          platform::RateLimiter& rate, const std::unordered_map<std::string, std::size_t>& wanted,
                          Each each) {
  std::string incomplete;
  std::set<std::string> tokens_used;
  std::string token;
  for (std::size_t pages = 0;; ++pages) {
    sdk::TimeSeriesPage page;
    try {
      rate.acquire();
      page = monitoring.list_time_series_page(request, token);
    } catch (const std::exception& e) {
      return e.what();
    }
    for (const Value& series : page.series) {
      const std::string id = instance_id_of_series(series);
      if (wanted.count(id) != 0) each(id, series);
    }
    if (!page.execution_errors.empty() && incomplete.empty())
      incomplete = fmt::format("the answer reports {} execution error(s)", page.execution_errors.size());
    if (page.next_page_token.empty()) return incomplete;
    if (!tokens_used.insert(page.next_page_token).second || pages + 1 >= MAX_PROJECT_QUERY_PAGES)
      return "the page token repeated";
    token = page.next_page_token;
  }
}

/// The samples of every instance visited, by visit index: one paged query over the
/// project for the CPU and one for memory, then one query per instance (CPU, then memory)
/// for those the first may have missed.
std::vector<std::optional<Samples>> fetch_samples(sdk::MetricServiceClient& monitoring, const std::string& project,
                                                  const std::vector<Visit>& visits, const Clock& clock,
                                                  std::int64_t hours, MetricsFetch fetch, platform::RateLimiter& rate,
                                                  int workers) {
  std::vector<std::optional<Samples>> samples(visits.size());
  std::vector<std::string> zones;
  std::unordered_map<std::string, std::size_t> wanted;  // instance id → visit
  for (std::size_t i = 0; i < visits.size(); ++i) {
    const Visit& visit = visits[i];
    if (visit.kind != Visit::Kind::Instance) continue;
    // An instance without an id cannot be told apart in a shared answer: it asks alone.
    if (!visit.instance_id.empty()) wanted.emplace(visit.instance_id, i);
    if (std::find(zones.begin(), zones.end(), visit.zone) == zones.end()) zones.push_back(visit.zone);
  }
  if (fetch == MetricsFetch::ProjectQuery && !wanted.empty()) {
    const auto window = analysis::observation_window(clock.now(), hours);
    std::unordered_map<std::string, analysis::CpuSeries> found;
    const std::string incomplete =
        query_project(monitoring, monitoring_request(project, detail::project_cpu_filter(zones), window), rate, wanted,
                      [&found](const std::string& id, const Value& series) { add_points(series, found[id]); });
    std::unordered_map<std::string, analysis::MemorySamples> memory;
    // Memory missed by an incomplete answer is only unmeasured: nothing to ask again for.
    query_project(monitoring, monitoring_request(project, detail::project_memory_filter(zones), window), rate, wanted,
                  [&memory](const std::string& id, const Value& series) { add_memory_points(series, memory[id]); });
    std::size_t uncovered = 0;
    for (const auto& [id, index] : wanted) {
      auto it = found.find(id);
      if (it != found.end())
        samples[index] = Samples{.series = std::move(it->second), .error = {}, .window = window};
      else if (incomplete.empty())
        samples[index] = Samples{.series = analysis::CpuSeries{}, .error = {}, .window = window};
      else
        ++uncovered;
      if (const auto used = memory.find(id); samples[index] && used != memory.end())
        samples[index]->memory = std::move(used->second);
    }
    if (!incomplete.empty())
      logger.warning("gcp_monitoring_query_incomplete",
                     {{"project", project}, {"error", incomplete}, {"instances", static_cast<std::int64_t>(uncovered)}});
  }
  // Each of these queries stands alone and logs nothing, so they may end in any order.
  std::vector<std::size_t> alone;
  for (std::size_t i = 0; i < visits.size(); ++i)
    if (visits[i].kind == Visit::Kind::Instance && !samples[i]) alone.push_back(i);
  platform::run_bounded(alone.size(), workers, [&](std::size_t index) {
    const std::size_t i = alone[index];
    rate.acquire();
    samples[i] = instance_samples(monitoring, project, visits[i].instance_id,
                                  analysis::observation_window(clock.now(), hours));
    if (!samples[i]->series || samples[i]->series->averages.empty()) return;  // nothing to size
    rate.acquire();
    samples[i]->memory = instance_memory(monitoring, project, visits[i].instance_id, samples[i]->window);
  });
  return samples;
}

std::optional<Value> instance_to_raw(const Visit& visit, const Samples& samples,
                                     const analysis::ClassificationThresholds& thresholds) {
  const Value& instance = visit.instance;
  const std::string& instance_id = visit.instance_id;
  if (!samples.series) {
    logger.error("gcp_monitoring_error", {{"instance_id", instance_id}, {"error", samples.error}});
    return std::nullopt;
  }
  const auto metrics = analysis::compute_cpu_metrics(*samples.series, samples.window, {"GCP", instance_id});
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
  add("region", visit.region);
  add("zone", visit.zone);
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
  analysis::append_memory_analysis(
      record, analysis::MemorySource::Agent,
      samples.memory ? analysis::compute_memory_metrics(*samples.memory, {"GCP", instance_id}) : std::nullopt);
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

namespace {

std::string zone_list(const std::vector<std::string>& zones) {
  std::string listed;
  for (const auto& zone : zones) listed += fmt::format(R"({}"{}")", listed.empty() ? "" : ", ", zone);
  return listed;
}

}  // namespace

std::string project_cpu_filter(const std::vector<std::string>& zones) {
  return fmt::format(R"(metric.type = "{}" AND resource.type = "gce_instance" AND resource.labels.zone = one_of({}))",
                     CPU_UTILIZATION_METRIC, zone_list(zones));
}

std::string memory_filter(std::string_view instance_id) {
  return fmt::format(R"(metric.type = "{}" AND metric.labels.state = "used" AND resource.labels.instance_id = "{}")",
                     MEMORY_PERCENT_METRIC, instance_id);
}

std::string project_memory_filter(const std::vector<std::string>& zones) {
  return fmt::format(
      R"(metric.type = "{}" AND metric.labels.state = "used" AND resource.type = "gce_instance" AND )"
      R"(resource.labels.zone = one_of({}))",
      MEMORY_PERCENT_METRIC, zone_list(zones));
}

}  // namespace detail

GcpDiscoveryOptions application_default_options() {
  auto found = sdk::find_default_credentials();
  GcpDiscoveryOptions options;
  options.credentials = std::move(found.credentials);
  if (found.project_id && !found.project_id->empty()) options.project_id = found.project_id;
  return options;
}

Records discover_gcp_workloads(const GcpScope& scope, StageReport& report,
                               const GcpDiscoveryOptions& options) {
  const Clients clients = make_clients(options);
  std::string project;
  if (options.project_id) project = *options.project_id;
  else if (options.credentials) project = options.credentials->project_id();
  if (project.empty()) throw InvalidArgumentError(std::string{MISSING_PROJECT_MESSAGE});

  const Clock& clock = options.clock != nullptr ? *options.clock : default_clock();
  // The zone list is the same for every region: read it once, at the first region.
  std::optional<std::vector<detail::Zone>> zones;
  std::vector<Visit> visits;
  const int workers = platform::requests_in_flight(options.requests_in_flight);
  try {
    // The walk first, then every zone's listing (at once where allowed), then the visits in
    // walk order. A failed listing ends the discovery with the first failure in walk order.
    std::vector<std::pair<std::string, std::string>> zone_walk;  // region, zone
    for (const auto& region : scope.regions) {
      if (!zones) zones = detail::list_zones(*clients.zones, project);
      for (auto& zone : detail::zones_for_region(*zones, region)) zone_walk.emplace_back(region, std::move(zone));
    }
    std::vector<std::vector<Value>> running(zone_walk.size());
    // Zones behind a failed one are not asked, as in a walk of one zone after another.
    std::atomic<std::size_t> first_failed{zone_walk.size()};
    platform::run_bounded(zone_walk.size(), workers, [&](std::size_t index) {
      if (index > first_failed.load()) return;
      try {
        auto listing = clients.instances->list(project, zone_walk[index].second);
        while (auto instance = listing.next())
          if (text_member(*instance, "status") == RUNNING_STATUS) running[index].push_back(std::move(*instance));
      } catch (...) {
        for (std::size_t seen = first_failed.load(); index < seen && !first_failed.compare_exchange_weak(seen, index);) {
        }
        throw;
      }
    });
    std::size_t next_zone = 0;
    for (const auto& region : scope.regions) {
      const std::size_t first_zone = next_zone;
      while (next_zone < zone_walk.size() && zone_walk[next_zone].first == region) ++next_zone;
      if (next_zone == first_zone) {
        visits.push_back({.kind = Visit::Kind::RegionWithoutZones, .region = region});
        continue;
      }
      visits.push_back({.kind = Visit::Kind::Region, .region = region,
                        .zones = static_cast<std::int64_t>(next_zone - first_zone)});
      for (std::size_t z = first_zone; z < next_zone; ++z) {
        for (auto& instance : running[z]) {
          std::string id = id_text(instance);
          visits.push_back({.kind = Visit::Kind::Instance, .region = region, .zones = 0, .zone = zone_walk[z].second,
                            .instance = std::move(instance), .instance_id = std::move(id)});
        }
      }
    }
  } catch (const sdk::RepeatedPageTokenError& error) {
    // Discovery yields all of its VMs or none: the scan is told why there are none.
    report.warn({.cloud = "gcp",
                 .stage = "discovery",
                 .what = fmt::format("{} stopped after {} pages (page token repeated)", error.operation(),
                                     error.pages()),
                 .kept = 0});
    throw;
  }

  const auto monitoring_rate = options.monitoring_rate ? options.monitoring_rate
                                                       : std::make_shared<platform::RateLimits>(platform::GOOGLE_MONITORING_READ_RATE);
  const auto samples = fetch_samples(*clients.monitoring, project, visits, clock, scope.observation_hours,
                                     options.metrics_fetch, monitoring_rate->for_key(project), workers);
  Records records;
  std::size_t metrics_failed = 0;
  for (std::size_t i = 0; i < visits.size(); ++i) {
    const Visit& visit = visits[i];
    switch (visit.kind) {
      case Visit::Kind::RegionWithoutZones:
        logger.info("gcp_region_no_zones", {{"region", visit.region}});
        break;
      case Visit::Kind::Region:
        logger.info("gcp_discovery_region", {{"region", visit.region}, {"zones", visit.zones}});
        break;
      case Visit::Kind::Instance: {
        if (!samples[i]->series) ++metrics_failed;
        auto record = instance_to_raw(visit, *samples[i], scope.thresholds);
        if (!record) break;
        logger.info("gcp_workload_discovered", {{"instance_id", (*record)["instance_id"]},
                                                {"instance_type", (*record)["instance_type"]}});
        records.push_back(std::move(*record));
        break;
      }
    }
  }
  logger.info("gcp_discovery_complete", {{"total", static_cast<std::int64_t>(records.size())}});
  // VMs whose CPU history could not be read are not passed off as absent.
  if (metrics_failed > 0)
    report.warn(metrics_failed_warning("gcp", metrics_failed, "project " + project, records.size()));
  return records;
}

}  // namespace kelvora::cloud::gcp
