#pragma once
// Google Cloud on loopback: Compute Engine, Cloud Monitoring, the Cloud Billing Catalog
// and the OAuth2 token endpoint under their real host names, behind the fake internet's
// CONNECT proxy and private CA. They answer like Google: camelCase fields, ids as text,
// `items` left out of empty pages, `nextPageToken` absent or "" on the last page,
// monitoring points newest first as fractions of 1, unit prices with `units` as text.
// The token endpoint checks the service account's signed assertion with the public half
// of a key generated for the run; the APIs take only the tokens it issued.
//
//   FakeGoogle google;                  // fill zones/instances/series/skus, then:
//   google.start();
//   env.apply(google.environment());    // HTTPS_PROXY, SSL_CERT_FILE, key file, no metadata

#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cloud/gcp/sdk/gcp_test_support.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "support/fake_internet.hpp"
#include "support/temp_dir.hpp"

namespace kelvora::cloud::gcp::testing {

inline constexpr const char* TOKEN_HOST = "oauth2.googleapis.com";
inline constexpr const char* COMPUTE_HOST = "compute.googleapis.com";
inline constexpr const char* MONITORING_HOST = "monitoring.googleapis.com";
inline constexpr const char* BILLING_HOST = "cloudbilling.googleapis.com";
inline constexpr const char* RESOURCE_MANAGER_HOST = "cloudresourcemanager.googleapis.com";
/// How the project-wide CPU query's filter begins.
inline constexpr const char* PROJECT_FILTER =
    R"(metric.type = "compute.googleapis.com/instance/cpu/utilization" AND resource.type = "gce_instance" AND )"
    R"(resource.labels.zone = one_of()";
/// The same for the Ops Agent's used memory.
inline constexpr const char* MEMORY_PROJECT_FILTER =
    R"(metric.type = "agent.googleapis.com/memory/percent_used" AND metric.labels.state = "used" AND )"
    R"(resource.type = "gce_instance" AND resource.labels.zone = one_of()";
inline constexpr const char* MEMORY_INSTANCE_FILTER =
    R"(metric.type = "agent.googleapis.com/memory/percent_used" AND metric.labels.state = "used" AND )"
    R"(resource.labels.instance_id = ")";

/// Whether a series answers a filter: its metric type, and its state label when the filter
/// names one (the agent writes one series per state).
inline bool answers_filter(const Value& series, const std::string& filter) {
  const std::string type = series["metric"]["type"].get<std::string>();
  if (filter.rfind("metric.type = \"" + type + "\"", 0) != 0) return false;
  const auto labels = series["metric"].find("labels");
  const std::string state = labels != series["metric"].end() && labels->contains("state") ? (*labels)["state"].get<std::string>() : "";
  return filter.find("metric.labels.state") == std::string::npos ||
         filter.find("metric.labels.state = \"" + state + "\"") != std::string::npos;
}

class FakeGoogle {
 public:
  /// The project of the key file; empty writes a key without one.
  explicit FakeGoogle(std::string key_project = "demo-project")
      : net_({TOKEN_HOST, COMPUTE_HOST, MONITORING_HOST, BILLING_HOST, RESOURCE_MANAGER_HOST}) {
    Value key = sdk::testing::service_account_info("https://oauth2.googleapis.com/token", key_project);
    if (key_project.empty()) key.erase("project_id");
    files::write_atomic(key_file(), key.dump(2));
  }

  // Served side by side from the workers: stop them before the content they read goes.
  ~FakeGoogle() { net_.stop(); }
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  /// Renames the project the key may read while the fake is serving.
  void move_to_project(std::string id) {
    std::lock_guard lock(mutex_);
    project = std::move(id);
  }

