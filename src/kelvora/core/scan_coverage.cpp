#include "kelvora/core/scan_coverage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "kelvora/core/redact.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora {

namespace {

std::mutex& coverage_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<CloudCoverage>& pending_coverage() {
  static std::vector<CloudCoverage> coverage;
  return coverage;
}

std::string cloud_label(const std::string& cloud) {
  if (cloud == "aws") return "AWS";
  if (cloud == "azure") return "Azure";
  if (cloud == "gcp") return "GCP";
  return cloud;
}

}  // namespace

void record_cloud_coverage(CloudCoverage coverage) {
  for (ScopeOutcome& scope : coverage.scopes) scope.error = redact::redact(scope.error);
  const std::lock_guard lock(coverage_mutex());
  auto& pending = pending_coverage();
  const auto same = std::find_if(pending.begin(), pending.end(),
                                 [&](const CloudCoverage& known) { return known.cloud == coverage.cloud; });
  if (same != pending.end()) *same = std::move(coverage);
  else pending.push_back(std::move(coverage));
}

std::vector<CloudCoverage> take_scan_coverage() {
  const std::lock_guard lock(coverage_mutex());
  return std::exchange(pending_coverage(), {});
}

namespace {

// Scopes named on the one line; an estate with thousands failing would otherwise print a
// line of hundreds of KB.
constexpr std::size_t NAMED_UNCOVERED_SCOPES = 20;

}  // namespace

std::string scope_kind(const std::string& cloud) {
  if (cloud == "azure") return "subscriptions";
  if (cloud == "gcp") return "projects";
  return "accounts";
}

std::string coverage_line(const CloudCoverage& coverage) {
  std::vector<std::string> named;
  std::size_t uncovered = 0;
  for (const auto& scope : coverage.scopes) {
    if (scope.covered()) continue;
    if (++uncovered <= NAMED_UNCOVERED_SCOPES) named.push_back(fmt::format("{} ({})", scope.id, scope.error));
  }
  if (uncovered > named.size())
    named.push_back(fmt::format("and {} more (the dump's coverage lists them all)", uncovered - named.size()));
  const auto total = coverage.scopes.size();
  std::string line = fmt::format("{}: {} of {} {}", cloud_label(coverage.cloud), total - uncovered, total,
                                 scope_kind(coverage.cloud));
  if (!coverage.regions.empty())
    line += fmt::format(", {} region{} each", coverage.regions.size(), coverage.regions.size() == 1 ? "" : "s");
  if (uncovered > 0) line += fmt::format("; {} not covered: {}", uncovered, join(named, ", "));
  return line;
}

}  // namespace kelvora
