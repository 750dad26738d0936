#include "kelvora/cloud/aws/discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <tuple>

#include "kelvora/analysis/memory_metrics.hpp"
#include "kelvora/cloud/aws/agent_memory.hpp"
#include "kelvora/cloud/aws/sdk/errors.hpp"
#include "kelvora/cloud/aws/sdk/paging.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/progress.hpp"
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

/// Error codes with which an account is refused GetMetricData while it may still read one
/// series at a time (IAM policies often grant only cloudwatch:GetMetricStatistics).
constexpr std::string_view ACCESS_ERROR_CODES[] = {"AccessDenied", "AccessDeniedException", "UnauthorizedOperation",
                                                   "NotAuthorized", "OptInRequired"};
constexpr int HTTP_FORBIDDEN = 403;

bool is_access_error(const sdk::AwsError& error) {
  return error.status() == HTTP_FORBIDDEN ||
         std::find(std::begin(ACCESS_ERROR_CODES), std::end(ACCESS_ERROR_CODES), error.code()) !=
             std::end(ACCESS_ERROR_CODES);
}

/// Query ids: the instance's place in its call, then the statistic ("i12_1").
std::string query_id(std::size_t instance, std::size_t statistic) {
  return fmt::format("i{}_{}", instance, statistic);
}

/// One statistic's samples of one instance, by time.
using StatSamples = std::map<Instant, double>;

/// The query id of an instance's used memory ("m12").
std::string memory_query_id(std::size_t instance) { return fmt::format("m{}", instance); }

struct InstanceSamples {
  StatSamples by_statistic[std::size(STATISTICS)];
  std::string error;
  bool memory_asked = false;
  bool memory_failed = false;  ///< memory goes unmeasured; the CPU history stands
  StatSamples memory;
};

bool usable_status(const std::string& status) { return status == "Complete" || status == "PartialData"; }

void read_metric_data_page(const sdk::MetricDataPage& page, const std::vector<std::string>& chunk,
                           std::vector<InstanceSamples>& samples) {
  for (const auto& result : page.results) {
    std::size_t instance = 0;
    std::size_t statistic = 0;
    if (char tail = 0; std::sscanf(result.id.c_str(), "m%zu%c", &instance, &tail) == 1) {
      if (instance >= chunk.size()) continue;
      InstanceSamples& target = samples[instance];
      if (!usable_status(result.status_code) || result.timestamps.size() != result.values.size()) {
        target.memory_failed = true;
        continue;
      }
      for (std::size_t k = 0; k < result.timestamps.size(); ++k) target.memory[result.timestamps[k]] = result.values[k];
      continue;
    }
    if (std::sscanf(result.id.c_str(), "i%zu_%zu", &instance, &statistic) != 2 || instance >= chunk.size() ||
        statistic >= std::size(STATISTICS))
      continue;  // not one of ours
    InstanceSamples& target = samples[instance];
    const std::string& status = result.status_code;
    if (!usable_status(status)) {
      if (!target.error.empty()) continue;
      std::string detail;
      for (const auto& message : result.messages) detail += "; " + message;
      target.error = fmt::format("GetMetricData answered {} for the {} CPU utilisation{}",
                                 status.empty() ? "no status" : status, STATISTICS[statistic], detail);
      continue;
    }
    if (result.timestamps.size() != result.values.size()) {
      if (target.error.empty())
        target.error = fmt::format("GetMetricData answered unequal timestamps and values for the {} CPU utilisation",
                                   STATISTICS[statistic]);
      continue;
    }
    for (std::size_t k = 0; k < result.timestamps.size(); ++k)
      target.by_statistic[statistic][result.timestamps[k]] = result.values[k];
  }
}

/// The three statistics joined per timestamp, as GetMetricStatistics gives them.
detail::BatchedSeries join_statistics(const InstanceSamples& samples) {
  detail::BatchedSeries out;
  if (!samples.error.empty()) {
    out.error = samples.error;
    return out;
  }
  std::set<Instant> stamps;
  for (const auto& statistic : samples.by_statistic)
    for (const auto& [at, value] : statistic) stamps.insert(at);
  analysis::CpuSeries series;
  std::vector<double>* targets[] = {&series.averages, &series.maxima, &series.minima};
  for (const Instant at : stamps) {
    for (std::size_t i = 0; i < std::size(STATISTICS); ++i) {
      const auto it = samples.by_statistic[i].find(at);
      if (it == samples.by_statistic[i].end()) {
        out.error = fmt::format("datapoint at {} without {}", format_iso(at), STATISTICS[i]);
        return out;
      }
      if (auto value = analysis::read_cpu_sample(Value(it->second), series.unreadable)) targets[i]->push_back(*value);
    }
  }
  out.series = std::move(series);
  if (samples.memory_asked && !samples.memory_failed) {
    out.memory.emplace();
    for (const auto& [at, value] : samples.memory)
      if (std::isfinite(value)) out.memory->used_percent.push_back(value);
  }
  return out;
}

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

