#include "kelvora/cloud/azure/discovery.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <map>
#include <unordered_map>
#include <utility>

#include "kelvora/core/text_forms.hpp"
#include "kelvora/analysis/memory_metrics.hpp"
#include "kelvora/cloud/azure/arm_compute.hpp"
#include "kelvora/cloud/azure/az_json.hpp"
#include "kelvora/cloud/azure/metrics_batch.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/scan_warnings.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/models/record_builder.hpp"

namespace kelvora::cloud::azure {

namespace {

const log::Logger logger{"kelvora.cloud.azure.discovery"};

// Room for every key of an Azure record: identity, size, tags, CPU block, memory block.
constexpr std::size_t RECORD_KEYS = 38;

constexpr std::string_view METRICS_PATH = "/providers/microsoft.insights/metrics";

constexpr int TOO_MANY_REQUESTS = 429;

struct Tag {
  const char* tag;
  const char* key;
  const char* fallback;  // nullptr: null when the tag is absent
};
constexpr Tag OWNER_TAGS[] = {
    {"Environment", "environment", "unknown"},
    {"Criticality", "criticality", "medium"},
    {"LatencySensitivity", "latency_sensitivity", "medium"},
    {"DataResidency", "data_residency_requirement", nullptr},
};

// A field of a VM entry that discovery cannot do without.
const std::string& required_text(const Value& vm, std::initializer_list<const char*> path) {
  const Value* node = &vm;
  std::string name;
  for (const char* key : path) {
    name += (name.empty() ? "" : ".") + std::string(key);
    if (node != nullptr) node = member(*node, key);
  }
  if (node == nullptr || !node->is_string() || node->get_ref<const std::string&>().empty()) {
    const Value* vm_name = member(vm, "name");
    throw Error(fmt::format("az vm list: VM entry {}lacks '{}'",
                            vm_name && vm_name->is_string()
                                ? kelvora::quoted(vm_name->get_ref<const std::string&>()) + " "
                                : "",
                            name),
                "KeyError");
  }
  return node->get_ref<const std::string&>();
}

// Tag values are texts in Azure; anything else is kept in its text form.
Value tag_map(const Value& vm) {
  Value tags = Value::object();
  const Value* given = member(vm, "tags");
  if (given == nullptr || !given->is_object()) return tags;
  for (const auto& [key, value] : given->items())
    tags[key] = value.is_string() ? value : Value(text_form(value));
  return tags;
}

std::string lower_size(std::string_view name) { return to_lower(name); }

// "Standard_D2s_v3" and "D2s_v3" both become "d2sv3".
std::string normalised_size(std::string_view lower) {
  std::string out(lower);
  for (std::size_t at; (at = out.find("standard_")) != std::string::npos;) out.erase(at, 9);
  std::erase(out, '_');
  return out;
}

// A disk's creation time, or empty text: the fallback is best effort and stays quiet.
std::string disk_created_time(const AzCli& az, const std::string& disk, const std::string& resource_group,
                              const std::string& subscription) {
  try {
    const Value answer = parse_az_json(az.run_raise(disk_show_args(disk, resource_group, subscription)),
                                       "az disk show");
    const Value* created = member(answer, "timeCreated");
    if (created != nullptr && created->is_string()) return created->get<std::string>();
  } catch (const std::exception&) {
  }
  return {};
}

// What the metrics call of one VM came to. Nothing is logged while fetching, so the events
// of each VM come out in listing order, as one call after another would log them.
struct MetricsOutcome {
  enum class Kind { Samples, Failed, NotJson };
  Kind kind = Kind::Samples;
  analysis::CpuSeries series{};
  std::string error{};  // Failed: the error text to log
  analysis::SampleWindow window{};
  std::optional<std::vector<double>> available_memory{};  // bytes per interval, when reported
};

struct Run {
  const AzureDiscoveryOptions& options;
  AzCli az;
  ComputeReader compute;
  platform::HttpClient& http;
  const Clock& clock;
  VmSizeCache& cache;
  LocationSizeLists size_lists{};
  std::string token{};
  platform::RateLimits& arm_rate;
  platform::RateLimits& batch_rate;
  int workers = 1;
};

// The bucket of a subscription's reads in one region.
std::string rate_key(const Run& run, const std::string& region) {
  return run.options.subscription_id + "/" + to_lower(region);
}

// The per-VM ARM metrics call.
MetricsOutcome fetch_vm_metrics(const Run& run, const std::string& resource_group, const std::string& vm_name,
                                const std::string& location, const analysis::SampleWindow& window) {
  MetricsOutcome outcome{.window = window};
  platform::HttpRequest request;
  request.url = detail::metrics_url(run.options.subscription_id, resource_group, vm_name, window);
  request.headers = {{"Authorization", "Bearer " + run.token}, {"Accept", "application/json"}};
  request.timeout = METRICS_TIMEOUT;
  platform::HttpResponse response;
  try {
    run.arm_rate.for_key(rate_key(run, location)).acquire();
    response = run.http.send(request);
  } catch (const std::exception& error) {
    outcome.kind = MetricsOutcome::Kind::Failed;
    outcome.error = quote_stderr(error.what());
    return outcome;
  }
  if (response.status < 200 || response.status >= 300) {
    outcome.kind = MetricsOutcome::Kind::Failed;
    outcome.error = arm_error_text(response);
    return outcome;
  }
  Value body;
  try {
    body = json::parse(response.body);
  } catch (const std::exception&) {
    outcome.kind = MetricsOutcome::Kind::NotJson;
    return outcome;
  }
  outcome.series = detail::parse_metric_series(body);
  outcome.available_memory = detail::parse_available_memory(body);
  return outcome;
}

// The batch endpoint's state over one run: its token, its retry quota and whether the
// fallback was logged. Shared by every batch of the run, and the only thing they share
// beside the HTTP client and the rate buckets. A refusal (403, an answer that is no batch,
// no such host for the first batch, a cloud without the endpoint) says something of the
// identity or the cloud, not of one region: the batches behind it ask ARM. A server error
// or a lost connection once the endpoint has answered says something of that one call
// only: its VMs ask ARM and the other batches go on.
struct BatchState {
  std::string token;
  bool fallback_logged = false;
  platform::RetryQuota quota{};
};

void log_fallback_once(BatchState& state, const std::string& region, const std::string& error) {
  if (state.fallback_logged) return;
  state.fallback_logged = true;
  logger.warning("azure_metrics_batch_unavailable", {{"region", region}, {"error", error}});
}

enum class BatchResult { Answered, Refused, Failed };

// What one batch call came to; its events wait for its turn, so batches sent at once are
// told one after another.
struct BatchCall {
  BatchResult result = BatchResult::Answered;
  std::string refusal{};  ///< Refused: why, logged once for the run; Failed: why, for this batch
  std::vector<log::Event> events{};
};

// One batch call. Fills the outcome of every VM its answer covers; a VM whose entry is
// missing keeps no outcome, and the caller asks ARM for it. Throttling that outlasts the
// retries fails the batch's VMs: asking ARM for each of them would only feed the storm.
BatchCall fetch_batch(const Run& run, BatchState& state, const platform::RetryOptions& retry,
                      const MetricsBatch& batch, bool endpoint_answered_before,
                      std::vector<std::optional<MetricsOutcome>>& outcomes) {
  const analysis::SampleWindow window = analysis::observation_window(run.clock.now(), run.options.observation_hours);
  platform::HttpRequest request;
  request.method = "POST";
  request.url = metrics_batch_url(batch.region, run.options.subscription_id, window);
  request.headers = {{"Authorization", "Bearer " + state.token},
                     {"Accept", "application/json"},
                     {"Content-Type", "application/json"}};
  request.body = metrics_batch_body(batch);
  request.timeout = METRICS_BATCH_TIMEOUT;

  platform::RateLimiter& rate = run.batch_rate.for_key(rate_key(run, batch.region));
  platform::HttpResponse response;
  try {
    response = platform::send_with_retries(
        retry,
        [&] {
          rate.acquire();
          return run.http.send(request);
        },
        &state.quota,
        [&batch](int attempt, const std::string& failure, std::chrono::milliseconds delay) {
          logger.debug("azure_metrics_batch_retry", {{"region", batch.region},
                                                     {"attempt", attempt},
                                                     {"failure", failure},
                                                     {"delay_ms", static_cast<std::int64_t>(delay.count())}});
        });
  } catch (const std::exception& error) {
    return {.result = endpoint_answered_before ? BatchResult::Failed : BatchResult::Refused,
            .refusal = quote_stderr(error.what())};
  }

  if (response.status == TOO_MANY_REQUESTS || response.status == METRICS_BATCH_OVERLOADED_STATUS) {
    const std::string error = arm_error_text(response);
    for (const BatchMember& member : batch.members)
      outcomes[member.position] = MetricsOutcome{
          .kind = MetricsOutcome::Kind::Failed, .series = {}, .error = error, .window = window};
    return {};
  }
  if (platform::classify_status(response.status) == platform::RetryReason::ServerError)
    return {.result = BatchResult::Failed, .refusal = arm_error_text(response)};
  if (response.status < 200 || response.status >= 300)
    return {.result = BatchResult::Refused, .refusal = arm_error_text(response)};
  std::optional<std::unordered_map<std::string, BatchEntry>> entries;
  try {
    entries = parse_metrics_batch(json::parse(response.body));
  } catch (const std::exception&) {
  }
  if (!entries) return {.result = BatchResult::Refused, .refusal = "the answer is not a metrics batch"};
  for (const BatchMember& member : batch.members) {
    auto found = entries->find(batch_key(member.resource_id));
    if (found == entries->end()) continue;
    MetricsOutcome outcome{.window = window};
    if (found->second.error) {
      outcome.kind = MetricsOutcome::Kind::Failed;
      outcome.error = *found->second.error;
    } else {
      outcome.series = std::move(found->second.series);
      outcome.available_memory = std::move(found->second.available_memory);
    }
    outcomes[member.position] = std::move(outcome);
  }
  return {};
}

// The VMs whose metrics can be fetched ahead: those with the fields a call needs. The
// others fail where the listing walk reaches them.
std::vector<BatchVm> fetchable_vms(const Value& vms) {
  std::vector<BatchVm> out;
  const auto text = [](const Value& vm, const char* key) -> std::optional<std::string> {
    const Value* value = member(vm, key);
    if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
    return value->get<std::string>();
  };
  for (std::size_t i = 0; i < vms.size(); ++i) {
    const Value& vm = vms[i];
    const auto name = text(vm, "name");
    const auto group = text(vm, "resourceGroup");
    const auto location = text(vm, "location");
    if (name && group && location)
      out.push_back({.position = i, .resource_group = *group, .name = *name, .location = *location});
  }
  return out;
}

// The token for the batch endpoint, or nothing (logged once) when `az` will not give one,
// as in a cloud without the endpoint.
std::optional<std::string> batch_token(Run& run, BatchState& state) {
  try {
    return access_token_from(run.az, metrics_token_args(run.options.subscription_id), run.options.subscription_id)
        .token;
  } catch (const std::exception& error) {
    log_fallback_once(state, "", quote_stderr(error.what()));
    return std::nullopt;
  }
}

// Lowers `first` to `index` unless it is already lower.
void note_refusal(std::atomic<std::size_t>& first, std::size_t index) {
  std::size_t seen = first.load();
  while (index < seen && !first.compare_exchange_weak(seen, index)) {
  }
}

// Fills the outcomes the batch calls answer. The calls go out at once; what they came to is
// told in batch order, and a refusal counts from its own batch on, as in a run of one call
// after another: answers of later batches that were already on their way are dropped and
// their VMs asked of ARM.
void fetch_batches(Run& run, const std::vector<BatchVm>& fetchable, const platform::RetryOptions& retry,
                   std::vector<std::optional<MetricsOutcome>>& outcomes) {
  BatchState state;
  auto token = batch_token(run, state);
  if (!token) return;
  state.token = std::move(*token);
  const std::vector<MetricsBatch> batches = plan_metrics_batches(run.options.subscription_id, fetchable);
  std::vector<BatchCall> calls(batches.size());
  std::atomic<std::size_t> first_refused{batches.size()};
  const auto call = [&](std::size_t index) {
    const MetricsBatch& batch = batches[index];
    // The token goes to the host the location names: nothing but a plain name may shape it.
    if (!is_region_label(batch.region) || index > first_refused.load()) return;
    log::ThreadBuffer buffer;
    // Batch 0 goes alone, so every later one is sent after the endpoint answered it.
    calls[index] = fetch_batch(run, state, retry, batch, index > 0, outcomes);
    calls[index].events = buffer.take();
    if (calls[index].result == BatchResult::Refused) note_refusal(first_refused, index);
  };
  // The first batch goes alone: an endpoint that refuses it (an identity without access, a
  // cloud without the endpoint) gets no more calls.
  if (!batches.empty()) call(0);
  if (batches.size() > 1)
    platform::run_bounded(batches.size() - 1, run.workers, [&](std::size_t index) { call(index + 1); });
  bool refused = false;
  for (std::size_t index = 0; index < batches.size(); ++index) {
    const MetricsBatch& batch = batches[index];
    if (!is_region_label(batch.region)) {
      log_fallback_once(state, batch.region, "the location is not a region name");
      continue;
    }
    if (refused) {
      for (const BatchMember& member : batch.members) outcomes[member.position].reset();
      continue;
    }
    log::replay(std::move(calls[index].events));
    if (calls[index].result == BatchResult::Failed)
      logger.debug("azure_metrics_batch_failed", {{"region", batch.region},
                                                  {"vms", static_cast<std::int64_t>(batch.members.size())},
                                                  {"error", calls[index].refusal}});
    if (calls[index].result == BatchResult::Refused) {
      log_fallback_once(state, batch.region, calls[index].refusal);
      refused = true;
    }
  }
}

// The metrics outcome of every fetchable VM, by listing position.
std::vector<std::optional<MetricsOutcome>> fetch_all_metrics(Run& run, const Value& vms,
                                                              const platform::RetryOptions& retry) {
  std::vector<std::optional<MetricsOutcome>> outcomes(vms.size());
  const std::vector<BatchVm> fetchable = fetchable_vms(vms);
  if (run.options.metrics_fetch == MetricsFetch::Batched && !fetchable.empty())
    fetch_batches(run, fetchable, retry, outcomes);
  std::vector<const BatchVm*> per_vm;
  for (const BatchVm& vm : fetchable)
    if (!outcomes[vm.position]) per_vm.push_back(&vm);
  // Per-VM calls log nothing, so they may end in any order.
  platform::run_bounded(per_vm.size(), run.workers, [&](std::size_t index) {
    const BatchVm& vm = *per_vm[index];
    const auto window = analysis::observation_window(run.clock.now(), run.options.observation_hours);
    outcomes[vm.position] = fetch_vm_metrics(run, vm.resource_group, vm.name, vm.location, window);
  });
  return outcomes;
}

// Used memory from the bytes the platform saw available and the size's memory. Without the
// size's memory nothing can be said; a reading above it is dropped (and counted).
std::optional<analysis::MemoryMetrics> used_memory(const std::optional<std::vector<double>>& available,
                                                   const std::optional<double>& memory_gb, const std::string& name) {
  if (!available || !memory_gb) return std::nullopt;
  analysis::MemorySamples samples;
  for (const double bytes : *available) {
    if (const auto used = analysis::used_percent_from_available(bytes, memory_gb)) samples.used_percent.push_back(*used);
    else ++samples.unreadable;
  }
  return analysis::compute_memory_metrics(std::move(samples), {"Azure", name});
}

// `metrics_failed` is set when the VM's CPU history could not be read (not when it has none).
std::optional<Value> vm_to_raw_workload(Run& run, const Value& vm, std::optional<MetricsOutcome> fetched,
                                        bool& metrics_failed) {
  if (!vm.is_object()) throw Error("az vm list: a VM entry is not an object", "TypeError");
  const std::string& name = required_text(vm, {"name"});
  const std::string& resource_group = required_text(vm, {"resourceGroup"});
  const std::string& location = required_text(vm, {"location"});
  const std::string& vm_size = required_text(vm, {"hardwareProfile", "vmSize"});
  Value tags = tag_map(vm);

  const VmSpecs specs = detail::get_vm_specs(run.compute, run.cache, run.size_lists, vm_size, location);

  std::string created;
  if (const Value* given = member(vm, "timeCreated"); given != nullptr && given->is_string())
    created = given->get<std::string>();
  if (created.empty()) {
    const std::string& disk = required_text(vm, {"storageProfile", "osDisk", "name"});
    created = disk_created_time(run.az, disk, resource_group, run.options.subscription_id);
  }

  if (!fetched) {
    fetched = fetch_vm_metrics(run, resource_group, name, location,
                               analysis::observation_window(run.clock.now(), run.options.observation_hours));
  }
  const MetricsOutcome& outcome = *fetched;
  if (outcome.kind == MetricsOutcome::Kind::NotJson)
    throw Error(fmt::format("Azure Monitor answered for VM {} with a body that is not JSON", kelvora::quoted(name)),
                "JSONDecodeError");
  std::optional<models::CpuMetrics> metrics;
  if (outcome.kind == MetricsOutcome::Kind::Failed) {
    metrics_failed = true;
    logger.error("azure_metrics_error", {{"vm_name", name}, {"error", outcome.error}});
  } else if (!outcome.series.averages.empty() || outcome.series.unreadable != 0) {
    metrics = analysis::compute_cpu_metrics(outcome.series, outcome.window, {"Azure", name});
  }
  if (!metrics) {
    logger.info("azure_vm_skipped_no_metrics", {{"vm_name", name}});
    return std::nullopt;
  }

  Value record = models::object_with_capacity(RECORD_KEYS);
  models::append_member(record, "provider", "Azure");
  models::append_member(record, "subscription_id", run.options.subscription_id);
  models::append_member(record, "resource_group", resource_group);
  models::append_member(record, "vm_name", name);
  models::append_member(record, "location", location);
  models::append_member(record, "vm_size", vm_size);
  models::append_member(record, "created_time", created);
  models::append_member(record, "vcpu", specs.vcpu ? Value(*specs.vcpu) : Value(nullptr));
  models::append_member(record, "memory_gb", specs.memory_gb ? Value(*specs.memory_gb) : Value(nullptr));
  for (const auto& owner : OWNER_TAGS) {
    const auto found = tags.find(owner.tag);
    Value value = found != tags.end() ? *found : owner.fallback ? Value(owner.fallback) : Value(nullptr);
    models::append_member(record, owner.key, std::move(value));
  }
  models::append_member(record, "tags", std::move(tags));
  analysis::append_cpu_analysis(record, *metrics, run.options.thresholds);
  analysis::append_memory_analysis(record, analysis::MemorySource::Platform,
                                   used_memory(outcome.available_memory, specs.memory_gb, name));
  return record;
}

}  // namespace

const VmSpecs* VmSizeCache::find(const std::string& key) const {
  const auto found = entries_.find(key);
  return found == entries_.end() ? nullptr : &found->second;
}

VmSizeCache& process_size_cache() {
  static VmSizeCache cache;
  return cache;
}

const Value& LocationSizeLists::get(ComputeReader& compute, const std::string& location) {
  if (const auto found = lists_.find(location); found != lists_.end()) return found->second;
  Value sizes = compute.list_sizes(
      subscription_.empty() ? vm_list_sizes_args(location) : vm_list_sizes_args(location, subscription_), location);
  if (!sizes.is_array()) throw Error("az vm list-sizes: the answer is not a list", "TypeError");
  return lists_.emplace(location, std::move(sizes)).first->second;
}

namespace detail {

std::string percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(HEX[byte >> 4]);
      out.push_back(HEX[byte & 0x0F]);
    }
  }
  return out;
}

