// Scan dump speed: writes and reads back a dump of N generated pricing records.
//
//   dump_bench write FILE [N]   build N records, serialise, write; print timings
//   dump_bench read FILE        parse the dump back; print timing
// Each mode prints its peak resident memory, so run them as separate processes.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "kelvora/core/files.hpp"
#include "kelvora/engine/result.hpp"
#include "bench_support.hpp"

namespace {

using Clock = kelvora::bench::Clock;

using kelvora::bench::peak_rss_mb;
using kelvora::bench::seconds_since;

// Deterministic records shaped like unified price rows (same generator as dump_bench.py).
kelvora::Records generate(long count) {
  static const char* const providers[] = {"AWS", "Azure", "GCP"};
  static const char* const regions[] = {"eu-west-1", "westeurope", "europe-west1", "eu-central-1"};
  static const char* const systems[] = {"Linux", "Windows"};
  kelvora::Records records;
  records.reserve(static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) {
    kelvora::Value record = kelvora::Value::object();
    record["Provider"] = providers[i % 3];
    record["Instance"] = "type-" + std::to_string(i % 5000) + ".x" + std::to_string(i % 7);
    record["vCPU"] = static_cast<std::int64_t>(1 << (i % 7));
    record["MemoryGB"] = static_cast<double>((i % 64) + 1) * 0.5;
    record["Region"] = regions[i % 4];
    record["OS"] = systems[i % 2];
    record["PricePerHourUSD"] = static_cast<double>((i * 7919) % 100000) / 10000.0 + 0.0001;
    record["SourceFile"] = "aws_live_" + std::to_string(i % 17) + ".json";
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s write|read FILE [N]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string path = argv[2];
  if (mode == "write") {
    const long count = argc > 3 ? std::stol(argv[3]) : 1000000;
    auto start = Clock::now();
    kelvora::engine::ScanResult result;
    result.provider = "all";
    result.started_at = kelvora::parse_iso("2025-05-01T09:30:00+00:00");
    result.completed_at = kelvora::parse_iso("2025-05-01T09:31:00.5+00:00");
    result.pricing_records = kelvora::models::PricingRecords::from_records(generate(count));
    const double build = seconds_since(start);
    start = Clock::now();
    const std::string text = kelvora::engine::scan_dump_text(result);
    const double serialise = seconds_since(start);
    start = Clock::now();
    kelvora::engine::write_scan_json(result, path);
    const double write = seconds_since(start);
    std::printf("c++ write: records=%ld build=%.3fs serialise-in-memory=%.3fs write_scan_json=%.3fs bytes=%zu peak_rss=%ldMB\n",
                count, build, serialise, write, text.size(), peak_rss_mb());
  } else if (mode == "read") {
    const auto start = Clock::now();
    const auto result = kelvora::engine::read_scan_dump(path);
    const double read = seconds_since(start);
    std::printf("c++ read: records=%zu read=%.3fs peak_rss=%ldMB\n", result.pricing_records.size(), read,
                peak_rss_mb());
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  return 0;
}
