#include "kelvora/cloud/gcp/machine_type_prices.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "kelvora/core/log.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/models/record_builder.hpp"

namespace kelvora::cloud::gcp {

namespace {

const log::Logger logger{"kelvora.cloud.gcp.machine_type_prices"};

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t ROW_MEMBERS = 8;
constexpr std::string_view PLACE_SEPARATOR = " running in ";
constexpr std::string_view ON_DEMAND = "OnDemand";
constexpr std::string_view CUSTOM_MARK = "custom-";
constexpr std::string_view EXTENDED_SUFFIX = "-ext";
constexpr std::string_view N1_PREFIX = "n1";

// Descriptions as the catalogue writes them; only an exact match (letter case aside) counts,
// so "Preemptible N2 Instance Core", "Spot Preemptible …", "Commitment v1: …", "N2 Sole Tenancy
// Instance Core" and the "… Upgrade Premium …" SKUs can never stand in for an on-demand rate.
constexpr MachineFamily FAMILIES[] = {
    {"n1", "N1 Predefined Instance Core", "N1 Predefined Instance Ram", "Custom Instance Core",
     "Custom Instance Ram", "Custom Extended Instance Ram"},
    {"n2", "N2 Instance Core", "N2 Instance Ram", "N2 Custom Instance Core", "N2 Custom Instance Ram",
     "N2 Custom Extended Instance Ram"},
    {"n2d", "N2D AMD Instance Core", "N2D AMD Instance Ram", "N2D AMD Custom Instance Core",
     "N2D AMD Custom Instance Ram", "N2D AMD Custom Extended Instance Ram"},
    {"n4", "N4 Instance Core", "N4 Instance Ram", "N4 Custom Instance Core", "N4 Custom Instance Ram"},
    {"e2", "E2 Instance Core", "E2 Instance Ram", "E2 Custom Instance Core", "E2 Custom Instance Ram"},
    {"c2", "Compute optimized Core", "Compute optimized Ram"},
    {"c2d", "C2D AMD Instance Core", "C2D AMD Instance Ram"},
    {"c3", "C3 Instance Core", "C3 Instance Ram"},
    {"c3d", "C3D Instance Core", "C3D Instance Ram"},
    {"c4", "C4 Instance Core", "C4 Instance Ram"},
    {"t2d", "T2D AMD Instance Core", "T2D AMD Instance Ram"},
    {"t2a", "T2A Arm Instance Core", "T2A Arm Instance Ram"},
    {"m1", "Memory-optimized Instance Core", "Memory-optimized Instance Ram"},
    {"m2", "M2 Memory-optimized Instance Core", "M2 Memory-optimized Instance Ram"},
    {"m3", "M3 Memory-optimized Instance Core", "M3 Memory-optimized Instance Ram"},
};

// The two first-generation shared-core types are billed per instance, with no RAM charge.
struct FlatType {
  std::string_view machine_type;
  std::string_view description;
};
constexpr FlatType FLAT_TYPES[] = {
    {"f1-micro", "Micro Instance with burstable CPU"},
    {"g1-small", "Small Instance with 1 VCPU"},
};

// E2's shared-core types run on a fraction of a core for most of the time and are billed so.
constexpr std::pair<std::string_view, double> SHARED_CORE_VCPUS[] = {
    {"e2-micro", 0.25}, {"e2-small", 0.5}, {"e2-medium", 1.0}};

enum Rate : std::size_t { CORE, RAM, CUSTOM_CORE, CUSTOM_RAM, CUSTOM_EXTENDED_RAM, FLAT, RATE_KINDS };
constexpr const char* RATE_NAMES[RATE_KINDS] = {"core", "ram", "custom core", "custom ram", "custom extended ram",
                                                "instance"};

// Families first, then the flat types, each one slot of rates.
constexpr std::size_t SLOTS = std::size(FAMILIES) + std::size(FLAT_TYPES);
using SlotRates = std::array<double, RATE_KINDS>;
using RegionRates = std::array<SlotRates, SLOTS>;

struct RateKey {
  std::size_t slot;
  Rate rate;
};

const std::unordered_map<std::string, RateKey>& rate_keys() {
  static const auto keys = [] {
    std::unordered_map<std::string, RateKey> out;
    const auto add = [&out](std::string_view words, std::size_t slot, Rate rate) {
      if (!words.empty()) out.emplace(to_lower(words), RateKey{slot, rate});
    };
    for (std::size_t f = 0; f < std::size(FAMILIES); ++f) {
      add(FAMILIES[f].core, f, CORE);
      add(FAMILIES[f].ram, f, RAM);
      add(FAMILIES[f].custom_core, f, CUSTOM_CORE);
      add(FAMILIES[f].custom_ram, f, CUSTOM_RAM);
      add(FAMILIES[f].custom_extended_ram, f, CUSTOM_EXTENDED_RAM);
    }
    for (std::size_t t = 0; t < std::size(FLAT_TYPES); ++t)
      add(FLAT_TYPES[t].description, std::size(FAMILIES) + t, FLAT);
    return out;
  }();
  return keys;
}

std::optional<std::size_t> family_slot(std::string_view prefix) {
  for (std::size_t f = 0; f < std::size(FAMILIES); ++f)
    if (FAMILIES[f].prefix == prefix) return f;
  return std::nullopt;
}

std::optional<std::size_t> flat_slot(std::string_view machine_type) {
  for (std::size_t t = 0; t < std::size(FLAT_TYPES); ++t)
    if (FLAT_TYPES[t].machine_type == machine_type) return std::size(FAMILIES) + t;
  return std::nullopt;
}

const Value* member(const Value& record, std::string_view key) {
  const auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

std::string_view text_view(const Value* value) {
  return value != nullptr && value->is_string() ? std::string_view(value->get_ref<const std::string&>())
                                                : std::string_view{};
}

// Rates per region from the on-demand records; the first record of a rate in a region wins.
std::map<std::string, RegionRates, std::less<>> collect_rates(const Records& gcp_prices) {
  SlotRates unset;
  unset.fill(NaN);
  RegionRates empty;
  empty.fill(unset);
  std::map<std::string, RegionRates, std::less<>> rates;
  const auto& keys = rate_keys();
  std::string key;
  for (const auto& record : gcp_prices) {
    if (!record.is_object()) continue;
    const std::string_view region = text_view(member(record, "Region"));
    if (region.empty()) continue;
    auto at = rates.find(region);
    // Every region of the list is a region with prices, even when none of them is a rate.
    if (at == rates.end()) at = rates.emplace(std::string(region), empty).first;
    if (text_view(member(record, "UsageType")) != ON_DEMAND) continue;
    const Value* price = member(record, "PricePerHour");
    if (price == nullptr || !price->is_number()) continue;
    std::string_view description = text_view(member(record, "Description"));
    if (const auto place = description.find(PLACE_SEPARATOR); place != std::string_view::npos)
      description = description.substr(0, place);
    key.assign(description);
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto found = keys.find(key);
    if (found == keys.end()) continue;
    double& slot = at->second[found->second.slot][found->second.rate];
    if (std::isnan(slot)) slot = price->get<double>();
  }
  return rates;
}

Value price_row(std::string_view name, Value vcpu, double memory_gib, std::string_view region, double price,
                std::string_view source) {
  Value row = models::object_with_capacity(ROW_MEMBERS);
  models::append_member(row, "Provider", "GCP");
  models::append_member(row, "Instance", std::string(name));
  models::append_member(row, "vCPU", std::move(vcpu));
  models::append_member(row, "MemoryGB", memory_gib);
  models::append_member(row, "Region", std::string(region));
  models::append_member(row, "OS", "Linux");
  models::append_member(row, "PricePerHourUSD", price);
  models::append_member(row, "SourceFile", std::string(source));
  return row;
}

std::string missing_rates(const SlotRates& rates, std::initializer_list<Rate> wanted) {
  std::vector<std::string> missing;
  for (const Rate rate : wanted)
    if (std::isnan(rates[rate])) missing.emplace_back(RATE_NAMES[rate]);
  return join(missing, " and ");
}

class Deriver {
 public:
  Deriver(const Records& gcp_prices, Records& out) : rates_(collect_rates(gcp_prices)), out_(out) {}

  void predefined(const MachineTypeCatalog& catalog) {
    std::int64_t with_accelerators = 0;
    for (const auto& [region, rates] : rates_) {
      for (const auto& [name, shape] : catalog) {
        if (!shape.regions.contains(region)) continue;
        if (shape.has_accelerators) {
          ++with_accelerators;
          continue;
        }
        price_type(shape, region, rates);
      }
    }
    if (with_accelerators > 0)
      logger.info("gcp_machine_types_with_accelerators_skipped", {{"offers", with_accelerators}});
  }

  void custom(const std::vector<CustomMachineUse>& uses) {
    std::set<std::pair<std::string, std::string>> done;
    for (const auto& use : uses) {
      if (!done.emplace(use.machine_type, use.region).second) continue;
      if (auto reason = price_custom(use)) {
        logger.warning("gcp_custom_machine_type_unresolved",
                       {{"machine_type", use.machine_type}, {"region", use.region}, {"reason", *reason}});
      }
    }
  }

 private:
  void price_type(const MachineTypeShape& shape, const std::string& region, const RegionRates& rates) {
    if (const auto flat = flat_slot(shape.name)) {
      const double price = rates[*flat][FLAT];
      if (std::isnan(price)) {
        unpriced(shape.name, region, "instance");
        return;
      }
      out_.push_back(price_row(shape.name, shape.guest_cpus, shape.memory_gib, region, price, SOURCE_FLAT));
      return;
    }
    // Custom types of running VMs are priced from their own names, below.
    if (shape.name.find(CUSTOM_MARK) != std::string::npos) return;
    const std::string prefix = shape.name.substr(0, shape.name.find('-'));
    const auto family = family_slot(prefix);
    if (!family) {
      if (unknown_families_.insert(prefix).second)
        logger.info("gcp_machine_family_unknown", {{"family", prefix}, {"example", shape.name}});
      return;
    }
    const SlotRates& family_rates = rates[*family];
    if (std::isnan(family_rates[CORE]) || std::isnan(family_rates[RAM])) {
      unpriced(prefix, region, missing_rates(family_rates, {CORE, RAM}));
      return;
    }
    const auto shared = shared_core_vcpus(shape.name);
    const double billed_vcpus = shared.value_or(static_cast<double>(shape.guest_cpus));
    const double price = billed_vcpus * family_rates[CORE] + shape.memory_gib * family_rates[RAM];
    out_.push_back(price_row(shape.name, shape.guest_cpus, shape.memory_gib, region, price,
                             shared ? SOURCE_SHARED_CORE : SOURCE_CORE_AND_RAM));
  }

  // Why the custom type could not be priced; nothing when its row was added.
  std::optional<std::string> price_custom(const CustomMachineUse& use) {
    const auto size = parse_custom_machine_type(use.machine_type);
    if (!size) return std::string("not a custom machine type name with a vCPU count and a memory size");
    const auto family = family_slot(size->family);
    if (!family || FAMILIES[*family].custom_core.empty())
      return fmt::format("the {} family has no custom machine types that are priced here", size->family);
    const auto region = rates_.find(use.region);
    if (region == rates_.end()) return fmt::format("no Compute Engine prices for {}", use.region);
    const SlotRates& family_rates = region->second[*family];
    const Rate ram = size->extended_memory ? CUSTOM_EXTENDED_RAM : CUSTOM_RAM;
    const std::string missing = missing_rates(family_rates, {CUSTOM_CORE, ram});
    if (!missing.empty())
      return fmt::format("no {} price for {} custom machine types in {}", missing, size->family, use.region);
    const double price =
        static_cast<double>(size->vcpus) * family_rates[CUSTOM_CORE] + size->memory_gib * family_rates[ram];
    out_.push_back(price_row(use.machine_type, size->vcpus, size->memory_gib, use.region, price, SOURCE_CUSTOM));
    return std::nullopt;
  }

  void unpriced(const std::string& family, const std::string& region, const std::string& missing) {
    if (unpriced_.emplace(family, region).second)
      logger.info("gcp_machine_family_unpriced", {{"family", family}, {"region", region}, {"missing", missing}});
  }

  std::map<std::string, RegionRates, std::less<>> rates_;
  Records& out_;
  std::set<std::string> unknown_families_;
  std::set<std::pair<std::string, std::string>> unpriced_;
};

std::optional<std::int64_t> positive_whole(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

std::span<const MachineFamily> machine_families() { return FAMILIES; }

std::optional<double> shared_core_vcpus(std::string_view machine_type) {
  for (const auto& [name, vcpus] : SHARED_CORE_VCPUS)
    if (name == machine_type) return vcpus;
  return std::nullopt;
}

std::optional<CustomSize> parse_custom_machine_type(std::string_view machine_type) {
  const auto mark = machine_type.find(CUSTOM_MARK);
  if (mark == std::string_view::npos) return std::nullopt;
  CustomSize size;
  if (mark == 0) {
    size.family = std::string(N1_PREFIX);
  } else {
    if (machine_type[mark - 1] != '-') return std::nullopt;
    size.family = std::string(machine_type.substr(0, mark - 1));
  }
  std::string_view rest = machine_type.substr(mark + CUSTOM_MARK.size());
  if (rest.ends_with(EXTENDED_SUFFIX)) {
    size.extended_memory = true;
    rest.remove_suffix(EXTENDED_SUFFIX.size());
  }
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto vcpus = positive_whole(rest.substr(0, dash));
  const auto memory_mb = positive_whole(rest.substr(dash + 1));
  if (!vcpus || !memory_mb) return std::nullopt;
  size.vcpus = *vcpus;
  size.memory_gib = static_cast<double>(*memory_mb) / MIB_PER_GIB;
  return size;
}

Records derive_machine_type_prices(const Records& gcp_prices, const MachineTypeCatalog& catalog,
                                   const std::vector<CustomMachineUse>& custom_uses) {
  Records out;
  Deriver deriver(gcp_prices, out);
  deriver.predefined(catalog);
  const std::size_t predefined = out.size();
  deriver.custom(custom_uses);
  logger.info("gcp_machine_type_prices_derived",
              {{"rows", static_cast<std::int64_t>(out.size())},
               {"custom", static_cast<std::int64_t>(out.size() - predefined)}});
  return out;
}

std::vector<CustomMachineUse> custom_machine_uses(const Records& workloads) {
  std::vector<CustomMachineUse> uses;
  for (const auto& workload : workloads) {
    if (!workload.is_object()) continue;
    const auto provider = workload.find("provider");
    const auto type = workload.find("instance_type");
    const auto region = workload.find("region");
    if (provider == workload.end() || *provider != "GCP" || type == workload.end() || !type->is_string() ||
        region == workload.end() || !region->is_string())
      continue;
    const auto& name = type->get_ref<const std::string&>();
    if (name.find("custom-") != std::string::npos) uses.push_back({name, region->get<std::string>()});
  }
  return uses;
}

}  // namespace kelvora::cloud::gcp
