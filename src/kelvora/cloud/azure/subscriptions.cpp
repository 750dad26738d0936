#include "kelvora/cloud/azure/subscriptions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <set>

#include "kelvora/cloud/azure/az_json.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora::cloud::azure {

namespace {

const log::Logger logger{"kelvora.cloud.azure.subscriptions"};

std::string text_of(const Value& entry, const char* key) {
  const Value* value = member(entry, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string{};
}

// What one subscription's discovery came to, held until the subscriptions before it are told.
struct ScopeRun {
  Records records;
  std::vector<log::Event> events;
  std::string error;
  StageReport report;
};

ScopeRun read_subscription(const AzureEstateOptions& options, const AzureDiscoveryDeps& deps,
                           const ScopeOutcome& scope) {
  ScopeRun run;
  log::ThreadBuffer buffer;
  AzureDiscoveryOptions discovery = options.discovery;
  discovery.subscription_id = scope.id;
  discovery.active_subscription = ActiveSubscription::Keep;
  // The process-wide size cache is for one thread; each subscription keeps its own.
  VmSizeCache cache;
  AzureDiscoveryDeps own = deps;
  own.size_cache = &cache;
  try {
    run.records = discover_azure_workloads(discovery, run.report, own);
  } catch (const std::exception& error) {
    run.error = short_error(error);
    logger.warning("azure_subscription_failed", {{"subscription_id", scope.id}, {"error", run.error}});
  }
  run.events = buffer.take();
  return run;
}

}  // namespace

std::vector<AzureSubscription> parse_account_list(const Value& answer) {
  if (!answer.is_array()) throw Error("az account list: the answer is not a list", "TypeError");
  std::vector<AzureSubscription> out;
  for (const Value& entry : answer) {
    if (!entry.is_object()) continue;
    AzureSubscription subscription{
        .id = text_of(entry, "id"), .name = text_of(entry, "name"), .state = text_of(entry, "state")};
    if (!subscription.id.empty()) out.push_back(std::move(subscription));
  }
  return out;
}

bool readable_state(std::string_view state) {
  return equals_icase(state, "Enabled") || degraded_state(state);
}

bool degraded_state(std::string_view state) { return equals_icase(state, "Warned") || equals_icase(state, "PastDue"); }

std::vector<ScopeOutcome> plan_subscriptions(const std::vector<std::string>& requested,
                                             const std::vector<AzureSubscription>& listed) {
  std::vector<ScopeOutcome> plan;
  if (requested.size() == 1 && requested.front() == ALL_SUBSCRIPTIONS) {
    // `az account list` names a subscription once per tenant that can reach it: one scan.
    std::set<std::string> listed_once;
    for (const auto& subscription : listed)
      if (readable_state(subscription.state) && listed_once.insert(to_lower(subscription.id)).second)
        plan.push_back({.id = subscription.id, .name = subscription.name});
    return plan;
  }
  std::set<std::string> seen;
  for (const auto& id : requested) {
    if (!seen.insert(to_lower(id)).second) continue;
    const auto found = std::find_if(listed.begin(), listed.end(),
                                    [&](const AzureSubscription& known) { return equals_icase(known.id, id); });
    if (found == listed.end()) {
      plan.push_back({.id = id, .name = {}, .error = "not found in az account list"});
    } else if (!readable_state(found->state)) {
      plan.push_back({.id = found->id, .name = found->name, .error = fmt::format("state {}", found->state)});
    } else {
      plan.push_back({.id = found->id, .name = found->name});
    }
  }
  return plan;
}

Records discover_azure_estate(const AzureEstateOptions& options, StageReport& report, const AzureDiscoveryDeps& deps) {
  const AzCli az(deps.runner);
  std::vector<AzureSubscription> listed;
  try {
    listed = parse_account_list(parse_az_json(az.run_raise(account_list_args()), "az account list"));
  } catch (const std::exception& error) {
    // Nothing could be read: every subscription asked for by id is not covered.
    CloudCoverage coverage{.cloud = "azure", .regions = {}, .scopes = {}};
    if (!(options.subscriptions.size() == 1 && options.subscriptions.front() == ALL_SUBSCRIPTIONS))
      for (const auto& id : options.subscriptions) coverage.scopes.push_back({.id = id, .name = {}, .error = short_error(error)});
    report.cover(std::move(coverage));
    throw;
  }
  std::vector<ScopeOutcome> plan = plan_subscriptions(options.subscriptions, listed);
  logger.info("azure_subscriptions_planned", {{"listed", listed.size()}, {"planned", plan.size()}});
  for (const auto& subscription : listed)
    if (degraded_state(subscription.state) &&
        std::any_of(plan.begin(), plan.end(), [&](const ScopeOutcome& scope) { return scope.id == subscription.id; }))
      logger.warning("azure_subscription_degraded",
                     {{"subscription_id", subscription.id}, {"state", subscription.state}});

  std::vector<std::size_t> readable;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (plan[i].covered()) readable.push_back(i);
    else logger.warning("azure_subscription_not_covered", {{"subscription_id", plan[i].id}, {"error", plan[i].error}});
  }
  std::vector<ScopeRun> runs(readable.size());
  platform::run_bounded(readable.size(), platform::requests_in_flight(options.requests_in_flight),
                        [&](std::size_t index) { runs[index] = read_subscription(options, deps, plan[readable[index]]); });

  Records records;
  std::size_t covered = 0;
  for (std::size_t i = 0; i < readable.size(); ++i) {
    ScopeOutcome& scope = plan[readable[i]];
    ScopeRun& run = runs[i];
    log::replay(std::move(run.events));
    report.append(std::move(run.report));
    if (!run.error.empty()) {
      scope.error = run.error;
      continue;
    }
    ++covered;
    for (auto& record : run.records) {
      record["account"] = scope.id;
      record["account_name"] = scope.name;
      records.push_back(std::move(record));
    }
  }
  report.cover({.cloud = "azure", .regions = {}, .scopes = plan});
  if (covered == 0)
    throw Error(plan.empty() ? "az account list names no subscription that can be read"
                             : fmt::format("none of {} Azure subscriptions could be read", plan.size()),
                "AzureEstateError");
  return records;
}

}  // namespace kelvora::cloud::azure