  // The project's content, set before `start()`.
  std::string project = "demo-project";
  std::vector<Value> zones;
  std::map<std::string, std::vector<Value>> instances;  ///< by zone name
  std::map<std::string, std::vector<Value>> series;     ///< by instance id
  std::vector<Value> skus;
  /// Machine types by zone name, served by the aggregated listing.
  std::map<std::string, std::vector<Value>> machine_types;
  /// Instance id → page of its time-series listing that answers 500 every time.
  std::map<std::string, std::size_t> broken_series_page;
  /// Page of the project-wide time-series query that answers 500 every time.
  std::optional<std::size_t> broken_project_page;
  /// Further projects the key may read: project id → zone name → instances (the zones
  /// are those of `zones`, as for `project`).
  std::map<std::string, std::map<std::string, std::vector<Value>>> more_projects;
  /// Projects whose Compute Engine API is not enabled: every Compute call answers 403.
  std::set<std::string> compute_disabled;
  /// The refusal of a disabled project quotes the request's Authorization header back, as
  /// some proxies and services do.
  bool quote_authorization = false;
  /// What Resource Manager's projects.search lists (and projects.get finds).
  std::vector<Value> resource_manager_projects;
  std::size_t page_size = 2;      ///< items per page of every listing
  std::size_t sku_page_size = 0;  ///< items per catalogue page; 0 = `page_size`

