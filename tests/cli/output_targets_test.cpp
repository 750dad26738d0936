#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "cli_support.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::KelvoraRunner;

const std::string SAMPLE = std::string(KELVORA_SOURCE_DIR) + "/examples/sample-scan.json";

// A character device of the test's own (major 1: 3 is null, 7 is full) where the test may
// make one, so a fault never turns the machine's /dev nodes into files; else the system's.
fs::path device(const fs::path& dir, const char* name, unsigned minor) {
  const fs::path own = dir / name;
  if (::mknod(own.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0) return own;
  return fs::path("/dev") / name;
}

TEST(Outputs, ReportToStandardOutputIsThePageAlone) {
  KelvoraRunner kelvora;
  const auto result = kelvora.run({"report", "--from", SAMPLE, "-o", "-", "--title", "Piped"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.rfind("<!DOCTYPE html>", 0), 0u) << result.out.substr(0, 80);
  EXPECT_NE(result.out.find("Piped"), std::string::npos);
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(fs::exists(kelvora.dir() / "-"));
}

TEST(Outputs, ScanDumpToStandardOutputIsTheDumpAlone) {
  KelvoraRunner kelvora;
  const auto result = kelvora.run({"scan", "--replay", SAMPLE, "--json", "-"});
  ASSERT_EQ(result.status, 0) << result.err;
  const Value dump = json::parse(result.out);  // nothing but the dump
  EXPECT_EQ(dump["provider"], "all");
  EXPECT_EQ(dump["raw_workloads"].size(), json::parse_file(SAMPLE)["raw_workloads"].size());
  EXPECT_NE(result.err.find("Top candidate per workload"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("wrote full result"), std::string::npos);
  EXPECT_FALSE(fs::exists(kelvora.dir() / "-"));
}

TEST(Outputs, DevicesAreWrittenAndKept) {
  KelvoraRunner kelvora;
  const fs::path null = device(kelvora.dir().path(), "null", 3);
  const fs::path full = device(kelvora.dir().path(), "full", 7);
  fs::create_symlink(null, kelvora.dir() / "null-link.html");

  for (const auto& target : {null.string(), std::string("null-link.html")}) {
    const auto result = kelvora.run({"report", "--from", SAMPLE, "-o", target});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "✓ wrote report to " + target + "\n");
  }
  const auto scan = kelvora.run({"scan", "--replay", SAMPLE, "--json", null.string()});
  EXPECT_EQ(scan.status, 0) << scan.err;

  for (const auto& args : {std::vector<std::string>{"report", "--from", SAMPLE, "-o", full.string()},
                           std::vector<std::string>{"scan", "--replay", SAMPLE, "--json", full.string()}}) {
    const auto result = kelvora.run(args);
    EXPECT_EQ(result.status, 1) << args[0];
    EXPECT_EQ(testing::error_lines(result.err),
              std::vector<std::string>{"error: OSError: cannot write '" + full.string() + "': " + std::strerror(ENOSPC)});
    EXPECT_EQ(result.out.find("✓"), std::string::npos);
    EXPECT_EQ(result.out.find("wrote full result"), std::string::npos);
    // The scan's summary is shown before its dump fails, as the dump is written beside it.
    EXPECT_EQ(result.out.find("Top candidate per workload") != std::string::npos, args[0] == "scan") << result.out;
  }
  EXPECT_EQ(fs::symlink_status(null).type(), fs::file_type::character);
  EXPECT_EQ(fs::symlink_status(full).type(), fs::file_type::character);
  EXPECT_EQ(fs::symlink_status(kelvora.dir() / "null-link.html").type(), fs::file_type::symlink);
}

TEST(Outputs, ALinkedReportReplacesItsTargetAndKeepsTheLink) {
  KelvoraRunner kelvora;
  fs::create_directories(kelvora.dir() / "site");
  fs::create_symlink("site/latest.html", kelvora.dir() / "latest.html");  // dangling until written
  const auto result = kelvora.run({"report", "--from", SAMPLE, "-o", "latest.html"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(fs::symlink_status(kelvora.dir() / "latest.html").type(), fs::file_type::symlink);
  EXPECT_NE(files::read(kelvora.dir() / "site/latest.html").find("<!DOCTYPE html>"), std::string::npos);
}

TEST(Outputs, AFifoWithAReaderGetsTheDump) {
  KelvoraRunner kelvora;
  const fs::path fifo = kelvora.dir() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
  });
  const auto result = kelvora.run({"scan", "--replay", SAMPLE, "--json", "pipe"});
  reader.join();
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(json::parse(received)["provider"], "all");
  EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);
}

// The dump is written on a helper thread; a reader that goes away is still an error to
// report, never a signal that ends the process.
TEST(Outputs, AFifoWhoseReaderLeavesGivesAnError) {
  KelvoraRunner kelvora;
  const fs::path fifo = kelvora.dir() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread reader([&] { ::close(::open(fifo.c_str(), O_RDONLY)); });
  const auto result = kelvora.run({"scan", "--replay", SAMPLE, "--json", "pipe"});
  reader.join();
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(testing::error_lines(result.err),
            std::vector<std::string>{"error: OSError: cannot write 'pipe': " + std::string(std::strerror(EPIPE))});
  EXPECT_NE(result.out.find("Top candidate per workload"), std::string::npos) << result.out;
}

TEST(Outputs, AnUnwritableOutputStopsTheCommandFirst) {
  KelvoraRunner kelvora;
  files::write_atomic(kelvora.dir() / "blocker", "a file where a folder should be");
  fs::create_directories(kelvora.dir() / "folder.html");
  const std::vector<std::vector<std::string>> commands = {
      {"scan", "--replay", SAMPLE, "--json", "blocker/x.json"},
      {"report", "--from", SAMPLE, "-o", "blocker/x.html"},
      {"report", "--from", SAMPLE, "-o", "folder.html"},
  };
  for (const auto& args : commands) {
    const auto result = kelvora.run(args);
    EXPECT_EQ(result.status, 2) << args.back();
    EXPECT_EQ(result.err.rfind("error: OSError: cannot ", 0), 0u) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.out, "");  // no summary: the replay never ran
  }
}

}  // namespace
}  // namespace kelvora
