// Candidate generation and decision packs for a large fleet against a large price table:
// the indexed pipeline against a straightforward generator that scans the whole table for
// every workload (run on a subset that finishes), checking that both give the same rows
// and packs.
//
//   candidates_bench [price_rows] [workloads] [reference_workloads]
//
// Defaults: 1,000,000 price rows, 10,000 workloads, 20 workloads for the reference.

#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/time.hpp"
#include "kelvora/pipeline/analysis.hpp"
#include "kelvora/pipeline/price_table.hpp"
#include "kelvora/pipeline/profiling.hpp"
#include "support/candidates_reference.hpp"

namespace {

using namespace kelvora;
using Stopwatch = std::chrono::steady_clock;

constexpr std::size_t DEFAULT_PRICE_ROWS = 1'000'000;
constexpr std::size_t DEFAULT_WORKLOADS = 10'000;
constexpr std::size_t DEFAULT_REFERENCE_WORKLOADS = 20;
constexpr std::int64_t TOP_N = 25;

// The benchmark measures the analysis, not the console: events are dropped.
class NullSink final : public log::Sink {
 public:
  void write(const log::Event&) override {}
};

double seconds_since(Stopwatch::time_point start) {
  return std::chrono::duration<double>(Stopwatch::now() - start).count();
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

std::size_t argument(int argc, char** argv, int index, std::size_t fallback) {
  return argc > index ? static_cast<std::size_t>(std::strtoull(argv[index], nullptr, 10))
                      : fallback;
}

// A pack without its build time, which differs between two runs.
std::string pack_text(Value pack) {
  pack.erase("generated_at");
  return json::write(pack);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t price_rows = argument(argc, argv, 1, DEFAULT_PRICE_ROWS);
  const std::size_t workloads = argument(argc, argv, 2, DEFAULT_WORKLOADS);
  const std::size_t reference_count = argument(argc, argv, 3, DEFAULT_REFERENCE_WORKLOADS);
  log::set_sink(std::make_shared<NullSink>());
  const pipeline::AnalysisOptions options{.candidates = {.top_n_per_band = TOP_N}};

  auto start = Stopwatch::now();
  const kelvora::testing::Fleet fleet = kelvora::testing::generate_fleet(price_rows, workloads);
  fmt::print("generated {} price rows and {} workloads in {:.2f} s (peak RSS so far {:.0f} MiB)\n",
             fleet.pricing.size(), fleet.workloads.size(), seconds_since(start), peak_rss_mib());

  // --- the pipeline, stage by stage -----------------------------------------------------
  start = Stopwatch::now();
  const Records profile_rows = pipeline::build_profiles(fleet.workloads);
  const double profile_s = seconds_since(start);
  double index_s = 0, candidates_s = 0, packs_s = 0;
  std::size_t rows = 0, set_count = 0, pack_count = 0;
  std::map<std::string, std::size_t> bands;
  {
    const pipeline::Table profiles = pipeline::Table::from_records(profile_rows);
    start = Stopwatch::now();
    const auto typed_prices = models::PricingRecords::from_records(fleet.pricing);
    const pipeline::PriceTable prices(typed_prices);
    index_s = seconds_since(start);

    start = Stopwatch::now();
    const pipeline::CandidateSets sets = pipeline::build_candidate_sets(profiles, prices, options.candidates);
    candidates_s = seconds_since(start);

    start = Stopwatch::now();
    const auto packs = pipeline::build_decision_packs(profiles, sets, options.decision_packs, default_clock());
    packs_s = seconds_since(start);

    for (const auto& [id, set] : sets) {
      rows += set.size();
      ++bands[set.empty() ? std::string("(empty)") : set.lead().band];
    }
    set_count = sets.size();
    pack_count = packs.size();
  }

  // --- the same through the scan's entry point, for the end-to-end figure ---------------
  const auto analysed_prices = models::PricingRecords::from_records(fleet.pricing);
  start = Stopwatch::now();
  const pipeline::AnalysisOutput output = pipeline::analyse(fleet.workloads, analysed_prices, options, default_clock());
  const double analyse_s = seconds_since(start);
  const double fast_peak_mib = peak_rss_mib();

  const double per_workload_ms =
      (index_s + candidates_s + packs_s) * 1000.0 / static_cast<double>(workloads);
  fmt::print("\nindexed pipeline, {} workloads x {} price rows (top_n {}):\n", workloads,
             price_rows, TOP_N);
  fmt::print("  profiles            {:8.3f} s\n", profile_s);
  fmt::print("  price table index   {:8.3f} s\n", index_s);
  fmt::print("  candidate sets      {:8.3f} s  ({} rows in {} sets)\n", candidates_s, rows,
             set_count);
  fmt::print("  decision packs      {:8.3f} s  ({} packs)\n", packs_s, pack_count);
  fmt::print("  analyse() end to end{:8.3f} s  (profiles, index, candidates, packs, rows out)\n",
             analyse_s);
  fmt::print("  per workload        {:8.4f} ms (index + candidates + packs)\n", per_workload_ms);
  fmt::print("  per workload        {:8.4f} ms (candidates + packs, index excluded)\n",
             (candidates_s + packs_s) * 1000.0 / static_cast<double>(workloads));
  fmt::print("  peak RSS            {:8.0f} MiB (fleet, price records and every output held)\n",
             fast_peak_mib);
  fmt::print("  bands:");
  for (const auto& [band, count] : bands) fmt::print(" {}={}", band, count);
  fmt::print("\n");

  // --- the straightforward generator on a subset ----------------------------------------
  // Every n-th profile row whose id is not repeated elsewhere (a repeated id's entry holds
  // the last row's set, which a subset may not contain).
  std::unordered_map<std::string, std::size_t> id_count;
  for (const auto& row : profile_rows) ++id_count[row["workload_id"].get<std::string>()];
  Records subset;
  const std::size_t step =
      std::max<std::size_t>(1, profile_rows.size() / std::max<std::size_t>(reference_count, 1));
  for (std::size_t i = 0; i < profile_rows.size() && subset.size() < reference_count; i += step)
    if (id_count[profile_rows[i]["workload_id"].get<std::string>()] == 1)
      subset.push_back(profile_rows[i]);

  start = Stopwatch::now();
  const kelvora::testing::reference::RecordTable table(fleet.pricing);
  const auto slow_sets =
      kelvora::testing::reference::build_candidate_sets(subset, table, TOP_N);
  const Records slow_packs = kelvora::testing::reference::build_decision_packs(
      profile_rows, slow_sets, options.decision_packs.assumed_hours_per_month);
  const double reference_s = seconds_since(start);
  const double reference_ms = reference_s * 1000.0 / static_cast<double>(subset.size());

  Records fast_records;
  fast_records.reserve(output.decision_packs.size());
  for (const auto& pack : output.decision_packs) fast_records.push_back(pack.to_record());
  std::unordered_map<std::string, const Value*> fast_packs;
  for (const auto& pack : fast_records) fast_packs[pack["workload"]["workload_id"].get<std::string>()] = &pack;
  std::unordered_map<std::string, const Value*> reference_packs;
  for (const auto& pack : slow_packs)
    reference_packs[pack["workload"]["workload_id"].get<std::string>()] = &pack;
  std::size_t mismatches = 0;
  std::size_t compared_rows = 0;
  for (const auto& [id, set] : slow_sets) {
    const std::string fast_rows = json::write(output.candidate_sets.find(id)->to_array());
    compared_rows += set.size();
    if (fast_rows != json::write(set.to_array())) {
      ++mismatches;
      fmt::print("  MISMATCH in candidate set of {}\n", id);
    }
    const bool fast_has = fast_packs.contains(id);
    const bool slow_has = reference_packs.contains(id);
    if (fast_has != slow_has ||
        (fast_has && pack_text(*fast_packs[id]) != pack_text(*reference_packs[id]))) {
      ++mismatches;
      fmt::print("  MISMATCH in decision pack of {}\n", id);
    }
  }

  fmt::print("\nstraightforward generator (whole-table scan per workload), {} workloads:\n",
             subset.size());
  fmt::print("  candidates + packs  {:8.3f} s\n", reference_s);
  fmt::print("  per workload        {:8.2f} ms\n", reference_ms);
  fmt::print("\nspeed-up per workload: {:.0f}x (index included), {:.0f}x (index excluded)\n",
             reference_ms / per_workload_ms,
             reference_ms / ((candidates_s + packs_s) * 1000.0 / static_cast<double>(workloads)));
  fmt::print("identical output on {} workloads ({} candidate rows, {} packs): {}\n",
             slow_sets.size(), compared_rows, slow_packs.size(), mismatches == 0 ? "yes" : "NO");
  fmt::print("peak RSS of the whole run: {:.0f} MiB\n", peak_rss_mib());
  return mismatches == 0 ? 0 : 1;
}