std::string metrics_url(const std::string& subscription, const std::string& resource_group,
                        const std::string& vm_name, const analysis::SampleWindow& window) {
  std::string_view arm = ARM_RESOURCE;
  if (arm.ends_with('/')) arm.remove_suffix(1);
  // Names come from the listing: each is one path segment, whatever it holds.
  const std::string resource_id =
      fmt::format("/subscriptions/{}/resourceGroups/{}/providers/Microsoft.Compute/virtualMachines/{}",
                  percent_encode(subscription), percent_encode(resource_group), percent_encode(vm_name));
  const std::string timespan =
      format_iso_compact_z(window.start) + "/" + format_iso_compact_z(window.end);
  return fmt::format("{}{}{}?api-version={}&metricnames={}&timespan={}&interval={}&aggregation={}", arm,
                     resource_id, METRICS_PATH, percent_encode(METRICS_API_VERSION), percent_encode(METRICS_NAMES),
                     percent_encode(timespan), percent_encode(METRICS_INTERVAL), percent_encode(METRICS_AGGREGATION));
}

const Value* cpu_metric(const Value& body) {
  if (const Value* named = named_metric(body, METRICS_NAME)) return named;
  // An answer that names none of its metrics holds the one asked for first; one that names
  // others holds no CPU at all.
  const Value* metrics = member(body, "value");
  if (metrics == nullptr || !metrics->is_array() || metrics->empty()) return nullptr;
  const Value* names = member(metrics->front(), "name");
  return names == nullptr || member(*names, "value") == nullptr ? &metrics->front() : nullptr;
}

