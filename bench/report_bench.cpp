// HTML report speed: renders a report of many decision packs and compares the time with
// reading the same scan dump back.
//
//   report_bench [DIR] [PACKS] [CANDIDATES]
//
// Writes two generated dumps into DIR (default: a fresh folder under /tmp): a full one
// (profiles, candidate sets and decision packs, as a scan writes them) and one with the
// decision packs alone. Each measurement runs in its own child process so that its peak
// resident memory is its own:
//   read    engine::read_scan_dump of the dump
//   render  render_html_report of the result read from that dump (timed on its own)
// The target is a render no slower than twice the read of the same dump.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kelvora/core/time.hpp"
#include "kelvora/engine/result.hpp"
#include "kelvora/report/render.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using kelvora::Value;
using Clock = kelvora::bench::Clock;

// With the defaults the full dump holds 10,000 packs of 25 candidates, and each of the 250,000
// candidates is stored twice: once as a flat row and once inside its pack.
constexpr long DEFAULT_PACKS = 10'000;
constexpr long DEFAULT_CANDIDATES = 25;
// A year of 8,760 hours divided by 12; yearly figures multiply by 12 again and so cover the full
// 8,760 hours.
constexpr int HOURS_PER_MONTH = 730;

using kelvora::bench::peak_rss_mb;
using kelvora::bench::seconds_since;

// Rounds to cents, with halves going away from zero: 0.125 becomes 0.13 and -0.125 becomes -0.13.
double round2(double value) { return static_cast<double>(std::llround(value * 100)) / 100; }

// Deterministic offers: a cycle of AWS and Azure sizes with prices that vary by index.
struct Offer {
  const char* provider;
  const char* instance;
  double vcpu;
  double memory;
  const char* region;
};

constexpr Offer OFFERS[] = {
    {"AWS", "t3.large", 2, 8, "EU (Ireland)"},          {"AWS", "m6a.large", 2, 8, "EU (Frankfurt)"},
    {"Azure", "Standard_D2as_v5", 2, 8, "westeurope"},  {"AWS", "m6i.xlarge", 4, 16, "EU (Ireland)"},
    {"Azure", "Standard_D4s_v5", 4, 16, "northeurope"}, {"AWS", "c6i.xlarge", 4, 8, "EU (Paris)"},
    {"Azure", "Standard_F4s_v2", 4, 8, "swedencentral"}, {"AWS", "r6a.large", 2, 16, "EU (London)"},
};
// generate picks a band with w % 5, so the number of entries and that 5 have to change together.
constexpr const char* BANDS[] = {"normal", "low_utilization", "high_utilization", "idle_workload",
                                 "normal_expanded"};

// Lays one candidate out as a single flat row that repeats the baseline VM, whereas pack_candidate
// nests the same offer and price and states the differences from the baseline.
Value candidate_row(const std::string& id, const Offer& base, double base_price, const Offer& offer,
                    double price, const char* band) {
  return Value{{"workload_id", id},
               {"baseline_provider", base.provider},
               {"baseline_region", base.region},
               {"baseline_instance", base.instance},
               {"baseline_price_per_hour_usd", base_price},
               {"baseline_vcpu", base.vcpu},
               {"baseline_memory_gb", base.memory},
               {"baseline_resolved", true},
               {"baseline_os", "Linux"},
               {"band", band},
               {"workload_avg_cpu", 12.5},
               {"workload_p95_cpu", 31.25},
               {"workload_cv", 0.42},
               {"workload_type", "compute_light"},
               {"workload_burstiness", "moderate"},
               {"Provider", offer.provider},
               {"Instance", offer.instance},
               {"vCPU", offer.vcpu},
               {"MemoryGB", offer.memory},
               {"Region", offer.region},
               {"OS", "Linux"},
               {"PricePerHourUSD", price},
               {"SourceFile", std::string("aws_live_") + offer.region + ".json"}};
}

