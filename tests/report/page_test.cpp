// The rendered page as a reader gets it: self-contained, and readable by a real browser.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kelvora/core/files.hpp"
#include "kelvora/report/render.hpp"
#include "report/report_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/peers.hpp"

extern char** environ;

namespace kelvora::report {
namespace {

namespace fs = std::filesystem;

constexpr const char* CHROMIUM = "/usr/bin/chromium";
constexpr auto CHROMIUM_TIMEOUT = std::chrono::seconds(120);
constexpr std::uintmax_t MIN_SCREENSHOT_BYTES = 10'000;

using kelvora::testing::TempDir;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

std::string rendered_page(const engine::ScanResult& result, const fs::path& dir) {
  return files::read(render_html_report(result, dir / "report.html", "Q3 review: <all> clouds"));
}

TEST(ReportPage, IsSelfContained) {
  TempDir dir;
  const std::string html = rendered_page(testing::realistic_result(), dir.path());

  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("<link"), std::string::npos);
  EXPECT_EQ(html.find("@import"), std::string::npos);
  EXPECT_EQ(html.find("<iframe"), std::string::npos);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  // No address outside the page at all, not even an XML namespace.
  EXPECT_EQ(html.find("://"), std::string::npos);
  const std::regex attribute(R"re(\b(src|href|xlink:href|action|data)\s*=\s*["']?([^"'\s>]*))re",
                             std::regex::icase);
  for (auto it = std::sregex_iterator(html.begin(), html.end(), attribute); it != std::sregex_iterator(); ++it)
    EXPECT_EQ((*it)[2].str().rfind('#', 0), 0u) << "external reference: " << it->str();
  const std::regex url(R"re(url\(\s*["']?([^"')\s]*))re", std::regex::icase);
  for (auto it = std::sregex_iterator(html.begin(), html.end(), url); it != std::sregex_iterator(); ++it)
    EXPECT_EQ((*it)[1].str().rfind('#', 0), 0u) << "external url(): " << it->str();
  const std::regex stylesheet(R"re(rel\s*=\s*["']?stylesheet)re", std::regex::icase);
  EXPECT_FALSE(std::regex_search(html, stylesheet));
  // Nothing on the page needs a script: no inline handlers either.
  EXPECT_FALSE(std::regex_search(html, std::regex(R"re(\son[a-z]+\s*=)re", std::regex::icase)));
  EXPECT_EQ(html.find("javascript:"), std::string::npos);
}

TEST(ReportPage, ShowsEveryPackAndTheFiguresAReaderNeeds) {
  TempDir dir;
  const engine::ScanResult result = testing::realistic_result();
  const std::string html = rendered_page(result, dir.path());

  EXPECT_NE(html.find("<title>Q3 review: &lt;all&gt; clouds</title>"), std::string::npos);
  EXPECT_NE(html.find("<h1>Q3 review: &lt;all&gt; clouds</h1>"), std::string::npos);
  EXPECT_EQ(count(html, "<details class=\"pack\">"), result.decision_packs.size());
  EXPECT_EQ(count(html, "<details"), count(html, "</details>"));
  EXPECT_EQ(count(html, "<svg"), count(html, "</svg>"));
  EXPECT_EQ(count(html, "<tr"), count(html, "</tr>"));
  EXPECT_EQ(count(html, "<section"), count(html, "</section>"));

  // Scan metadata: scope, start, duration, look-back window.
  EXPECT_NE(html.find("All clouds"), std::string::npos);
  EXPECT_NE(html.find("2025-05-01 09:30 UTC"), std::string::npos);
  EXPECT_NE(html.find("1 min 5 s"), std::string::npos);
  EXPECT_NE(html.find("24 hours"), std::string::npos);
  // The summary: contributing packs are web (156.22 → 66.58), api (335.8 → 302.73),
  // current-only (70.81 → 70.81), busy (145.27 → 159.8) and nan-cells (108.04 → 99.86).
  EXPECT_NE(html.find("$816.14"), std::string::npos);
  EXPECT_NE(html.find("$699.78"), std::string::npos);
  EXPECT_NE(html.find("$116.36"), std::string::npos);
  EXPECT_NE(html.find("$1,396.32"), std::string::npos);
  EXPECT_NE(html.find("14.3%"), std::string::npos);
  EXPECT_NE(html.find("kpi hero\""), std::string::npos);
  // Cross-cloud: only api moves (Azure → AWS).
  EXPECT_NE(html.find("<div class=\"v\">1</div>"), std::string::npos);

  // Ranked lists cut after eight rows, with the count of the rest.
  EXPECT_NE(html.find("+ 4 more candidates not shown (12 in total"), std::string::npos);
  EXPECT_EQ(count(html, "more candidate"), 1u);
  // Savings in three colours plus the neutral one.
  EXPECT_NE(html.find("pill t-save\">+57.4%"), std::string::npos);
  EXPECT_NE(html.find("pill t-cost\">-93.0%"), std::string::npos);
  EXPECT_NE(html.find("pill t-na\">n/a"), std::string::npos);
  EXPECT_NE(html.find("pill t-even\">-0.0%"), std::string::npos);
  // Packs that cannot be compared say why.
  EXPECT_NE(html.find("Current price unknown."), std::string::npos);
  EXPECT_NE(html.find("No candidates."), std::string::npos);
  EXPECT_NE(html.find("caf\u00e9 &lt;db&gt; &amp; &#39;ops&#39;"), std::string::npos);
  // Legend with the month length of the packs.
  EXPECT_NE(html.find("hourly price × 730 hours"), std::string::npos);
  EXPECT_NE(html.find("<code>current_only</code>"), std::string::npos);
}


