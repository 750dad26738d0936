#include "kelvora/cli/summary.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "kelvora/core/json_io.hpp"

namespace kelvora::cli {
namespace {

engine::ScanResult result_with(Records packs) {
  engine::ScanResult result;
  result.provider = "aws";
  result.started_at = parse_iso("2025-05-01T09:30:00.654321+00:00");
  result.completed_at = parse_iso("2025-05-01T09:30:59.9+00:00");
  result.decision_packs = std::move(packs);
  result.pricing_records = Records(3, Value::object());
  return result;
}

std::string summary_of(const engine::ScanResult& result) {
  std::ostringstream out;
  term::Console console(out, term::Styling::Off, 120);
  print_scan_summary(result, console);
  return out.str();
}

Value candidate(const char* provider, const char* type, Value cost_comparison) {
  return {{"provider", provider}, {"instance_type", type}, {"cost_comparison", std::move(cost_comparison)}};
}

Value pack(const char* id, Value candidates) {
  return {{"workload", {{"workload_id", id}, {"current_vm", {{"provider", "AWS"}, {"instance_type", "m5.large"}}}}},
          {"candidates", std::move(candidates)}};
}

// The cells of the table row that starts with `workload`, split at the bars.
std::vector<std::string> row_of(const std::string& text, const std::string& workload) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("│ " + workload + " ", 0) != 0) continue;
    std::vector<std::string> cells;
    std::size_t start = line.find("│") + 3;
    while (true) {
      const std::size_t end = line.find("│", start);
      if (end == std::string::npos) break;
      std::string cell = line.substr(start, end - start);
      cell.erase(0, cell.find_first_not_of(' '));
      cell.erase(cell.find_last_not_of(' ') + 1);
      cells.push_back(cell);
      start = end + 3;
    }
    return cells;
  }
  return {};
}

TEST(Summary, GridAndEmptyState) {
  EXPECT_EQ(summary_of(result_with({})),
            "provider        aws\n"
            "started         2025-05-01T09:30:00+00:00\n"
            "duration        59.2s\n"
            "workloads       0\n"
            "candidates      0\n"
            "decision packs  0\n"
            "pricing rows    3\n"
            "\n"
            "no decision packs produced this run.\n");
}

// Each price list or discovery that ended early gets one line under the summary, whether
// or not the table was printed; a complete scan gets none.
TEST(Summary, OneLinePerWarningUnderTheSummary) {
  engine::ScanResult result = result_with({});
  result.warnings = {{.cloud = "azure", .stage = "pricing", .what = "stopped at page 3 (not JSON)", .kept = 27},
                     {.cloud = "aws",
                      .stage = "discovery",
                      .what = "eu-west-1 stopped early (NextToken repeated after 3 pages)",
                      .kept = 2},
                     {.cloud = "gcp", .stage = "pricing", .what = "SKU listing stopped after 3 pages (page token repeated)",
                      .kept = 0}};
  const std::string warning_lines =
      "\n"
      "Azure prices incomplete: stopped at page 3 (not JSON); 27 rows\n"
      "AWS discovery incomplete: eu-west-1 stopped early (NextToken repeated after 3 pages); 2 VMs\n"
      "GCP prices incomplete: SKU listing stopped after 3 pages (page token repeated); 0 rows\n";
  const std::string without_packs = summary_of(result);
  EXPECT_EQ(without_packs, summary_of(result_with({})) + warning_lines);

  result.decision_packs = {pack("w1", Value::array())};
  const std::string with_packs = summary_of(result);
  ASSERT_GT(with_packs.size(), warning_lines.size());
  EXPECT_EQ(with_packs.substr(with_packs.size() - warning_lines.size()), warning_lines);
  EXPECT_EQ(with_packs.substr(0, with_packs.size() - warning_lines.size()),
            summary_of(result_with({pack("w1", Value::array())})));
}

