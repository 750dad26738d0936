// Replays a generated worldwide dump (default 10,000 workloads against 3,000,000 price
// rows of the three clouds) and reports kelvora's whole replay and its parts beside
// Python's json.load of the same file.
//
//   replay_bench [price_rows] [workloads] [dump_path]
//
// With a path, the dump is written there and kept, so other builds can replay the very same
// file (`kelvora scan --replay PATH`).
//
// The dump is generated in this process; the replay and Python's load each run in a
// process of their own, so every peak resident size is that of one job alone.

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/engine/result.hpp"
#include "kelvora/engine/scan.hpp"
#include "kelvora/pipeline/price_table.hpp"
#include "support/candidates_reference.hpp"

extern char** environ;

namespace {

using namespace kelvora;
namespace fs = std::filesystem;

constexpr std::size_t DEFAULT_PRICE_ROWS = 3'000'000;
constexpr std::size_t DEFAULT_WORKLOADS = 10'000;
// Price rows are generated in slices (each its own seed, so texts repeat across slices
// as they do across regions), never all as generic records at once.
constexpr std::size_t SLICE_ROWS = 250'000;

class NullSink : public log::Sink {
 public:
  void write(const log::Event&) override {}
};

std::size_t argument(int argc, char** argv, int index, std::size_t fallback) {
  return argc > index ? static_cast<std::size_t>(std::strtoull(argv[index], nullptr, 10)) : fallback;
}

int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void generate(const fs::path& path, std::size_t price_rows, std::size_t workloads) {
  const auto start = bench::Clock::now();
  engine::ScanResult dump;
  dump.provider = "all";
  dump.started_at = parse_iso("2025-05-01T09:00:00+00:00");
  dump.completed_at = parse_iso("2025-05-01T09:05:00+00:00");
  for (std::size_t done = 0, slice = 0; done < price_rows; done += SLICE_ROWS, ++slice) {
    const std::size_t rows = std::min(SLICE_ROWS, price_rows - done);
    auto fleet = kelvora::testing::generate_fleet(rows, slice == 0 ? workloads : 0, 1000 + slice);
    dump.pricing_records.append(models::PricingRecords::from_records(fleet.pricing));
    if (slice == 0) dump.raw_workloads = std::move(fleet.workloads);
  }
  engine::write_scan_json(dump, path);
  fmt::print("generated {} price rows, {} workloads, {:.0f} MB in {:.1f} s\n", dump.pricing_records.size(),
             dump.raw_workloads.size(), static_cast<double>(fs::file_size(path)) / 1e6, bench::seconds_since(start));
}

int replay(const fs::path& path) {
  log::set_sink(std::make_shared<NullSink>());
  auto start = bench::Clock::now();
  bool two_parts = false;
  engine::ScanResult dump = engine::read_scan_dump(path, {}, &two_parts);
  const double read_s = bench::seconds_since(start);
  const long read_rss = bench::peak_rss_mb();
  const std::size_t rows = dump.pricing_records.size();
  const auto parts = dump.pricing_records.footprint();
  std::size_t index_bytes = 0;
  {
    // The indexes the candidate generator builds, every cloud offered (the most it holds).
    const pipeline::PriceTable table(dump.pricing_records, {.aws = true, .azure = true, .gcp = true});
    index_bytes = table.index_bytes();
  }
  const auto per_row = [rows](std::size_t bytes) { return rows ? static_cast<double>(bytes) / rows : 0.0; };
  fmt::print("price rows held: {} rows, bytes per row: rows {:.1f}, text pool {:.1f}, side tables {:.1f}, "
             "price-table indexes {:.1f}, in all {:.1f}\n",
             rows, per_row(parts.rows), per_row(parts.texts), per_row(parts.side), per_row(index_bytes),
             per_row(parts.rows + parts.texts + parts.side + index_bytes));

  start = bench::Clock::now();
  engine::ScanResult result = engine::analyse_records("all", std::move(dump.raw_workloads),
                                                      std::move(dump.pricing_records), engine::EngineConfig{});
  const double analyse_s = bench::seconds_since(start);

  start = bench::Clock::now();
  const fs::path out = path.string() + ".replayed";
  engine::write_scan_json(result, out);
  const double write_s = bench::seconds_since(start);
  fs::remove(out);
  fmt::print("kelvora replay: read {:.2f} s ({}, peak RSS {} MB), analyse {:.2f} s, write {:.2f} s, whole {:.2f} s, "
             "peak RSS {} MB\n",
             read_s, two_parts ? "two threads" : "one thread", read_rss, analyse_s, write_s, read_s + analyse_s + write_s, bench::peak_rss_mb());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--replay") return replay(argv[2]);
  const std::size_t price_rows = argument(argc, argv, 1, DEFAULT_PRICE_ROWS);
  const std::size_t workloads = argument(argc, argv, 2, DEFAULT_WORKLOADS);
  const bool keep = argc > 3;
  const fs::path path = keep ? fs::path(argv[3]) : fs::temp_directory_path() / fmt::format("replay_bench_{}.json", getpid());
  generate(path, price_rows, workloads);
  const int status = run({fs::absolute(argv[0]).string(), "--replay", path.string()});
  run({"python3", "-c",
       "import json, resource, sys, time\n"
       "t = time.perf_counter(); d = json.load(open(sys.argv[1])); s = time.perf_counter() - t\n"
       "print(f'python json.load: {s:.2f} s, peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024} MB')\n",
       path.string()});
  if (!keep) fs::remove(path);
  return status;
}
