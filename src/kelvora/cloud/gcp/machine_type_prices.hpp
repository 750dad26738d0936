#pragma once
// Machine-type prices per region, derived from the Compute Engine SKU prices of the
// billing catalogue: a machine type costs its vCPUs times its family's core rate plus its
// GiB times the family's RAM rate, in that region, on demand. The result is unified
// pricing records, so Google machine types can be baselines and offers like the other
// clouds' VM sizes.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/cloud/gcp/machine_types.hpp"
#include "kelvora/core/value.hpp"
#include "kelvora/models/pricing.hpp"

namespace kelvora::cloud::gcp {

/// `SourceFile` of a derived row: how its price was put together.
inline constexpr std::string_view SOURCE_CORE_AND_RAM = "gcp_machine_type:core+ram";
inline constexpr std::string_view SOURCE_SHARED_CORE = "gcp_machine_type:shared-core";
inline constexpr std::string_view SOURCE_FLAT = "gcp_machine_type:flat";
inline constexpr std::string_view SOURCE_CUSTOM = "gcp_machine_type:custom";
/// Every derived row's `SourceFile` starts so; catalogue rows never do.
inline constexpr std::string_view MACHINE_TYPE_SOURCE_PREFIX = models::GCP_MACHINE_TYPE_SOURCE_PREFIX;

/// A machine family and the catalogue descriptions of its rates, each without the
/// " running in …" that names the place. Custom words are empty where the family has no
/// custom machine types.
struct MachineFamily {
  std::string_view prefix;  ///< the machine type name up to its first "-": "n2"
  std::string_view core;
  std::string_view ram;
  std::string_view custom_core = {};
  std::string_view custom_ram = {};
  std::string_view custom_extended_ram = {};
};

/// The families whose machine types are priced, in one place.
std::span<const MachineFamily> machine_families();

/// The billed vCPUs of the shared-core E2 types (their `guestCpus` is 2 for all three).
std::optional<double> shared_core_vcpus(std::string_view machine_type);

/// A custom machine type's size, read from its name: "custom-4-16384" (N1),
/// "n2-custom-8-32768", "n2d-custom-2-4096-ext" (memory beyond the family's ratio).
struct CustomSize {
  std::string family;  ///< the family prefix: "n1" for the bare "custom-…" form
  std::int64_t vcpus = 0;
  double memory_gib = 0.0;
  bool extended_memory = false;
};
std::optional<CustomSize> parse_custom_machine_type(std::string_view machine_type);

/// A custom machine type that a running VM uses in a region.
struct CustomMachineUse {
  std::string machine_type;
  std::string region;
};

/// The unified pricing records of every machine type of `catalog` in every region that
/// `gcp_prices` (raw GCP price records) covers and the type is offered in, region by
/// region in ascending order and by name within one; then one row per distinct entry of
/// `custom_uses` whose family has custom rates there. Types with accelerators, of an
/// unknown family, or whose family lacks a rate in a region are not offered (the last
/// logged once per family and region). Only on-demand SKUs count.
/// The custom machine types the Google workloads among `workloads` run, with their regions:
/// only these are priced.
std::vector<CustomMachineUse> custom_machine_uses(const Records& workloads);

Records derive_machine_type_prices(const Records& gcp_prices, const MachineTypeCatalog& catalog,
                                   const std::vector<CustomMachineUse>& custom_uses = {});

}  // namespace kelvora::cloud::gcp