std::size_t metric_data_call_end(const std::vector<std::string>& instance_ids, std::size_t first,
                                 std::int64_t points_per_piece, const AgentMemoryIndex& memory) {
  const std::int64_t points = std::max<std::int64_t>(1, points_per_piece);
  std::size_t queries = 0;
  std::size_t end = first;
  for (; end < instance_ids.size(); ++end) {
    const std::size_t more = std::size(STATISTICS) + (memory.count(instance_ids[end]) != 0 ? 1 : 0);
    const std::size_t total = queries + more;
    if (end > first && (total > sdk::MAX_METRIC_DATA_QUERIES ||
                        static_cast<std::int64_t>(total) * points > sdk::MAX_METRIC_DATA_DATAPOINTS))
      break;
    queries = total;
  }
  return end;
}

std::optional<std::map<std::string, BatchedSeries>> get_cpu_series_batched(
    sdk::CloudWatchClient& cw, const std::vector<std::string>& instance_ids, const analysis::SampleWindow& window,
    platform::RateLimiter& rate, const AgentMemoryIndex& memory, const std::function<void(std::size_t)>& on_read) {
  const auto pieces = metric_pieces(window.start, window.end);
  std::int64_t longest_piece = 0;
  for (const auto& [from, to] : pieces)
    longest_piece = std::max<std::int64_t>(
        longest_piece, (std::chrono::duration_cast<std::chrono::seconds>(to - from).count() + CPU_SAMPLE_PERIOD_SECONDS - 1) /
                           CPU_SAMPLE_PERIOD_SECONDS);
  std::map<std::string, BatchedSeries> out;
  for (std::size_t first = 0, end = 0; first < instance_ids.size(); first = end) {
    // Memory rides in the same calls as the CPU: one more query for each instance the agent reports on.
    end = metric_data_call_end(instance_ids, first, longest_piece, memory);
    const std::vector<std::string> chunk(instance_ids.begin() + static_cast<std::ptrdiff_t>(first),
                                         instance_ids.begin() + static_cast<std::ptrdiff_t>(end));
    sdk::GetMetricDataRequest request;
    for (std::size_t k = 0; k < chunk.size(); ++k) {
      for (std::size_t i = 0; i < std::size(STATISTICS); ++i) {
        request.queries.push_back({.id = query_id(k, i),
                                   .metric_namespace = "AWS/EC2",
                                   .metric_name = "CPUUtilization",
                                   .dimensions = {{"InstanceId", chunk[k]}},
                                   .period_seconds = CPU_SAMPLE_PERIOD_SECONDS,
                                   .stat = STATISTICS[i],
                                   .unit = "Percent"});
      }
    }
    // One call's instances at a time: their samples by time go as soon as they are joined.
    std::vector<InstanceSamples> samples(chunk.size());
    for (std::size_t k = 0; k < chunk.size(); ++k) {
      const auto found = memory.find(chunk[k]);
      if (found == memory.end()) continue;
      samples[k].memory_asked = true;
      request.queries.push_back({.id = memory_query_id(k),
                                 .metric_namespace = AGENT_NAMESPACE,
                                 .metric_name = found->second.metric_name,
                                 .dimensions = found->second.dimensions,
                                 .period_seconds = CPU_SAMPLE_PERIOD_SECONDS,
                                 .stat = MEMORY_STATISTIC,
                                 .unit = std::nullopt});
    }
    for (const auto& [from, to] : pieces) {
      request.start_time = from;
      request.end_time = to;
      request.next_token.reset();
      sdk::PageTokens tokens("GetMetricData");
      try {
        do {
          rate.acquire();
          sdk::MetricDataPage page = cw.get_metric_data(request);
          read_metric_data_page(page, chunk, samples);
          request.next_token = tokens.next(std::move(page.next_token));
        } while (request.next_token);
        if (tokens.state() == sdk::PageWalk::Repeated) throw Error("GetMetricData " + tokens.stop_reason(), "PagingError");
      } catch (const sdk::AwsError& error) {
        if (is_access_error(error)) return std::nullopt;
        for (auto& instance : samples)
          if (instance.error.empty()) instance.error = error.what();
      } catch (const std::exception& error) {
        for (auto& instance : samples)
          if (instance.error.empty()) instance.error = error.what();
      }
    }
    for (std::size_t k = 0; k < chunk.size(); ++k) out[chunk[k]] = join_statistics(samples[k]);
    if (on_read) on_read(chunk.size());
  }
  return out;
}

