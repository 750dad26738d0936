#include "kelvora/cloud/aws/agent_memory.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <tuple>

#include "kelvora/cloud/aws/discovery.hpp"
#include "kelvora/cloud/aws/sdk/paging.hpp"
#include "kelvora/core/log.hpp"

namespace kelvora::cloud::aws {

namespace {

const log::Logger logger{"kelvora.cloud.aws.agent_memory"};

std::optional<std::string> instance_of(const sdk::ListedMetric& metric) {
  for (const auto& dimension : metric.dimensions)
    if (dimension.name == "InstanceId" && !dimension.value.empty()) return dimension.value;
  return std::nullopt;
}

// Fewer dimensions first, then by names and values.
bool preferred(const AgentMemorySeries& a, const AgentMemorySeries& b) {
  const auto key = [](const AgentMemorySeries& s) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& d : s.dimensions) pairs.emplace_back(d.name, d.value);
    std::sort(pairs.begin(), pairs.end());
    return std::tuple(s.dimensions.size(), std::move(pairs));
  };
  return key(a) < key(b);
}

}  // namespace

AgentSystems agent_systems(const std::vector<const Value*>& instances) {
  AgentSystems systems;
  for (const Value* instance : instances) {
    const auto platform = instance->find("Platform");
    const bool windows = platform != instance->end() && platform->is_string() && *platform == "windows";
    (windows ? systems.windows : systems.linux) = true;
  }
  return systems;
}

AgentMemoryIndex list_agent_memory_series(sdk::CloudWatchClient& cw, AgentSystems systems) {
  AgentMemoryIndex index;
  std::vector<const char*> metrics;
  if (systems.linux) metrics.push_back(LINUX_MEMORY_METRIC);
  if (systems.windows) metrics.push_back(WINDOWS_MEMORY_METRIC);
  try {
    for (const char* metric_name : metrics) {
      AgentMemoryIndex found;
      sdk::ListMetricsRequest request{.metric_namespace = AGENT_NAMESPACE, .metric_name = metric_name, .next_token = {}};
      sdk::PageTokens tokens("ListMetrics");
      do {
        sdk::ListMetricsPage page = cw.list_metrics(request);
        for (auto& metric : page.metrics) {
          const auto instance = instance_of(metric);
          if (!instance || metric.metric_name != metric_name) continue;
          AgentMemorySeries series{.metric_name = metric.metric_name, .dimensions = std::move(metric.dimensions)};
          const auto [it, added] = found.try_emplace(*instance, series);
          if (!added && preferred(series, it->second)) it->second = std::move(series);
        }
        request.next_token = tokens.next(std::move(page.next_token));
      } while (request.next_token);
      for (auto& [instance, series] : found) index.try_emplace(instance, std::move(series));
    }
  } catch (const std::exception& error) {
    logger.info("cloudwatch_agent_memory_unlisted", {{"error", error.what()}});
    return {};
  }
  return index;
}

std::optional<analysis::MemorySamples> get_agent_memory(sdk::CloudWatchClient& cw, const AgentMemorySeries& series,
                                                        const analysis::SampleWindow& window) {
  std::map<Instant, double> by_time;
  try {
    for (const auto& [from, to] : detail::metric_pieces(window.start, window.end)) {
      sdk::GetMetricStatisticsRequest request;
      request.metric_namespace = AGENT_NAMESPACE;
      request.metric_name = series.metric_name;
      request.dimensions = series.dimensions;
      request.start_time = from;
      request.end_time = to;
      request.period_seconds = CPU_SAMPLE_PERIOD_SECONDS;
      request.statistics = {MEMORY_STATISTIC};
      const Value answer = cw.get_metric_statistics(request);
      const auto points = answer.find("Datapoints");
      if (points == answer.end() || !points->is_array()) continue;
      for (const auto& point : *points) {
        const auto stamp = point.find("Timestamp");
        const auto value = point.find(MEMORY_STATISTIC);
        if (stamp == point.end() || !stamp->is_string() || value == point.end() || !value->is_number()) continue;
        by_time[parse_iso(stamp->get<std::string>())] = value->get<double>();
      }
    }
  } catch (const std::exception& error) {
    logger.info("cloudwatch_agent_memory_unread", {{"error", error.what()}});
    return std::nullopt;
  }
  analysis::MemorySamples samples;
  for (const auto& [at, value] : by_time) samples.used_percent.push_back(value);
  return samples;
}

}  // namespace kelvora::cloud::aws
