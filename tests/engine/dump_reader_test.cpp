#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/engine/result.hpp"
#include "support/candidates_reference.hpp"
#include "support/temp_dir.hpp"

namespace kelvora::engine {
namespace {

// Every dump here is read on two threads whatever its size, and on one for comparison.
constexpr DumpReadOptions TWO_THREADS{.two_threads_from_bytes = 0};
constexpr DumpReadOptions ONE_THREAD{.two_threads_from_bytes = SIZE_MAX};

ScanResult dump_with(models::PricingRecords rows, Records workloads) {
  ScanResult result;
  result.provider = "all";
  result.started_at = parse_iso("2025-05-01T09:30:00+00:00");
  result.completed_at = parse_iso("2025-05-01T09:31:00.5+00:00");
  result.pricing_records = std::move(rows);
  result.raw_workloads = std::move(workloads);
  result.profiles.push_back({{"workload_id", "vm-1"}, {"avg_cpu", "12.50"}});
  return result;
}

struct Read {
  std::string text;  // the dump written back, or the error
  bool two_parts = false;
};

Read read(const std::filesystem::path& path, const DumpReadOptions& options) {
  Read out;
  try {
    out.text = scan_dump_text(read_scan_dump(path, options, &out.two_parts));
  } catch (const std::exception& error) {
    out.text = std::string("error: ") + error.what();
  }
  return out;
}

TEST(DumpReader, PriceRowsReadInTwoPartsAsInOne) {
  testing::TempDir dir;
  const auto fleet = kelvora::testing::generate_fleet(3000, 30, 5);
  models::PricingRecords plain = models::PricingRecords::from_records(fleet.pricing);
  // Here the later half ends in rows the table cannot keep in its compact form.
  models::PricingRecords odd = plain;
  odd.append(plain);
  for (
      const char* row :
      {R"({"Provider": "AWS", "Instance": "caf\u00e9", "vCPU": 2, "Extra": {"a": [1, 2]}})",
       R"({"Provider": "Azure", "PricePerHourUSD": NaN, "OS": null, "MemoryGB": 18446744073709551615})",
       R"({"Provider": "GCP", "Instance": "e2-\"quoted\"", "vCPU": 4.0, "Provider": "gcp"})", "[]",
       "3", R"({})"})
    odd.add_record(json::parse(row));

  for (auto& [name, rows] : {std::pair{"plain", &plain}, std::pair{"odd rows", &odd}}) {
    const std::string text = scan_dump_text(dump_with(*rows, fleet.workloads));
    const auto path = dir / "dump.json";
    files::write_atomic(path, text);
    const Read two = read(path, TWO_THREADS);
    const Read one = read(path, ONE_THREAD);
    EXPECT_TRUE(two.two_parts) << name;
    EXPECT_FALSE(one.two_parts) << name;
    EXPECT_TRUE(two.text == one.text) << name;
    EXPECT_TRUE(two.text == text) << name;
  }
}

TEST(DumpReader, ARowBoundaryOutsideThePriceRowsOrADamagedLaterHalfReadsAsInOnePass) {
  testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> dumps;
  {
    // Workload entries laid out as price rows are, filling the middle of the file.
    Records workloads;
    for (int i = 0; i < 400; ++i)
      workloads.push_back({{"Provider", "AWS"}, {"instance_id", "i-" + std::to_string(i)}});
    const auto few =
        models::PricingRecords::from_records(kelvora::testing::generate_fleet(3, 0, 1).pricing);
    dumps.emplace_back("workloads in the middle", scan_dump_text(dump_with(few, workloads)));
  }
  const std::string good = scan_dump_text(dump_with(
      models::PricingRecords::from_records(kelvora::testing::generate_fleet(2000, 0, 2).pricing),
      {}));
  dumps.emplace_back("truncated", good.substr(0, good.size() * 3 / 4));
  std::string damaged = good;
  damaged[damaged.find("\": ", damaged.size() * 3 / 4) + 1] = '!';
  dumps.emplace_back("damaged", damaged);
  std::string doubled = good;
  doubled.insert(doubled.find("\n  ]"), ",\n    {\"Provider\": \"AWS\"} ]");  // a list closed twice
  dumps.emplace_back("closed twice", doubled);

  for (const auto& [name, text] : dumps) {
    const auto path = dir / "dump.json";
    files::write_atomic(path, text);
    const Read two = read(path, TWO_THREADS);
    const Read one = read(path, ONE_THREAD);
    EXPECT_FALSE(two.two_parts) << name;
    EXPECT_EQ(two.text, one.text) << name;
  }
}

// A FIFO (or a pipe, or standard input) can be read only once: a good dump reads as from a
// file, and a bad one fails with the place of the fault, without opening the FIFO again
// (which would wait for a writer that never comes).
TEST(DumpReader, AFifoIsReadOnceWholeAndItsFaultsNamedWithoutReopening) {
  testing::TempDir dir;
  const std::filesystem::path file = dir / "dump.json";
  const std::string good =
      scan_dump_text(dump_with(models::PricingRecords::from_records(
                                   {{{"Provider", "AWS"}, {"Instance", "m5.large"}, {"PricePerHourUSD", 0.1}}}),
                               {}));
  files::write_atomic(file, good);
  const std::filesystem::path fifo = dir / "dump.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // What the same bad text in a file gives, the FIFO named in its place.
  const std::string bad = "{\n  \"provider\": nope\n}";
  const std::filesystem::path bad_file = dir / "bad.json";
  files::write_atomic(bad_file, bad);
  std::string bad_error = read(bad_file, ONE_THREAD).text;
  ASSERT_NE(bad_error.find("line 2"), std::string::npos) << bad_error;
  bad_error.replace(bad_error.find(bad_file.string()), bad_file.string().size(), fifo.string());
  const std::vector<Case> cases = {
      {"a good dump, with a byte order mark", "\xEF\xBB\xBF" + good, read(file, ONE_THREAD).text},
      {"bad JSON", bad, bad_error},
  };
  for (const auto& c : cases) {
    std::thread writer([&] {
      const int fd = ::open(fifo.c_str(), O_WRONLY);
      if (fd < 0) return;
      for (std::size_t at = 0; at < c.text.size();) {
        const ssize_t n = ::write(fd, c.text.data() + at, c.text.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    const Read got = read(fifo, TWO_THREADS);
    writer.join();
    EXPECT_EQ(got.text, c.expected) << c.name;
    EXPECT_FALSE(got.two_parts) << c.name;
  }
}

}  // namespace
}  // namespace kelvora::engine
