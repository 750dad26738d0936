#pragma once
// vCPU count and memory for Azure price records, from the VM-size list of one reference
// region: the retail price list names sizes but does not say how big they are.

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "kelvora/cloud/azure/az.hpp"
#include "kelvora/cloud/azure/az_json.hpp"
#include "kelvora/core/value.hpp"

namespace kelvora::cloud::azure {

/// The parsed size list of a region (`az vm list-sizes`), used instead of running `az`.
using SizeListFn = std::function<Value(const std::string& region)>;

/// Size name → figures, and normalised size name → figures (first entry wins).
struct SizeMaps {
  std::unordered_map<std::string, SizeFigures> by_name;
  std::unordered_map<std::string, SizeFigures> by_normalised_name;
};

/// Entries with a name and both figures; a later entry of the same name replaces an
/// earlier one. Memory is read from either spelling of the field.
SizeMaps build_size_maps(const Value& sizes);

/// The figures for one price record: `skuName`, `meterName`, `productName` in turn, each
/// tried whole, then split at "/", then normalised; nothing when none matches.
std::optional<SizeFigures> match_size_for_record(const Value& record, const SizeMaps& maps);

/// The region whose size list sizes every price record, whatever the record's region.
inline constexpr std::string_view DEFAULT_REFERENCE_REGION = "northeurope";

/// Copies of `records`, in order, with `vCPU` and `MemoryGB` appended where a size of
/// `reference_region` matches. The size list comes from `az_list_sizes_fn`,
/// else from `az vm list-sizes` through `az` (whose failure propagates).
Records enrich_with_specs(Records records, const std::string& reference_region,
                          const SizeListFn& az_list_sizes_fn = {}, const AzCli& az = AzCli());

}  // namespace kelvora::cloud::azure
