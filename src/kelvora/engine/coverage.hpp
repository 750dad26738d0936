#pragma once
// Which discovered VMs ended without a decision pack, and why, in words a reader of the
// summary or the report understands without the log.

#include <string>
#include <vector>

#include "kelvora/engine/result.hpp"

namespace kelvora::engine {

/// A discovered VM that has no decision pack.
struct UnanalysedWorkload {
  std::string workload_id;
  std::string provider;       ///< as discovered ("AWS", "Azure", "GCP")
  std::string region;         ///< as discovered (an AWS region code, not a price-list label)
  std::string instance_type;
  std::string reason;         ///< lower-case words, no full stop: "no candidate in its band"
};

/// Every profiled workload (and every raw workload that has no profile) without a
/// decision pack, in scan order, each with the first reason that explains it: a cloud
/// whose offers are not compared, no candidate search, no price list or no price row for
/// its current size, no candidate in its band, or a pack that could not be built.
std::vector<UnanalysedWorkload> unanalysed_workloads(const ScanResult& result);

/// "AWS", "Azure", "Google Cloud"; any other name as it stands.
std::string cloud_display_name(std::string_view provider);

}  // namespace kelvora::engine
