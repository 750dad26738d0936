#include "kelvora/engine/coverage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <unordered_set>

#include "kelvora/analysis/naming.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/core/text_forms.hpp"
#include "kelvora/core/value_access.hpp"
#include "kelvora/models/pricing.hpp"
#include "kelvora/models/workload_ids.hpp"
#include "kelvora/pipeline/candidates.hpp"
#include "kelvora/pipeline/price_table.hpp"

namespace kelvora::engine {

namespace {

/// A scalar's text, trimmed; null, missing, NaN and containers give the empty text.
std::string text_of(const Value* value) {
  if (value == nullptr || value->is_null() || value->is_structured()) return "";
  if (value->is_string()) return std::string(trim(value->get_ref<const std::string&>()));
  if (value->is_number_float() && std::isnan(value->get<double>())) return "";
  return json::write(*value, {json::Escape::Utf8, -1});
}

/// An id as candidate sets and packs are keyed: its text form, untrimmed.
std::string id_text(const Value* id) { return id != nullptr ? text_form(*id) : "None"; }

std::string first_text(const Value& record, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    std::string text = text_of(find_member(record, key));
    if (!text.empty()) return text;
  }
  return "";
}

/// Answers "is this size in the price list?" with the price table candidate generation
/// uses, built only when a workload needs the question asked. Which clouds and regions the
/// rows list is learnt in one walk over them, the first time it is asked.
class PriceQuestions {
 public:
  PriceQuestions(const models::PricingRecords& records, pipeline::OfferedClouds offered)
      : records_(records), offered_(offered) {}

  /// Google's catalogue rows price cores and memory, not VMs: only its machine-type rows
  /// count as a price list of sizes.
  bool cloud_listed(std::string_view cloud) {
    learn();
    return listed_clouds_.contains(to_lower(cloud));
  }

  /// Whether any row of `cloud` is in the region (AWS by location label, Azure squashed).
  bool region_listed(std::string_view cloud, const std::string& region) {
    learn();
    const std::string lowered = to_lower(cloud);
    const std::string wanted =
        lowered == "aws" ? analysis::aws_region_label(region) : lowered == "gcp" ? region : analysis::squash(region);
    return listed_regions_.contains(region_key(lowered, wanted));
  }

