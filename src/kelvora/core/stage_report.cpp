#include "kelvora/core/stage_report.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "kelvora/core/redact.hpp"

namespace kelvora {

StageReport::StageReport(StageReport&& other) noexcept {
  const std::lock_guard lock(other.mutex_);
  warnings_ = std::move(other.warnings_);
  coverage_ = std::move(other.coverage_);
}

StageReport& StageReport::operator=(StageReport&& other) noexcept {
  if (this == &other) return *this;
  const std::scoped_lock lock(mutex_, other.mutex_);
  warnings_ = std::move(other.warnings_);
  coverage_ = std::move(other.coverage_);
  return *this;
}

void StageReport::warn(ScanWarning warning) {
  warning.what = redact::redact(warning.what);
  const std::lock_guard lock(mutex_);
  warnings_.push_back(std::move(warning));
}

void StageReport::cover(CloudCoverage coverage) {
  for (ScopeOutcome& scope : coverage.scopes) scope.error = redact::redact(scope.error);
  const std::lock_guard lock(mutex_);
  cover_locked(std::move(coverage));
}

void StageReport::cover_locked(CloudCoverage coverage) {
  const auto same = std::find_if(coverage_.begin(), coverage_.end(),
                                 [&](const CloudCoverage& known) { return known.cloud == coverage.cloud; });
  if (same != coverage_.end())
    *same = std::move(coverage);
  else
    coverage_.push_back(std::move(coverage));
}

void StageReport::append(StageReport&& later) {
  if (this == &later) return;
  const std::scoped_lock lock(mutex_, later.mutex_);
  std::move(later.warnings_.begin(), later.warnings_.end(), std::back_inserter(warnings_));
  later.warnings_.clear();
  for (CloudCoverage& coverage : later.coverage_) cover_locked(std::move(coverage));
  later.coverage_.clear();
}

std::vector<ScanWarning> StageReport::take_warnings() {
  const std::lock_guard lock(mutex_);
  return std::exchange(warnings_, {});
}

std::vector<CloudCoverage> StageReport::take_coverage() {
  const std::lock_guard lock(mutex_);
  return std::exchange(coverage_, {});
}

}  // namespace kelvora