const Value* named_metric(const Value& body, std::string_view name) {
  const Value* metrics = member(body, "value");
  if (metrics == nullptr || !metrics->is_array()) return nullptr;
  for (const Value& metric : *metrics) {
    const Value* names = member(metric, "name");
    const Value* value = names != nullptr ? member(*names, "value") : nullptr;
    if (value != nullptr && value->is_string() && value->get_ref<const std::string&>() == name) return &metric;
  }
  return nullptr;
}

namespace {

// The data points of a metric's first time series.
const Value* first_series_data(const Value& metric) {
  const Value* timeseries = member(metric, "timeseries");
  if (timeseries == nullptr || !timeseries->is_array() || timeseries->empty()) return nullptr;
  const Value* data = member(timeseries->front(), "data");
  return data != nullptr && data->is_array() ? data : nullptr;
}

}  // namespace

std::optional<std::vector<double>> parse_available_memory(const Value& body) {
  const Value* metric = named_metric(body, MEMORY_METRIC_NAME);
  if (metric == nullptr) return std::nullopt;
  if (const Value* code = member(*metric, "errorCode"); code != nullptr && code->is_string() && *code != "Success")
    return std::nullopt;
  std::vector<double> available;
  const Value* data = first_series_data(*metric);
  if (data == nullptr) return available;
  std::size_t unreadable = 0;
  for (const Value& point : *data) {
    const Value* average = member(point, "average");
    if (average == nullptr) continue;
    if (const auto bytes = analysis::read_cpu_sample(*average, unreadable)) available.push_back(*bytes);
  }
  return available;
}

