#include "kelvora/cloud/gcp/projects.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>

#include "kelvora/cloud/gcp/sdk/errors.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/scan_warnings.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora::cloud::gcp {

namespace {

const log::Logger logger{"kelvora.cloud.gcp.projects"};

std::string text_member(const Value& item, const char* key) {
  const auto it = item.is_object() ? item.find(key) : item.end();
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// What one project's discovery came to, held until the projects before it are told.
struct ProjectRun {
  Records records;
  std::vector<log::Event> events;
  std::string error;
  StageReport report;
};

ProjectRun read_project(const GcpScope& scope, const GcpEstateOptions& options, const std::string& project) {
  ProjectRun run;
  log::ThreadBuffer buffer;
  try {
    GcpDiscoveryOptions discovery = options.discovery;
    discovery.project_id = project;
    GcpScope project_scope = scope;
    if (options.all_regions) {
      auto zones = discovery.zones_client ? discovery.zones_client : sdk::make_zones_client(discovery.credentials);
      discovery.zones_client = zones;
      project_scope.regions = project_regions(*zones, project);
    }
    run.records = discover_gcp_workloads(project_scope, run.report, discovery);
  } catch (const std::exception& error) {
    run.error = short_error(error);
    logger.warning("gcp_project_failed", {{"project_id", project}, {"error", run.error}});
  }
  run.events = buffer.take();
  return run;
}

}  // namespace

bool valid_project_id(std::string_view id) {
  if (id.size() < PROJECT_ID_MIN_LENGTH || id.size() > PROJECT_ID_MAX_LENGTH) return false;
  if (id.front() < 'a' || id.front() > 'z' || id.back() == '-') return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

void check_project_id(std::string_view id) {
  if (valid_project_id(id)) return;
  throw InvalidArgumentError(fmt::format(
      "invalid Google Cloud project id {}: {} to {} lowercase letters, digits or hyphens, starting with a letter "
      "and not ending with a hyphen",
      kelvora::quoted(id), PROJECT_ID_MIN_LENGTH, PROJECT_ID_MAX_LENGTH));
}

std::vector<ScopeOutcome> resolve_projects(const std::vector<std::string>& requested, sdk::ProjectsClient& client,
                                           StageReport& report) {
  std::vector<ScopeOutcome> projects;
  if (requested.size() == 1 && requested.front() == ALL_PROJECTS) {
    auto listing = client.search(fmt::format("state:{}", ACTIVE_PROJECT_STATE));
    for (;;) {
      std::optional<Value> project;
      try {
        project = listing.next();
      } catch (const sdk::RepeatedPageTokenError& error) {
        // A listing that goes round in circles keeps what it listed, said as partial; with
        // nothing listed the failure is the answer.
        if (projects.empty()) throw;
        report.warn({.cloud = "gcp",
                     .stage = "projects",
                     .what = fmt::format("listing stopped after {} pages ({})", error.pages(), error.what()),
                     .kept = static_cast<std::int64_t>(projects.size())});
        break;
      }
      if (!project) break;
      // The query already asks for active ones; a project being deleted may still slip in.
      if (text_member(*project, "state") != ACTIVE_PROJECT_STATE) continue;
      const std::string id = text_member(*project, "projectId");
      if (id.empty()) continue;
      // The id goes into request paths: one that breaks Google's rule ("../x") is never used,
      // and one listed twice is read once.
      if (!valid_project_id(id)) {
        logger.warning("gcp_project_id_invalid", {{"project_id", id}});
        continue;
      }
      if (std::any_of(projects.begin(), projects.end(), [&](const ScopeOutcome& known) { return known.id == id; }))
        continue;
      projects.push_back({.id = id, .name = text_member(*project, "displayName")});
    }
    logger.info("gcp_projects_found", {{"count", projects.size()}});
    return projects;
  }
  for (const auto& id : requested) {
    if (std::any_of(projects.begin(), projects.end(), [&](const ScopeOutcome& known) { return known.id == id; }))
      continue;
    std::string name;
    try {
      name = text_member(client.get(id), "displayName");
    } catch (const std::exception& error) {
      logger.warning("gcp_project_lookup_failed", {{"project_id", id}, {"error", short_error(error)}});
    }
    projects.push_back({.id = id, .name = std::move(name)});
  }
  return projects;
}

std::set<std::string> project_regions(sdk::ZonesClient& zones, const std::string& project) {
  std::set<std::string> regions;
  for (const auto& zone : detail::list_zones(zones, project)) {
    std::string_view url = zone.region_url;
    while (url.ends_with('/')) url.remove_suffix(1);
    const auto slash = url.rfind('/');
    const std::string_view region = slash == std::string_view::npos ? url : url.substr(slash + 1);
    if (!region.empty()) regions.emplace(region);
  }
  return regions;
}

Records discover_gcp_estate(const GcpScope& scope, std::vector<ScopeOutcome> projects,
                            const GcpEstateOptions& options, StageReport& report) {
  std::vector<std::size_t> readable;
  for (std::size_t i = 0; i < projects.size(); ++i)
    if (projects[i].covered()) readable.push_back(i);
  std::vector<ProjectRun> runs(readable.size());
  platform::run_bounded(readable.size(), platform::requests_in_flight(options.requests_in_flight),
                        [&](std::size_t index) { runs[index] = read_project(scope, options, projects[readable[index]].id); });

  Records records;
  std::size_t covered = 0;
  for (std::size_t i = 0; i < readable.size(); ++i) {
    ScopeOutcome& project = projects[readable[i]];
    log::replay(std::move(runs[i].events));
    report.append(std::move(runs[i].report));
    if (!runs[i].error.empty()) {
      project.error = runs[i].error;
      continue;
    }
    ++covered;
    for (auto& record : runs[i].records) {
      record["account"] = project.id;
      record["account_name"] = project.name;
      records.push_back(std::move(record));
    }
  }
  CloudCoverage coverage{.cloud = "gcp", .regions = {}, .scopes = projects};
  if (!options.all_regions) coverage.regions.assign(scope.regions.begin(), scope.regions.end());
  report.cover(std::move(coverage));
  if (covered == 0)
    throw Error(projects.empty() ? "the credentials see no active Google Cloud project"
                                 : fmt::format("none of {} Google Cloud projects could be read", projects.size()),
                "GcpEstateError");
  return records;
}

}  // namespace kelvora::cloud::gcp
