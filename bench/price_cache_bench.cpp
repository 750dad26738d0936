// A warm AWS price cache: the rows of one large regional price list stored once, then
// loaded again and again as a warm scan loads them; also the load followed by
// normalisation into the price table, which is what a warm scan's AWS share costs.
//
//   price_cache_bench [rows] [loads]
//
// Rows default to 270,000 (about the on-demand Linux and Windows rows of a big region).

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "kelvora/cloud/aws/price_cache.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/pipeline/normalise.hpp"

namespace {

using namespace kelvora;
namespace fs = std::filesystem;

constexpr std::size_t DEFAULT_ROWS = 270'000;
constexpr int DEFAULT_LOADS = 9;
constexpr const char* ARN = "arn:aws:pricing:::price-list/aws/AmazonEC2/USD/20250501000000/us-east-1";

const char* const FAMILIES[] = {"m5", "m6i", "m7g", "c5", "c6i", "c7g", "r5", "r6i", "t3", "t4g", "x2idn", "i4i",
                                "m5a", "c5a", "r5a", "m6a", "c6a", "r6a", "m7i", "c7i", "r7i", "z1d", "d3", "g5"};
const char* const SIZES[] = {"large", "xlarge", "2xlarge", "4xlarge", "8xlarge", "12xlarge", "16xlarge", "24xlarge"};
const char* const LOCATIONS[] = {"US East (N. Virginia)", "US East (N. Virginia) Local Zone", "US East (Boston)"};

class NullSink : public log::Sink {
 public:
  void write(const log::Event&) override {}
};

// Rows shaped like a regional file's: a few hundred types, two systems, sizes that repeat,
// prices nearly all distinct.
cloud::aws::PriceRows generate(std::size_t count) {
  cloud::aws::PriceRows rows;
  for (std::size_t i = 0; i < count; ++i) {
    const int size = static_cast<int>((i / 24) % 8);
    const std::string type = fmt::format("{}.{}", FAMILIES[i % 24], SIZES[size]);
    const std::string vcpu = std::to_string(2 << size);
    const std::string memory = fmt::format("{} GiB", 8 << size);
    const std::string price = fmt::format("{}.{:010}", i % 7, (i * 977) % 10'000'000'000ULL);
    rows.add({type, i % 2 ? "Windows" : "Linux", vcpu, memory, price, LOCATIONS[(i / 192) % 3]});
  }
  return rows;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  log::set_sink(std::make_shared<NullSink>());
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : DEFAULT_ROWS;
  const int loads = argc > 2 ? std::atoi(argv[2]) : DEFAULT_LOADS;
  const fs::path folder = fs::temp_directory_path() / fmt::format("price_cache_bench_{}", getpid());
  const cloud::aws::PriceCache cache(folder);
  const auto rows = generate(count);

  auto start = bench::Clock::now();
  cache.store("us-east-1", ARN, rows);
  const double store_s = bench::seconds_since(start);
  const auto entry_bytes = fs::file_size(cache.entry_path("us-east-1", ARN));

  std::vector<double> load_s, normalised_s;
  std::size_t table_rows = 0;
  for (int i = 0; i < loads; ++i) {
    start = bench::Clock::now();
    const auto loaded = cache.load("us-east-1", ARN);
    load_s.push_back(bench::seconds_since(start));
    if (!loaded || loaded->size() != rows.size()) {
      fmt::print(stderr, "the warm entry did not load\n");
      return 1;
    }
    start = bench::Clock::now();
    const auto table = pipeline::normalise_aws_live_rows(*loaded);
    normalised_s.push_back(load_s.back() + bench::seconds_since(start));
    table_rows = table.size();
  }
  fs::remove_all(folder);
  fmt::print("price cache, {} rows ({:.1f} MB entry): store {:.3f} s; warm load median {:.3f} s (best {:.3f} s); "
             "warm load + normalisation to {} table rows median {:.3f} s; {} loads\n",
             rows.size(), static_cast<double>(entry_bytes) / 1e6, store_s, median(load_s),
             *std::min_element(load_s.begin(), load_s.end()), table_rows, median(normalised_s), loads);
  return 0;
}