analysis::CpuSeries parse_metric_series(const Value& body) {
  analysis::CpuSeries series;
  const Value* cpu = cpu_metric(body);
  const Value* data = cpu != nullptr ? first_series_data(*cpu) : nullptr;
  if (data == nullptr) return series;
  // A point without a usable average is an interval without samples; its other values go too.
  const auto sample = [&series](const Value& point, std::string_view key) -> std::optional<double> {
    const Value* value = member(point, key);
    return value != nullptr ? analysis::read_cpu_sample(*value, series.unreadable) : std::nullopt;
  };
  for (const Value& point : *data) {
    const auto average = sample(point, "average");
    if (!average) continue;
    series.averages.push_back(*average);
    if (const auto maximum = sample(point, "maximum")) series.maxima.push_back(*maximum);
    if (const auto minimum = sample(point, "minimum")) series.minima.push_back(*minimum);
  }
  return series;
}

VmSpecs get_vm_specs(ComputeReader& compute, VmSizeCache& cache, LocationSizeLists& lists, const std::string& vm_size,
                     const std::string& location) {
  const std::string key = location + ":" + vm_size;
  if (const VmSpecs* cached = cache.find(key)) return *cached;
  const Value* sizes = nullptr;
  try {
    sizes = &lists.get(compute, location);
  } catch (const std::exception& error) {
    logger.warning("azure_specs_error", {{"vm_size", vm_size}, {"error", std::string(error.what())}});
    return {};
  }
  const std::string lower = lower_size(trim(vm_size));
  const std::string norm = normalised_size(lower);
  for (const Value& entry : *sizes) {
    const Value* name_value = member(entry, "name");
    const std::string name = name_value != nullptr && name_value->is_string() ? name_value->get<std::string>() : "";
    const std::string entry_lower = lower_size(name);
    if (name != vm_size && entry_lower != lower && normalised_size(entry_lower) != norm) continue;
    const auto size = size_figures(entry);
    if (!size) continue;
    const VmSpecs specs{size->cores, size->memory_mb / 1024.0};
    cache.store(key, specs);
    return specs;
  }
  logger.warning("azure_vm_size_not_found", {{"vm_size", vm_size}, {"location", location}});
  return {};
}

}  // namespace detail

