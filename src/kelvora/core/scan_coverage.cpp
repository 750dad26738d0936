#include "kelvora/core/scan_coverage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "kelvora/core/text.hpp"

namespace kelvora {

namespace {

std::string cloud_label(const std::string& cloud) {
  if (cloud == "aws") return "AWS";
  if (cloud == "azure") return "Azure";
  if (cloud == "gcp") return "GCP";
  return cloud;
}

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
