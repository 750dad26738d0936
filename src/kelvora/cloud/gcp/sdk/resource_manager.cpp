#include "kelvora/cloud/gcp/sdk/resource_manager.hpp"

#include "kelvora/core/errors.hpp"

namespace kelvora::cloud::gcp::sdk {

namespace {

class RestProjectsClient final : public ProjectsClient {
 public:
  explicit RestProjectsClient(std::shared_ptr<detail::RestSession> session) : session_(std::move(session)) {}

  Pager search(const std::string& query) override {
    detail::Query parameters;
    if (!query.empty()) parameters.emplace_back("query", query);
    return session_->list("/projects:search", std::move(parameters), "projects",
                          "Resource Manager projects.search");
  }

  Value get(const std::string& project_id) override {
    if (project_id.empty()) throw InvalidArgumentError("a Resource Manager project lookup needs a project id");
    return session_->get("/projects/" + detail::path_segment(project_id), {}, "Resource Manager projects.get");
  }

 private:
  std::shared_ptr<detail::RestSession> session_;
};

}  // namespace

std::shared_ptr<ProjectsClient> make_projects_client(std::shared_ptr<Credentials> credentials,
                                                     std::shared_ptr<platform::HttpClient> http,
                                                     const ClientOptions& options) {
  return std::make_shared<RestProjectsClient>(std::make_shared<detail::RestSession>(
      std::move(credentials), std::move(http), RESOURCE_MANAGER_ENDPOINT, options));
}

}  // namespace kelvora::cloud::gcp::sdk
