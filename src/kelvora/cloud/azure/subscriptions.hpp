#pragma once
// Several Azure subscriptions in one scan: which ones the signed-in session may read
// (`az account list`), and each one's VMs discovered without touching the session's active
// subscription, side by side within the request budget.

#include <string>
#include <string_view>
#include <vector>

#include "kelvora/cloud/azure/discovery.hpp"
#include "kelvora/core/scan_coverage.hpp"
#include "kelvora/core/value.hpp"
#include "kelvora/platform/request_budget.hpp"

namespace kelvora::cloud::azure {

/// Stands for every subscription the session lists in a readable state.
inline constexpr std::string_view ALL_SUBSCRIPTIONS = "all";

/// One entry of `az account list`.
struct AzureSubscription {
  std::string id;
  std::string name;
  std::string state;  ///< "Enabled", "Warned", "PastDue", "Disabled", "Deleted"
};

/// The subscriptions of an `az account list` answer, in its order. Entries that are not
/// maps or have no `id` are passed over; an answer that is not a list is a `TypeError`.
std::vector<AzureSubscription> parse_account_list(const Value& answer);

/// Whether a subscription in `state` can be read: Enabled, Warned or PastDue (any case).
bool readable_state(std::string_view state);

/// Whether a readable state deserves a warning (Warned, PastDue): its VMs may be stopped
/// or the subscription disabled soon.
bool degraded_state(std::string_view state);

/// The scopes a request comes to, in order: for "all", every listed subscription in a
/// readable state; otherwise each requested id once, in the order given, named as listed,
/// with an error when the session does not list it or its state cannot be read.
std::vector<ScopeOutcome> plan_subscriptions(const std::vector<std::string>& requested,
                                             const std::vector<AzureSubscription>& listed);

struct AzureEstateOptions {
  /// Subscription ids, or the one word `ALL_SUBSCRIPTIONS`.
  std::vector<std::string> subscriptions{};
  /// What each subscription's discovery reads; its `subscription_id` and
  /// `active_subscription` are set per subscription.
  AzureDiscoveryOptions discovery{};
  /// Subscriptions read at once.
  int requests_in_flight = platform::DEFAULT_REQUESTS_IN_FLIGHT;
};

/// The raw workloads of every planned subscription, subscriptions in plan order, each
/// record ending in `account` (subscription id) and `account_name` (its name). Each
/// subscription's events are told together, in plan order. A subscription that fails is
/// logged and listed as not covered; the coverage ("azure") goes to `report` either way, with
/// each subscription's warnings in plan order. Fails when `az account list` fails or when no
/// subscription could be read.
Records discover_azure_estate(const AzureEstateOptions& options, StageReport& report,
                              const AzureDiscoveryDeps& deps = {});

}  // namespace kelvora::cloud::azure
