// AWS price lists at real size: generated offer files served from loopback, read by the
// bulk path. Prints, side by side: the bulk path against a raw download (curl) and against
// Python's json.load with the same filter, peak memory while one large file is read, four
// connections against one with added latency, a warm cache against a cold one, and the
// memory of fetch → normalisation → dump for the whole set.
//
//   aws_prices_bench [--scale S] [--work DIR]
//
// S scales every file (1.0: one 450 MB file and 30 files of about 3 GB in all).

#include <httplib.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "kelvora/cloud/aws/pricing.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/pipeline/normalise.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace kelvora;

namespace {

constexpr double BIG_FILE_MB = 450;
constexpr int SET_FILES = 30;
constexpr double SET_TOTAL_MB = 3000;
/// Bytes of one product with its terms in the generated layout, roughly.
constexpr double BYTES_PER_PRODUCT = 3330;
/// A fast real link (about a gigabit) for the paced comparison.
constexpr double LINK_MB_PER_S = 110;

const char* OSES[] = {"Linux", "Windows", "RHEL", "SUSE", "Red Hat Enterprise Linux with HA", "Ubuntu Pro"};
const char* TENANCIES[] = {"Shared", "Dedicated", "Host"};
const char* CAPACITY[] = {"Used", "UnusedCapacityReservation", "AllocatedCapacityReservation"};
const char* SOFTWARE[] = {"NA", "SQL Std", "SQL Web", "SQL Ent"};
const char* FAMILIES[] = {"m5", "m6i", "m7g", "c5", "c6i", "c7g", "r5", "r6i", "t3", "t4g", "x2idn", "i4i"};
const char* SIZES[] = {"large", "xlarge", "2xlarge", "4xlarge", "8xlarge", "12xlarge", "16xlarge", "24xlarge"};

// Writes one offer file of about `megabytes` in the real layout: products (compute instances
// of every OS, tenancy, capacity status and software, plus storage and data transfer), then
// on-demand terms in another order, then reserved terms (most of a real file's bulk).
void generate(const fs::path& path, const std::string& location, double megabytes) {
  const long products = std::max(10L, static_cast<long>(megabytes * 1e6 / BYTES_PER_PRODUCT));
  FILE* out = std::fopen(path.c_str(), "wb");
  std::fprintf(out, "{\n  \"formatVersion\" : \"v1.0\",\n  \"disclaimer\" : \"generated\",\n  \"offerCode\" : "
                    "\"AmazonEC2\",\n  \"version\" : \"20250501000000\",\n  \"products\" : {\n");
  for (long i = 0; i < products; ++i) {
    const std::string code = "SKU" + std::to_string(1000000 + i);
    const bool storage = i % 10 == 9;
    std::fprintf(out, "%s    \"%s\" : {\n      \"sku\" : \"%s\",\n      \"productFamily\" : \"%s\",\n      \"attributes\" : {\n",
                 i == 0 ? "" : ",\n", code.c_str(), code.c_str(), storage ? "Storage" : "Compute Instance");
    if (storage) {
      std::fprintf(out, "        \"servicecode\" : \"AmazonEC2\",\n        \"location\" : \"%s\",\n        \"volumeType\" : \"gp3\"\n      }\n    }", location.c_str());
      continue;
    }
    const char* family = FAMILIES[i % 12];
    const int size = static_cast<int>((i / 12) % 8);
    std::fprintf(out,
                 "        \"servicecode\" : \"AmazonEC2\",\n        \"location\" : \"%s\",\n        \"locationType\" : \"AWS Region\",\n"
                 "        \"instanceType\" : \"%s.%s\",\n        \"currentGeneration\" : \"Yes\",\n        \"instanceFamily\" : \"General purpose\",\n"
                 "        \"vcpu\" : \"%d\",\n        \"physicalProcessor\" : \"Intel Xeon Platinum 8175\",\n        \"clockSpeed\" : \"3.1 GHz\",\n"
                 "        \"memory\" : \"%d GiB\",\n        \"storage\" : \"EBS only\",\n        \"networkPerformance\" : \"Up to 10 Gigabit\",\n"
                 "        \"processorArchitecture\" : \"64-bit\",\n        \"tenancy\" : \"%s\",\n        \"operatingSystem\" : \"%s\",\n"
                 "        \"licenseModel\" : \"No License required\",\n        \"usagetype\" : \"EUW1-BoxUsage:%s.%s\",\n        \"operation\" : \"RunInstances\",\n"
                 "        \"capacitystatus\" : \"%s\",\n        \"ecu\" : \"10\",\n        \"enhancedNetworkingSupported\" : \"Yes\",\n"
                 "        \"normalizationSizeFactor\" : \"4\",\n        \"preInstalledSw\" : \"%s\",\n        \"regionCode\" : \"eu-west-1\"\n      }\n    }",
                 location.c_str(), family, SIZES[size], 2 << size, 8 << size, TENANCIES[(i / 96) % 3], OSES[(i / 7) % 6],
                 family, SIZES[size], CAPACITY[(i / 288) % 3], SOFTWARE[(i / 5) % 4]);
  }
  std::fprintf(out, "\n  },\n  \"terms\" : {\n    \"OnDemand\" : {\n");
  for (long j = 0; j < products; ++j) {
    const long i = (j * 7919) % products;  // another order than the products
    const std::string code = "SKU" + std::to_string(1000000 + i);
    std::fprintf(out,
                 "%s      \"%s\" : {\n        \"%s.JRTCKXETXF\" : {\n          \"offerTermCode\" : \"JRTCKXETXF\",\n          \"sku\" : \"%s\",\n"
                 "          \"effectiveDate\" : \"2025-05-01T00:00:00Z\",\n          \"priceDimensions\" : {\n            \"%s.JRTCKXETXF.6YS6EN2CT7\" : {\n"
                 "              \"rateCode\" : \"%s.JRTCKXETXF.6YS6EN2CT7\",\n              \"description\" : \"$0.107 per On Demand Linux hour\",\n"
                 "              \"beginRange\" : \"0\",\n              \"endRange\" : \"Inf\",\n              \"unit\" : \"Hrs\",\n"
                 "              \"pricePerUnit\" : {\n                \"USD\" : \"%ld.%010ld\"\n              },\n              \"appliesTo\" : [ ]\n            }\n"
                 "          },\n          \"termAttributes\" : { }\n        }\n      }",
                 j == 0 ? "" : ",\n", code.c_str(), code.c_str(), code.c_str(), code.c_str(), code.c_str(), i % 7, (i * 977) % 10000000000L);
  }
  std::fprintf(out, "\n    },\n    \"Reserved\" : {\n");
  for (long i = 0; i < products; ++i) {
    const std::string code = "SKU" + std::to_string(1000000 + i);
    std::fprintf(out, "%s      \"%s\" : {\n", i == 0 ? "" : ",\n", code.c_str());
    for (int t = 0; t < 3; ++t)
      std::fprintf(out,
                   "%s        \"%s.TERM%d\" : {\n          \"offerTermCode\" : \"TERM%d\",\n          \"sku\" : \"%s\",\n"
                   "          \"priceDimensions\" : {\n            \"%s.TERM%d.2TG2D8R56U\" : {\n              \"unit\" : \"Quantity\",\n"
                   "              \"pricePerUnit\" : {\n                \"USD\" : \"512\"\n              },\n              \"appliesTo\" : [ ]\n            }\n          },\n"
                   "          \"termAttributes\" : {\n            \"LeaseContractLength\" : \"1yr\",\n            \"OfferingClass\" : \"standard\",\n"
                   "            \"PurchaseOption\" : \"All Upfront\"\n          }\n        }",
                   t == 0 ? "" : ",\n", code.c_str(), t, t, code.c_str(), code.c_str(), t);
    std::fprintf(out, "\n      }");
  }
  std::fprintf(out, "\n    }\n  }\n}\n");
  std::fclose(out);
}

}  // namespace

