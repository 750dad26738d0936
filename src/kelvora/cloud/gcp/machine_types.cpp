#include "kelvora/cloud/gcp/machine_types.hpp"

#include <cstdint>

#include "kelvora/core/log.hpp"

namespace kelvora::cloud::gcp {

namespace {

const log::Logger logger{"kelvora.cloud.gcp.machine_types"};

std::string text_member(const Value& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

/// Compute Engine sends int32 fields as numbers; text is read too, to be lenient.
std::int64_t whole_member(const Value& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

}  // namespace

std::string zone_region(std::string_view zone) {
  const auto dash = zone.rfind('-');
  // Zone names end in "-" and a letter: europe-west1-b.
  if (dash == std::string_view::npos || dash + 2 != zone.size()) return std::string(zone);
  return std::string(zone.substr(0, dash));
}

namespace detail {

bool add_listed_type(MachineTypeCatalog& catalog, const Value& item, const std::set<std::string>& regions) {
  if (!item.is_object()) return false;
  std::string name = text_member(item, "name");
  const std::int64_t cpus = whole_member(item, "guestCpus");
  const std::int64_t memory_mb = whole_member(item, "memoryMb");
  if (name.empty() || cpus <= 0 || memory_mb <= 0) return false;
  const std::string region = zone_region(text_member(item, "zone"));
  if (region.empty() || (!regions.empty() && !regions.contains(region))) return false;

  auto [it, added] = catalog.try_emplace(name);
  MachineTypeShape& shape = it->second;
  if (added) {
    shape.name = std::move(name);
    shape.guest_cpus = cpus;
    shape.memory_gib = static_cast<double>(memory_mb) / MIB_PER_GIB;
    const auto shared = item.find("isSharedCpu");
    shape.shared_cpu = shared != item.end() && shared->is_boolean() && shared->get<bool>();
    const auto accelerators = item.find("accelerators");
    shape.has_accelerators = accelerators != item.end() && accelerators->is_array() && !accelerators->empty();
  }
  shape.regions.insert(region);
  return true;
}

}  // namespace detail

MachineTypeCatalog list_machine_types(sdk::MachineTypesClient& client, const std::string& project,
                                      const std::set<std::string>& regions) {
  MachineTypeCatalog catalog;
  std::int64_t listed = 0;
  auto listing = client.aggregated_list(project);
  while (auto item = listing.next()) {
    ++listed;
    detail::add_listed_type(catalog, *item, regions);
  }
  logger.info("gcp_machine_types_listed", {{"listed", listed}, {"types", static_cast<std::int64_t>(catalog.size())}});
  return catalog;
}

}  // namespace kelvora::cloud::gcp
