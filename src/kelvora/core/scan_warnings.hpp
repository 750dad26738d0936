#pragma once
// Notices that a price list or a discovery ended early. Adapters put them in their stage's
// report (core/stage_report); the engine collects them into the scan result, so the summary,
// the dump and the report can say the data is incomplete instead of presenting it as whole.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

struct ScanWarning {
  std::string cloud;  ///< "aws", "azure" or "gcp"
  std::string stage;  ///< "pricing" or "discovery"
  std::string what;   ///< why it stopped, e.g. "stopped at page 3 (not JSON)"
  std::int64_t kept = 0;  ///< records kept: price rows for "pricing", VMs for "discovery"

  bool operator==(const ScanWarning&) const = default;
};

/// VMs that were found but whose CPU history could not be read, in a region, subscription or
/// project (`where`): "metrics failed for 3 VMs in eu-west-1"; `kept` VMs were read there.
ScanWarning metrics_failed_warning(std::string cloud, std::size_t vms, std::string_view where, std::size_t kept);

/// The one line a person reads: "Azure prices incomplete: stopped at page 3 (not JSON);
/// 27 rows", "AWS discovery incomplete: …; 2 VMs".
std::string scan_warning_text(const ScanWarning& warning);

}  // namespace kelvora
