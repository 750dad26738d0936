#pragma once
// Fake Google clients for the adapter tests: each listing is a script of pages, any of
// which may fail, and each client counts the listings it was asked for.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvora/cloud/gcp/sdk/billing.hpp"
#include "kelvora/cloud/gcp/sdk/compute.hpp"
#include "kelvora/cloud/gcp/sdk/errors.hpp"
#include "kelvora/cloud/gcp/sdk/monitoring.hpp"
#include "kelvora/core/json_io.hpp"

namespace kelvora::cloud::gcp::testing {

/// Pages of one listing; page i (from 0) is asked for with token "" for 0 and "page-i"
/// after. `fail_at` makes that page's request fail with `error`.
struct Script {
  std::vector<std::vector<Value>> pages = {{}};
  std::optional<std::size_t> fail_at = std::nullopt;
  std::string error = "Compute Engine API has not been used in project demo before or it is disabled.";
  /// A token that repeats itself after the first page (a broken server).
  bool repeat_token = false;

  static Script of(std::vector<Value> items) { return Script{.pages = {std::move(items)}}; }
  static Script failing(std::size_t page, std::vector<std::vector<Value>> pages = {{}}) {
    return Script{.pages = std::move(pages), .fail_at = page};
  }
};

inline sdk::Pager play(const Script& script, int* requests = nullptr) {
  return sdk::Pager([script, requests](const std::string& token) {
    if (requests != nullptr) ++*requests;
    const std::size_t index = token.empty() ? 0 : std::stoul(token.substr(token.find('-') + 1));
    if (script.fail_at && *script.fail_at == index)
      throw sdk::GoogleApiError(script.error, "PERMISSION_DENIED", 403, "accessNotConfigured");
    sdk::Page page;
    page.items = script.pages.at(index);
    if (script.repeat_token) page.next_page_token = "page-1";
    else if (index + 1 < script.pages.size()) page.next_page_token = "page-" + std::to_string(index + 1);
    return page;
  });
}

class FakeZones : public sdk::ZonesClient {
 public:
  explicit FakeZones(Script script) : script_(std::move(script)) {}
  sdk::Pager list(const std::string& project) override {
    projects.push_back(project);
    return play(script_, &requests);
  }
  std::vector<std::string> projects;
  int requests = 0;

 private:
  Script script_;
};

class FakeInstances : public sdk::InstancesClient {
 public:
  /// Zones without a script have no instances.
  std::map<std::string, Script> zones;
  std::vector<std::string> listed;
  sdk::Pager list(const std::string&, const std::string& zone) override {
    // Discovery lists zones from several threads.
    const std::lock_guard lock(mutex_);
    listed.push_back(zone);
    const auto it = zones.find(zone);
    return play(it == zones.end() ? Script{} : it->second);
  }

 private:
  std::mutex mutex_;
};

class FakeMonitoring : public sdk::MetricServiceClient {
 public:
  /// Keyed by instance id (read back from the filter); ids without a script get no series.
  std::map<std::string, Script> series;
  std::vector<sdk::ListTimeSeriesRequest> requests;
  /// The pages of the project-wide query (page i asked for with "" for 0, "page-i" after);
  /// `project_fail_at` makes that page's request fail.
  std::vector<sdk::TimeSeriesPage> project_pages;
  std::optional<std::size_t> project_fail_at;
  std::vector<sdk::ListTimeSeriesRequest> page_requests;
  std::vector<std::string> page_tokens;
  /// Used-memory queries are kept apart: served from these, recorded in `memory_requests`.
  std::map<std::string, Script> memory_series;
  std::vector<sdk::TimeSeriesPage> memory_project_pages;
  std::vector<sdk::ListTimeSeriesRequest> memory_requests;

  static bool asks_memory(const sdk::ListTimeSeriesRequest& request) {
    return request.filter.find("agent.googleapis.com/memory") != std::string::npos;
  }

  sdk::TimeSeriesPage list_time_series_page(const sdk::ListTimeSeriesRequest& request,
                                            const std::string& page_token) override {
    const std::lock_guard lock(mutex_);
    if (asks_memory(request)) {
      memory_requests.push_back(request);
      const std::size_t index = page_token.empty() ? 0 : std::stoul(page_token.substr(page_token.find('-') + 1));
      return index < memory_project_pages.size() ? memory_project_pages[index] : sdk::TimeSeriesPage{};
    }
    page_requests.push_back(request);
    page_tokens.push_back(page_token);
    const std::size_t index = page_token.empty() ? 0 : std::stoul(page_token.substr(page_token.find('-') + 1));
    if (project_fail_at && *project_fail_at == index)
      throw sdk::GoogleApiError("The service is currently unavailable.", "UNAVAILABLE", 503, "backendError");
    if (index >= project_pages.size()) return {};
    return project_pages[index];
  }

  sdk::Pager list_time_series(const sdk::ListTimeSeriesRequest& request) override {
    // Discovery queries instances from several threads.
    const std::lock_guard lock(mutex_);
    const bool memory = asks_memory(request);
    (memory ? memory_requests : requests).push_back(request);
    const auto quote = request.filter.rfind("= \"");
    const std::string id = request.filter.substr(quote + 3, request.filter.size() - quote - 4);
    const auto& scripts = memory ? memory_series : series;
    const auto it = scripts.find(id);
    return play(it == scripts.end() ? Script{} : it->second);
  }

 private:
  std::mutex mutex_;
};

class FakeCatalog : public sdk::CloudCatalogClient {
 public:
  explicit FakeCatalog(Script script) : script_(std::move(script)) {}
  sdk::Pager list_skus(const std::string& parent) override {
    parents.push_back(parent);
    return play(script_, &requests);
  }
  std::vector<std::string> parents;
  int requests = 0;

 private:
  Script script_;
};

inline Value zone(const std::string& name, const std::string& region) {
  Value z = {{"kind", "compute#zone"}, {"id", "2231"}, {"name", name}};
  if (!region.empty())
    z["region"] = "https://www.googleapis.com/compute/v1/projects/demo/regions/" + region;
  return z;
}

/// A time series whose points hold these fractions, newest first as Google sends them; with
/// `instance_id`, labelled with it as a project-wide answer labels each series.
inline Value cpu_series(const std::vector<double>& fractions, const std::string& instance_id = {}) {
  Value points = Value::array();
  for (auto it = fractions.rbegin(); it != fractions.rend(); ++it)
    points.push_back({{"interval", {{"startTime", "2025-05-01T09:00:00Z"}, {"endTime", "2025-05-01T09:00:00Z"}}},
                      {"value", {{"doubleValue", *it}}}});
  Value resource = {{"type", "gce_instance"}};
  if (!instance_id.empty()) resource["labels"] = {{"instance_id", instance_id}, {"zone", "europe-west1-b"}};
  return {{"metric", {{"type", "compute.googleapis.com/instance/cpu/utilization"}}},
          {"resource", std::move(resource)},
          {"metricKind", "GAUGE"},
          {"valueType", "DOUBLE"},
          {"points", points}};
}

}  // namespace kelvora::cloud::gcp::testing
