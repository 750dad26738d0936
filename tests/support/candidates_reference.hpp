/*
 * Produces repeatable test input and works out the expected candidates by brute force.
 * generate_fleet draws a price table and raw workloads from one seeded engine and mixes in awkward
 * cases such as zero prices, missing sizes, spot offers and repeated ids. The reference half works
 * on profile rows: RecordTable gives typed access to the price records, build_candidate_sets runs
 * build_candidates on each row and files the table under its workload id, and build_decision_packs
 * turns the non-empty tables into packs. RecordTable only refers to its records, so they must
 * outlive it and stay unchanged.
 */
#pragma once
// Test and benchmark helper: deterministic fleets and price tables, and a
// straightforward candidate generator that scans the whole price table for every
// workload, step by step, to check the indexed one against.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelvora/analysis/classification.hpp"
#include "kelvora/analysis/cpu_metrics.hpp"
#include "kelvora/analysis/naming.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/text_forms.hpp"
#include "kelvora/core/value.hpp"
#include "kelvora/pipeline/candidates.hpp"
#include "kelvora/pipeline/decision_packs.hpp"
#include "kelvora/pipeline/table.hpp"

namespace kelvora::testing {

// ---------------------------------------------------------------------------------------
// Generated data

struct Fleet {
  Records pricing;
  Records workloads;
};

namespace generated {

struct AwsType {
  std::string name;
  double vcpu;
  double memory;
  double hourly;  // Linux price in the cheapest location
};

struct AzureSize {
  std::string name;  // "Standard_D2s_v5"
  std::string sku;   // "D2s v5"
  int vcpu;
  double memory;
  // Linux price; generate_fleet applies the Windows, Spot and region factors on top.
  double hourly;
};

// The position in this list sets the price: generate_fleet adds 1 % per step of index modulo 12,
// so entries 0, 12 and 24 are the cheapest. Reordering the list changes the generated table.
inline const std::vector<std::string> AWS_LOCATIONS = {
    "EU (Ireland)",
    "EU (London)",
    "EU (Frankfurt)",
    "EU (Stockholm)",
    "EU (Paris)",
    "EU (Milan)",
    "EU (Spain)",
    "EU (Zurich)",
    "US East (N. Virginia)",
    "US East (Ohio)",
    "US West (Oregon)",
    "US West (N. California)",
    "Canada (Central)",
    "South America (Sao Paulo)",
    "Asia Pacific (Tokyo)",
    "Asia Pacific (Seoul)",
    "Asia Pacific (Osaka)",
    "Asia Pacific (Singapore)",
    "Asia Pacific (Sydney)",
    "Asia Pacific (Mumbai)",
    "Asia Pacific (Hong Kong)",
    "Asia Pacific (Jakarta)",
    "Middle East (Bahrain)",
    "Middle East (UAE)",
    "Africa (Cape Town)",
    "Israel (Tel Aviv)",
    "AWS GovCloud (US-East)",
    "AWS GovCloud (US-West)",
    "Canada West (Calgary)",
    "Asia Pacific (Melbourne)",
};

// Repeated entries act as weights for a uniform pick: of eight slots Linux holds three and Windows
// two, while the other systems have one each.
inline const std::vector<std::string> AWS_OS = {
    "Linux", "Windows", "RHEL", "SUSE", "Red Hat Enterprise Linux with HA",
    "Linux", "Windows", "Linux"};

// As with the AWS list, order matters: the markup is 1.5 % per step of index modulo 9, so it runs
// from 0 to 12 %.
inline const std::vector<std::string> AZURE_REGIONS = {
    "westeurope",       "northeurope",      "francecentral",  "germanywestcentral",
    "italynorth",       "norwayeast",       "polandcentral",  "swedencentral",
    "switzerlandnorth", "uksouth",          "ukwest",         "eastus",
    "eastus2",          "westus",           "westus2",        "westus3",
    "centralus",        "southcentralus",   "northcentralus", "canadacentral",
    "brazilsouth",      "japaneast",        "japanwest",      "koreacentral",
    "southeastasia",    "eastasia",         "australiaeast",  "centralindia",
    "uaenorth",         "southafricanorth", "francesouth",    "germanynorth",
    "norwaywest",       "switzerlandwest",  "swedensouth",    "spaincentral",
    "qatarcentral",     "israelcentral",    "mexicocentral",  "newzealandnorth",
};

// Crosses 30 families with 9 sizes into 270 types, with memory and price growing linearly with the
// vCPU count. For example m5.xlarge has 4 vCPUs, 4 * 4 = 16 GB and costs 4 * 0.048 = 0.192 an
// hour.
inline std::vector<AwsType> aws_types() {
  struct Family {
    const char* name;
    double memory_per_vcpu;
    double price_per_vcpu;
  };
  const Family families[] = {
      {"m5", 4, 0.048},     {"m5a", 4, 0.043},  {"m6i", 4, 0.048},     {"m6a", 4, 0.0432},
      {"m6g", 4, 0.0385},   {"m7i", 4, 0.0504}, {"m7g", 4, 0.0408},    {"t3", 4, 0.0416},
      {"t3a", 4, 0.0376},   {"t4g", 4, 0.0336}, {"c5", 2, 0.0425},     {"c5a", 2, 0.0385},
      {"c6i", 2, 0.0425},   {"c6g", 2, 0.034},  {"c7g", 2, 0.0361},    {"c7i", 2, 0.0446},
      {"r5", 8, 0.063},     {"r5a", 8, 0.0565}, {"r6i", 8, 0.063},     {"r6g", 8, 0.0504},
      {"r7g", 8, 0.0536},   {"r7i", 8, 0.0662}, {"x2idn", 16, 0.1042}, {"z1d", 8, 0.093},
      {"i3", 7.625, 0.078}, {"i4i", 8, 0.0858}, {"d3", 8, 0.1249},     {"m5d", 4, 0.0565},
      {"c5d", 2, 0.048},    {"r5d", 8, 0.072},
  };
  const std::pair<const char*, double> sizes[] = {
      {"medium", 1},   {"large", 2},     {"xlarge", 4},    {"2xlarge", 8},   {"4xlarge", 16},
      {"8xlarge", 32}, {"12xlarge", 48}, {"16xlarge", 64}, {"24xlarge", 96},
  };
  std::vector<AwsType> types;
  for (const auto& f : families)
    for (const auto& [size, vcpu] : sizes)
      types.push_back({fmt::format("{}.{}", f.name, size), vcpu, vcpu * f.memory_per_vcpu,
                       vcpu * f.price_per_vcpu});
  return types;
}

// Crosses 16 families with 9 vCPU counts into 144 sizes, each carrying two spellings: workloads
// use the name and price rows the sku. For example D with 2 and "s_v5" gives "Standard_D2s_v5" and
// "D2s v5", 8 GB and 0.096 an hour.
inline std::vector<AzureSize> azure_sizes() {
  struct Family {
    const char* letter;
    const char* suffix;  // "s_v5"
    double memory_per_vcpu;
    double price_per_vcpu;
  };
  const Family families[] = {
      {"D", "s_v5", 4, 0.048},   {"D", "as_v5", 4, 0.043},  {"D", "s_v4", 4, 0.048},
      {"D", "_v5", 4, 0.048},    {"E", "s_v5", 8, 0.063},   {"E", "as_v5", 8, 0.0565},
      {"E", "s_v4", 8, 0.063},   {"F", "s_v2", 2, 0.0425},  {"D", "ps_v5", 4, 0.0385},
      {"E", "ps_v5", 8, 0.0504}, {"D", "ds_v5", 4, 0.0565}, {"E", "ds_v5", 8, 0.072},
      {"B", "s", 4, 0.0416},     {"B", "ms", 4, 0.0456},    {"D", "lds_v5", 2, 0.0475},
      {"L", "s_v3", 8, 0.078},
  };
  const int counts[] = {1, 2, 4, 8, 16, 32, 48, 64, 96};
  std::vector<AzureSize> sizes;
  for (const auto& f : families)
    for (int n : counts) {
      std::string suffix = f.suffix;
      std::string sku = fmt::format("{}{}{}", f.letter, n, suffix);
      // Only the sku loses its underscores; the name below is formatted from the untouched suffix.
      // Sizes without one, such as "B2s", read the same in both apart from the prefix.
      std::replace(sku.begin(), sku.end(), '_', ' ');
      sizes.push_back({fmt::format("Standard_{}{}{}", f.letter, n, suffix), sku, n,
                       n * f.memory_per_vcpu, n * f.price_per_vcpu});
    }
  return sizes;
}

// Prices are quoted with at most four decimals, as the catalogues do; many rows tie.
inline double quote(double price) { return std::round(price * 10000.0) / 10000.0; }

// An unknown size is written as an explicit null rather than left out, so every AWS row has the
// same keys. RecordTable reads such a cell back as NaN, because vCPU and MemoryGB are numeric
// columns there.
inline Value aws_row(const AwsType& type, const std::string& location, const std::string& os,
                     double price, bool vcpu_known, bool memory_known) {
  Value row = Value::object();
  row["Provider"] = "AWS";
  row["Instance"] = type.name;
  row["vCPU"] = vcpu_known ? Value(type.vcpu) : Value(nullptr);
  row["MemoryGB"] = memory_known ? Value(type.memory) : Value(nullptr);
  row["Region"] = location;
  row["OS"] = os;
  row["PricePerHourUSD"] = price;
  row["SourceFile"] = "aws_pricing_api";
  return row;
}

}  // namespace generated

/// A price table of `rows` unified rows (about 60 % AWS, 35 % Azure, 5 % GCP) and a
/// fleet of `workloads` raw workloads, the same for the same arguments.
inline Fleet generate_fleet(std::size_t rows, std::size_t workloads,
                            std::uint64_t seed = 20240501) {
  using namespace generated;
  // The one source of randomness for prices and workloads alike. Every draw moves it on, so
  // adding, dropping or reordering a draw changes all the data generated after it.
  std::mt19937_64 rng(seed);
  // Plain modulo on the engine's output, whose sequence the standard fixes, unlike that of the
  // library distributions. n must not be zero.
  const auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // True with probability p, in steps of one millionth. It uses up one draw whatever the outcome.
  const auto chance = [&rng](double p) {
    return static_cast<double>(rng() % 1000000) / 1000000.0 < p;
  };
  const auto types = aws_types();
  const auto sizes = azure_sizes();
  Fleet fleet;
  fleet.pricing.reserve(rows);

  // Integer division rounds the first two shares down and GCP takes the remainder, so the three
  // always add up to rows. For 10 rows that is 6, 3 and 1.
  const std::size_t aws_rows = rows * 60 / 100;
  const std::size_t azure_rows = rows * 35 / 100;
  const std::size_t gcp_rows = rows - aws_rows - azure_rows;
  // A rare licence sold only for large sizes in one location: a quiet VM of such a size
  // finds nothing smaller of its system and ends with its own offer alone.
  std::vector<AwsType> licensed;
  // Gives 4xlarge, 8xlarge and 16xlarge with 16, 32 and 64 vCPUs and four times as many GB. A
  // quiet and steady 16-vCPU VM looks for 8 to 12 vCPUs, then for 1 to 2, and this system has
  // neither.
  for (double vcpu : {16.0, 32.0, 64.0})
    licensed.push_back(
        {fmt::format("u7x.{}xlarge", static_cast<int>(vcpu / 4)), vcpu, vcpu * 4, vcpu * 0.09});
  for (std::size_t i = 0; i < aws_rows; ++i) {
    if (chance(0.004)) {
      const auto& type = licensed[pick(licensed.size())];
      // "Windows BYOL" appears on no other rows, so the same-system filter in build_candidates
      // leaves just these. No location or tenancy factor applies, which makes all rows of one size
      // tie on price.
      fleet.pricing.push_back(
          aws_row(type, "EU (Stockholm)", "Windows BYOL", quote(type.hourly), true, true));
      continue;
    }
    const auto& type = types[pick(types.size())];
    const std::size_t location = pick(AWS_LOCATIONS.size());
    const auto& os = AWS_OS[pick(AWS_OS.size())];
    const double os_factor = os == "Linux" ? 1.0 : os == "Windows" ? 1.45 : 1.2;
    const double tenancy = chance(0.3) ? 1.1 : 1.0;
    // For example m5.large at index 2 with Windows and no tenancy surcharge: 0.096 * 1.02 * 1.45 =
    // 0.141984, quoted as 0.1420.
    double price = quote(type.hourly * (1.0 + 0.01 * static_cast<double>(location % 12)) *
                         os_factor * tenancy);
    // A zero price marks an offer that must not be used: both the baseline search and the
    // candidate pool ask for a price above zero.
    if (chance(0.01)) price = 0.0;
    // Some catalogue entries (dedicated hosts here) lack the memory size, a few the vCPU
    // count as well; they are priced low enough to reach a widened search's cheapest
    // offers, and no workload runs on them.
    const bool memory_known = !chance(0.02);
    if (memory_known) {
      fleet.pricing.push_back(aws_row(type, AWS_LOCATIONS[location], os, price, true, true));
    } else {
      // The type is copied so that the shared list stays as it is. The "dh." prefix keeps the row
      // from matching a workload's instance type, and the missing memory fails every band check,
      // so it can be chosen only by the widened search, which looks at the vCPU count alone.
      AwsType host = type;
      host.name = "dh." + type.name;
      fleet.pricing.push_back(
          aws_row(host, AWS_LOCATIONS[location], os, quote(price * 0.3), chance(0.5), false));
    }
  }
  for (std::size_t i = 0; i < azure_rows; ++i) {
    const auto& size = sizes[pick(sizes.size())];
    const std::size_t region = pick(AZURE_REGIONS.size());
    const bool windows = chance(0.4);
    // One row in ten is Spot and one in ten Low Priority. The words added to the instance name are
    // what build_candidates later looks for to drop these cheap rows.
    const int variant = static_cast<int>(pick(10));  // 0: Spot, 1: Low Priority, else regular
    const double factor = variant == 0 ? 0.2 : variant == 1 ? 0.25 : 1.0;
    Value row = Value::object();
    row["Provider"] = "Azure";
    row["Instance"] = size.sku + (variant == 0 ? " Spot" : variant == 1 ? " Low Priority" : "");
    row["vCPU"] = size.vcpu;
    row["MemoryGB"] = size.memory;
    row["Region"] = AZURE_REGIONS[region];
    row["OS"] = windows ? "Windows" : "Linux";
    row["PricePerHourUSD"] = quote(size.hourly * factor * (windows ? 1.4 : 1.0) *
                                   (1.0 + 0.015 * static_cast<double>(region % 9)));
    row["SourceFile"] = "azure_pricing_api";
    fleet.pricing.push_back(std::move(row));
  }
  for (std::size_t i = 0; i < gcp_rows; ++i) {
    Value row = Value::object();
    row["Provider"] = "GCP";
    // GCP rows have no sizes and are never candidates, since the pool takes AWS and Azure alone.
    // They make the scan pass over foreign rows and put empty cells into the numeric columns.
    row["Instance"] = fmt::format("N{} Instance Core running in region {}", 1 + pick(3), pick(40));
    row["vCPU"] = nullptr;
    row["MemoryGB"] = nullptr;
    row["Region"] = fmt::format("europe-west{}", 1 + pick(12));
    row["OS"] = "Linux";
    row["PricePerHourUSD"] = quote(0.02 + 0.001 * static_cast<double>(pick(40)));
    row["SourceFile"] = "gcp_billing_catalog";
    fleet.pricing.push_back(std::move(row));
  }

  // Workloads carry region codes while price rows carry display names, so find_baseline has to
  // translate through aws_region_label before comparing.
  const std::vector<std::string> aws_regions = {"eu-west-1", "eu-west-2", "eu-central-1",
                                                "eu-north-1", "eu-west-3"};
  // "westindia" has no prices: its VMs keep their own size as the baseline.
  const std::vector<std::string> azure_locations = {
      "westeurope",    "northeurope", "West Europe",        "francecentral",
      "swedencentral", "uksouth",     "germanywestcentral", "westindia"};
  fleet.workloads.reserve(workloads);
  for (std::size_t i = 0; i < workloads; ++i) {
    // Splits the fleet into about 45 % AWS, 40 % Azure and 15 % GCP.
    const std::size_t cloud = pick(100);
    Value w = Value::object();
    std::string id;
    if (cloud < 45) {
      const bool rare = chance(0.03);
      const auto& type = rare ? licensed[pick(licensed.size())] : types[pick(types.size())];
      id = fmt::format("i-{:016x}", rng() & 0xFFFFFFFFFFFFULL);
      w["provider"] = "AWS";
      // The rare licence is priced in Stockholm alone, so its VMs have to sit in eu-north-1 for
      // their baseline to be found.
      w["region"] = rare ? std::string("eu-north-1") : aws_regions[pick(aws_regions.size())];
      w["instance_id"] = id;
      w["instance_type"] = type.name;
      w["availability_zone"] = "";
      w["launch_time"] = "2025-01-01T00:00:00+00:00";
      w["vcpu"] = static_cast<std::int64_t>(type.vcpu);
      // With no memory size here, an AWS workload whose baseline is not in the price table has
      // nothing to fall back on, and build_candidates throws unless the profile gained one
      // elsewhere. Azure workloads carry both sizes and can go on without a baseline.
      w["memory_gb"] = nullptr;
    } else if (cloud < 85) {
      const auto& size = sizes[pick(sizes.size())];
      id = fmt::format("vm-{:06d}", i);
      w["provider"] = "Azure";
      w["subscription_id"] = "00000000-0000-0000-0000-000000000000";
      w["resource_group"] = "rg-bench";
      w["vm_name"] = id;
      w["location"] = azure_locations[pick(azure_locations.size())];
      // One size in ten gets a lower-case prefix: substr(9) cuts off "Standard_", so
      // "Standard_D2s_v5" becomes "standard_D2s_v5". The baseline match has to cope with both.
      w["vm_size"] = chance(0.1) ? "standard_" + size.name.substr(9) : size.name;
      w["created_time"] = "2025-01-01T00:00:00+00:00";
      w["vcpu"] = size.vcpu;
      w["memory_gb"] = size.memory;
    } else {
      id = std::to_string(1000000000000ULL + i);
      w["provider"] = "GCP";
      w["region"] = "europe-west1";
      w["zone"] = "europe-west1-b";
      w["instance_id"] = id;
      w["instance_name"] = fmt::format("gce-{}", i);
      w["instance_type"] = "n2-standard-4";
      w["launch_time"] = "2025-01-01T00:00:00+00:00";
      w["vcpu"] = nullptr;
      w["memory_gb"] = nullptr;
    }
    // About one workload in a hundred repeats an earlier id.
    if (i > 10 && chance(0.01)) {
      // The id is copied only if both workloads use the same key, so an AWS workload can repeat a
      // GCP id but not an Azure one; a mismatched pair is left alone. The check on i above
      // guarantees that there are stored workloads to pick from.
      const auto& earlier = fleet.workloads[pick(fleet.workloads.size())];
      for (const char* key : {"instance_id", "vm_name"})
        if (earlier.contains(key) && w.contains(key)) w[key] = earlier[key];
    }
    w["environment"] = chance(0.5) ? "production" : "development";
    w["criticality"] = "medium";
    w["latency_sensitivity"] = "medium";
    w["data_residency_requirement"] = chance(0.2) ? Value("EU") : Value(nullptr);
    w[w["provider"] == "GCP" ? "labels" : "tags"] = Value::object();

    // CPU figures by archetype: idle, quiet and steady, quiet and bursty, normal, busy.
    const std::size_t archetype = pick(5);
    // Each sample is base * (1 + spread * (noise - 0.4)) with noise from 0 to 0.999. With spread
    // 0.6 the idle samples run from about 0.23 to 0.41 and the busy ones from 53.2 to 95.2,
    // averaging some 6 % above the base. These levels aim at the different bands in
    // build_candidates.
    const double base = archetype == 0   ? 0.3
                        : archetype == 1 ? 8.0
                        : archetype == 2 ? 6.0
                        : archetype == 3 ? 35.0
                                         : 70.0;
    const double spread = archetype == 2 ? 3.0 : 0.6;
    analysis::CpuSeries series;
    for (int s = 0; s < 288; ++s) {
      const double noise = static_cast<double>(rng() % 1000) / 1000.0;
      series.averages.push_back(std::min(100.0, base * (1.0 + spread * (noise - 0.4))));
    }
    // A fixed instant instead of the wall clock, so the observation window is the same on every
    // run.
    const auto now = Instant{} + std::chrono::hours(24 * 365 * 55);
    auto metrics = *analysis::compute_cpu_metrics(series, analysis::observation_window(now, 24));
    models::CpuMetrics m = metrics;
    m.append_to(w);
    const auto labels = analysis::classify_workload(m.avg_cpu_util, m.peak_cpu_util,
                                                    m.coefficient_of_variation);
    w["workload_type"] = labels.workload_type;
    w["pattern"] = labels.pattern;
    w["burstiness"] = labels.burstiness;
    w["utilization_efficiency"] = analysis::utilization_efficiency(m.avg_cpu_util);
    if (chance(0.02)) w.erase("p95_cpu_util");  // profile then has an empty p95
    fleet.workloads.push_back(std::move(w));
  }
  return fleet;
}

// ---------------------------------------------------------------------------------------
// The straightforward candidate generator: every workload scans the whole table.

namespace reference {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

/// The price records seen as a table: columns by first appearance, empty cells NaN in a
/// numeric column and null elsewhere; a numeric column with a real or an empty cell holds
/// reals only.
class RecordTable {
 public:
  // Two passes: the first records what kinds of value each column holds, the second settles its
  // type. A type depends on the whole column, so no cell can be read correctly before both are
  // done.
  explicit RecordTable(const Records& records) : records_(records) {
    std::unordered_map<std::string, std::size_t> index;
    std::vector<char> number, other, real;
    std::vector<std::size_t> filled;
    for (const auto& record : records)
      for (const auto& [key, value] : record.items()) {
        // A new key gets the next free index; for a known key try_emplace ignores the offered
        // index and returns the stored one. The vectors below grow in step, so one index serves
        // them all.
        auto [it, added] = index.try_emplace(key, columns_.size());
        if (added) {
          columns_.push_back(key);
          number.push_back(0);
          other.push_back(0);
          real.push_back(0);
          filled.push_back(0);
        }
        if (value.is_null()) continue;
        (value.is_number() ? number : other)[it->second] = 1;
        if (value.is_number_float()) real[it->second] = 1;
        // Counts non-null cells. Records that lack the key altogether are not counted either, so a
        // total below the number of records reveals both nulls and absent keys.
        ++filled[it->second];
      }
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      // These three are numeric even when every cell is empty or some hold text, so that their
      // empty cells always read as NaN. Other columns qualify only if they hold numbers and
      // nothing else.
      const bool known =
          columns_[c] == "vCPU" || columns_[c] == "MemoryGB" || columns_[c] == "PricePerHourUSD";
      numeric_.push_back(known || (number[c] && !other[c]));
      // For example a column with 2, null and 4 has two filled cells out of three, so it holds
      // reals and 2 reads back as 2.0. One text cell switches this off, and the integers stay
      // integers.
      reals_.push_back(numeric_.back() && !other[c] && (real[c] || filled[c] < records.size()));
    }
  }
  std::size_t size() const { return records_.size(); }
  const std::vector<std::string>& columns() const { return columns_; }
  Value cell(std::size_t row, const std::string& column) const {
    const auto found = records_[row].find(column);
    // An unknown column gives an index equal to columns_.size(), which the range checks below turn
    // into a null cell.
    const auto c = static_cast<std::size_t>(std::find(columns_.begin(), columns_.end(), column) -
                                            columns_.begin());
    if (found != records_[row].end() && !found->is_null()) {
      // Generated Azure rows store the vCPU count as an integer and AWS rows as a real; this makes
      // both read back as reals.
      if (c < reals_.size() && reals_[c] && found->is_number_integer()) return Value(found->get<double>());
      return *found;
    }
    return c < numeric_.size() && numeric_[c] ? Value(NaN) : Value(nullptr);
  }
  // Text and empty cells become NaN, which fails every ordered comparison, so range and price
  // filters drop such rows without a separate check.
  double number(std::size_t row, const std::string& column) const {
    const Value v = cell(row, column);
    return v.is_number() ? v.get<double>() : NaN;
  }
  std::string text(std::size_t row, const std::string& column) const {
    return text_form(cell(row, column));
  }
  // Fills in every column of the table, so the result also has the keys this record lacks, as NaN
  // or null.
  Value row(std::size_t r) const {
    Value out = Value::object();
    for (const auto& c : columns_) out[c] = cell(r, c);
    return out;
  }

