#include "kelvora/cloud/aws/discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "kelvora/cloud/aws/sdk/paging.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/scan_warnings.hpp"

namespace kelvora::cloud::aws {

namespace {

const log::Logger logger{"kelvora.cloud.aws.discovery"};

constexpr const char* STATISTICS[] = {"Average", "Maximum", "Minimum"};

struct TagDefault {
  const char* record_key;
  const char* tag;
  Value fallback;
};

const TagDefault OWNER_TAGS[] = {
    {"environment", "Environment", "unknown"},
    {"criticality", "Criticality", "medium"},
    {"latency_sensitivity", "LatencySensitivity", "medium"},
    {"data_residency_requirement", "DataResidency", nullptr},
};

const Value* member(const Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string required_text(const Value& instance, const char* key) {
  const Value* value = member(instance, key);
  if (value == nullptr || !value->is_string())
    throw Error(fmt::format("EC2 instance entry without {}", key), "KeyError");
  return value->get<std::string>();
}

Value tags_of(const Value& instance) {
  Value tags = Value::object();
  const Value* list = member(instance, "Tags");
  if (list == nullptr || !list->is_array()) return tags;
  for (const auto& tag : *list) {
    const Value* key = member(tag, "Key");
    const Value* value = member(tag, "Value");
    if (key == nullptr || value == nullptr) throw Error("EC2 tag entry without Key or Value", "KeyError");
    tags[key->get<std::string>()] = *value;
  }
  return tags;
}

Value vcpu_of(const Value& instance) {
  const Value* cpu = member(instance, "CpuOptions");
  const Value* cores = cpu != nullptr ? member(*cpu, "CoreCount") : nullptr;
  if (cores == nullptr || !cores->is_number_integer()) return nullptr;
  const Value* threads = member(*cpu, "ThreadsPerCore");
  const auto core_count = cores->get<std::int64_t>();
  if (threads != nullptr && threads->is_number_integer() && core_count != 0 && threads->get<std::int64_t>() != 0)
    return core_count * threads->get<std::int64_t>();
  return core_count;
}

std::string text_or_empty(const Value* value) { return value != nullptr && value->is_string() ? value->get<std::string>() : ""; }

}  // namespace

namespace detail {

InstanceListing list_instances(sdk::Ec2Client& ec2) {
  InstanceListing listing;
  sdk::PageTokens tokens("DescribeInstances");
  std::optional<std::string> token;
  do {
    Value page = ec2.describe_instances(token);
    const Value* next = member(page, "NextToken");
    token = tokens.next(next != nullptr && next->is_string() ? std::optional(next->get<std::string>()) : std::nullopt);
    const Value* reservations = member(page, "Reservations");
    if (reservations == nullptr || !reservations->is_array()) continue;
    for (auto& reservation : *reservations) {
      const Value* list = member(reservation, "Instances");
      if (list == nullptr || !list->is_array()) continue;
      for (const auto& instance : *list) listing.instances.push_back(instance);
    }
  } while (token);
  listing.stopped_early = tokens.stop_reason();
  return listing;
}

std::vector<std::pair<Instant, Instant>> metric_pieces(Instant start, Instant end) {
  constexpr auto longest = std::chrono::seconds(CPU_SAMPLE_PERIOD_SECONDS * MAX_DATAPOINTS_PER_CALL);
  std::vector<std::pair<Instant, Instant>> pieces;
  for (Instant from = start; from < end; from += longest) pieces.emplace_back(from, std::min<Instant>(end, from + longest));
  if (pieces.empty()) pieces.emplace_back(start, end);  // an empty window is still asked once
  return pieces;
}

std::optional<analysis::CpuSeries> get_cpu_series(sdk::CloudWatchClient& cw, const std::string& instance_id,
                                                  const analysis::SampleWindow& window) {
  struct Sample {
    Instant at;
    std::optional<double> average, maximum, minimum;
  };
  std::size_t unreadable = 0;
  std::vector<Sample> samples;
  try {
    for (const auto& [from, to] : metric_pieces(window.start, window.end)) {
      sdk::GetMetricStatisticsRequest request;
      request.metric_namespace = "AWS/EC2";
      request.metric_name = "CPUUtilization";
      request.dimensions = {{"InstanceId", instance_id}};
      request.start_time = from;
      request.end_time = to;
      request.period_seconds = CPU_SAMPLE_PERIOD_SECONDS;
      request.statistics.assign(std::begin(STATISTICS), std::end(STATISTICS));
      request.unit = "Percent";
      const Value answer = cw.get_metric_statistics(request);
      const Value* points = member(answer, "Datapoints");
      if (points == nullptr || !points->is_array()) continue;
      for (const auto& point : *points) {
        Sample sample{};
        const Value* stamp = member(point, "Timestamp");
        if (stamp == nullptr || !stamp->is_string()) throw Error("datapoint without Timestamp", "KeyError");
        sample.at = parse_iso(stamp->get<std::string>());
        std::optional<double>* targets[] = {&sample.average, &sample.maximum, &sample.minimum};
        for (std::size_t i = 0; i < std::size(STATISTICS); ++i) {
          const Value* value = member(point, STATISTICS[i]);
          if (value == nullptr)
            throw Error(fmt::format("datapoint at {} without {}", stamp->get<std::string>(), STATISTICS[i]), "KeyError");
          *targets[i] = analysis::read_cpu_sample(*value, unreadable);
        }
        samples.push_back(sample);
      }
    }
  } catch (const std::exception& error) {
    logger.error("cloudwatch_error", {{"instance_id", instance_id}, {"error", error.what()}});
    return std::nullopt;
  }
  std::stable_sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.at < b.at; });
  analysis::CpuSeries series;
  series.unreadable = unreadable;
  for (const auto& sample : samples) {
    if (sample.average) series.averages.push_back(*sample.average);
    if (sample.maximum) series.maxima.push_back(*sample.maximum);
    if (sample.minimum) series.minima.push_back(*sample.minimum);
  }
  return series;
}

std::optional<Value> instance_to_raw(const Value& instance, const std::string& region, sdk::CloudWatchClient& cw,
                                     const AwsDiscoveryOptions& options, const Clock& clock) {
  const std::string instance_id = required_text(instance, "InstanceId");
  const std::string instance_type = required_text(instance, "InstanceType");
  const Value* placement = member(instance, "Placement");
  const std::string zone = placement != nullptr ? text_or_empty(member(*placement, "AvailabilityZone")) : "";
  const std::string launch_time = text_or_empty(member(instance, "LaunchTime"));
  const Value tags = tags_of(instance);

  const auto window = analysis::observation_window(clock.now(), options.observation_hours);
  const auto series = get_cpu_series(cw, instance_id, window);
  const auto metrics = series ? analysis::compute_cpu_metrics(*series, window, {"AWS", instance_id}) : std::nullopt;
  if (!metrics) {
    logger.info("instance_skipped_no_metrics", {{"instance_id", instance_id}});
    return std::nullopt;
  }

  Value record = Value::object();
  record["provider"] = "AWS";
  record["region"] = region;
  record["instance_id"] = instance_id;
  record["instance_type"] = instance_type;
  record["availability_zone"] = zone;
  record["launch_time"] = launch_time;
  record["vcpu"] = vcpu_of(instance);
  record["memory_gb"] = nullptr;
  for (const auto& owner : OWNER_TAGS) {
    const auto it = tags.find(owner.tag);
    record[owner.record_key] = it != tags.end() ? *it : owner.fallback;
  }
  record["tags"] = tags;
  analysis::append_cpu_analysis(record, *metrics, options.thresholds);
  return record;
}

}  // namespace detail

