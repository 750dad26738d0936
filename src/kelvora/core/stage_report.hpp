#pragma once
// What one stage of a scan has to say beside its results: the warnings that its data is
// incomplete and which scopes it read. Each stage writes its own report, so two scans in one
// process, or two stages side by side, never mix their notes; the engine puts the stages'
// reports together in scan order.

#include <mutex>
#include <vector>

#include "kelvora/core/scan_coverage.hpp"
#include "kelvora/core/scan_warnings.hpp"

namespace kelvora {

class StageReport {
 public:
  StageReport() = default;
  StageReport(StageReport&& other) noexcept;
  StageReport& operator=(StageReport&& other) noexcept;
  StageReport(const StageReport&) = delete;
  StageReport& operator=(const StageReport&) = delete;
  ~StageReport() = default;

  /// Adds a warning, its text redacted. Safe from any thread.
  void warn(ScanWarning warning);
  /// Records a cloud's coverage, its errors redacted; a later record for the same cloud
  /// replaces the earlier one. Safe from any thread.
  void cover(CloudCoverage coverage);
  /// Adds everything `later` holds after what this report holds.
  void append(StageReport&& later);

  /// In the order they were added. Not while another thread still writes.
  const std::vector<ScanWarning>& warnings() const { return warnings_; }
  /// In the order the clouds were first recorded. Not while another thread still writes.
  const std::vector<CloudCoverage>& coverage() const { return coverage_; }

  std::vector<ScanWarning> take_warnings();
  std::vector<CloudCoverage> take_coverage();

 private:
  void cover_locked(CloudCoverage coverage);

  std::mutex mutex_;
  std::vector<ScanWarning> warnings_;
  std::vector<CloudCoverage> coverage_;
};

}  // namespace kelvora