TEST(Summary, RowCellsForEachCase) {
  const Value nan = std::numeric_limits<double>::quiet_NaN();
  Records packs = {
      pack("tie", Value::array({candidate("Azure", "B2s", {{"savings_percent", 12.5}, {"cost_change_per_month_usd", -41.2}}),
                                candidate("AWS", "t3.small", {{"savings_percent", 12.5}, {"cost_change_per_month_usd", -1.0}})})),
      pack("best-later", Value::array({candidate("AWS", "a", {{"savings_percent", nan}}),
                                       candidate("AWS", "b", {{"savings_percent", -4.0}, {"cost_change_per_month_usd", 5}}),
                                       candidate("AWS", "c", {{"savings_percent", 0}, {"cost_change_per_month_usd", 1234.5}})})),
      pack("no-costs", Value::array({candidate("Azure", "D2s v5", nullptr), candidate("AWS", "m5.large", nullptr)})),
      pack("no-candidates", Value::array()),
      {{"workload", {{"current_vm", {{"provider", "AWS"}}}}}, {"candidates", "not a list"}},
      pack("zero-change", Value::array({candidate("AWS", "t3.small", {{"savings_percent", 0.0}, {"cost_change_per_month_usd", 0.0}})})),
  };
  const std::string text = summary_of(result_with(packs));
  using Cells = std::vector<std::string>;
  EXPECT_EQ(row_of(text, "tie"), (Cells{"tie", "AWS / m5.large", "Azure / B2s", "$41.20", "+12.5%"}));
  EXPECT_EQ(row_of(text, "best-later"), (Cells{"best-later", "AWS / m5.large", "AWS / c", "$-1,234.50", "+0.0%"}));
  EXPECT_EQ(row_of(text, "no-costs"), (Cells{"no-costs", "AWS / m5.large", "Azure / D2s v5", "—", "—"}));
  EXPECT_EQ(row_of(text, "no-candidates"), (Cells{"no-candidates", "AWS / m5.large", "—", "—", "—"}));
  EXPECT_EQ(row_of(text, "—"), (Cells{"—", "AWS", "—", "—", "—"}));
  EXPECT_EQ(row_of(text, "zero-change"), (Cells{"zero-change", "AWS / m5.large", "AWS / t3.small", "$0.00", "+0.0%"}));
}

TEST(Summary, AtMostTwentyFiveRows) {
  for (const std::size_t count : {25u, 30u}) {
    Records packs;
    for (std::size_t i = 0; i < count; ++i) packs.push_back(pack(("w" + std::to_string(i + 100)).c_str(), Value::array()));
    const std::string text = summary_of(result_with(packs));
    EXPECT_FALSE(row_of(text, "w124").empty());
    EXPECT_TRUE(row_of(text, "w125").empty());
    EXPECT_EQ(text.find("…and 5 more.") != std::string::npos, count == 30) << count;
    EXPECT_EQ(text.find("…and") != std::string::npos, count == 30);
  }
}

TEST(Summary, MoneyAndBestCandidateRules) {
  const std::vector<std::pair<Value, std::string>> money = {
      {1234.5, "$1,234.50"}, {-12.3, "$-12.30"}, {0.005, "$0.01"}, {1234567.891, "$1,234,567.89"},
      {nullptr, "—"},        {"12.5", "$12.50"}, {"n/a", "n/a"},  {7, "$7.00"}};
  for (const auto& [value, text] : money) EXPECT_EQ(format_money(value), text) << json::write(value);

  EXPECT_EQ(best_candidate(Value{{"candidates", Value::array()}}), nullptr);
  EXPECT_EQ(best_candidate(Value{{"candidates", Value::array({1, 2})}}), nullptr);
  const Value mixed = {{"candidates", Value::array({"text", candidate("AWS", "x", {{"savings_percent", "5"}}),
                                                    candidate("AWS", "y", {{"savings_percent", 3}})})}};
  EXPECT_EQ((*best_candidate(mixed))["instance_type"], "y");
}

}  // namespace
}  // namespace kelvora::cli
