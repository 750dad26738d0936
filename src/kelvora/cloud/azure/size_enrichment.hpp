#pragma once
// vCPU count and memory for Azure price records, from the VM-size list of one reference
// region: the retail price list names sizes but does not say how big they are.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "kelvora/cloud/azure/cli/az.hpp"
#include "kelvora/cloud/azure/az_json.hpp"
#include "kelvora/core/value.hpp"
#include "kelvora/platform/http.hpp"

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

/// Where the size list comes from when no `SizeListFn` is given: `az vm list-sizes`, or
/// Azure Resource Manager when `az` lacks its compute module.
struct SizeListDeps {
  std::shared_ptr<platform::ProcessRunner> runner = nullptr;
  std::shared_ptr<platform::HttpClient> http = nullptr;
  /// Whose size list ARM is asked for; empty: the active `az` session's subscription.
  std::string subscription{};
};

/// The first half of the enrichment: the size list of `reference_region`, from
/// `az_list_sizes_fn` or else as `deps` say. Failures (and an answer that is not a list)
/// propagate. A scan runs it before the price download, which is no use without it.
Value list_reference_sizes(const std::string& reference_region, const SizeListFn& az_list_sizes_fn = {},
                           const SizeListDeps& deps = {});

/// The second half: copies of `records`, in order, with `vCPU` and `MemoryGB` appended
/// where a size of `sizes` matches.
Records enrich_with_sizes(Records records, const Value& sizes);

/// Both halves in turn.
Records enrich_with_specs(Records records, const std::string& reference_region,
                          const SizeListFn& az_list_sizes_fn = {}, const SizeListDeps& deps = {});

}  // namespace kelvora::cloud::azure