namespace {

/// The record from the instance's fields and its samples; `read_series` reads (or looks
/// up) them and gives the window they cover.
template <class ReadSeries>
std::optional<Value> build_record(const Value& instance, const std::string& region, const AwsDiscoveryOptions& options,
                                  ReadSeries read_series) {
  const std::string instance_id = required_text(instance, "InstanceId");
  const std::string instance_type = required_text(instance, "InstanceType");
  const Value* placement = member(instance, "Placement");
  const std::string zone = placement != nullptr ? text_or_empty(member(*placement, "AvailabilityZone")) : "";
  const std::string launch_time = text_or_empty(member(instance, "LaunchTime"));
  const Value tags = tags_of(instance);

  const auto [window, series, memory] = read_series(instance_id);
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
  analysis::append_memory_analysis(
      record, analysis::MemorySource::Agent,
      memory ? analysis::compute_memory_metrics(*memory, {"AWS", instance_id}) : std::nullopt);
  return record;
}

}  // namespace

std::optional<Value> instance_to_raw(const Value& instance, const std::string& region, sdk::CloudWatchClient& cw,
                                     const AwsDiscoveryOptions& options, const Clock& clock,
                                     const AgentMemoryIndex& memory, bool* metrics_failed) {
  return build_record(instance, region, options, [&](const std::string& instance_id) {
    const auto window = analysis::observation_window(clock.now(), options.observation_hours);
    auto series = get_cpu_series(cw, instance_id, window);
    if (!series && metrics_failed != nullptr) *metrics_failed = true;
    std::optional<analysis::MemorySamples> used;
    if (const auto found = memory.find(instance_id); series && found != memory.end())
      used = get_agent_memory(cw, found->second, window);
    return std::tuple(window, std::move(series), std::move(used));
  });
}

std::optional<Value> instance_to_raw(const Value& instance, const std::string& region, const BatchedSeries& batched,
                                     const analysis::SampleWindow& window, const AwsDiscoveryOptions& options) {
  return build_record(instance, region, options, [&](const std::string& instance_id) {
    if (!batched.error.empty()) logger.error("cloudwatch_error", {{"instance_id", instance_id}, {"error", batched.error}});
    return std::tuple(window, batched.series, batched.memory);
  });
}

}  // namespace detail

namespace {

/// What one region yields; its log events are held so regions read at once are still told
/// one region after another.
struct RegionOutcome {
  Records records;
  std::vector<log::Event> events;
  std::vector<ScanWarning> warnings;
  std::exception_ptr listing_failure;  ///< the region is left out (`aws_region_failed`)
  std::exception_ptr fatal;            ///< ends the whole discovery
};

struct RegionReader {
  const AwsDiscoveryOptions& options;
  const Clock& clock;
  std::shared_ptr<sdk::Session> session;
  platform::RateLimits& metric_data_rate;
  progress::Tally& tally;

  bool running(const Value& instance) const {
    const Value* state = member(instance, "State");
    const Value* name = state != nullptr ? member(*state, "Name") : nullptr;
    return name != nullptr && *name == "running";
  }

  /// The samples of the running instances, read in batches, from the first running
  /// instance up to the first without an id (which ends the discovery when its turn
  /// comes); nothing when the region is read per instance.
  std::optional<std::map<std::string, detail::BatchedSeries>> read_batched(const std::string& region,
                                                                           sdk::CloudWatchClient& cw,
                                                                           const std::vector<const Value*>& instances,
                                                                           analysis::SampleWindow& window,
                                                                           const AgentMemoryIndex& memory) const {
    if (options.metric_calls != MetricCalls::Batched || !cw.answers_metric_data()) return std::nullopt;
    std::vector<std::string> ids;
    for (const Value* instance : instances) {
      const Value* id = member(*instance, "InstanceId");
      if (id == nullptr || !id->is_string()) break;
      ids.push_back(id->get<std::string>());
    }
    if (ids.empty()) return std::nullopt;
    window = analysis::observation_window(clock.now(), options.observation_hours);
    auto batched = detail::get_cpu_series_batched(cw, ids, window, metric_data_rate.for_key("GetMetricData " + region),
                                                  memory, [this](std::size_t read) { tally.add_read(read); });
    if (!batched)
      logger.warning("cloudwatch_metric_data_refused",
                     {{"region", region}, {"fallback", "one GetMetricStatistics call per instance"}});
    return batched;
  }

