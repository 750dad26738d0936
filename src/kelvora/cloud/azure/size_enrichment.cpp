#include "kelvora/cloud/azure/size_enrichment.hpp"

#include "kelvora/analysis/naming.hpp"
#include "kelvora/cloud/azure/arm_compute.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora::cloud::azure {

namespace {

const log::Logger logger{"kelvora.cloud.azure.specs"};

constexpr const char* NAME_FIELDS[] = {"skuName", "meterName", "productName"};

Value run_az_list_sizes(const SizeListDeps& deps, const std::string& region) {
  ComputeReader compute(AzCli(deps.runner), deps.http, deps.subscription);
  return compute.list_sizes(vm_list_sizes_for_pricing_args(region), region);
}

const SizeFigures* lookup(const std::unordered_map<std::string, SizeFigures>& map, const std::string& key) {
  const auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

}  // namespace

SizeMaps build_size_maps(const Value& sizes) {
  SizeMaps maps;
  if (!sizes.is_array()) return maps;
  std::vector<std::string> order;  // first appearance of each name
  for (const Value& entry : sizes) {
    const Value* name = member(entry, "name");
    if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
    const auto figures = size_figures(entry);
    if (!figures) continue;
    const auto [it, added] = maps.by_name.insert_or_assign(name->get<std::string>(), *figures);
    if (added) order.push_back(it->first);
  }
  for (const auto& name : order) {
    std::string normalised = analysis::normalise_name(name);
    if (!normalised.empty()) maps.by_normalised_name.try_emplace(std::move(normalised), maps.by_name.at(name));
  }
  return maps;
}

std::optional<SizeFigures> match_size_for_record(const Value& record, const SizeMaps& maps) {
  for (const char* field : NAME_FIELDS) {
    const Value* value = member(record, field);
    if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) continue;
    const std::string& candidate = value->get_ref<const std::string&>();
    if (const auto* hit = lookup(maps.by_name, candidate)) return *hit;
    for (const auto& piece : split(candidate, '/'))
      if (const auto* hit = lookup(maps.by_name, std::string(trim(piece)))) return *hit;
    if (const auto* hit = lookup(maps.by_normalised_name, analysis::normalise_name(candidate))) return *hit;
  }
  return std::nullopt;
}

Value list_reference_sizes(const std::string& region, const SizeListFn& az_list_sizes_fn, const SizeListDeps& deps) {
  logger.info("azure_specs_enrichment_start", {{"reference_region", region}});
  Value sizes = az_list_sizes_fn ? az_list_sizes_fn(region) : run_az_list_sizes(deps, region);
  if (!sizes.is_array()) throw Error("az vm list-sizes: the output is not a list", "TypeError");
  return sizes;
}

Records enrich_with_sizes(Records records, const Value& sizes) {
  const SizeMaps maps = build_size_maps(sizes);
  logger.info("azure_sizes_loaded", {{"count", maps.by_name.size()}});

  std::size_t unmatched = 0;
  for (Value& record : records) {
    const auto figures = match_size_for_record(record, maps);
    if (!figures) {
      ++unmatched;
      continue;
    }
    record["vCPU"] = figures->cores;
    record["MemoryGB"] = figures->memory_mb / 1024.0;
  }
  logger.info("azure_specs_enrichment_complete", {{"total", records.size()}, {"unmatched", unmatched}});
  return records;
}

Records enrich_with_specs(Records records, const std::string& region, const SizeListFn& az_list_sizes_fn,
                          const SizeListDeps& deps) {
  const Value sizes = list_reference_sizes(region, az_list_sizes_fn, deps);
  return enrich_with_sizes(std::move(records), sizes);
}

}  // namespace kelvora::cloud::azure