  /// Answers queued for requests whose path starts with the key ("/v1/services" …), each
  /// an HTTP status with Google's error document; consumed one per request.
  void fail_next(const std::string& path_prefix, int status, int times = 1) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < times; ++i) failures_[path_prefix].push_back(status);
  }

  /// Page tokens the catalogue hands out in turn, whatever token it was asked with (a
  /// service going round in circles); every such page holds the first SKUs. After
  /// `LOOPING_PAGE_BOUND` pages it ends, so a client that never stops still finishes.
  void loop_sku_tokens(std::vector<std::string> tokens) {
    std::lock_guard lock(mutex_);
    sku_token_cycle_ = std::move(tokens);
  }
  static constexpr int LOOPING_PAGE_BOUND = 50;

  void start() {
    net_.host(TOKEN_HOST).Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      token(req, res);
    });
    net_.host(COMPUTE_HOST).Get(R"(/compute/v1/projects/([^/]+)/zones)",
                                [this](const httplib::Request& req, httplib::Response& res) {
                                  if (!admit(req, res) || !compute_enabled(req, res)) return;
                                  page(req, res, zones, "items", page_size);
                                });
    net_.host(COMPUTE_HOST).Get(R"(/compute/v1/projects/([^/]+)/zones/([^/]+)/instances)",
                                [this](const httplib::Request& req, httplib::Response& res) {
                                  if (!admit(req, res) || !compute_enabled(req, res)) return;
                                  page(req, res, listed_under(instances_of(req.matches[1]), req.matches[2]), "items", page_size);
                                });
    net_.host(COMPUTE_HOST).Get(R"(/compute/v1/projects/([^/]+)/aggregated/machineTypes)",
                                [this](const httplib::Request& req, httplib::Response& res) {
                                  if (!admit(req, res)) return;
                                  aggregated_page(req, res);
                                });
    net_.host(COMPUTE_HOST).Get(R"(/compute/v1/projects/([^/]+)/regions)",
                                [this](const httplib::Request& req, httplib::Response& res) {
                                  if (!admit(req, res)) return;
                                  page(req, res, {Value{{"name", "europe-west1"}}}, "items", page_size);
                                });
    net_.host(MONITORING_HOST).Get(R"(/v3/projects/([^/]+)/timeSeries)",
                                   [this](const httplib::Request& req, httplib::Response& res) {
                                     if (!admit(req, res) || !valid_query(req, res)) return;
                                     const std::string filter = req.get_param_value("filter");
                                     if (filter.find(PROJECT_FILTER) == 0 || filter.find(MEMORY_PROJECT_FILTER) == 0)
                                       return project_query(req, res, filter);
                                     const auto quote = filter.rfind("= \"");
                                     const std::string id = filter.substr(quote + 3, filter.size() - quote - 4);
                                     const auto broken = broken_series_page.find(id);
                                     const std::size_t at = req.has_param("pageToken")
                                                                ? std::stoul(req.get_param_value("pageToken"))
                                                                : 0;
                                     if (broken != broken_series_page.end() && broken->second == at) {
                                       res.status = 500;
                                       res.set_content(error_document(500, "INTERNAL", "Internal error encountered.",
                                                                      "backendError").dump(),
                                                       "application/json");
                                       return;
                                     }
                                     std::vector<Value> answering;
                                     for (const auto& one : listed_under(series, id))
                                       if (answers_filter(one, filter)) answering.push_back(one);
                                     page(req, res, answering, "timeSeries", 1);
                                   });
    net_.host(BILLING_HOST).Get("/v1/services/6F81-5844-456A/skus",
                                [this](const httplib::Request& req, httplib::Response& res) {
                                  if (!admit(req, res)) return;
                                  if (looping_page(res)) return;
                                  page(req, res, skus, "skus", sku_page_size != 0 ? sku_page_size : page_size);
                                });
    net_.host(RESOURCE_MANAGER_HOST).Get("/v3/projects:search", [this](const httplib::Request& req, httplib::Response& res) {
      if (!admit(req, res)) return;
      page(req, res, resource_manager_projects, "projects", page_size);
    });
    net_.host(RESOURCE_MANAGER_HOST).Get(R"(/v3/projects/([^/:]+))", [this](const httplib::Request& req, httplib::Response& res) {
      // Resource Manager names the project in the path, but any known one may be read.
      const std::string id = req.matches[1];
      for (const auto& known : resource_manager_projects)
        if (known["projectId"] == id) {
          if (!admit_token(req, res)) return;
          res.set_content(known.dump(), "application/json");
          return;
        }
      res.status = 403;
      res.set_content(error_document(403, "PERMISSION_DENIED", "Permission denied on resource project " + id,
                                     "forbidden").dump(),
                      "application/json");
    });
    net_.start();
  }

  /// The environment of a user with this key behind this proxy, off Google Cloud.
  std::map<std::string, std::string> environment() const {
    auto env = net_.environment();
    env["GOOGLE_APPLICATION_CREDENTIALS"] = key_file().string();
    env["NO_GCE_CHECK"] = "true";
    env["CLOUDSDK_CONFIG"] = (dir_ / "gcloud").string();
    for (const char* name : {"GOOGLE_CLOUD_PROJECT", "GCLOUD_PROJECT", "CLOUDSDK_CORE_PROJECT",
                             "CLOUDSDK_ACTIVE_CONFIG_NAME", "GCE_METADATA_HOST", "GCE_METADATA_IP"})
      env[name] = "";
    return env;
  }

  std::filesystem::path key_file() const { return dir_ / "key.json"; }
  std::filesystem::path folder() const { return dir_.path(); }
  /// Requests per path (query left out), tokens issued, CONNECT targets.
  std::map<std::string, int> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int requests_under(const std::string& prefix) const {
    int n = 0;
    for (const auto& [path, count] : requests())
      if (path.rfind(prefix, 0) == 0) n += count;
    return n;
  }
  int tokens_issued() const { return tokens_issued_; }
  int tokens_refused() const { return tokens_refused_; }
  std::vector<std::string> connects() const { return net_.connects(); }

  static Value error_document(int status, const std::string& name, const std::string& message,
                              const std::string& reason) {
    return {{"error", {{"code", status}, {"message", message}, {"status", name},
                       {"errors", Value::array({{{"message", message}, {"domain", "global"}, {"reason", reason}}})}}}};
  }

 private:
  void token(const httplib::Request& req, httplib::Response& res) {
    const auto form = sdk::testing::form_fields(req.body);
    bool accepted = false;
    if (form.count("assertion") != 0 &&
        form.at("grant_type") == "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      try {
        const auto jwt = sdk::testing::decode_jwt(form.at("assertion"), sdk::testing::test_key().public_pem);
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
        accepted = jwt.signature_valid && jwt.header["alg"] == "RS256" &&
                   jwt.header["kid"] == "test-key-id-0001" &&
                   jwt.claims["aud"] == "https://oauth2.googleapis.com/token" &&
                   jwt.claims["iss"] == "scanner@demo-project.iam.gserviceaccount.com" &&
                   jwt.claims["scope"] == "https://www.googleapis.com/auth/cloud-platform" &&
                   jwt.claims["iat"].get<long long>() <= now + 60 && jwt.claims["exp"].get<long long>() > now;
      } catch (const std::exception&) {
        accepted = false;
      }
    }
    if (!accepted) {
      ++tokens_refused_;
      res.status = 400;
      res.set_content(R"({"error": "invalid_grant", "error_description": "Invalid JWT Signature."})",
                      "application/json");
      return;
    }
    const std::string issued = "ya29.fake-" + std::to_string(++tokens_issued_);
    {
      std::lock_guard lock(mutex_);
      tokens_.insert(issued);
    }
    res.set_content(sdk::testing::token_answer(issued, 3599), "application/json");
  }

  // Requests are served side by side: looking up must never insert into the shared maps.
  static const std::vector<Value>& listed_under(const std::map<std::string, std::vector<Value>>& lists,
                                                const std::string& key) {
    static const std::vector<Value> none;
    const auto found = lists.find(key);
    return found != lists.end() ? found->second : none;
  }

  const std::map<std::string, std::vector<Value>>& instances_of(const std::string& project_id) const {
    const auto more = more_projects.find(project_id);
    return more != more_projects.end() ? more->second : instances;
  }

  bool compute_enabled(const httplib::Request& req, httplib::Response& res) {
    if (compute_disabled.count(req.matches[1]) == 0) return true;
    res.status = 403;
    std::string message =
        "Compute Engine API has not been used in project " + std::string(req.matches[1]) + " before or it is disabled.";
    if (quote_authorization) message = "Request with " + req.get_header_value("Authorization") + " refused: " + message;
    res.set_content(error_document(403, "PERMISSION_DENIED", message, "accessNotConfigured").dump(), "application/json");
    return false;
  }

  bool admit_token(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    ++requests_[req.path];
    const std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) == 0 && tokens_.count(auth.substr(7)) != 0) return true;
    res.status = 401;
    return false;
  }

  /// Counts the request, checks its bearer token and plays a queued failure.
  bool admit(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    ++requests_[req.path];
    const std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) != 0 || tokens_.count(auth.substr(7)) == 0) {
      res.status = 401;
      res.set_content(error_document(401, "UNAUTHENTICATED", "Request had invalid authentication credentials.",
                                     "authError").dump(),
                      "application/json");
      return false;
    }
    if (req.matches.size() > 1 && req.matches[1] != project && more_projects.count(req.matches[1]) == 0 &&
        compute_disabled.count(req.matches[1]) == 0) {
      res.status = 403;
      res.set_content(error_document(403, "PERMISSION_DENIED", "Permission denied on project " +
                                     std::string(req.matches[1]), "forbidden").dump(),
                      "application/json");
      return false;
    }
    for (auto& [prefix, queue] : failures_) {
      if (req.path.rfind(prefix, 0) != 0 || queue.empty()) continue;
      const int status = queue.front();
      queue.pop_front();
      res.status = status;
      if (status == 403)
        res.set_content(error_document(403, "PERMISSION_DENIED",
                                       "Cloud Billing API has not been used in project 1 before or it is disabled.",
                                       "accessNotConfigured").dump(),
                        "application/json");
      else if (status == 429)
        res.set_content(error_document(429, "RESOURCE_EXHAUSTED", "Quota exceeded.", "rateLimitExceeded").dump(),
                        "application/json");
      else
        res.set_content(error_document(status, "INTERNAL", "Internal error encountered.", "backendError").dump(),
                        "application/json");
      return false;
    }
    return true;
  }

  /// The monitoring query must be the one Google documents: whole-second RFC 3339 bounds,
  /// 5-minute means, the full view.
  static bool valid_query(const httplib::Request& req, httplib::Response& res) {
    auto whole_seconds = [](const std::string& t) { return t.size() == 20 && t.back() == 'Z'; };
    const std::string filter = req.get_param_value("filter");
    const bool ok = whole_seconds(req.get_param_value("interval.startTime")) &&
                    whole_seconds(req.get_param_value("interval.endTime")) &&
                    req.get_param_value("aggregation.alignmentPeriod") == "300s" &&
                    req.get_param_value("aggregation.perSeriesAligner") == "ALIGN_MEAN" &&
                    req.get_param_value("view") == "FULL" &&
                    (filter.rfind("metric.type = \"compute.googleapis.com/instance/cpu/utilization\" AND "
                                  "resource.labels.instance_id = \"", 0) == 0 ||
                     filter.rfind(MEMORY_INSTANCE_FILTER, 0) == 0 ||
                     ((filter.rfind(PROJECT_FILTER, 0) == 0 || filter.rfind(MEMORY_PROJECT_FILTER, 0) == 0) &&
                      filter.back() == ')'));
    if (!ok) {
      res.status = 400;
      res.set_content(error_document(400, "INVALID_ARGUMENT", "Field filter had an invalid value", "badRequest").dump(),
                      "application/json");
    }
    return ok;
  }

  /// The project-wide query: every series of the instances listed in the filter's zones,
  /// zone by zone, `page_size` series a page. The series of an instance with a broken page
  /// are left out and the answer says so in `executionErrors`, as when one of Google's
  /// shards does not answer in time; `broken_project_page` fails that page outright.
  void project_query(const httplib::Request& req, httplib::Response& res, const std::string& filter) {
    std::vector<Value> all;
    bool partial = false;
    for (const auto& [zone, listed] : instances_of(req.matches[1])) {
      if (filter.find("\"" + zone + "\"") == std::string::npos) continue;
      for (const auto& instance : listed) {
        const std::string id = instance["id"].get<std::string>();
        if (broken_series_page.count(id) != 0) {
          partial = partial || !listed_under(series, id).empty();
          continue;
        }
        for (const auto& one : listed_under(series, id))
          if (answers_filter(one, filter)) all.push_back(one);
      }
    }
    const std::size_t at = req.has_param("pageToken") ? std::stoul(req.get_param_value("pageToken")) : 0;
    if (broken_project_page && *broken_project_page * page_size == at) {
      res.status = 500;
      res.set_content(error_document(500, "INTERNAL", "Internal error encountered.", "backendError").dump(),
                      "application/json");
      return;
    }
    page(req, res, all, "timeSeries", page_size);
    if (partial) {
      Value body = json::parse(res.body);
      body["executionErrors"] = Value::array({{{"code", 4}, {"message", "Deadline exceeded for some shards."}}});
      res.set_content(body.dump(), "application/json");
    }
  }

  bool looping_page(httplib::Response& res) {
    std::lock_guard lock(mutex_);
    if (sku_token_cycle_.empty()) return false;
    const int served = looping_pages_++;
    Value body = {{"skus", Value::array()}};
    for (std::size_t i = 0; i < std::min<std::size_t>(skus.size(), 2); ++i) body["skus"].push_back(skus[i]);
    if (served + 1 < LOOPING_PAGE_BOUND)
      body["nextPageToken"] = sku_token_cycle_[static_cast<std::size_t>(served) % sku_token_cycle_.size()];
    res.set_content(body.dump(), "application/json");
    return true;
  }

  /// One page: tokens are offsets; the last page has no token, or "" every other listing.
  void page(const httplib::Request& req, httplib::Response& res, const std::vector<Value>& all,
            const char* key, std::size_t size) {
    const std::size_t start = req.has_param("pageToken") ? std::stoul(req.get_param_value("pageToken")) : 0;
    Value body = Value::object();
    if (start < all.size()) {
      Value items = Value::array();
      for (std::size_t i = start; i < std::min(all.size(), start + size); ++i) items.push_back(all[i]);
      body[key] = std::move(items);
    }
    if (start + size < all.size()) body["nextPageToken"] = std::to_string(start + size);
    else if (++last_pages_ % 2 == 0) body["nextPageToken"] = "";
    res.set_content(body.dump(), "application/json");
  }

  /// One page of the aggregated machine-type listing: `page_size` types, grouped under
  /// "zones/ZONE" keys; zones without types answer Google's "no results" warning.
  void aggregated_page(const httplib::Request& req, httplib::Response& res) {
    std::vector<std::pair<std::string, Value>> all;
    for (const auto& [zone, types] : machine_types)
      for (const auto& type : types) all.emplace_back(zone, type);
    const std::size_t start = req.has_param("pageToken") ? std::stoul(req.get_param_value("pageToken")) : 0;
    Value items = Value::object();
    for (std::size_t i = start; i < std::min(all.size(), start + page_size); ++i) {
      Value& scope = items["zones/" + all[i].first];
      Value type = all[i].second;
      type["zone"] = all[i].first;
      scope["machineTypes"].push_back(std::move(type));
    }
    if (start == 0)
      items["zones/us-east7-z"] = {{"warning", {{"code", "NO_RESULTS_ON_PAGE"},
                                                {"message", "There are no results for scope 'zones/us-east7-z' on this page."}}}};
    Value body = {{"kind", "compute#machineTypeAggregatedList"}, {"items", items}};
    if (start + page_size < all.size()) body["nextPageToken"] = std::to_string(start + page_size);
    res.set_content(body.dump(), "application/json");
  }

  kelvora::testing::TempDir dir_;
  kelvora::testing::FakeInternet net_;
  mutable std::mutex mutex_;
  std::map<std::string, int> requests_;
  std::map<std::string, std::deque<int>> failures_;
  std::set<std::string> tokens_;
  std::atomic<int> tokens_issued_{0};
  std::atomic<int> tokens_refused_{0};
  std::atomic<int> last_pages_{0};
  std::vector<std::string> sku_token_cycle_;
  int looping_pages_ = 0;
};