 private:
  // Held by reference, not copied: building the table from a temporary would leave this dangling,
  // and later edits to the records would not update the column types.
  const Records& records_;
  std::vector<std::string> columns_;
  std::vector<char> numeric_;
  std::vector<char> reals_;
};

// Returns an owned string, so callers can pass a temporary such as the result of prices.text.
inline std::string strip(const std::string& s) { return std::string(strip_text(s)); }

// Missing, null, NaN and unconvertible values all end up as NaN. The utilization tests in
// build_candidates are then false for that figure, which steers the row towards the normal band.
inline double profile_number(const Value& row, const char* key) {
  if (!row.contains(key)) return NaN;
  const Value& v = row[key];
  if (is_null_or_nan(v)) return NaN;
  return to_real(v).value_or(NaN);
}

// Returns the index of the price row that stands for the workload's current machine. It gathers
// rows with the same provider, region and instance and a positive price, narrows them to Linux if
// there are any, and takes the cheapest. It throws if a field is missing, the provider is neither
// AWS nor Azure, or nothing matches.
inline std::size_t find_baseline(const Value& row, const RecordTable& prices) {
  for (const char* key : {"provider", "instance_type", "region"})
    if (!row.contains(key) || is_null_or_nan(row[key]))
      throw Error("Workload row lacks provider, instance_type or region", "ValueError");
  const std::string provider = lower_text(strip(text_form(row["provider"])));
  const std::string instance_type = strip(text_form(row["instance_type"]));
  std::vector<std::size_t> matches;
  if (provider == "aws") {
    // The workload's provider is compared in lower case, but price rows must say exactly "AWS"
    // once stripped, and region and instance must match in full.
    const std::string label = analysis::aws_region_label(text_form(row["region"]));
    for (std::size_t i = 0; i < prices.size(); ++i)
      if (strip(prices.text(i, "Provider")) == "AWS" && strip(prices.text(i, "Region")) == label &&
          strip(prices.text(i, "Instance")) == instance_type &&
          prices.number(i, "PricePerHourUSD") > 0)
        matches.push_back(i);
    if (matches.empty())
      throw Error(fmt::format("Current AWS instance not found in EU catalogue: {} in {}",
                              instance_type, label));
  } else if (provider == "azure") {
    const std::string raw_region = strip(text_form(row["region"]));
    const std::string region_key = analysis::squash(raw_region);
    std::unordered_set<std::string> keys;
    // One Azure size can be written in several ways, so all variants are squashed into a set and
    // each price row is tested against it. Empty variants are skipped so that they cannot match a
    // row with a blank instance name.
    for (const auto& v : analysis::azure_instance_variants(instance_type))
      if (!v.empty()) keys.insert(analysis::squash(v));
    for (std::size_t i = 0; i < prices.size(); ++i)
      if (strip(prices.text(i, "Provider")) == "Azure" &&
          analysis::squash(prices.text(i, "Region")) == region_key &&
          keys.contains(analysis::squash(prices.text(i, "Instance"))) &&
          prices.number(i, "PricePerHourUSD") > 0)
        matches.push_back(i);
    if (matches.empty())
      throw Error(
          fmt::format("Current Azure instance not found in EU catalogue. Region: {}, Instance: {}",
                      raw_region, instance_type));
  } else {
    throw Error("Unsupported provider: " + provider);
  }
  std::vector<std::size_t> linux;
  for (auto i : matches)
    if (lower_text(prices.text(i, "OS")) == "linux") linux.push_back(i);
  // Linux wins even when it costs more: with Linux at 0.10 and Windows at 0.08 the Linux row
  // becomes the baseline. Without Linux rows all matches stay, which is how a "Windows BYOL"
  // machine keeps its own system.
  if (!linux.empty()) matches = linux;
  std::size_t best = matches.front();
  // The strict comparison keeps the earliest row among equal prices, so the baseline depends on
  // table order and on nothing else.
  for (auto i : matches)
    if (prices.number(i, "PricePerHourUSD") < prices.number(best, "PricePerHourUSD")) best = i;
  return best;
}

// Returns a unless b is greater, so a NaN b gives a. With an unknown size the lower limit becomes
// 1.0 while the upper one stays NaN, and the band then matches nothing.
inline double py_max(double a, double b) { return b > a ? b : a; }

/// One workload's candidate set, computed the long way.
inline pipeline::Table build_candidates(const Value& row, const RecordTable& prices,
                                        std::int64_t top_n) {
  // The steps build on each other: find the baseline, collect the pool, derive size limits from
  // utilization, filter, widen if nothing fits, then rank and cut to top_n.
  const double avg = profile_number(row, "avg_cpu_util");
  const double peak = profile_number(row, "peak_cpu_util");
  const double p95 = profile_number(row, "p95_cpu_util");
  const double cv = profile_number(row, "coefficient_of_variation");
  // The 95th percentile is preferred for sizing, with the peak standing in when it is missing.
  const double planning = std::isnan(p95) ? peak : p95;
  const Value workload_type =
      row.contains("workload_type") ? row["workload_type"] : Value("unknown");
  const Value burstiness = row.contains("burstiness") ? row["burstiness"] : Value("unknown");
  // low and high cannot both hold, since they ask for opposite ranges of the same two figures. An
  // average of 8 with a planning value of 10 is low; 74 is high through the average alone.
  const bool low = avg < 20 && planning < 50;
  const bool high = planning > 75 || avg > 60;
  const bool idle = avg < 1.0 && peak < 5.0;

  bool resolved = true;
  double cur_vcpu = NaN, cur_mem = NaN, baseline_price = NaN;
  std::string cur_os, b_provider, b_region, b_instance;
  try {
    // A failed lookup is not the end: the handler below carries on with the sizes in the profile.
    // The price then stays NaN, since nothing in the table vouches for it.
    const std::size_t b = find_baseline(row, prices);
    cur_vcpu = prices.number(b, "vCPU");
    cur_mem = prices.number(b, "MemoryGB");
    cur_os = strip(prices.text(b, "OS"));
    if (cur_os.empty()) cur_os = "Unknown";
    baseline_price = prices.number(b, "PricePerHourUSD");
    b_provider = strip(prices.text(b, "Provider"));
    b_region = strip(prices.text(b, "Region"));
    b_instance = strip(prices.text(b, "Instance"));
  } catch (const std::exception& error) {
    resolved = false;
    const auto blank = [&row](const char* key) {
      return !row.contains(key) || is_null_or_nan(row[key]) || row[key] == "";
    };
    // This throw leaves the function from inside the handler, and build_candidate_sets turns it
    // into an empty set. Both sizes are needed because every band is derived from them.
    if (blank("vcpu") || blank("memory_gb"))
      throw Error("Baseline unresolved and workload profile lacks vcpu or memory_gb");
    cur_vcpu = *to_real(row["vcpu"]);
    cur_mem = *to_real(row["memory_gb"]);
    // "Unknown" switches off the same-system filter below, so offers of every system compete.
    cur_os = "Unknown";
    b_provider = strip(text_form(row["provider"]));
    b_region = strip(text_form(row["region"]));
    b_instance = strip(text_form(row["instance_type"]));
  }

  // E: the base pool, from the whole table.
  std::vector<std::size_t> pool;
  for (std::size_t i = 0; i < prices.size(); ++i) {
    const std::string p = strip(prices.text(i, "Provider"));
    if (p == "AWS" || p == "Azure") pool.push_back(i);
  }
  if (!cur_os.empty() && lower_text(cur_os) != "unknown") {
    std::vector<std::size_t> same;
    for (auto i : pool)
      if (lower_text(prices.text(i, "OS")) == lower_text(cur_os))
        same.push_back(i);
    // If no offer runs the same system, the pool stays as it was instead of becoming empty.
    if (!same.empty()) pool = same;
  }
  // This runs after the system filter on purpose of order: a system sold only as Spot leaves an
  // empty pool here and does not fall back to other systems.
  std::erase_if(pool, [&](std::size_t i) {
    const std::string instance = lower_text(prices.text(i, "Instance"));
    return instance.find("spot") != std::string::npos ||
           instance.find("low priority") != std::string::npos;
  });
  // Written as a negation so that NaN prices go too; a test for <= 0 would let them through to the
  // sort.
  std::erase_if(pool, [&](std::size_t i) { return !(prices.number(i, "PricePerHourUSD") > 0); });

  // F: the band.
  std::string band;
  double v_lo, v_hi, m_lo, m_hi;
  // Tested first because an idle row normally counts as low as well. Anything from the smallest
  // size up to the current one is allowed: for 16 vCPUs and 64 GB that is 1 to 16 vCPUs and 0.5 to
  // 64 GB.
  if (idle) {
    band = "idle_workload";
    v_lo = 1.0, v_hi = cur_vcpu, m_lo = 0.5, m_hi = cur_mem;
  } else if (low && ((burstiness.is_string() && burstiness == "high") || cv > 0.7)) {
    // Bursty loads get a higher floor and may keep their size: 16 vCPUs give 9.6 to 16, where the
    // steady case below gives 8 to 12.
    band = "low_utilization";
    v_lo = py_max(1.0, 0.6 * cur_vcpu), v_hi = cur_vcpu, m_lo = py_max(1.0, 0.5 * cur_mem),
    m_hi = cur_mem;
  } else if (low) {
    band = "low_utilization";
    // The current vCPU count is left out, so the result has to be smaller. At 1 vCPU the limits
    // are 1.0 and 0.75, which nothing can meet, and the widened search takes over.
    v_lo = py_max(1.0, 0.5 * cur_vcpu), v_hi = 0.75 * cur_vcpu, m_lo = py_max(1.0, 0.5 * cur_mem),
    m_hi = cur_mem;
  } else if (high) {
    // The limits are strict: a p95 of exactly 90 gives 1.5 and exactly 80 gives 1.25. At 92, a
    // machine with 8 vCPUs and 32 GB may grow to 16 and 64.
    const double f = std::isnan(p95) ? 1.5 : p95 > 90 ? 2.0 : p95 > 80 ? 1.5 : 1.25;
    band = "high_utilization";
    v_lo = cur_vcpu, v_hi = f * cur_vcpu, m_lo = cur_mem, m_hi = f * cur_mem;
  } else {
    band = "normal";
    // For 4 vCPUs and 16 GB this allows 3 to 5 vCPUs and 12 to 20 GB.
    v_lo = 0.75 * cur_vcpu, v_hi = 1.25 * cur_vcpu, m_lo = 0.75 * cur_mem, m_hi = 1.25 * cur_mem;
  }

  // G: the band filter, then the widened search.
  std::vector<std::size_t> chosen;
  for (auto i : pool) {
    const double v = prices.number(i, "vCPU"), m = prices.number(i, "MemoryGB");
    if (v >= v_lo && v <= v_hi && m >= m_lo && m <= m_hi) chosen.push_back(i);
  }
  if (chosen.empty()) {
    // The widened search ignores memory and the current size and takes any pool row with 1 to 2
    // vCPUs, including rows whose memory is unknown. The band name gets its suffix even if this
    // finds nothing.
    for (auto i : pool) {
      const double v = prices.number(i, "vCPU");
      if (v >= 1.0 && v <= 2.0) chosen.push_back(i);
    }
    band += "_expanded";
  }

  // The leading columns shared by every result row. columns_of takes the header from the same
  // object, so a field added here shows up in rows and header alike.
  const auto lead = [&](const std::string& band_name) {
    Value l = Value::object();
    l["workload_id"] = row.contains("workload_id") ? row["workload_id"] : Value(nullptr);
    l["baseline_provider"] = b_provider;
    l["baseline_region"] = b_region;
    l["baseline_instance"] = b_instance;
    l["baseline_price_per_hour_usd"] = baseline_price;
    l["baseline_vcpu"] = cur_vcpu;
    l["baseline_memory_gb"] = cur_mem;
    l["baseline_resolved"] = resolved;
    l["baseline_os"] = cur_os;
    l["band"] = band_name;
    l["workload_avg_cpu"] = avg;
    l["workload_p95_cpu"] = p95;
    l["workload_cv"] = cv;
    l["workload_type"] = workload_type;
    l["workload_burstiness"] = burstiness;
    return l;
  };
  const auto columns_of = [](const Value& l, const std::vector<std::string>& rest) {
    std::vector<std::string> cols;
    for (const auto& [k, v] : l.items()) cols.push_back(k);
    cols.insert(cols.end(), rest.begin(), rest.end());
    return cols;
  };

  if (chosen.empty()) {
    // Without a baseline there is no offer to fall back on, so the table has its full header and
    // no rows.
    if (!resolved) return pipeline::Table(columns_of(lead(band), prices.columns()), {});
    // The current machine becomes its own single offer. Only these seven offer columns are
    // present, so extra price columns such as SourceFile are absent from this table.
    Value r = lead("current_only");
    r["Provider"] = b_provider;
    r["Instance"] = b_instance;
    r["vCPU"] = cur_vcpu;
    r["MemoryGB"] = cur_mem;
    r["Region"] = b_region;
    r["OS"] = cur_os;
    r["PricePerHourUSD"] = baseline_price;
    Records rows;
    if (top_n > 0) rows.push_back(std::move(r));
    return pipeline::Table(
        columns_of(lead("current_only"),
                   {"Provider", "Instance", "vCPU", "MemoryGB", "Region", "OS", "PricePerHourUSD"}),
        std::move(rows));
  }

  // H: ranking (equal prices keep table order), then the columns of I.
  std::stable_sort(chosen.begin(), chosen.end(), [&](std::size_t a, std::size_t b) {
    // The pool filter has already removed NaN prices, which would break the strict ordering that
    // the sort relies on.
    return prices.number(a, "PricePerHourUSD") < prices.number(b, "PricePerHourUSD");
  });
  // A negative top_n counts as zero. Converted directly to an unsigned size it would turn into a
  // huge number and keep every row.
  if (chosen.size() > static_cast<std::size_t>(std::max<std::int64_t>(top_n, 0)))
    chosen.resize(static_cast<std::size_t>(std::max<std::int64_t>(top_n, 0)));
  Records rows;
  for (auto i : chosen) {
    Value r = lead(band);
    const Value offer = prices.row(i);
    // Offer columns follow the leading ones and come from the full table row, so cells missing in
    // the record are present as NaN or null.
    for (const auto& [k, v] : offer.items()) r[k] = v;
    rows.push_back(std::move(r));
  }
  return pipeline::Table(columns_of(lead(band), prices.columns()), std::move(rows));
}

/// Candidate sets of the profile rows (each processed in order, a failure giving an
/// empty set), then decision packs built the same way as the pipeline's.
/// Candidate sets as tables, by workload id in the order the ids were first stored.
class TableSets {
 public:
  using Entry = std::pair<std::string, pipeline::Table>;

