// Builds examples/sample-scan.json: a SAMPLE fleet of a dozen VMs across AWS, Azure and
// Google Cloud with SAMPLE EU on-demand prices, analysed by the real pipeline. The prices
// are rounded list prices for illustration, not quotes.
//
//   generate_sample OUTPUT.json
//
// Everything is deterministic (fixed clock, seeded samples), so the committed file can be
// checked against a fresh run.

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "kelvora/analysis/cpu_metrics.hpp"
#include "kelvora/core/time.hpp"
#include "kelvora/engine/result.hpp"
#include "kelvora/engine/scan.hpp"
#include "kelvora/pipeline/normalise.hpp"

namespace {

using kelvora::Records;
using kelvora::Value;

constexpr const char* SAMPLE_NOW = "2025-05-01T09:00:00+00:00";
constexpr const char* SUBSCRIPTION = "11111111-2222-3333-4444-555555555555";
constexpr int SAMPLES = 288;  // 24 hours at one sample per 5 minutes

// cpu_series turns each shape into a level and a swing. SteadyLow, Normal and High follow a daily
// wave; Idle and Bursty do not.
enum class Shape { Idle, SteadyLow, Bursty, Normal, High };

// Five-minute CPU averages, maxima and minima for one usage shape.
kelvora::analysis::CpuSeries cpu_series(Shape shape, unsigned seed) {
  // The seed alone drives the noise, so the same shape and seed give the same series. The order of
  // draws counts as well: one more call to noise shifts every later sample.
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  kelvora::analysis::CpuSeries series;
  for (int i = 0; i < SAMPLES; ++i) {
    // Counted from the first sample, twelve to the hour: i = 72 gives 6.0, where the wave is 0,
    // and i = 144 gives 12.0, where it is 1.
    const double hour = i / 12.0;
    const double daytime = std::sin((hour - 6.0) / 24.0 * 2 * M_PI);  // peaks mid-afternoon
    double average = 0;
    switch (shape) {
      // Stays around 0.35, below the 0.5 average that classify_pattern takes as idle.
      case Shape::Idle: average = 0.35 + 0.05 * noise(random); break;
      case Shape::SteadyLow: average = 7.0 + 1.5 * daytime + 0.8 * noise(random); break;
      // Every 36 samples, or three hours, begin with four at about 40 percent, a burst of 20
      // minutes, and the rest lie near 4. That makes eight bursts in the series and an average of
      // about 8.
      case Shape::Bursty: average = (i % 36 < 4 ? 40.0 : 4.0) + 2.0 * noise(random); break;
      case Shape::Normal: average = 38.0 + 12.0 * daytime + 3.0 * noise(random); break;
      case Shape::High: average = 74.0 + 14.0 * daytime + 4.0 * noise(random); break;
    }
    // Noise can push a value past either end; High reaches 88 before noise. Staying within 0.05
    // and 99.5 keeps the average positive and below the cap of 100 on the maxima.
    average = std::clamp(average, 0.05, 99.5);
    // Idle takes a fixed spread and draws no noise here, while the other shapes draw a second
    // number per sample and spread by at least 6.
    const double spread = shape == Shape::Idle ? 1.5 : 6.0 + 3.0 * std::abs(noise(random));
    series.averages.push_back(average);
    // Maxima are capped at 100 and minima at 0, which keeps minimum, average and maximum in order.
    // An average of 4 with a spread of 9 gives a maximum of 13 and a minimum of 0 instead of -0.5.
    series.maxima.push_back(std::min(100.0, average + spread));
    series.minima.push_back(std::max(0.0, average - spread / 2));
  }
  return series;
}

// One owner is shared by several VMs and is written out twice for each: as tags or labels by
// tags_of and as record keys by owner_keys.
struct Owner {
  const char* environment;
  const char* criticality;
  const char* latency;
  const char* residency;  // nullptr: no residency tag
  const char* team;
};

// Google Cloud label keys can't contain capitals or spaces, so its labels use other spellings of
// the same keys, and the marker text there has dashes in place of spaces.
Value tags_of(const Owner& owner, bool gcp) {
  Value tags = Value::object();
  tags[gcp ? "environment" : "Environment"] = owner.environment;
  tags[gcp ? "criticality" : "Criticality"] = owner.criticality;
  tags[gcp ? "latency_sensitivity" : "LatencySensitivity"] = owner.latency;
  // Without a requirement the tag is left out altogether, while owner_keys writes an explicit
  // null.
  if (owner.residency) tags[gcp ? "data_residency" : "DataResidency"] = owner.residency;
  tags[gcp ? "team" : "Team"] = owner.team;
  tags[gcp ? "kelvora-sample" : "KelvoraSample"] = gcp ? "sample-data-not-a-real-fleet" : "sample data, not a real fleet";
  return tags;
}

void owner_keys(Value& record, const Owner& owner) {
  record["environment"] = owner.environment;
  record["criticality"] = owner.criticality;
  record["latency_sensitivity"] = owner.latency;
  record["data_residency_requirement"] = owner.residency ? Value(owner.residency) : Value(nullptr);
}

// The window of 24 hours fits the 288 five-minute samples that cpu_series returns, so SAMPLES and
// the 24 have to change together.
void add_cpu(Value& record, Shape shape, unsigned seed) {
  const auto window = kelvora::analysis::observation_window(kelvora::parse_iso(SAMPLE_NOW), 24);
  const auto metrics = kelvora::analysis::compute_cpu_metrics(cpu_series(shape, seed), window);
  kelvora::analysis::append_cpu_analysis(record, *metrics, kelvora::analysis::ClassificationThresholds{});
}

Value aws_vm(const char* region, const char* id, const char* type, int vcpu, const char* launched, Shape shape,
             const Owner& owner, unsigned seed) {
  Value r = Value::object();
  r["provider"] = "AWS";
  r["region"] = region;
  r["instance_id"] = id;
  r["instance_type"] = type;
  r["availability_zone"] = std::string(region) + "a";
  r["launch_time"] = launched;
  r["vcpu"] = vcpu;
  // Left null, unlike in azure_vm; in the sample data the memory of AWS types appears only in the
  // price rows.
  r["memory_gb"] = nullptr;
  owner_keys(r, owner);
  r["tags"] = tags_of(owner, false);
  // Has to follow the line above, which replaces the whole tags object. The first VM is named
  // web-i-0a1f3c5e7b9d20001.
  r["tags"]["Name"] = std::string(owner.team) + "-" + id;
  add_cpu(r, shape, seed);
  return r;
}

Value azure_vm(const char* group, const char* name, const char* location, const char* size, int vcpu, double memory,
               const char* created, Shape shape, const Owner& owner, unsigned seed) {
  Value r = Value::object();
  r["provider"] = "Azure";
  r["subscription_id"] = SUBSCRIPTION;
  r["resource_group"] = group;
  r["vm_name"] = name;
  r["location"] = location;
  r["vm_size"] = size;
  r["created_time"] = created;
  r["vcpu"] = vcpu;
  r["memory_gb"] = memory;
  owner_keys(r, owner);
  r["tags"] = tags_of(owner, false);
  add_cpu(r, shape, seed);
  return r;
}

Value gcp_vm(const char* zone, const char* id, const char* name, const char* type, const char* launched, Shape shape,
             const Owner& owner, unsigned seed) {
  Value r = Value::object();
  const std::string zone_text = zone;
  r["provider"] = "GCP";
  // Cuts at the last dash, because the region has one of its own: europe-west1-b becomes
  // europe-west1.
  r["region"] = zone_text.substr(0, zone_text.rfind('-'));
  r["zone"] = zone;
  r["instance_id"] = id;
  r["instance_name"] = name;
  r["instance_type"] = type;
  r["launch_time"] = launched;
  r["vcpu"] = nullptr;
  r["memory_gb"] = nullptr;
  owner_keys(r, owner);
  r["labels"] = tags_of(owner, true);
  add_cpu(r, shape, seed);
  return r;
}

// Five AWS, four Azure and three Google Cloud VMs. Each has a seed of its own, so VMs of the same
// shape still get different curves; give a new VM an unused seed and leave the old ones, or
// existing records change.
Records sample_fleet() {
  const Owner prod_web{"prod", "high", "high", "EU", "web"};
  const Owner prod_batch{"prod", "medium", "low", nullptr, "data"};
  const Owner staging{"staging", "low", "medium", nullptr, "platform"};
  const Owner prod_erp{"prod", "high", "medium", "DE", "finance"};
  const Owner dev{"dev", "low", "low", nullptr, "ml"};
  return {
      aws_vm("eu-west-1", "i-0a1f3c5e7b9d20001", "m5.xlarge", 4, "2024-11-04T08:12:45+00:00", Shape::Normal, prod_web, 11),
      aws_vm("eu-west-1", "i-0a1f3c5e7b9d20002", "c5.2xlarge", 8, "2025-01-20T17:03:10+00:00", Shape::High, prod_batch, 12),
      aws_vm("eu-central-1", "i-0b2e4d6f8a1c30003", "t3.large", 2, "2025-03-02T10:45:00+00:00", Shape::Idle, staging, 13),
      aws_vm("eu-central-1", "i-0b2e4d6f8a1c30004", "m5.2xlarge", 8, "2024-06-18T06:30:00+00:00", Shape::SteadyLow, prod_erp, 14),
      aws_vm("eu-west-3", "i-0c3f5a7b9d2e40005", "r5.xlarge", 4, "2024-09-09T12:00:00+00:00", Shape::Normal, prod_batch, 15),
      azure_vm("rg-erp", "vm-erp-db-01", "westeurope", "Standard_E4s_v5", 4, 32.0, "2024-02-14T09:21:33+00:00",
               Shape::Bursty, prod_erp, 21),
      azure_vm("rg-web", "vm-web-01", "westeurope", "Standard_D4s_v5", 4, 16.0, "2024-10-01T07:00:00+00:00",
               Shape::Normal, prod_web, 22),
      azure_vm("rg-ops", "vm-jumphost", "northeurope", "Standard_B2ms", 2, 8.0, "2023-12-01T12:00:00+00:00",
               Shape::Idle, staging, 23),
      azure_vm("rg-ml", "vm-ml-train", "westeurope", "Standard_D8s_v5", 8, 32.0, "2025-04-10T15:45:00+00:00",
               Shape::High, dev, 24),
      gcp_vm("europe-west1-b", "4815162342108001", "api-gateway-1", "e2-standard-4", "2024-08-12T10:00:00.000-07:00",
             Shape::Normal, prod_web, 31),
      gcp_vm("europe-west4-a", "4815162342108002", "etl-runner", "n2-standard-8", "2025-02-03T03:30:00.000-08:00",
             Shape::Bursty, prod_batch, 32),
      gcp_vm("europe-west1-c", "4815162342108003", "sandbox", "e2-medium", "2025-04-28T09:15:00.000-07:00",
             Shape::Idle, dev, 33),
  };
}

// memory is text such as 8 GiB because it goes into the price row unchanged, and linux_hour is the
// base from which the Windows and Frankfurt prices are worked out.
struct AwsSize {
  const char* type;
  int vcpu;
  const char* memory;
  double linux_hour;  // EU (Ireland); Frankfurt is about 7% dearer
};

// Builds rows in the raw form handed to normalise_aws_live_records, with vCPU, memory and price
// all as text.
Records sample_aws_prices() {
  const AwsSize sizes[] = {
      {"t3.micro", 2, "1 GiB", 0.0114},   {"t3.small", 2, "2 GiB", 0.0228},   {"t3.medium", 2, "4 GiB", 0.0456},
      {"t3.large", 2, "8 GiB", 0.0912},   {"t3.xlarge", 4, "16 GiB", 0.1824}, {"t3a.medium", 2, "4 GiB", 0.0408},
      {"t3a.large", 2, "8 GiB", 0.0816},  {"m5.large", 2, "8 GiB", 0.107},    {"m5.xlarge", 4, "16 GiB", 0.214},
      {"m5.2xlarge", 8, "32 GiB", 0.428}, {"m6i.large", 2, "8 GiB", 0.107},   {"m6i.xlarge", 4, "16 GiB", 0.214},
      {"m6i.2xlarge", 8, "32 GiB", 0.428}, {"m7g.large", 2, "8 GiB", 0.0892}, {"m7g.xlarge", 4, "16 GiB", 0.1784},
      {"c5.large", 2, "4 GiB", 0.096},    {"c5.xlarge", 4, "8 GiB", 0.192},   {"c5.2xlarge", 8, "16 GiB", 0.384},
      {"c5.4xlarge", 16, "32 GiB", 0.768}, {"c6i.2xlarge", 8, "16 GiB", 0.384}, {"c6i.4xlarge", 16, "32 GiB", 0.768},
      {"c7g.2xlarge", 8, "16 GiB", 0.3264}, {"r5.large", 2, "16 GiB", 0.141}, {"r5.xlarge", 4, "32 GiB", 0.282},
      {"r6i.xlarge", 4, "32 GiB", 0.282}, {"m5.4xlarge", 16, "64 GiB", 0.856},
  };
  Records out;
  for (const char* label : {"EU (Ireland)", "EU (Frankfurt)"}) {
    const double factor = std::string(label) == "EU (Ireland)" ? 1.0 : 1.07;
    for (const auto& size : sizes) {
      for (const char* os : {"Linux", "Windows"}) {
        const bool windows = std::string(os) == "Windows";
        if (windows && std::string(size.type).find('g') != std::string::npos) continue;  // no Windows on Graviton
        // The region factor applies to the Linux part only; Windows adds a flat 0.046 per vCPU.
        // For t3.medium on Windows in Frankfurt, 0.0456 * 1.07 + 0.092 = 0.140792, rounded to
        // 0.1408.
        const double hour = std::round((size.linux_hour * factor + (windows ? 0.046 * size.vcpu : 0.0)) * 10000) / 10000;
        char price[32];
        std::snprintf(price, sizeof price, "%.10f", hour);
        out.push_back({{"InstanceType", size.type}, {"OS", os}, {"VCpu", std::to_string(size.vcpu)},
                       {"Memory", size.memory}, {"PricePerHour", price}, {"Region", label}});
      }
    }
  }
  return out;
}

struct AzureSize {
  const char* sku;
  const char* series;
  int vcpu;
  double memory;
  double linux_hour;  // westeurope; northeurope is about 5% cheaper
};

Records sample_azure_prices() {
  const AzureSize sizes[] = {
      {"B2s", "BS", 2, 4.0, 0.0496},        {"B2ms", "BS", 2, 8.0, 0.0912},      {"B4ms", "BS", 4, 16.0, 0.182},
      {"B2s v2", "Bsv2", 2, 8.0, 0.0912},   {"D2s v5", "Dsv5", 2, 8.0, 0.115},   {"D4s v5", "Dsv5", 4, 16.0, 0.23},
      {"D8s v5", "Dsv5", 8, 32.0, 0.46},    {"D16s v5", "Dsv5", 16, 64.0, 0.92}, {"D2as v5", "Dasv5", 2, 8.0, 0.104},
      {"D4as v5", "Dasv5", 4, 16.0, 0.208}, {"D8as v5", "Dasv5", 8, 32.0, 0.416}, {"E2s v5", "Esv5", 2, 16.0, 0.148},
      {"E4s v5", "Esv5", 4, 32.0, 0.296},   {"E8s v5", "Esv5", 8, 64.0, 0.592}, {"F2s v2", "FSv2", 2, 4.0, 0.0966},
      {"F4s v2", "FSv2", 4, 8.0, 0.193},    {"F8s v2", "FSv2", 8, 16.0, 0.386}, {"F16s v2", "FSv2", 16, 32.0, 0.772},
  };
  Records out;
  // Runs on through all the loops and is raised only for rows that are written, so product ids are
  // unique and without gaps, from 1000 to 1081.
  int sku_number = 1000;
  for (const char* region : {"westeurope", "northeurope"}) {
    const bool west = std::string(region) == "westeurope";
    for (const auto& size : sizes) {
      for (const char* os : {"Linux", "Windows"}) {
        const bool windows = std::string(os) == "Windows";
        for (const bool spot : {false, true}) {
          if (spot && (windows || size.vcpu != 4)) continue;  // a few Spot meters, never candidates
          // As for AWS, the region factor leaves the Windows surcharge alone: D4s v5 on Windows in
          // northeurope is 0.23 * 0.95 + 0.184 = 0.4025.
          const double base = size.linux_hour * (west ? 1.0 : 0.95) + (windows ? 0.046 * size.vcpu : 0.0);
          // Spot costs a fifth: D4s v5 on Linux in westeurope falls from 0.23 to 0.046.
          const double hour = std::round(base * (spot ? 0.2 : 1.0) * 10000) / 10000;
          // Apart from price and ids, this suffix is what tells a Spot row from a regular one;
          // priceType is Consumption for both.
          const std::string meter = std::string(size.sku) + (spot ? " Spot" : "");
          const std::string product = std::string("Virtual Machines ") + size.series + " Series" + (windows ? " Windows" : "");
          const std::string id = "DZH318Z0" + std::to_string(sku_number++);
          Value r = Value::object();
          r["skuId"] = id + "/0001";
          r["productId"] = id;
          r["skuName"] = meter;
          r["productName"] = product;
          r["serviceName"] = "Virtual Machines";
          r["serviceFamily"] = "Compute";
          r["meterName"] = meter;
          r["armRegionName"] = region;
          r["location"] = west ? "EU West" : "EU North";
          r["unitOfMeasure"] = "1 Hour";
          r["currencyCode"] = "USD";
          r["retailPrice"] = hour;
          r["unitPrice"] = hour;
          r["effectiveStartDate"] = "2024-05-01T00:00:00Z";
          r["tierMinimumUnits"] = 0.0;
          r["reservationTerm"] = nullptr;
          r["operatingSystem"] = os;
          r["priceType"] = "Consumption";
          // The size list's vCPU and memory, as the enrichment step adds them.
          r["vCPU"] = size.vcpu;
          r["MemoryGB"] = size.memory;
          out.push_back(std::move(r));
        }
      }
    }
  }
  return out;
}

// Google Cloud prices cores and memory apart, so these rows are per vCPU-hour and per GB-hour, and
// a machine needs both rows of its family and region. An e2-standard-4 in Belgium, with 4 vCPUs
// and 16 GB, comes to 4 * 0.0242 + 16 * 0.00324 = 0.14864 an hour.
Records sample_gcp_prices() {
  Records out;
  const struct {
    const char* family;
    const char* description;
    double hour;
    const char* region;
  } skus[] = {
      {"CPU", "E2 Instance Core running in Belgium", 0.02420, "europe-west1"},
      {"RAM", "E2 Instance Ram running in Belgium", 0.00324, "europe-west1"},
      {"CPU", "N2 Instance Core running in Netherlands", 0.03477, "europe-west4"},
      {"RAM", "N2 Instance Ram running in Netherlands", 0.00466, "europe-west4"},
      {"CPU", "N2D AMD Instance Core running in Belgium", 0.03025, "europe-west1"},
      {"RAM", "N2D AMD Instance Ram running in Belgium", 0.00405, "europe-west1"},
  };
  for (const auto& sku : skus)
    out.push_back({{"InstanceFamily", sku.family}, {"Description", sku.description}, {"PricePerHour", sku.hour},
                   {"Currency", "USD"}, {"Region", sku.region}, {"UsageType", "OnDemand"}});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.json\n", argv[0]);
    return 2;
  }
  using namespace kelvora;
  // Each cloud's raw rows go through their own normaliser first, as their fields differ;
  // normalise_pricing then takes all three together.
  const models::PricingRecords pricing = pipeline::normalise_pricing(pipeline::normalise_aws_live_records(sample_aws_prices()),
                                                      pipeline::normalise_azure_live_records(sample_azure_prices()),
                                                      pipeline::normalise_gcp_live_records(sample_gcp_prices()));
  // A fixed clock keeps the real time of the run out of the analysis, so that repeated runs can
  // give the same file.
  FixedClock clock(parse_iso(SAMPLE_NOW) + std::chrono::seconds(5));
  const engine::ScanResult result =
      engine::analyse_records("all", sample_fleet(), pricing, engine::EngineConfig{}, clock);
  engine::write_scan_json(result, argv[1]);
  std::printf("wrote %s: %zu workloads, %zu decision packs, %zu price rows (sample data)\n", argv[1],
              result.raw_workloads.size(), result.decision_packs.size(), result.pricing_records.size());
  return 0;
}
