#pragma once
// Cloud Resource Manager v3 projects: the projects the credentials can see, and one
// project by id. Items are the API's JSON resources (`projectId`, `displayName`, `state`).

#include <memory>
#include <string>
#include <string_view>

#include "kelvora/cloud/gcp/sdk/credentials.hpp"
#include "kelvora/cloud/gcp/sdk/pager.hpp"
#include "kelvora/cloud/gcp/sdk/rest.hpp"
#include "kelvora/platform/http.hpp"

namespace kelvora::cloud::gcp::sdk {

/// Cloud Resource Manager API v3.
inline constexpr std::string_view RESOURCE_MANAGER_ENDPOINT = "https://cloudresourcemanager.googleapis.com/v3";

class ProjectsClient {
 public:
  virtual ~ProjectsClient() = default;
  /// projects.search with `query` (empty: no filter): every project, page by page.
  virtual Pager search(const std::string& query) = 0;
  /// projects.get of one project id.
  virtual Value get(const std::string& project_id) = 0;
};

/// With no credentials, the application-default ones are looked up now; with no HTTP
/// client, the default one is built.
std::shared_ptr<ProjectsClient> make_projects_client(std::shared_ptr<Credentials> credentials = nullptr,
                                                     std::shared_ptr<platform::HttpClient> http = nullptr,
                                                     const ClientOptions& options = {});

}  // namespace kelvora::cloud::gcp::sdk