// Costs are changes against the baseline, so a cheaper offer has a negative change and a positive
// savings_percent. With base_price 0.08 and price 0.05, hourly is -0.03: the monthly price is
// 36.50, the monthly change -21.90 and the saving 37.5 percent. base_price must not be zero, since
// the saving divides by it; generate never goes below 0.08.
Value pack_candidate(const Offer& base, double base_price, const Offer& offer, double price, const char* band) {
  const double hourly = price - base_price;
  return Value{
      {"provider", offer.provider},
      {"region", offer.region},
      {"instance_type", offer.instance},
      {"vcpu", offer.vcpu},
      {"memory_gb", offer.memory},
      {"operating_system", "Linux"},
      {"cost_comparison",
       {{"candidate_price_per_hour_usd", price},
        {"candidate_price_per_month_usd", round2(price * HOURS_PER_MONTH)},
        {"candidate_price_per_year_usd", round2(price * HOURS_PER_MONTH * 12)},
        {"cost_change_per_hour_usd", std::round(hourly * 10000) / 10000},
        {"cost_change_per_month_usd", round2(hourly * HOURS_PER_MONTH)},
        {"cost_change_per_year_usd", round2(hourly * HOURS_PER_MONTH * 12)},
        {"savings_percent", round2(-(hourly / base_price) * 100)}}},
      {"resource_comparison",
       {{"vcpu_ratio", round2(offer.vcpu / base.vcpu)},
        {"memory_ratio", round2(offer.memory / base.memory)},
        {"vcpu_change", "+0 vCPU"},
        {"memory_change", "-4.0 GB"}}},
      {"changes",
       {{"provider_change", std::string(offer.provider) != base.provider},
        {"region_change", std::string(offer.region) != base.region}}},
      {"selection_band", band}};
}

enum class Content { Full, PacksOnly };

// Every value follows from the indexes w and c, with no randomness, so equal arguments give an
// equal result and runs can be compared. All the data is held in memory until the caller writes
// it.
kelvora::engine::ScanResult generate(long packs, long candidates, Content content) {
  kelvora::engine::ScanResult result;
  result.provider = "all";
  result.started_at = kelvora::parse_iso("2025-05-01T09:30:00+00:00");
  result.completed_at = kelvora::parse_iso("2025-05-01T09:41:12.5+00:00");
  constexpr long offer_count = sizeof OFFERS / sizeof OFFERS[0];
  for (long w = 0; w < packs; ++w) {
    // The step of 7919 gives every workload its own id: i-100000000, i-100007919 and so on.
    // candidate_sets is filled by this id, so two workloads must not share one.
    const std::string id = "i-" + std::to_string(100000000 + w * 7919);
    // 3 and the 8 offers have no common factor, so the baselines go through every entry (0, 3, 6,
    // 1, 4, 7, 2, 5) before repeating.
    const Offer& base = OFFERS[(w * 3) % offer_count];
    const double base_price = 0.08 + static_cast<double>((w * 37) % 400) / 1000.0;
    const char* band = BANDS[w % 5];
    Value rows = Value::array();
    Value pack_candidates = Value::array();
    for (long c = 0; c < candidates; ++c) {
      // Starts one offer later for each workload and wraps round, so 25 candidates pass over the
      // eight offers three times and use one of them a fourth time.
      const Offer& offer = OFFERS[(w + c) % offer_count];
      // Lies between 0.050 and 0.549, so candidates can be cheaper or dearer than the baseline.
      // For w = 1 and c = 2 it is 0.05 + 71 / 1000 = 0.121, against a base_price of 0.117.
      const double price = 0.05 + static_cast<double>((w * 13 + c * 29) % 500) / 1000.0;
      if (content == Content::Full) rows.push_back(candidate_row(id, base, base_price, offer, price, band));
      pack_candidates.push_back(pack_candidate(base, base_price, offer, price, band));
    }
    if (content == Content::Full) {
      Value profile = Value::object();
      profile["workload_id"] = id;
      for (const char* key : {"provider", "region", "instance_type", "vcpu", "memory_gb", "avg_cpu_util",
                              "peak_cpu_util", "pattern", "observation_hours", "datapoints", "min_cpu_util",
                              "p50_cpu_util", "p95_cpu_util", "p99_cpu_util", "coefficient_of_variation",
                              "data_completeness", "workload_type", "burstiness", "utilization_efficiency",
                              "environment", "criticality", "latency_sensitivity", "data_residency",
                              "created_time", "launch_time", "carbon_intensity_gco2e_kwh",
                              "hourly_emissions_kgco2e", "sustainability_source"})
        profile[key] = "12.50";
      result.profiles.push_back(std::move(profile));
      result.candidate_sets.assign(id, kelvora::models::CandidateSet::read(std::move(rows)));
    }
    // total_candidates is the requested count, which matches the array because the loop above adds
    // one pack candidate per pass.
    Value pack{
        {"decision_pack_version", "3.0"},
        {"decision_pack_id", "dp_" + id},
        {"generated_at", "2025-05-01T11:41:12.250000"},
        {"description", "Simplified decision pack for AI evaluation. Contains Workload (current VM) and "
                        "Candidates (alternative VM options)."},
        {"workload",
         {{"workload_id", id},
          {"workload_description", "Current virtual machine configuration and utilization characteristics"},
          {"current_vm",
           {{"provider", base.provider}, {"region", base.region}, {"instance_type", base.instance},
            {"vcpu", base.vcpu}, {"memory_gb", base.memory}, {"operating_system", "Linux"}}},
          {"cpu_utilization",
           {{"average_percent", 12.5}, {"peak_percent", 48.0}, {"p50_percent", 10.25},
            {"p95_percent", 31.25}, {"p99_percent", 40.5}, {"min_percent", 1.5}}},
          {"characteristics",
           {{"pattern", "cyclical"}, {"workload_type", "compute_light"}, {"burstiness", "moderate"},
            {"coefficient_of_variation", 0.42}, {"utilization_efficiency", 0.125}}},
          {"observation", {{"observation_hours", 24.0}, {"datapoints", 288.0}, {"data_completeness", 1.0}}},
          {"constraints",
           {{"data_residency", ""}, {"criticality", "medium"}, {"latency_sensitivity", "medium"},
            {"environment", "production"}}},
          {"current_cost",
           {{"price_per_hour_usd", base_price},
            {"price_per_month_usd", round2(base_price * HOURS_PER_MONTH)},
            {"price_per_year_usd", round2(base_price * HOURS_PER_MONTH * 12)}}}}},
        {"candidates", std::move(pack_candidates)},
        {"metadata", {{"total_candidates", candidates}, {"assumed_hours_per_month", HOURS_PER_MONTH},
                      {"currency", "USD"}}}};
    result.decision_packs.push_back(kelvora::models::DecisionPack::read(std::move(pack)));
  }
  return result;
}

