#include "kelvora/core/scan_coverage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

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

std::string scope_kind(const std::string& cloud) {
  if (cloud == "azure") return "subscriptions";
  if (cloud == "gcp") return "projects";
  return "accounts";
}

std::string coverage_line(const CloudCoverage& coverage) {
  std::vector<std::string> missing;
  for (const auto& scope : coverage.scopes)
    if (!scope.covered()) missing.push_back(fmt::format("{} ({})", scope.id, scope.error));
  const auto total = coverage.scopes.size();
  std::string line = fmt::format("{}: {} of {} {}", cloud_label(coverage.cloud), total - missing.size(), total,
                                 scope_kind(coverage.cloud));
  if (!coverage.regions.empty())
    line += fmt::format(", {} region{} each", coverage.regions.size(), coverage.regions.size() == 1 ? "" : "s");
  if (!missing.empty()) line += fmt::format("; {} not covered: {}", missing.size(), join(missing, ", "));
  return line;
}

}  // namespace kelvora