TEST(ReportPage, GradesEachRecommendationAndFlagsUnmeasuredMemoryCuts) {
  TempDir dir;
  engine::ScanResult result = testing::realistic_result();
  // Packs of older dumps carry no evidence: no headline, no card, no flag.
  const std::string before = rendered_page(result, dir.path());
  EXPECT_EQ(before.find("Evidence behind the recommendations"), std::string::npos);
  EXPECT_EQ(before.find("<h3>Evidence"), std::string::npos);
  EXPECT_EQ(before.find("memory not measured"), std::string::npos);

  const auto evidence = [](const char* grade, bool memory, Value reasons, std::int64_t cuts,
                           double current_memory_gb = 16.0) {
    return Value{{"grade", grade},           {"reasons", std::move(reasons)},
                 {"cpu_completeness", 0.92}, {"window_hours", 24.0},
                 {"memory_history", memory}, {"baseline_price_found", true},
                 {"unmeasured_memory_cuts", cuts}, {"current_memory_gb", current_memory_gb},
                 {"memory_rule", "none"},    {"memory_floor_gb", nullptr}};
  };
  // Evidence is given as a dump would hold it, and the pack read again from that record.
  const auto give = [&result](std::size_t index, Value given) {
    Value record = result.decision_packs.at(index).to_record();
    record["evidence"] = std::move(given);
    result.decision_packs[index] = models::DecisionPack::read(std::move(record));
  };
  // The first pack (16 GiB) lists five 8 GiB offers among its first eight.
  give(0, evidence("low", false, Value::array({"2 of 24 hours missing", "memory 16 → 8 GiB, not measured"}), 5));
  give(1, evidence("medium", true, Value::array(), 0));
  give(2, evidence("high", true, Value::array(), 0));
  give(3, evidence("low", false, Value::array({"no memory history"}), 0, 4.0));  // c5.large, offered as it is
  const std::string html = rendered_page(result, dir.path());

  EXPECT_NE(html.find("<span class=\"grade g-high\">1 high</span> <span class=\"grade g-medium\">1 medium</span> "
                      "<span class=\"grade g-low\">2 low</span>"),
            std::string::npos);
  EXPECT_EQ(count(html, "<h3>Evidence <span class=\"grade g-"), 4u);
  EXPECT_NE(html.find("<h3>Evidence <span class=\"grade g-low\">low</span></h3>"), std::string::npos);
  EXPECT_NE(html.find("<li>memory 16 → 8 GiB, not measured</li>"), std::string::npos);
  EXPECT_NE(html.find("<li>2 of 24 hours missing</li>"), std::string::npos);
  EXPECT_NE(html.find("5 offers with less memory, not measured"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"grade g-medium\">medium evidence</span>"), std::string::npos);
  // Only the cuts of the pack whose memory was not measured are flagged.
  EXPECT_EQ(count(html, "<span class=\"tag\">memory not measured</span>"), 5u);
  EXPECT_EQ(count(html, "<section"), count(html, "</section>"));
}