inline Value gce_instance(const std::string& id, const std::string& zone, const std::string& status,
                          const std::string& machine_type = "e2-medium") {
  return {{"kind", "compute#instance"},
          {"id", id},
          {"creationTimestamp", "2024-11-02T01:15:30.123-07:00"},
          {"name", "vm-" + id},
          {"machineType", "https://www.googleapis.com/compute/v1/projects/demo-project/zones/" + zone +
                              "/machineTypes/" + machine_type},
          {"status", status},
          {"zone", "https://www.googleapis.com/compute/v1/projects/demo-project/zones/" + zone},
          {"labels", {{"environment", "prod"}, {"criticality", "high"}}}};
}

/// A machine type as Compute Engine lists it.
inline Value gce_machine_type(const std::string& name, int guest_cpus, int memory_mb, bool shared_cpu = false,
                              int accelerators = 0) {
  Value type = {{"kind", "compute#machineType"}, {"id", "801016"}, {"name", name},
                {"description", std::to_string(guest_cpus) + " vCPUs"}, {"guestCpus", guest_cpus},
                {"memoryMb", memory_mb}, {"maximumPersistentDisks", 128}, {"isSharedCpu", shared_cpu}};
  if (accelerators > 0)
    type["accelerators"] = Value::array({{{"guestAcceleratorType", "nvidia-tesla-a100"},
                                          {"guestAcceleratorCount", accelerators}}});
  return type;
}