  RegionOutcome read(const std::string& region) const {
    RegionOutcome outcome;
    log::ThreadBuffer buffer;
    try {
      auto ec2 = options.ec2_client;
      auto cw = options.cw_client;
      sdk::ClientOptions client_options;
      client_options.region = region;
      client_options.session = session;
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
        outcome.listing_failure = std::current_exception();
        outcome.events = buffer.take();
        return outcome;
      }
      std::vector<const Value*> running_instances;
      for (const auto& instance : listing.instances)
        if (running(instance)) running_instances.push_back(&instance);
      tally.add_found(running_instances.size());

      const AgentMemoryIndex memory = list_agent_memory_series(*cw, agent_systems(running_instances));
      analysis::SampleWindow window;
      const auto batched = read_batched(region, *cw, running_instances, window, memory);
      std::size_t metrics_failed = 0;
      for (const Value* instance : running_instances) {
        std::optional<Value> record;
        const Value* id = member(*instance, "InstanceId");
        const auto found = batched && id != nullptr && id->is_string() ? batched->find(id->get<std::string>())
                                                                        : std::map<std::string, detail::BatchedSeries>::const_iterator{};
        bool failed = false;
        if (batched && found != batched->end()) {
          failed = !found->second.error.empty();
          record = detail::instance_to_raw(*instance, region, found->second, window, options);
        } else {
          record = detail::instance_to_raw(*instance, region, *cw, options, clock, memory, &failed);
          tally.add_read(1);
        }
        metrics_failed += failed ? 1 : 0;
        if (!record) continue;
        logger.info("aws_workload_discovered",
                    {{"instance_id", (*record)["instance_id"]}, {"instance_type", (*record)["instance_type"]}});
        outcome.records.push_back(std::move(*record));
      }
      if (!listing.stopped_early.empty())
        outcome.warnings.push_back({.cloud = "aws",
                                    .stage = "discovery",
                                    .what = fmt::format("{} stopped early ({})", region, listing.stopped_early),
                                    .kept = static_cast<std::int64_t>(outcome.records.size())});
      // VMs whose CPU history could not be read are not passed off as absent.
      if (metrics_failed > 0)
        outcome.warnings.push_back(metrics_failed_warning("aws", metrics_failed, region, outcome.records.size()));
    } catch (...) {
      outcome.fatal = std::current_exception();
    }
    outcome.events = buffer.take();
    return outcome;
  }
};

}  // namespace

Records discover_aws_workloads(const AwsDiscoveryOptions& options, StageReport& report,
                               std::set<std::string>* failed_regions) {
  const Clock& clock = options.clock != nullptr ? *options.clock : default_clock();
  std::shared_ptr<sdk::Session> session = options.session;
  if (!session && (!options.ec2_client || !options.cw_client)) session = std::make_shared<sdk::Session>();
  auto metric_data_rate = options.metric_data_rate;
  if (!metric_data_rate) metric_data_rate = std::make_shared<platform::RateLimits>(platform::CLOUDWATCH_METRIC_DATA_RATE);
  progress::Tally tally("AWS", "instances");
  const RegionReader reader{options, clock, session, *metric_data_rate, tally};

  // The set is ordered, so regions come in ascending order.
  const std::vector<std::string> regions(options.regions.begin(), options.regions.end());
  const bool shared_clients = options.ec2_client || options.cw_client;
  const int workers = shared_clients ? 1 : platform::requests_in_flight(options.requests_in_flight);
  std::vector<RegionOutcome> outcomes(regions.size());
  // The first region goes alone: it signs the session in and logs how, inside its own events,
  // as a one-region-after-another scan would. The rest then read side by side.
  if (!regions.empty()) outcomes[0] = reader.read(regions[0]);
  if (regions.size() > 1)
    platform::run_bounded(regions.size() - 1, workers,
                          [&](std::size_t index) { outcomes[index + 1] = reader.read(regions[index + 1]); });

  Records records;
  std::exception_ptr first_failure;
  std::size_t failed = 0;
  for (std::size_t index = 0; index < outcomes.size(); ++index) {
    RegionOutcome& outcome = outcomes[index];
    log::replay(std::move(outcome.events));
    if (outcome.fatal) std::rethrow_exception(outcome.fatal);
    if (outcome.listing_failure) {
      if (!first_failure) first_failure = outcome.listing_failure;
      ++failed;
      if (failed_regions != nullptr) failed_regions->insert(regions[index]);
      continue;
    }
    for (auto& warning : outcome.warnings) report.warn(std::move(warning));
    for (auto& record : outcome.records) records.push_back(std::move(record));
  }
  if (failed > 0 && failed == options.regions.size()) std::rethrow_exception(first_failure);
  logger.info("aws_discovery_complete", {{"total", records.size()}});
  return records;
}

}  // namespace kelvora::cloud::aws