  // A repeated id replaces the set but keeps its first position: ids a, b, a end up as a with the
  // third row's set, then b.
  void assign(const std::string& workload_id, pipeline::Table set) {
    for (auto& entry : entries_)
      if (entry.first == workload_id) {
        entry.second = std::move(set);
        return;
      }
    entries_.emplace_back(workload_id, std::move(set));
  }
  std::size_t size() const { return entries_.size(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

inline TableSets build_candidate_sets(const Records& profiles, const RecordTable& prices,
                                      std::int64_t top_n) {
  TableSets sets;
  for (const auto& row : profiles) {
    // Read outside the try block, so each profile row is expected to carry a workload_id.
    const std::string wid = text_form(row["workload_id"]);
    try {
      sets.assign(wid, build_candidates(row, prices, top_n));
    } catch (const std::exception&) {
      // The failure is stored rather than skipped, so the id keeps its place in the order. With a
      // repeated id it also replaces an earlier good set.
      sets.assign(wid, pipeline::Table{});
    }
  }
  return sets;
}

// Packs follow the order of the sets, and ids with an empty set get none. For a repeated id the
// first profile row is paired with the stored set, which came from the last one.
inline Records build_decision_packs(const Records& profiles, const TableSets& sets,
                                    std::int64_t hours) {
  Records packs;
  for (const auto& [wid, set] : sets) {
    if (set.empty()) continue;
    for (const auto& row : profiles)
      if (text_form(row["workload_id"]) == wid) {
        packs.push_back(pipeline::build_decision_pack(
            row, set, {.assumed_hours_per_month = hours}, default_clock()));
        break;
      }
  }
  return packs;
}

}  // namespace reference

}  // namespace kelvora::testing