inline Value gce_zone(const std::string& name, const std::string& region) {
  return {{"kind", "compute#zone"}, {"id", "2231"}, {"name", name}, {"status", "UP"},
          {"region", "https://www.googleapis.com/compute/v1/projects/demo-project/regions/" + region}};
}

/// One series of 5-minute means, newest first.
inline Value cpu_time_series(const std::string& id, const std::vector<double>& oldest_first) {
  Value points = Value::array();
  for (auto it = oldest_first.rbegin(); it != oldest_first.rend(); ++it)
    points.push_back({{"interval", {{"startTime", "2025-05-01T09:00:00Z"}, {"endTime", "2025-05-01T09:05:00Z"}}},
                      {"value", {{"doubleValue", *it}}}});
  return {{"metric", {{"type", "compute.googleapis.com/instance/cpu/utilization"},
                      {"labels", {{"instance_name", "vm-" + id}}}}},
          {"resource", {{"type", "gce_instance"}, {"labels", {{"instance_id", id}, {"project_id", "demo-project"}}}}},
          {"metricKind", "GAUGE"},
          {"valueType", "DOUBLE"},
          {"points", points}};
}

/// The Ops Agent's memory use of one state ("used", "cached", …), in percent, newest first.
inline Value memory_time_series(const std::string& id, const std::vector<double>& oldest_first,
                                const std::string& state = "used") {
  Value series = cpu_time_series(id, oldest_first);
  series["metric"] = {{"type", "agent.googleapis.com/memory/percent_used"}, {"labels", {{"state", state}}}};
  return series;
}

inline Value billing_sku(const std::string& id, const std::string& description,
                         const std::vector<std::string>& regions, const std::string& units, int nanos,
                         const std::string& usage = "OnDemand", const std::string& family = "Compute",
                         const std::string& group = "N2Standard") {
  return {{"name", "services/6F81-5844-456A/skus/" + id},
          {"skuId", id},
          {"description", description},
          {"category", {{"serviceDisplayName", "Compute Engine"}, {"resourceFamily", family},
                        {"resourceGroup", group}, {"usageType", usage}}},
          {"serviceRegions", regions},
          {"pricingInfo", Value::array({{{"effectiveTime", "2025-05-01T00:00:00Z"},
                                         {"pricingExpression",
                                          {{"usageUnit", "h"}, {"displayQuantity", 1},
                                           {"tieredRates", Value::array({{{"startUsageAmount", 0},
                                                                          {"unitPrice", {{"currencyCode", "USD"},
                                                                                         {"units", units},
                                                                                         {"nanos", nanos}}}}})}}},
                                         {"currencyConversionRate", 1}}})},
          {"serviceProviderName", "Google"}};
}

}  // namespace kelvora::cloud::gcp::testing
