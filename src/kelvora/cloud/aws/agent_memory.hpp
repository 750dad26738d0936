#pragma once
// Used memory as the CloudWatch agent publishes it. EC2 itself cannot see inside the guest,
// so memory history exists only where the agent runs, and the agent publishes under
// whatever dimensions its configuration appends: the series are found with ListMetrics,
// not guessed.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelvora/analysis/cpu_metrics.hpp"
#include "kelvora/analysis/memory_metrics.hpp"
#include "kelvora/cloud/aws/sdk/cloudwatch.hpp"

namespace kelvora::cloud::aws {

inline constexpr const char* AGENT_NAMESPACE = "CWAgent";
/// The agent's used-memory metric on Linux, and its nearest on Windows.
inline constexpr const char* LINUX_MEMORY_METRIC = "mem_used_percent";
inline constexpr const char* WINDOWS_MEMORY_METRIC = "Memory % Committed Bytes In Use";
inline constexpr const char* MEMORY_STATISTIC = "Average";

/// The series one instance's used memory is read from.
struct AgentMemorySeries {
  std::string metric_name;
  std::vector<sdk::MetricDimension> dimensions;
};

/// By instance id.
using AgentMemoryIndex = std::unordered_map<std::string, AgentMemorySeries>;

/// Which of the two metrics a region's running instances can publish.
struct AgentSystems {
  bool linux = false;
  bool windows = false;
};

/// The systems of running EC2 instances (`Platform` is "windows" on Windows, absent on Linux).
AgentSystems agent_systems(const std::vector<const Value*>& instances);

/// The agent's memory series of every instance listed in the region, one ListMetrics walk
/// per system in `systems`. An instance published
/// under several dimension sets is read from the one with the fewest dimensions (ties: the
/// first in name and value order), so the choice does not follow the listing's order; the
/// Linux metric wins over the Windows one. A listing that fails leaves the index empty and
/// logs `cloudwatch_agent_memory_unlisted` (info): memory is then simply unmeasured.
AgentMemoryIndex list_agent_memory_series(sdk::CloudWatchClient& cw, AgentSystems systems);

/// One instance's used-memory samples over the window, one GetMetricStatistics call per
/// piece; nothing when a call fails.
std::optional<analysis::MemorySamples> get_agent_memory(sdk::CloudWatchClient& cw, const AgentMemorySeries& series,
                                                        const analysis::SampleWindow& window);

}  // namespace kelvora::cloud::aws