namespace {

struct Served {
  std::string region;
  fs::path file;
};

// The Price List API and the file host in one loopback server, with optional added
// latency per response.
class LoopbackPriceList {
 public:
  /// `megabytes_per_second` above zero paces file bodies like one link of that speed.
  LoopbackPriceList(std::vector<Served> files, int latency_ms, double megabytes_per_second = 0)
      : files_(std::move(files)), latency_ms_(latency_ms), megabytes_per_second_(megabytes_per_second) {
    server_.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      pause();
      const Value body = Value::parse(req.body);
      Value answer = Value::object();
      const std::string target = req.get_header_value("X-Amz-Target");
      if (target.ends_with("ListPriceLists")) {
        answer["PriceLists"] = Value::array();
        for (const auto& served : files_)
          answer["PriceLists"].push_back({{"PriceListArn", arn(served)}, {"RegionCode", served.region},
                                          {"CurrencyCode", "USD"}, {"FileFormats", {"json", "csv"}}});
      } else {
        for (const auto& served : files_)
          if (arn(served) == body.value("PriceListArn", "")) answer["Url"] = url("/files/" + served.region + ".json");
      }
      res.set_content(answer.dump(), "application/x-amz-json-1.1");
    });
    server_.Get(R"(/files/(.+)\.json)", [this](const httplib::Request& req, httplib::Response& res) {
      pause();
      for (const auto& served : files_)
        if (served.region == req.matches[1].str()) {
          auto in = std::make_shared<std::ifstream>(served.file, std::ios::binary);
          res.set_content_provider(fs::file_size(served.file), "application/json",
                                   [this, in](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                     char buffer[1 << 16];
                                     in->read(buffer, static_cast<std::streamsize>(std::min<std::size_t>(length, sizeof buffer)));
                                     const auto got = static_cast<std::size_t>(in->gcount());
                                     pace(got);
                                     sink.write(buffer, got);
                                     return true;
                                   });
        }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackPriceList() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  static std::string arn(const Served& served) {
    return "arn:aws:pricing:::price-list/aws/AmazonEC2/USD/20250501000000/" + served.region;
  }
  // One link shared by every connection: each piece waits until the link has carried
  // what went before it.
  void pace(std::size_t bytes) {
    if (megabytes_per_second_ <= 0) return;
    std::call_once(link_started_, [this] { link_start_ = bench::Clock::now(); });
    const double carried = static_cast<double>(link_bytes_.fetch_add(bytes));
    std::this_thread::sleep_until(link_start_ + std::chrono::duration_cast<bench::Clock::duration>(
                                                    std::chrono::duration<double>(carried / (megabytes_per_second_ * 1e6))));
  }
  void pause() const {
    if (latency_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(latency_ms_));
  }
  std::vector<Served> files_;
  int latency_ms_;
  double megabytes_per_second_;
  std::once_flag link_started_;
  bench::Clock::time_point link_start_;
  std::atomic<std::size_t> link_bytes_{0};
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

struct Figures {
  double seconds = 0;
  long peak_rss_mb = 0;
  std::size_t records = 0;
  std::size_t held_bytes = 0;
  double paused_seconds = 0;  ///< of which waiting between calls, as the listing requires
};

// Runs a program from an argument list and returns its wall time; the child's peak RSS
// comes from wait4.
Figures run_timed(const std::vector<std::string>& argv, const std::string& out_path = "/dev/null") {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const auto start = bench::Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) throw std::runtime_error("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return {bench::seconds_since(start), usage.ru_maxrss / 1024, 0, 0, 0};
}

// One measured bulk fetch in a child process of this program, so its peak memory is its own.
Figures measure(const std::string& self, const std::string& endpoint, const fs::path& cache, int parallel,
                bool with_dump) {
  const fs::path result = fs::temp_directory_path() / ("aws_prices_bench_" + std::to_string(getpid()) + ".txt");
  ::setenv("AWS_ENDPOINT_URL_PRICING", endpoint.c_str(), 1);
  Figures figures = run_timed({self, "--child", cache.string(), std::to_string(parallel), with_dump ? "dump" : "-"},
                              result.string());
  std::ifstream in(result);
  in >> figures.records >> figures.held_bytes >> figures.paused_seconds;
  fs::remove(result);
  return figures;
}

// Sleeps as asked and adds up the time, so the pauses the listing keeps between calls can
// be told apart from the work. Connections pause at once, so the sum can exceed wall time.
class TallySleeper final : public platform::Sleeper {
 public:
  void sleep(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
    total_ms_ += duration.count();
  }
  double seconds() const { return static_cast<double>(total_ms_.load()) / 1000.0; }

 private:
  std::atomic<long> total_ms_{0};
};

int child(const std::string& cache, int parallel, bool with_dump) {
  const auto sleeper = std::make_shared<TallySleeper>();
  cloud::aws::AwsPricingOptions options;
  options.sleeper = sleeper;
  options.pricing_region = "us-east-1";
  options.parallel_downloads = parallel;
  if (cache == "-")
    options.price_cache = cloud::aws::PriceCacheUse::Bypass;
  else
    options.cache_folder = cache;
  const long resident_before = bench::resident_bytes();
  StageReport report;  // the figures, not the warnings, are what a bench reports
  auto records = cloud::aws::fetch_aws_pricing(options, report);
  const std::size_t count = records.size();
  const long held = bench::resident_bytes() - resident_before;
  if (with_dump) {
    const models::PricingRecords unified = pipeline::normalise_aws_live_rows(records);
    records = {};
    std::string dump = "{\n  \"pricing_records\": [";
    models::PricingRecords::Writer writer(unified, {}, 2);
    for (std::size_t i = 0; i < unified.size(); ++i) {
      dump += i ? ",\n    " : "\n    ";
      writer.write(dump, i);
    }
    dump += "\n  ]\n}";
    files::write_atomic(fs::temp_directory_path() / ("aws_prices_bench_dump_" + std::to_string(getpid()) + ".json"),
                        dump);
    fs::remove(fs::temp_directory_path() / ("aws_prices_bench_dump_" + std::to_string(getpid()) + ".json"));
  }
  std::printf("%zu %ld %.3f\n", count, std::max(0L, held), sleeper->seconds());
  return 0;
}

constexpr const char* PYTHON_FILTER = R"(
import json, sys
with open(sys.argv[1]) as f:
    data = json.load(f)
products, on_demand, out = data["products"], data["terms"]["OnDemand"], []
for code, product in products.items():
    if product.get("productFamily") != "Compute Instance":
        continue
    a = product.get("attributes", {})
    if not a.get("instanceType") or a.get("operatingSystem") not in ("Linux", "Windows"):
        continue
    for term in on_demand.get(code, {}).values():
        for dim in term.get("priceDimensions", {}).values():
            usd = dim.get("pricePerUnit", {}).get("USD")
            if usd:
                out.append((a["instanceType"], a["operatingSystem"], a.get("vcpu", "N/A"), a.get("memory", "N/A"), usd, a.get("location") or "x"))
print(len(out))
)";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child") return child(argv[2], std::stoi(argv[3]), std::string(argv[4]) == "dump");
  double scale = 1.0;
  fs::path work = fs::temp_directory_path() / "aws_prices_bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--scale") scale = std::stod(argv[i + 1]);
    if (std::string(argv[i]) == "--work") work = argv[i + 1];
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  fs::create_directories(work);
  ::setenv("AWS_ACCESS_KEY_ID", "bench", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "bench", 1);
  ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);

  std::printf("generating (scale %.3f)...\n", scale);
  const fs::path big = work / "big.json";
  generate(big, "EU (Ireland)", BIG_FILE_MB * scale);
  std::vector<Served> set;
  for (int i = 0; i < SET_FILES; ++i) {
    const std::string region = "region-" + std::to_string(i);
    const fs::path file = work / (region + ".json");
    generate(file, "Region " + std::to_string(i), SET_TOTAL_MB * scale / SET_FILES * (0.5 + (i % 5) * 0.25));
    set.push_back({region, file});
  }
  const double big_mb = static_cast<double>(fs::file_size(big)) / 1e6;
  double set_mb = 0;
  for (const auto& served : set) set_mb += static_cast<double>(fs::file_size(served.file)) / 1e6;
  std::printf("big file %.0f MB; set of %d files, %.0f MB\n\n", big_mb, SET_FILES, set_mb);

  {
    LoopbackPriceList server({{"eu-west-1", big}}, 0);
    const Figures curl = run_timed({"curl", "-s", server.url("/files/eu-west-1.json")});
    const Figures bulk = measure(self, server.url(), "-", 1, false);
    const Figures python = run_timed({"python3", "-c", PYTHON_FILTER, big.string()});
    std::printf("big file (%.0f MB):\n", big_mb);
    std::printf("  curl -s URL > /dev/null   %7.2f s  %7.0f MB/s\n", curl.seconds, big_mb / curl.seconds);
    std::printf("  bulk path (stream+filter) %7.2f s  %7.0f MB/s  ratio to curl %.2fx  peak RSS %ld MB  records %zu\n",
                bulk.seconds, big_mb / bulk.seconds, bulk.seconds / curl.seconds, bulk.peak_rss_mb, bulk.records);
    const double working = bulk.seconds - bulk.paused_seconds;
    std::printf("    without its %.2f s of pauses between calls %7.2f s  %7.0f MB/s  ratio to curl %.2fx\n",
                bulk.paused_seconds, working, big_mb / working, working / curl.seconds);
    std::printf("  python json.load+filter   %7.2f s  peak RSS %ld MB  (bulk path %.1fx faster)\n", python.seconds,
                python.peak_rss_mb, python.seconds / bulk.seconds);
    std::printf("  records held after the read: %.1f MB, %.0f bytes per record\n",
                static_cast<double>(bulk.held_bytes) / 1e6,
                bulk.records == 0 ? 0.0 : static_cast<double>(bulk.held_bytes) / static_cast<double>(bulk.records));
  }
  {
    // The same file over a link of about a gigabit, where the network sets the pace.
    LoopbackPriceList paced({{"eu-west-1", big}}, 0, LINK_MB_PER_S);
    const Figures curl = run_timed({"curl", "-s", paced.url("/files/eu-west-1.json")});
    const Figures bulk = measure(self, paced.url(), "-", 1, false);
    std::printf("  over a %.0f MB/s link: curl %.2f s, bulk path %.2f s (ratio %.2fx; %.2fx without its pauses)\n\n",
                LINK_MB_PER_S, curl.seconds, bulk.seconds, bulk.seconds / curl.seconds,
                (bulk.seconds - bulk.paused_seconds) / curl.seconds);
  }
  {
    LoopbackPriceList slow(set, 20);
    const Figures one = measure(self, slow.url(), "-", 1, false);
    const Figures four = measure(self, slow.url(), "-", 4, false);
    std::printf("set (%.0f MB, 20 ms per response): 1 connection %.2f s, 4 connections %.2f s (%.1fx)\n", set_mb,
                one.seconds, four.seconds, one.seconds / four.seconds);
  }
  {
    LoopbackPriceList server(set, 0);
    const fs::path cache = work / "cache";
    fs::remove_all(cache);
    const Figures cold = measure(self, server.url(), cache.string(), 4, false);
    const Figures warm = measure(self, server.url(), cache.string(), 4, false);
    std::printf("cache: cold %.2f s, warm %.2f s (%.0fx), %zu records both; the warm run includes %.2f s of pauses\n",
                cold.seconds, warm.seconds, cold.seconds / warm.seconds, warm.records, warm.paused_seconds);
    const Figures whole = measure(self, server.url(), "-", 4, true);
    std::printf("set fetch -> normalisation -> dump: %.2f s, peak RSS %ld MB, %zu records\n", whole.seconds,
                whole.peak_rss_mb, whole.records);
  }
  {
    LoopbackPriceList paced(set, 0, LINK_MB_PER_S);
    const fs::path cache = work / "cache-paced";
    fs::remove_all(cache);
    const Figures cold = measure(self, paced.url(), cache.string(), 4, false);
    const Figures warm = measure(self, paced.url(), cache.string(), 4, false);
    std::printf("cache over a %.0f MB/s link: cold %.2f s, warm %.2f s (%.0fx)\n", LINK_MB_PER_S, cold.seconds,
                warm.seconds, cold.seconds / warm.seconds);
  }
  fs::remove_all(work);
  return 0;
}