Records discover_azure_workloads(const AzureDiscoveryOptions& options, StageReport& report,
                                 const AzureDiscoveryDeps& deps) {
  if (options.subscription_id.empty()) {
    logger.error("azure_subscription_id_not_set");
    return {};
  }
  const std::shared_ptr<platform::HttpClient> http = deps.http ? deps.http : platform::default_http_client();
  const std::string& subscription = options.subscription_id;
  const auto arm_rate = deps.arm_read_rate ? deps.arm_read_rate
                                           : std::make_shared<platform::RateLimits>(platform::AZURE_RESOURCE_MANAGER_READ_RATE);
  const auto batch_rate = deps.metrics_batch_rate
                              ? deps.metrics_batch_rate
                              : std::make_shared<platform::RateLimits>(platform::AZURE_RESOURCE_MANAGER_READ_RATE);
  Run run{.options = options,
          .az = AzCli(deps.runner),
          .compute = ComputeReader(AzCli(deps.runner), http, subscription),
          .http = *http,
          .clock = deps.clock != nullptr ? *deps.clock : default_clock(),
          .cache = deps.size_cache != nullptr ? *deps.size_cache : process_size_cache(),
          .size_lists = LocationSizeLists(options.active_subscription == ActiveSubscription::Keep ? subscription : ""),
          .token = {},
          .arm_rate = *arm_rate,
          .batch_rate = *batch_rate,
          .workers = platform::requests_in_flight(options.requests_in_flight)};
  if (options.active_subscription == ActiveSubscription::Switch) run.az.run_raise(account_set_args(subscription));
  ArmToken arm = access_token(run.az, subscription);
  run.token = arm.token;
  run.compute.use_token(std::move(arm));

  logger.info("azure_listing_vms", {{"subscription_id", subscription}});
  const Value vms = run.compute.list_vms(subscription);
  if (!vms.is_array()) throw Error("az vm list: the answer is not a list", "TypeError");
  logger.info("azure_vms_found", {{"count", vms.size()}});

  // One budget for the subscription's throttled calls, however many of them run at once.
  platform::RetryOptions retry = deps.retry;
  if (!retry.throttling_budget) retry.throttling_budget = std::make_shared<platform::RetryBudget>();
  std::vector<std::optional<MetricsOutcome>> fetched = fetch_all_metrics(run, vms, retry);
  Records records;
  std::int64_t skipped = 0;
  std::size_t metrics_failed = 0;
  for (std::size_t i = 0; i < vms.size(); ++i) {
    bool failed = false;
    auto record = vm_to_raw_workload(run, vms[i], std::move(fetched[i]), failed);
    metrics_failed += failed ? 1 : 0;
    if (!record) {
      ++skipped;
      continue;
    }
    logger.info("azure_workload_discovered", {{"vm_name", (*record)["vm_name"]}, {"vm_size", (*record)["vm_size"]}});
    records.push_back(std::move(*record));
  }
  logger.info("azure_discovery_complete", {{"total", records.size()}, {"skipped", skipped}});
  // VMs whose CPU history could not be read are not passed off as absent.
  if (metrics_failed > 0)
    report.warn(metrics_failed_warning("azure", metrics_failed, "subscription " + subscription, records.size()));
  return records;
}

}  // namespace kelvora::cloud::azure
