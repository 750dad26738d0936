#include "kelvora/core/scan_warnings.hpp"

#include <fmt/format.h>

#include <utility>

namespace kelvora {

ScanWarning metrics_failed_warning(std::string cloud, std::size_t vms, std::string_view where, std::size_t kept) {
  return {.cloud = std::move(cloud),
          .stage = "discovery",
          .what = fmt::format("metrics failed for {} VM{} in {}", vms, vms == 1 ? "" : "s", where),
          .kept = static_cast<std::int64_t>(kept)};
}

std::string scan_warning_text(const ScanWarning& warning) {
  std::string cloud = warning.cloud;
  if (warning.cloud == "aws") cloud = "AWS";
  else if (warning.cloud == "azure") cloud = "Azure";
  else if (warning.cloud == "gcp") cloud = "GCP";
  std::string stage = warning.stage;
  std::string unit = "kept";
  if (warning.stage == "pricing") {
    stage = "prices";
    unit = "rows";
  } else if (warning.stage == "discovery") {
    unit = "VMs";
  }
  return fmt::format("{} {} incomplete: {}; {} {}", cloud, stage, warning.what, warning.kept, unit);
}

}  // namespace kelvora
