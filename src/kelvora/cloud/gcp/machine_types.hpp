#pragma once
// The machine types a project can run, with their sizes, from Compute Engine's aggregated
// machine-type listing: one shape per name (a type has the same size in every zone) and
// the regions where some zone offers it.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/cloud/gcp/sdk/compute.hpp"

namespace kelvora::cloud::gcp {

inline constexpr double MIB_PER_GIB = 1024.0;

struct MachineTypeShape {
  std::string name;
  std::int64_t guest_cpus = 0;
  double memory_gib = 0.0;
  bool shared_cpu = false;
  /// GPUs or other accelerators come with the type (a2, a3, g2): priced as separate SKUs.
  bool has_accelerators = false;
  /// Region codes where at least one zone lists the type, ascending.
  std::set<std::string> regions;
};

/// Shapes by machine type name.
using MachineTypeCatalog = std::map<std::string, MachineTypeShape>;

/// "europe-west1-b" → "europe-west1"; a name without a zone letter stays as it is.
std::string zone_region(std::string_view zone);

/// Every machine type of `project` offered in a zone of `regions` (all regions when empty).
/// One listing, every page read; a failing page propagates. Items without a name or a
/// positive size are passed over.
MachineTypeCatalog list_machine_types(sdk::MachineTypesClient& client, const std::string& project,
                                      const std::set<std::string>& regions);

namespace detail {

/// Adds one listed machine type (an item of the aggregated listing, `zone` set) to `catalog`.
/// Returns false when the item is not usable.
bool add_listed_type(MachineTypeCatalog& catalog, const Value& item, const std::set<std::string>& regions);

}  // namespace detail
}  // namespace kelvora::cloud::gcp
