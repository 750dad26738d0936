#include "kelvora/engine/config.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora::engine {

const RegionSet DEFAULT_AWS_REGIONS = {
    "eu-central-1", "eu-central-2", "eu-north-1", "eu-south-1",
    "eu-south-2",   "eu-west-1",    "eu-west-2",  "eu-west-3",
};

const RegionSet DEFAULT_AZURE_REGIONS = {
    "francecentral", "germanywestcentral", "italynorth",    "northeurope",
    "norwayeast",    "norwaywest",         "polandcentral", "swedencentral",
    "switzerlandnorth", "switzerlandwest", "westeurope",
};

const RegionSet DEFAULT_GCP_REGIONS = {
    "europe-central2", "europe-north1", "europe-southwest1", "europe-west1",
    "europe-west10",   "europe-west12", "europe-west2",      "europe-west3",
    "europe-west4",    "europe-west6",  "europe-west8",      "europe-west9",
};

const CloudSet OFFER_CLOUDS = {"aws", "azure", "gcp"};
const CloudSet DEFAULT_OFFERS = {"aws", "azure"};

CloudSet parse_offers(std::string_view list) {
  CloudSet clouds;
  if (trim(list).empty()) throw InvalidArgumentError("no cloud given (expected any of: aws, azure, gcp, all)");
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto comma = std::min(list.find(',', start), list.size());
    const std::string_view typed = trim(list.substr(start, comma - start));
    const std::string name = to_lower(typed);
    if (name == "all") {
      clouds.insert(OFFER_CLOUDS.begin(), OFFER_CLOUDS.end());
    } else if (OFFER_CLOUDS.contains(name)) {
      clouds.insert(name);
    } else {
      throw InvalidArgumentError(fmt::format("unknown cloud {} (expected any of: aws, azure, gcp, all)",
                                             kelvora::quoted(typed)));
    }
    start = comma + 1;
  }
  return clouds;
}

analysis::ClassificationThresholds EngineConfig::classification_thresholds() const {
  return {.cpu_light = fields_.cpu_light_threshold,
          .cpu_heavy = fields_.cpu_heavy_threshold,
          .burstiness_low = fields_.burstiness_low_threshold,
          .burstiness_high = fields_.burstiness_high_threshold};
}

pipeline::CandidateOptions EngineConfig::candidate_options() const {
  return {.top_n_per_band = fields_.candidate_top_n,
          .offered = {.aws = fields_.offers.contains("aws"),
                      .azure = fields_.offers.contains("azure"),
                      .gcp = fields_.offers.contains("gcp")},
          .memory_aware = memory_awareness()};
}

pipeline::DecisionPackOptions EngineConfig::decision_pack_options() const {
  return {.assumed_hours_per_month = fields_.assumed_hours_per_month, .memory_aware = memory_awareness()};
}

pipeline::AnalysisOptions EngineConfig::analysis_options() const {
  return {.candidates = candidate_options(), .decision_packs = decision_pack_options()};
}

EngineConfig with_azure_subscription(const std::string& subscription_id, const EngineConfig& overrides) {
  if (!overrides.fields().azure_subscription_id.empty())
    throw InvalidArgumentError("azure_subscription_id is given twice");
  EngineFields fields = overrides.fields();
  fields.azure_subscription_id = subscription_id;
  return fields;
}

}  // namespace kelvora::engine
