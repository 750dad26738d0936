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
#include "kelvora/core/value_access.hpp"
#include "kelvora/models/pricing.hpp"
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

std::string first_text(const Value& record, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    std::string text = text_of(find_member(record, key));
    if (!text.empty()) return text;
  }
  return "";
}

/// The id a raw workload's profile would carry (the profiling rule per cloud).
std::string raw_workload_id(const Value& raw) {
  const std::string provider = text_of(find_member(raw, "provider"));
  if (provider == "AWS") return text_of(find_member(raw, "instance_id"));
  if (provider == "Azure") return text_of(find_member(raw, "vm_name"));
  if (provider == "GCP") return first_text(raw, {"instance_id", "instance_name"});
  return first_text(raw, {"instance_id", "vm_name"});
}

/// Answers "is this size in the price list?" with the price table candidate generation
/// uses, built only when a workload needs the question asked.
class PriceQuestions {
 public:
  PriceQuestions(const models::PricingRecords& records, pipeline::OfferedClouds offered)
      : records_(records), offered_(offered) {}

  /// Google's catalogue rows price cores and memory, not VMs: only its machine-type rows
  /// count as a price list of sizes.
  bool cloud_listed(std::string_view cloud) const {
    const bool gcp = equals_icase(cloud, "gcp");
    for (std::size_t i = 0; i < records_.size(); ++i)
      if (equals_icase(cell_text(i, models::PriceColumn::Provider), cloud) &&
          (!gcp || cell_text(i, models::PriceColumn::SourceFile).starts_with(models::GCP_MACHINE_TYPE_SOURCE_PREFIX)))
        return true;
    return false;
  }

  /// Whether any row of `cloud` is in the region (AWS by location label, Azure squashed).
  bool region_listed(std::string_view cloud, const std::string& region) const {
    const bool aws = equals_icase(cloud, "aws");
    const bool exact = aws || equals_icase(cloud, "gcp");
    const std::string wanted = aws ? analysis::aws_region_label(region) : exact ? region : analysis::squash(region);
    for (std::size_t i = 0; i < records_.size(); ++i) {
      if (!equals_icase(cell_text(i, models::PriceColumn::Provider), cloud)) continue;
      const std::string row_region = cell_text(i, models::PriceColumn::Region);
      if (exact ? row_region == wanted : analysis::squash(row_region) == wanted) return true;
    }
    return false;
  }

  bool baseline_found(const Value& profile) {
    try {
      // A damaged dump may hold price rows no table can be built from: then no baseline is found.
      if (!table_) table_ = std::make_unique<pipeline::PriceTable>(records_, offered_);
      pipeline::find_current_instance_row(profile, *table_);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

 private:
  std::string cell_text(std::size_t index, models::PriceColumn column) const {
    const auto cell = records_.cell(index, column);
    return cell ? text_of(&*cell) : std::string();
  }

  const models::PricingRecords& records_;
  pipeline::OfferedClouds offered_;
  std::unique_ptr<pipeline::PriceTable> table_;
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

std::string workload_id_of(const Value& raw) { return raw_workload_id(raw); }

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
    if (workload != nullptr) with_pack.insert(text_of(find_member(*workload, "workload_id")));
  }

  const auto offered = [&](const char* cloud) {
    return std::find(result.offers.begin(), result.offers.end(), cloud) != result.offers.end();
  };
  PriceQuestions prices(result.pricing_records, {.aws = offered("aws"), .azure = offered("azure"), .gcp = offered("gcp")});
  std::vector<UnanalysedWorkload> out;
  std::unordered_set<std::string> seen;
  for (const auto& profile : result.profiles) {
    const std::string id = text_of(find_member(profile, "workload_id"));
    if (with_pack.count(id) != 0 || !seen.insert(id).second) continue;
    out.push_back({id, text_of(find_member(profile, "provider")), text_of(find_member(profile, "region")),
                   text_of(find_member(profile, "instance_type")), reason_for(profile, id, result, prices)});
  }
  for (const auto& raw : result.raw_workloads) {
    const std::string id = raw_workload_id(raw);
    if (with_pack.count(id) != 0 || !seen.insert(id).second) continue;
    out.push_back({id, text_of(find_member(raw, "provider")), first_text(raw, {"region", "location"}),
                   first_text(raw, {"instance_type", "vm_size"}), "no CPU profile was built"});
  }
  return out;
}

}  // namespace kelvora::engine
