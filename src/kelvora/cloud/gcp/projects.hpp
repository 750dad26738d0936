#pragma once
// Several Google Cloud projects in one scan: checking the ids a person typed, finding the
// active projects the credentials can see (Resource Manager), and each project's VMs
// discovered side by side within the request budget.

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/cloud/gcp/discovery.hpp"
#include "kelvora/cloud/gcp/sdk/resource_manager.hpp"
#include "kelvora/core/scan_coverage.hpp"
#include "kelvora/platform/request_budget.hpp"

namespace kelvora::cloud::gcp {

/// Stands for every active project the credentials can see.
inline constexpr std::string_view ALL_PROJECTS = "all";
inline constexpr std::size_t PROJECT_ID_MIN_LENGTH = 6;
inline constexpr std::size_t PROJECT_ID_MAX_LENGTH = 30;
/// The lifecycle state of a project that can be scanned.
inline constexpr std::string_view ACTIVE_PROJECT_STATE = "ACTIVE";

/// Google's rule for project ids: 6 to 30 lowercase letters, digits and hyphens, starting
/// with a letter and not ending with a hyphen.
bool valid_project_id(std::string_view id);

/// `InvalidArgumentError` naming `id` when it breaks Google's rule.
void check_project_id(std::string_view id);

/// The projects a request comes to, in order: for "all", every ACTIVE project of the
/// search (all pages); otherwise each id once, in the order given, named by its
/// `displayName` when the project can be looked up (a failed look-up leaves the name
/// empty: the discovery then says what is wrong). The search's failure propagates; a search
/// cut short after some projects keeps them, with a warning in `report`.
std::vector<ScopeOutcome> resolve_projects(const std::vector<std::string>& requested, sdk::ProjectsClient& client,
                                           StageReport& report);

/// The regions the zone list of `project` names, ascending.
std::set<std::string> project_regions(sdk::ZonesClient& zones, const std::string& project);

struct GcpEstateOptions {
  /// Visit every region of each project's own zone list instead of `scope.regions`.
  bool all_regions = false;
  /// Projects read at once.
  int requests_in_flight = platform::DEFAULT_REQUESTS_IN_FLIGHT;
  /// Credentials and clients shared by every project; `project_id` is set per project.
  GcpDiscoveryOptions discovery{};
};

/// The raw workloads of every project of `projects` (those already marked not covered are
/// skipped), projects in order, each record ending in `account` (project id) and
/// `account_name` (project name). Each project's events are told together, in order. A
/// project whose discovery fails (no Compute Engine API, no access) is logged and listed
/// as not covered; the coverage ("gcp") goes to `report` either way, with each project's
/// warnings in order. Fails when no project could be read.
Records discover_gcp_estate(const GcpScope& scope, std::vector<ScopeOutcome> projects,
                            const GcpEstateOptions& options, StageReport& report);

}  // namespace kelvora::cloud::gcp
