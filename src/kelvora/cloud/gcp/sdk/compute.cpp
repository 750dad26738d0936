#include "kelvora/cloud/gcp/sdk/compute.hpp"

#include "kelvora/cloud/gcp/sdk/errors.hpp"
#include "kelvora/cloud/gcp/sdk/transport.hpp"

namespace kelvora::cloud::gcp::sdk {

namespace {

constexpr std::string_view ITEMS = "items";

std::string project_path(const std::string& project) {
  if (project.empty()) throw InvalidArgumentError("a Compute Engine listing needs a project");
  return "/projects/" + detail::path_segment(project);
}

class RestZonesClient final : public ZonesClient {
 public:
  explicit RestZonesClient(std::shared_ptr<detail::RestSession> session)
      : session_(std::move(session)) {}
  Pager list(const std::string& project) override {
    return session_->list(project_path(project) + "/zones", {}, std::string{ITEMS},
                          "Compute Engine zones.list");
  }

 private:
  std::shared_ptr<detail::RestSession> session_;
};

class RestInstancesClient final : public InstancesClient {
 public:
  explicit RestInstancesClient(std::shared_ptr<detail::RestSession> session)
      : session_(std::move(session)) {}
  Pager list(const std::string& project, const std::string& zone) override {
    if (zone.empty()) throw InvalidArgumentError("a Compute Engine instance listing needs a zone");
    return session_->list(
        project_path(project) + "/zones/" + detail::path_segment(zone) + "/instances", {},
        std::string{ITEMS}, "Compute Engine instances.list");
  }

 private:
  std::shared_ptr<detail::RestSession> session_;
};

class RestRegionsClient final : public RegionsClient {
 public:
  explicit RestRegionsClient(std::shared_ptr<detail::RestSession> session)
      : session_(std::move(session)) {}
  Pager list(const std::string& project) override {
    return session_->list(project_path(project) + "/regions", {}, std::string{ITEMS},
                          "Compute Engine regions.list");
  }

 private:
  std::shared_ptr<detail::RestSession> session_;
};

// The aggregated listing answers `items` as a map of zone scopes; the pager hands out
// the machine types of every scope in answer order, each tagged with its zone.
constexpr std::string_view ZONE_SCOPE_PREFIX = "zones/";
constexpr std::string_view MACHINE_TYPES_OPERATION = "Compute Engine machineTypes.aggregatedList";

Page machine_types_page(Value answer) {
  Page page;
  if (const auto it = answer.find(ITEMS); it != answer.end() && !it->is_null()) {
    if (!it->is_object())
      throw MalformedResponseError("Compute Engine machineTypes.aggregatedList answered with 'items' that is not a map");
    for (auto scope_it = it->begin(); scope_it != it->end(); ++scope_it) {
      const std::string& scope = scope_it.key();
      Value& entry = scope_it.value();
      if (!std::string_view(scope).starts_with(ZONE_SCOPE_PREFIX) || !entry.is_object()) continue;
      const auto types = entry.find("machineTypes");
      if (types == entry.end() || !types->is_array()) continue;  // a scope with a warning only
      const std::string zone = scope.substr(ZONE_SCOPE_PREFIX.size());
      for (auto& type : *types) {
        if (!type.is_object()) continue;
        type["zone"] = zone;
        page.items.push_back(std::move(type));
      }
    }
  }
  if (const auto it = answer.find("nextPageToken"); it != answer.end() && it->is_string())
    page.next_page_token = it->get<std::string>();
  return page;
}

class RestMachineTypesClient final : public MachineTypesClient {
 public:
  explicit RestMachineTypesClient(std::shared_ptr<detail::RestSession> session)
      : session_(std::move(session)) {}
  Pager aggregated_list(const std::string& project) override {
    const std::string path = project_path(project) + "/aggregated/machineTypes";
    return Pager(
        [session = session_, path](const std::string& page_token) {
          detail::Query query;
          if (!page_token.empty()) query.emplace_back("pageToken", page_token);
          return machine_types_page(session->get(path, query, MACHINE_TYPES_OPERATION));
        },
        std::string{MACHINE_TYPES_OPERATION});
  }

 private:
  std::shared_ptr<detail::RestSession> session_;
};

std::shared_ptr<detail::RestSession> compute_session(std::shared_ptr<Credentials> credentials,
                                                     std::shared_ptr<platform::HttpClient> http,
                                                     const ClientOptions& options) {
  return std::make_shared<detail::RestSession>(std::move(credentials), std::move(http),
                                               COMPUTE_ENDPOINT, options);
}

}  // namespace

std::shared_ptr<MachineTypesClient> make_machine_types_client(std::shared_ptr<Credentials> credentials,
                                                             std::shared_ptr<platform::HttpClient> http,
                                                             const ClientOptions& options) {
  return std::make_shared<RestMachineTypesClient>(
      compute_session(std::move(credentials), std::move(http), options));
}

std::shared_ptr<ZonesClient> make_zones_client(std::shared_ptr<Credentials> credentials,
                                               std::shared_ptr<platform::HttpClient> http,
                                               const ClientOptions& options) {
  return std::make_shared<RestZonesClient>(
      compute_session(std::move(credentials), std::move(http), options));
}

std::shared_ptr<InstancesClient> make_instances_client(std::shared_ptr<Credentials> credentials,
                                                       std::shared_ptr<platform::HttpClient> http,
                                                       const ClientOptions& options) {
  return std::make_shared<RestInstancesClient>(
      compute_session(std::move(credentials), std::move(http), options));
}

std::shared_ptr<RegionsClient> make_regions_client(std::shared_ptr<Credentials> credentials,
                                                   std::shared_ptr<platform::HttpClient> http,
                                                   const ClientOptions& options) {
  return std::make_shared<RestRegionsClient>(
      compute_session(std::move(credentials), std::move(http), options));
}

}  // namespace kelvora::cloud::gcp::sdk
