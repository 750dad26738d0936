#pragma once
// The only configuration a scan takes, and the options each stage reads from it.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <optional>
#include <utility>
#include <vector>

#include "kelvora/analysis/classification.hpp"
#include "kelvora/models/decision.hpp"
#include "kelvora/models/workload.hpp"
#include "kelvora/pipeline/analysis.hpp"
#include "kelvora/pipeline/candidates.hpp"
#include "kelvora/pipeline/decision_packs.hpp"
#include "kelvora/platform/request_budget.hpp"

namespace kelvora::engine {

using RegionSet = std::set<std::string>;  // walked in ascending text order

extern const RegionSet DEFAULT_AWS_REGIONS;
extern const RegionSet DEFAULT_AZURE_REGIONS;
extern const RegionSet DEFAULT_GCP_REGIONS;

using CloudSet = std::set<std::string>;
/// Clouds whose VM offers may be proposed: "aws", "azure", "gcp".
extern const CloudSet OFFER_CLOUDS;
/// AWS and Azure: Google machine types are priced only when asked for.
extern const CloudSet DEFAULT_OFFERS;

/// The clouds of an `--offers` list: names separated by commas, any letter case, blanks
/// around them ignored; "all" stands for every cloud. An empty list, an empty name or an
/// unknown one is an `InvalidArgumentError` whose message names it.
CloudSet parse_offers(std::string_view list);

/// AWS accounts and regions beyond the signed-in account's `aws_eu_region_codes`: named
/// profiles, the accounts of an organisation through one role, every enabled region.
/// An organisation's accounts as the command listed them before the scan, so the scan does
/// not walk the listing again.
struct ListedOrganization {
  std::string partition;
  std::string signed_in_account;
  std::vector<std::pair<std::string, std::string>> accounts;  ///< id and name, in scan order

  bool operator==(const ListedOrganization&) const = default;
};

struct AwsEstateFields {
  std::vector<std::string> profiles{};     ///< one account per named profile of the shared files
  std::string org_role{};                  ///< assumed in each organisation account; empty: none
  std::vector<std::string> account_ids{};  ///< with `org_role`; empty: every ACTIVE account
  std::optional<std::string> external_id{};
  bool all_regions = false;  ///< every region enabled for each account
  /// Regions named on the command line: the signed-in account alone is still read as an
  /// estate, so that the summary says which regions were covered.
  bool listed_regions = false;
  /// With `org_role`: the accounts the command's pre-flight listed; empty: listed by the scan.
  std::optional<ListedOrganization> organization{};

  bool operator==(const AwsEstateFields&) const = default;
};

/// The fields of a scan's configuration with their defaults; each default that a stage
/// reads is the one that stage declares. Holds no credentials, endpoints or paths.
struct EngineFields {
  RegionSet aws_eu_region_codes = DEFAULT_AWS_REGIONS;
  RegionSet azure_eu_regions = DEFAULT_AZURE_REGIONS;
  RegionSet gcp_eu_region_codes = DEFAULT_GCP_REGIONS;
  std::string aws_pricing_region = "us-east-1";
  std::string azure_reference_region = "northeurope";
  std::string azure_subscription_id{};
  std::int64_t observation_hours = models::DEFAULT_OBSERVATION_HOURS;
  std::int64_t candidate_top_n = pipeline::DEFAULT_TOP_N_PER_BAND;
  std::int64_t assumed_hours_per_month = models::DEFAULT_HOURS_PER_MONTH;
  double cpu_light_threshold = analysis::DEFAULT_CPU_LIGHT_THRESHOLD;
  double cpu_heavy_threshold = analysis::DEFAULT_CPU_HEAVY_THRESHOLD;
  double burstiness_low_threshold = analysis::DEFAULT_BURSTINESS_LOW_THRESHOLD;
  double burstiness_high_threshold = analysis::DEFAULT_BURSTINESS_HIGH_THRESHOLD;
  /// Clouds whose offers candidate generation may propose; with "gcp", Google machine
  /// types are priced and Google VMs get baselines.
  CloudSet offers = DEFAULT_OFFERS;
  /// Requests a cloud service gets at once during discovery (regions read side by side);
  /// 1 reads everything one call after another. Changes how long a scan takes, never what
  /// it finds.
  std::int64_t requests_in_flight = platform::DEFAULT_REQUESTS_IN_FLIGHT;
  /// No candidate with less memory than the workload needs: its measured 99th percentile
  /// with headroom, else its current size.
  bool memory_aware = false;
  /// AWS accounts beyond the signed-in one (named profiles, an organisation role) and
  /// regions beyond `aws_eu_region_codes`; by default neither.
  AwsEstateFields aws_estate{};
  /// Azure subscriptions read side by side, each named on every `az` line so the
  /// session's active subscription is never switched; the one entry "all" reads every
  /// subscription the session lists in a readable state. Empty: `azure_subscription_id`
  /// alone, as a scan of one subscription always did.
  std::vector<std::string> azure_subscriptions{};
  /// Google Cloud projects read side by side, or the one entry "all" for every active
  /// project the credentials see. Empty: the project bound to the credentials.
  std::vector<std::string> gcp_projects{};
  /// Every region of each project's zone list instead of `gcp_eu_region_codes`; Google
  /// prices follow.
  bool gcp_all_regions = false;
  /// `gcp_eu_region_codes` named on the command line: the project is read as an estate, so
  /// that the summary says which regions were covered.
  bool gcp_listed_regions = false;

  bool operator==(const EngineFields&) const = default;
};

/// Immutable once built: give the fields that differ from the defaults,
/// `EngineConfig({.observation_hours = 48})`, and read them through `fields()`.
class EngineConfig {
 public:
  EngineConfig() = default;
  // Implicit, so a braced list of fields converts where a configuration is expected.
  EngineConfig(EngineFields fields) : fields_(std::move(fields)) {}

  const EngineFields& fields() const { return fields_; }

  /// The options of each stage, taken from these fields.
  analysis::ClassificationThresholds classification_thresholds() const;
  pipeline::CandidateOptions candidate_options() const;
  pipeline::DecisionPackOptions decision_pack_options() const;
  pipeline::AnalysisOptions analysis_options() const;
  bool offers_gcp() const { return fields_.offers.contains("gcp"); }
  pipeline::MemoryAware memory_awareness() const {
    return fields_.memory_aware ? pipeline::MemoryAware::Yes : pipeline::MemoryAware::No;
  }

  bool operator==(const EngineConfig&) const = default;

 private:
  EngineFields fields_;
};

/// `overrides` with `azure_subscription_id` set. Setting the subscription in `overrides`
/// as well is a caller error (`InvalidArgumentError`).
EngineConfig with_azure_subscription(const std::string& subscription_id, const EngineConfig& overrides = {});

}  // namespace kelvora::engine