Records discover_aws_workloads(const AwsDiscoveryOptions& options) {
  const Clock& clock = options.clock != nullptr ? *options.clock : default_clock();
  std::shared_ptr<sdk::Session> session = options.session;
  const auto session_for_clients = [&session] {
    if (!session) session = std::make_shared<sdk::Session>();
    return session;
  };

  // The set is ordered, so regions come in ascending order.
  Records records;
  std::exception_ptr first_failure;
  std::size_t failed = 0;
  for (const std::string& region : options.regions) {
    auto ec2 = options.ec2_client;
    auto cw = options.cw_client;
    sdk::ClientOptions client_options;
    client_options.region = region;
    if (!ec2 || !cw) client_options.session = session_for_clients();
    if (!ec2) ec2 = sdk::make_ec2_client(client_options);
    if (!cw) cw = sdk::make_cloudwatch_client(client_options);
    logger.info("aws_discovery_region", {{"region", region}});

    // Opt-in regions the account has not enabled answer AuthFailure or OptInRequired;
    // they must not cost the account the regions it does use.
    detail::InstanceListing listing;
    try {
      listing = detail::list_instances(*ec2);
    } catch (const std::exception& error) {
      logger.warning("aws_region_failed", {{"region", region}, {"error", error.what()}});
      if (!first_failure) first_failure = std::current_exception();
      ++failed;
      continue;
    }
    const std::size_t found_before = records.size();
    for (const auto& instance : listing.instances) {
      const Value* state = member(instance, "State");
      const Value* name = state != nullptr ? member(*state, "Name") : nullptr;
      if (name == nullptr || *name != "running") continue;
      auto record = detail::instance_to_raw(instance, region, *cw, options, clock);
      if (!record) continue;
      logger.info("aws_workload_discovered",
                  {{"instance_id", (*record)["instance_id"]}, {"instance_type", (*record)["instance_type"]}});
      records.push_back(std::move(*record));
    }
    if (!listing.stopped_early.empty())
      add_scan_warning({.cloud = "aws",
                        .stage = "discovery",
                        .what = fmt::format("{} stopped early ({})", region, listing.stopped_early),
                        .kept = static_cast<std::int64_t>(records.size() - found_before)});
  }
  if (failed > 0 && failed == options.regions.size()) std::rethrow_exception(first_failure);
  logger.info("aws_discovery_complete", {{"total", records.size()}});
  return records;
}

}  // namespace kelvora::cloud::aws