TEST(ReportPage, NamesTheVmsLeftOutAndWhereTheFiguresComeFrom) {
  TempDir dir;
  const std::string html = rendered_page(testing::realistic_result_with_gaps(), dir.path());

  // Not analysed: each VM with its reason in words, linked from the header.
  EXPECT_NE(html.find("<a href=\"#not-analysed\">2 not analysed</a>"), std::string::npos);
  EXPECT_NE(html.find("<h2 id=\"not-analysed-h\">Not analysed</h2>"), std::string::npos);
  EXPECT_NE(html.find("4815162342</span>"), std::string::npos);
  EXPECT_NE(html.find("Why: no Google Cloud offers are compared yet"), std::string::npos);
  EXPECT_NE(html.find("Why: current size r5.xlarge not in the price list (no AWS prices for eu-west-3)"),
            std::string::npos);

  // Dates: the CPU window of the workloads, the scan that read the price lists, the lists.
  EXPECT_NE(html.find("2025-04-30 09:05 UTC → 2025-05-01 09:30 UTC"), std::string::npos);
  EXPECT_NE(html.find("2025-05-01 09:30 → 2025-05-01 09:31 UTC"), std::string::npos);
  EXPECT_NE(html.find("AWS <code>aws_pricing_api</code> (2 rows), Azure <code>azure_pricing_api</code> (1 row)"),
            std::string::npos);

  // A same-cloud region move is flagged like a cross-cloud one, with both regions.
  EXPECT_NE(html.find("<span class=\"tag\">region move</span>"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"regions\">eu-central-1 → EU (Ireland)</span>"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"regions\">westeurope → EU (Frankfurt)</span>"), std::string::npos);

  // Saving per cloud, signed as every change in cost: AWS saves, Azure costs more.
  const auto aws = html.find("<span class=\"lbl\">AWS</span>");
  const auto azure = html.find("<span class=\"lbl\">Azure</span>");
  ASSERT_NE(aws, std::string::npos);
  ASSERT_NE(azure, std::string::npos);
  EXPECT_LT(aws, azure);  // the larger saving first
  EXPECT_NE(html.find("<span class=\"save\">\u2212$", aws), std::string::npos);
  EXPECT_NE(html.find("<span class=\"save up\">+$14.53/mo</span>", azure), std::string::npos);

  // One sign convention: no "$-" anywhere, and bands in words with the key in the legend.
  EXPECT_EQ(html.find("$-"), std::string::npos);
  EXPECT_NE(html.find("Low utilisation <code>low_utilization</code>"), std::string::npos);
  EXPECT_NE(html.find("<td>Normal utilisation, widened</td>"), std::string::npos);
}

struct SpawnResult {
  bool finished = false;
  int status = -1;
};

/// Runs `argv` directly (no shell) with output discarded, killing it after `timeout`.
SpawnResult run_program(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  SpawnResult result;
  if (rc != 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      result.finished = true;
      result.status = status;
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return result;
}

bool is_png(const fs::path& path) {
  const std::string bytes = files::read(path);
  return bytes.size() >= 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
}

class ReportInChromium : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(ReportInChromium, RendersToAScreenshotWithoutScriptOrNetwork) {
  KELVORA_REQUIRE_PEER(kelvora::testing::Peer::Chromium);
  TempDir dir;
  const fs::path page = render_html_report(testing::realistic_result_with_gaps(), dir.path() / "report.html");
  const auto [width, height] = GetParam();
  const fs::path shot = dir.path() / ("shot-" + std::to_string(width) + ".png");
  // JavaScript is switched off in the fresh profile: this Chromium takes no screenshot
  // when scripts are disabled through --blink-settings.
  const fs::path profile = dir.path() / "profile";
  files::write_atomic(profile / "Default" / "Preferences",
                      R"({"profile":{"default_content_setting_values":{"javascript":2}}})");
  const SpawnResult run = run_program(
      {CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
       "--disable-background-networking", "--disable-component-update", "--disable-sync", "--hide-scrollbars",
       "--host-resolver-rules=MAP * ~NOTFOUND", "--user-data-dir=" + profile.string(),
       "--screenshot=" + shot.string(), "--window-size=" + std::to_string(width) + "," + std::to_string(height),
       "file://" + page.string()},
      CHROMIUM_TIMEOUT);
  ASSERT_TRUE(run.finished) << "chromium did not finish within the time-out";
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
  ASSERT_TRUE(fs::exists(shot));
  EXPECT_TRUE(is_png(shot));
  EXPECT_GT(fs::file_size(shot), MIN_SCREENSHOT_BYTES);
  // Kept for a person to look at when asked for.
  if (const char* keep = std::getenv("KELVORA_REPORT_SCREENSHOTS")) {
    fs::create_directories(keep);
    fs::copy_file(shot, fs::path(keep) / shot.filename(), fs::copy_options::overwrite_existing);
    fs::copy_file(page, fs::path(keep) / "report.html", fs::copy_options::overwrite_existing);
  }
}

INSTANTIATE_TEST_SUITE_P(PhoneAndDesktop, ReportInChromium,
                         ::testing::Values(std::pair{390, 2400}, std::pair{1366, 2000}));

}  // namespace
}  // namespace kelvora::report