// Runs `body` in a child process and waits for it, so its peak memory is measured alone.
template <typename Body>
void in_child(Body body) {
  // Text still in the buffer would be copied into the child by fork and printed a second time when
  // the child flushes.
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    // _Exit does not flush stdio, so without this the child's output could be lost, above all when
    // stdout is a pipe or a file.
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  // Waiting here runs the jobs one after another, so they don't compete for CPU and memory, and a
  // dump's writer has ended before its readers start.
  waitpid(pid, &status, 0);
  // A child killed by a signal, for instance when memory runs out, counts as failed too. The
  // parent only reports it and goes on with the next job.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "measurement failed\n");
}

// Both children read the dump: the second needs a result to render, and a child's memory is gone
// when it exits, so nothing carries over from the first.
void measure(const fs::path& dump, const fs::path& html, const char* label) {
  in_child([&] {
    const auto start = Clock::now();
    const auto result = kelvora::engine::read_scan_dump(dump);
    std::printf("%-10s read:   %7.3f s   peak %5ld MB   (%zu packs, %.1f MB dump)\n", label,
                seconds_since(start), peak_rss_mb(), result.decision_packs.size(),
                static_cast<double>(fs::file_size(dump)) / 1e6);
  });
  in_child([&] {
    const auto result = kelvora::engine::read_scan_dump(dump);
    // A peak never falls, so the final figure of this child includes the read. Noting it here
    // shows how much rendering added.
    const long after_read = peak_rss_mb();
    const auto start = Clock::now();
    kelvora::report::render_html_report(result, html);
    std::printf("%-10s render: %7.3f s   peak %5ld MB   (%ld MB after reading; %.1f MB of HTML)\n", label,
                seconds_since(start), peak_rss_mb(), after_read,
                static_cast<double>(fs::file_size(html)) / 1e6);
  });
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  if (argc > 1) {
    dir = argv[1];
  } else {
    // mkdtemp replaces the X characters in place, so it needs a writable string rather than a
    // temporary or a literal.
    std::string pattern = (fs::temp_directory_path() / "kelvora-report-bench-XXXXXX").string();
    dir = mkdtemp(pattern.data());
  }
  const long packs = argc > 2 ? std::stol(argv[2]) : DEFAULT_PACKS;
  const long candidates = argc > 3 ? std::stol(argv[3]) : DEFAULT_CANDIDATES;
  fs::create_directories(dir);
  std::printf("%ld packs x %ld candidates, files in %s\n", packs, candidates, dir.c_str());

  const fs::path full = dir / "scan-full.json";
  const fs::path packs_only = dir / "scan-packs.json";
  // Generated in a child so that the data never enters the parent: a later fork would carry its
  // pages along and could raise the peak of every measurement.
  in_child([&] { kelvora::engine::write_scan_json(generate(packs, candidates, Content::Full), full); });
  in_child([&] { kelvora::engine::write_scan_json(generate(packs, candidates, Content::PacksOnly), packs_only); });

  measure(full, dir / "report-full.html", "full dump");
  measure(packs_only, dir / "report-packs.html", "packs only");
  return 0;
}
