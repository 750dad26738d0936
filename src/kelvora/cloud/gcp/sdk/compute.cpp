#include "kelvora/cloud/gcp/sdk/compute.hpp"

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

std::shared_ptr<detail::RestSession> compute_session(std::shared_ptr<Credentials> credentials,
                                                     std::shared_ptr<platform::HttpClient> http,
                                                     const ClientOptions& options) {
  return std::make_shared<detail::RestSession>(std::move(credentials), std::move(http),
                                               COMPUTE_ENDPOINT, options);
}

}  // namespace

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