  bool baseline_found(const Value& profile) {
    try {
      // A damaged dump may hold price rows no table can be built from: then no baseline is found.
      if (!table_)
        table_ = std::make_unique<pipeline::PriceTable>(records_, offered_, pipeline::PriceTable::Indexes::BaselinesOnly);
      pipeline::find_current_instance_row(profile, *table_);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

 private:
  // The cloud's length first, so no cloud and region run into another pair's.
  static std::string region_key(std::string_view cloud, std::string_view region) {
    std::string key = std::to_string(cloud.size());
    key += ':';
    key += cloud;
    key += region;
    return key;
  }

  // A region as rows of `cloud` are compared: AWS and Google exactly, others squashed.
  static std::string region_form(std::string_view cloud, const std::string& region) {
    return cloud == "aws" || cloud == "gcp" ? region : analysis::squash(region);
  }

  void learn() {
    if (learnt_) return;
    learnt_ = true;
    using models::PriceColumn;
    using models::PricingRecords;
    // Rows of a known provider with a pooled region text are noted by ids, each pair
    // once; any other row is read cell by cell.
    std::unordered_set<std::uint64_t> seen_pairs[3];  // by provider: region and source file ids
    const auto note = [&](const std::string& cloud, std::size_t row, const std::string& region) {
      if (cloud != "gcp" ||
          cell_text(row, PriceColumn::SourceFile).starts_with(models::GCP_MACHINE_TYPE_SOURCE_PREFIX))
        listed_clouds_.insert(cloud);
      listed_regions_.insert(region_key(cloud, region_form(cloud, region)));
    };
    for (std::size_t i = 0; i < records_.size(); ++i) {
      const models::PriceProvider provider = records_.provider(i);
      const std::uint32_t region_id = records_.text_id(i, PriceColumn::Region);
      const std::uint32_t source_id = records_.text_id(i, PriceColumn::SourceFile);
      if (provider == models::PriceProvider::Other || region_id == PricingRecords::NO_TEXT ||
          source_id == PricingRecords::NO_TEXT) {
        note(to_lower(cell_text(i, PriceColumn::Provider)), i, cell_text(i, PriceColumn::Region));
        continue;
      }
      // Rows alike in provider, region and source file answer alike.
      const std::uint64_t pair = (std::uint64_t{region_id} << 32) | source_id;
      if (!seen_pairs[static_cast<std::size_t>(provider)].insert(pair).second) continue;
      const std::string cloud = provider == models::PriceProvider::Aws     ? "aws"
                                : provider == models::PriceProvider::Azure ? "azure"
                                                                           : "gcp";
      note(cloud, i, std::string(trim(records_.text(region_id))));
    }
  }

  std::string cell_text(std::size_t index, models::PriceColumn column) const {
    const auto cell = records_.cell(index, column);
    return cell ? text_of(&*cell) : std::string();
  }

  const models::PricingRecords& records_;
  pipeline::OfferedClouds offered_;
  std::unique_ptr<pipeline::PriceTable> table_;
  bool learnt_ = false;
  std::unordered_set<std::string> listed_clouds_;
  std::unordered_set<std::string> listed_regions_;
};

bool has_size(const Value& profile) {
  return !text_of(find_member(profile, "vcpu")).empty() && !text_of(find_member(profile, "memory_gb")).empty();
}

std::string reason_for(const Value& profile, const std::string& id, const ScanResult& result,
                       PriceQuestions& prices) {
  const std::string provider = text_of(find_member(profile, "provider"));
  const std::string cloud = to_lower(provider);
  const bool gcp_offered = std::find(result.offers.begin(), result.offers.end(), "gcp") != result.offers.end();
  if (cloud == "gcp" && !gcp_offered) return "no Google Cloud offers are compared yet";
  if (cloud != "aws" && cloud != "azure" && cloud != "gcp")
    return provider.empty() ? "its cloud is not known" : fmt::format("offers for {} are not compared", provider);

  const models::CandidateSet* set = result.candidate_sets.find(id);
  if (set == nullptr) return "no candidate search was run for it";
  if (!set->empty()) return "its decision pack could not be built (see the log)";

  const std::string name = cloud_display_name(provider);
  const std::string size = text_of(find_member(profile, "instance_type"));
  const std::string region = text_of(find_member(profile, "region"));
  if (!prices.cloud_listed(cloud))
    return fmt::format("no {} price list in this scan", cloud == "gcp" ? "Google Cloud machine-type" : name);
  if (!prices.baseline_found(profile)) {
    const std::string what = size.empty() ? std::string("its current size") : "current size " + size;
    if (cloud == "gcp" && size.find("custom-") != std::string::npos)
      return fmt::format("custom machine type {} has no custom Core/Ram price for {}", size,
                         region.empty() ? "its region" : region);
    if (!prices.region_listed(cloud, region))
      return fmt::format("{} not in the price list (no {} prices for {})", what, name,
                         region.empty() ? "its region" : region);
    if (!has_size(profile))
      return fmt::format("{} not in the price list for {}", what, region.empty() ? "its region" : region);
  }
  return "no candidate in its band";
}

}  // namespace

std::string cloud_display_name(std::string_view provider) {
  const std::string cloud = to_lower(trim(provider));
  if (cloud == "aws") return "AWS";
  if (cloud == "azure") return "Azure";
  if (cloud == "gcp") return "Google Cloud";
  return std::string(provider);
}

std::vector<UnanalysedWorkload> unanalysed_workloads(const ScanResult& result) {
  std::unordered_set<std::string> with_pack;
  for (const auto& pack : result.decision_packs) {
    if (!pack.kept) {
      with_pack.insert(pack.workload.workload_id);
      continue;
    }
    const Value* workload = find_member(*pack.kept, "workload");
    if (workload != nullptr) with_pack.insert(id_text(find_member(*workload, "workload_id")));
  }

  const auto offered = [&](const char* cloud) {
    return std::find(result.offers.begin(), result.offers.end(), cloud) != result.offers.end();
  };
  PriceQuestions prices(result.pricing_records, {.aws = offered("aws"), .azure = offered("azure"), .gcp = offered("gcp")});
  std::vector<UnanalysedWorkload> out;
  std::unordered_set<std::string> seen;
  for (const auto& profile : result.profiles) {
    const std::string id = id_text(find_member(profile, "workload_id"));
    if (with_pack.count(id) != 0 || !seen.insert(id).second) continue;
    out.push_back({id, text_of(find_member(profile, "provider")), text_of(find_member(profile, "region")),
                   text_of(find_member(profile, "instance_type")), reason_for(profile, id, result, prices)});
  }
  // Profiles are made one per raw workload, in order: only a dump whose counts disagree has
  // raw workloads without a profile (a dump of an earlier version may name them otherwise).
  if (result.profiles.size() == result.raw_workloads.size()) return out;
  const models::WorkloadIds ids = models::assign_workload_ids(result.raw_workloads);
  for (std::size_t i = 0; i < result.raw_workloads.size(); ++i) {
    const Value& raw = result.raw_workloads[i];
    const std::string& id = ids.texts[i];
    if (with_pack.count(id) != 0 || !seen.insert(id).second) continue;
    out.push_back({id, text_of(find_member(raw, "provider")), first_text(raw, {"region", "location"}),
                   first_text(raw, {"instance_type", "vm_size"}), "no CPU profile was built"});
  }
  return out;
}

}  // namespace kelvora::engine
