/*
 * Checks the plain-text scan summary printed on the console, and checks that it agrees with the
 * report. The helpers at the top build a scan result from generic JSON-like records, print it into
 * a string at a chosen width and cut table rows back into cells. The tests compare that text
 * exactly or look for pieces of it. Later tests run the report's own functions on the same result,
 * so that the best offers and monthly totals shown in both places cannot drift apart. Inputs are
 * small hand-written packs, a sample scan read from disk, seeded random packs and a generated
 * fleet.
 */
#include "kelvora/cli/summary.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/pipeline/analysis.hpp"
#include "kelvora/report/render.hpp"
#include "support/candidates_reference.hpp"

namespace kelvora::cli {
namespace {

engine::ScanResult result_with(const Records& packs) {
  engine::ScanResult result;
  result.provider = "aws";
  result.started_at = parse_iso("2025-05-01T09:30:00.654321+00:00");
  result.completed_at = parse_iso("2025-05-01T09:30:59.9+00:00");
  for (const auto& pack : packs) result.decision_packs.push_back(models::DecisionPack::read(pack));
  result.pricing_records = models::PricingRecords::from_records(Records(3, Value::object()));
  return result;
}

// Styling is off so that expected strings can be compared byte for byte, with no escape sequences
// in between. The default of 120 columns suits the short tables here; tests with longer lines pass
// their own width.
std::string summary_of(const engine::ScanResult& result, int width = 120) {
  std::ostringstream out;
  term::Console console(out, term::Styling::Off, width);
  print_scan_summary(result, console);
  return out.str();
}

Value candidate(const char* provider, const char* type, Value cost_comparison) {
  return {{"provider", provider}, {"instance_type", type}, {"cost_comparison", std::move(cost_comparison)}};
}

// The candidates value goes in unchecked, so a test can pass an empty array, a list of odd entries
// or even plain text in place of a list. The current machine is the same in every pack, which is
// why the second cell reads "AWS / m5.large" so often.
Value pack(const char* id, Value candidates) {
  return {{"workload", {{"workload_id", id}, {"current_vm", {{"provider", "AWS"}, {"instance_type", "m5.large"}}}}},
          {"candidates", std::move(candidates)}};
}

// The cells of the table row that starts with `workload`, split at the bars.
std::vector<std::string> row_of(const std::string& text, const std::string& workload) {
  // Gives the first matching row, or an empty vector if there is none, so callers can use empty()
  // to test for absence. One line of text is read per row, so a cell that continues on a second
  // line would come back cut short.
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The space after the name keeps "w1" from matching the row of "w10".
    if (line.rfind("│ " + workload + " ", 0) != 0) continue;
    std::vector<std::string> cells;
    // The bar is one character on screen but three bytes in UTF-8, hence the step of 3 here and
    // after each cell.
    std::size_t start = line.find("│") + 3;
    while (true) {
      const std::size_t end = line.find("│", start);
      if (end == std::string::npos) break;
      std::string cell = line.substr(start, end - start);
      // A cell of blanks only is handled too: the first erase empties it, and the npos from the
      // second search plus one wraps to 0, which is a valid position in an empty string.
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
  // The stage picks both the wording and the unit: pricing gives "prices" and "rows", discovery
  // gives "discovery" and "VMs". The last entry kept nothing and must still be reported, with 0
  // rows.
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

  // Only the packs change here; the warnings set above stay in place, so the same block must now
  // follow the table.
  result.decision_packs = {models::DecisionPack::read(pack("w1", Value::array()))};
  const std::string with_packs = summary_of(result);
  // Without this stop, a shorter text would make the unsigned subtraction below wrap round to a
  // huge offset.
  ASSERT_GT(with_packs.size(), warning_lines.size());
  EXPECT_EQ(with_packs.substr(with_packs.size() - warning_lines.size()), warning_lines);
  EXPECT_EQ(with_packs.substr(0, with_packs.size() - warning_lines.size()),
            summary_of(result_with({pack("w1", Value::array())})));
}

// One pack per rule. On a tie the earlier candidate wins; NaN never wins; 0 beats -4; with no
// costs at all the first candidate is named with dashes for its figures; a missing id or offer
// becomes a dash.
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
  // The money column shows the saving, so the sign of the monthly change is turned round: -41.2
  // becomes $41.20, and in the next row 1234.5 becomes $-1,234.50.
  EXPECT_EQ(row_of(text, "tie"), (Cells{"tie", "AWS / m5.large", "Azure / B2s", "$41.20", "+12.5%"}));
  EXPECT_EQ(row_of(text, "best-later"), (Cells{"best-later", "AWS / m5.large", "AWS / c", "$-1,234.50", "+0.0%"}));
  EXPECT_EQ(row_of(text, "no-costs"), (Cells{"no-costs", "AWS / m5.large", "Azure / D2s v5", "—", "—"}));
  EXPECT_EQ(row_of(text, "no-candidates"), (Cells{"no-candidates", "AWS / m5.large", "—", "—", "—"}));
  EXPECT_EQ(row_of(text, "—"), (Cells{"—", "AWS", "—", "—", "—"}));
  // Turning round the sign of 0.0 yields negative zero in floating point, so this row also pins
  // that no minus sign reaches the output.
  EXPECT_EQ(row_of(text, "zero-change"), (Cells{"zero-change", "AWS / m5.large", "AWS / t3.small", "$0.00", "+0.0%"}));
}

TEST(Summary, AtMostTwentyFiveRows) {
  // 25 is the largest count that fits whole, and 30 leaves 5 over. Ids start at w100, so w124 is
  // the 25th row and w125 the 26th, and all ids have the same length.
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
  // Text that reads as a number is formatted like one, other text passes through unchanged, and
  // null becomes a dash. A minus sign stands after the dollar sign.
  const std::vector<std::pair<Value, std::string>> money = {
      {1234.5, "$1,234.50"}, {-12.3, "$-12.30"}, {0.005, "$0.01"}, {1234567.891, "$1,234,567.89"},
      {nullptr, "—"},        {"12.5", "$12.50"}, {"n/a", "n/a"},  {7, "$7.00"}};
  for (const auto& [value, text] : money) EXPECT_EQ(format_money(value), text) << json::write(value);

  EXPECT_EQ(best_candidate(Value{{"candidates", Value::array()}}), nullptr);
  EXPECT_EQ(best_candidate(Value{{"candidates", Value::array({1, 2})}}), nullptr);
  // The saving "5" is text, so it does not compete although it looks larger than 3. The pack is a
  // named variable because best_candidate returns a pointer into it.
  const Value mixed = {{"candidates", Value::array({"text", candidate("AWS", "x", {{"savings_percent", "5"}}),
                                                    candidate("AWS", "y", {{"savings_percent", 3}})})}};
  EXPECT_EQ((*best_candidate(mixed))["instance_type"], "y");
}


// The path is built from the source directory, so the test does not depend on the directory it is
// started from.
const std::string SAMPLE = std::string(KELVORA_SOURCE_DIR) + "/examples/sample-scan.json";

TEST(Summary, SampleAtEightyColumnsKeepsTokensWholeAndNamesEveryVm) {
  const engine::ScanResult result = engine::read_scan_dump(SAMPLE);
  const std::string text = summary_of(result, 80);
  // Width is measured in display columns, since the table's bars take more bytes than columns.
  for (const auto& line : split(text, '\n')) EXPECT_LE(display_width(line), 80u) << line;
  // Every id and size of the table stands whole on one line.
  for (const auto& typed : result.decision_packs) {
    const Value pack = typed.to_record();
    const auto& workload = pack["workload"];
    EXPECT_NE(text.find(workload["workload_id"].get<std::string>()), std::string::npos) << text;
    EXPECT_NE(text.find(workload["current_vm"]["instance_type"].get<std::string>()), std::string::npos) << text;
    const Value* best = best_candidate(pack);
    // Stops the test before a null pointer is followed on the next line.
    ASSERT_NE(best, nullptr);
    EXPECT_NE(text.find((*best)["instance_type"].get<std::string>()), std::string::npos) << text;
  }
  // The four VMs without a pack, with the reason in words.
  EXPECT_NE(text.find("\n4 VMs without an offer:\n"), std::string::npos) << text;
  // This piece is 78 columns wide, so another 16-digit id cannot follow on the same line at 80
  // columns. The check therefore ends at the comma.
  EXPECT_NE(text.find("  no Google Cloud offers are compared yet: 4815162342108001, 4815162342108002,"),
            std::string::npos) << text;
  EXPECT_NE(text.find("current size r5.xlarge not in the price list (no AWS prices for eu-west-3):"),
            std::string::npos) << text;
  EXPECT_NE(text.find("i-0c3f5a7b9d2e40005"), std::string::npos) << text;
  // The totals line agrees with the report's headline figures.
  const Value summary = report::detail::summarise(result);
  EXPECT_NE(text.find("current " + format_money(summary["total_current_monthly_usd"])), std::string::npos) << text;
  EXPECT_NE(text.find("best offers " + format_money(summary["total_best_monthly_usd"])), std::string::npos) << text;
  EXPECT_NE(text.find("saving " + format_money(summary["monthly_saving_usd"])), std::string::npos) << text;
}

TEST(Summary, TotalLineCountsOnlyPricedPacks) {
  // Derives the saving and the monthly change from the two prices, so the figures in a pack cannot
  // contradict each other. For 1000 and 800 that gives 20 percent and -200.
  const auto priced = [](const char* id, double current, double offered) {
    Value p = pack(id, Value::array({candidate("AWS", "t3.small", {{"savings_percent", (current - offered) / current * 100},
                                                                   {"candidate_price_per_month_usd", offered},
                                                                   {"cost_change_per_month_usd", offered - current}})}));
    p["workload"]["current_cost"] = {{"price_per_month_usd", current}};
    return p;
  };
  // Pack b's offer is dearer than its current price and still counts: 1000 + 234.5 = 1,234.50
  // against 800 + 250 = 1,050.00, a saving of 184.50 or 14.9%. Pack c has no prices and appears
  // only in "2 of 3". The line is 124 columns long, more than the default width, hence 200.
  const std::string text = summary_of(result_with({priced("a", 1000.0, 800.0), priced("b", 234.5, 250.0),
                                                   pack("c", Value::array())}),
                                       200);
  EXPECT_NE(text.find("\nmonthly total: current $1,234.50, best offers $1,050.00, saving $184.50 (+14.9%), over "
                      "the 2 of 3 workloads with both prices\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(summary_of(result_with({pack("c", Value::array())})).find("monthly total"), std::string::npos);
}

TEST(Summary, EndsWithOneEvidenceLineCountingEachGrade) {
  const auto graded = [](const char* id, Value grade) {
    Value p = pack(id, Value::array());
    p["evidence"] = {{"grade", std::move(grade)}, {"reasons", Value::array()}};
    return p;
  };
  // Four of the seven packs count. An unknown grade, a null grade and a pack with no evidence at
  // all add to none of the three figures. The warning is included to show that the evidence line
  // comes after it.
  Records packs = {graded("a", "high"), graded("b", "low"), graded("c", "medium"), graded("d", "low"),
                   graded("e", "unheard-of"), graded("f", nullptr), pack("g", Value::array())};
  engine::ScanResult result = result_with(packs);
  result.warnings = {{.cloud = "azure", .stage = "pricing", .what = "stopped at page 3", .kept = 27}};
  const std::string text = summary_of(result);
  const std::string line = "\nEvidence: 1 high, 1 medium, 2 low; see the report\n";
  ASSERT_GE(text.size(), line.size());
  EXPECT_EQ(text.substr(text.size() - line.size()), line) << text;
  // The table and everything above the line are as without evidence.
  Records plain = packs;
  for (auto& p : plain) p.erase("evidence");
  engine::ScanResult without = result_with(plain);
  // The warnings are copied over so that the evidence line is the sole difference between the two
  // texts.
  without.warnings = result.warnings;
  EXPECT_EQ(text.substr(0, text.size() - line.size()), summary_of(without));
  // No packs, or none graded: no line.
  EXPECT_EQ(summary_of(result_with({})).find("Evidence:"), std::string::npos);
  EXPECT_EQ(summary_of(without).find("Evidence:"), std::string::npos);
}

// Packs of every shape the rules have to tell apart: savings that tie, are NaN, text,
// null or missing, entries that are not maps, empty and missing candidate lists.
Records generated_packs(std::uint32_t seed, std::size_t count) {
  // The standard fixes the output sequence of mt19937 for a given seed, but not that of the
  // library's distributions. Taking the remainder therefore gives the same packs on every
  // platform, and a failing seed can be replayed.
  std::mt19937 random(seed);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  // 12.5 stands twice to make ties more likely. Negative zero, text and a boolean probe what
  // counts as a number and how equal values compare.
  const Value savings_values[] = {12.5, 12.5, -4.0, 0.0, -0.0, 33.3, std::numeric_limits<double>::quiet_NaN(),
                                  "7", nullptr, true, 99, -120.75};
  const char* clouds[] = {"AWS", "Azure", "aws", ""};
  Records packs;
  for (std::size_t i = 0; i < count; ++i) {
    Value candidates = Value::array();
    const std::size_t n = pick(6);
    for (std::size_t c = 0; c < n; ++c) {
      // Three of the eight outcomes give an entry without a usable cost comparison: plain text, no
      // comparison, or a null one. The other five carry full figures.
      switch (pick(8)) {
        case 0: candidates.push_back("not a map"); break;
        case 1: candidates.push_back({{"provider", clouds[pick(4)]}, {"instance_type", "bare" + std::to_string(c)}}); break;
        case 2: candidates.push_back(candidate("AWS", ("null" + std::to_string(c)).c_str(), nullptr)); break;
        default: {
          Value comparison = {{"savings_percent", savings_values[pick(std::size(savings_values))]},
                              {"candidate_price_per_month_usd", static_cast<double>(pick(500))},
                              {"cost_change_per_month_usd", -static_cast<double>(pick(100))}};
          candidates.push_back(candidate(clouds[pick(4)], ("t" + std::to_string(c)).c_str(), std::move(comparison)));
        }
      }
    }
    // About one pack in ten gets text instead of a list, and on the next line about one in three
    // gets no current price, which keeps it out of the totals.
    Value p = pack(("w" + std::to_string(i)).c_str(), pick(10) == 0 ? Value("not a list") : std::move(candidates));
    if (pick(3) != 0) p["workload"]["current_cost"] = {{"price_per_month_usd", static_cast<double>(pick(600))}};
    packs.push_back(std::move(p));
  }
  return packs;
}

TEST(Summary, NamesTheSameBestOfferAsTheReport) {
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    // Exactly as many packs as the table has rows, so that each one can be looked up by its id
    // below.
    engine::ScanResult result = result_with(generated_packs(seed, SUMMARY_MAX_ROWS));
    // Both sides must read these same records: the best candidates are compared by address, not by
    // content, so two equal-looking ties still count as different offers. The records have to
    // outlive the pointers into them.
    const Records records = report::detail::pack_records(result);
    const auto enriched = report::detail::enrich_packs(records);
    const std::string text = summary_of(result, 200);
    std::size_t compared = 0;
    for (std::size_t i = 0; i < result.decision_packs.size(); ++i) {
      const Value& pack = records[i];
      const Value* in_report = enriched[i].best_candidate;
      const Value* in_summary = best_candidate(pack);
      if (in_report != nullptr) {
        EXPECT_EQ(in_summary, in_report) << "seed " << seed << " pack " << i << "\n" << json::write(pack);
        const auto cells = row_of(text, "w" + std::to_string(i));
        ASSERT_EQ(cells.size(), 5u) << text;
        // An offer with an empty provider is shown by its size alone, without the " / " separator.
        EXPECT_EQ(cells[2], std::string((*in_report)["provider"]).empty()
                                ? (*in_report)["instance_type"].get<std::string>()
                                : (*in_report)["provider"].get<std::string>() + " / " +
                                      (*in_report)["instance_type"].get<std::string>());
        ++compared;
      } else if (in_summary != nullptr) {
        // Without any saving the summary still names the first candidate, as a fallback only.
        EXPECT_EQ(in_summary, &pack["candidates"].front()) << "seed " << seed << " pack " << i;
      }
    }
    // Guards against a run that passes because no pack had an offer to compare.
    EXPECT_GT(compared, 0u) << "seed " << seed;
    // And both count the same totals.
    const Value summary = report::detail::summarise(result);
    // The saving is not a number when no pack has both prices, and then the summary must leave out
    // its total line as well.
    if (summary["monthly_saving_usd"].is_number())
      EXPECT_NE(text.find("saving " + format_money(summary["monthly_saving_usd"])), std::string::npos) << text;
    else
      EXPECT_EQ(text.find("monthly total"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kelvora::cli

namespace kelvora::cli {
namespace {

// A scan of several accounts opens with one coverage line per cloud; without coverage the
// summary is exactly what it was.
TEST(ScanSummary, StartsWithOneCoverageLinePerCloud) {
  engine::ScanResult result = result_with({});
  const std::string plain = summary_of(result);
  // A scope with an error counts as not covered and is listed with that error in brackets. "ops-2"
  // has an empty name, so its id is shown. The empty region list leaves the region part off the
  // line.
  result.coverage = {{.cloud = "aws", .regions = {"eu-west-1"}, .scopes = {{.id = "111111111111"}}},
                     {.cloud = "gcp", .regions = {}, .scopes = {{.id = "shop-1"}, {.id = "ops-2", .name = "", .error = "x"}}}};
  const std::string text = summary_of(result);
  EXPECT_EQ(text, "AWS: 1 of 1 accounts, 1 region each\nGCP: 1 of 2 projects; 1 not covered: ops-2 (x)\n\n" + plain);
}

}  // namespace
}  // namespace kelvora::cli

namespace kelvora::cli {
namespace {

// A pack a dump held in a shape the typed fields cannot give back is kept as its generic
// record, and the summary and the report read it through their own code for such packs.
// Both forms of the packs of a generated fleet must give the same text, byte for byte.
TEST(Summary, TypedAndGenericPacksGiveTheSameSummaryAndReport) {
  // This needs a name: an unnamed object would be destroyed at the end of its own statement
  // instead of lasting through the test.
  const log::Capture quiet;
  const kelvora::testing::Fleet fleet = kelvora::testing::generate_fleet(4000, 300, 7);
  engine::ScanResult typed;
  typed.provider = "all";
  typed.started_at = parse_iso("2025-05-01T09:30:00+00:00");
  typed.completed_at = parse_iso("2025-05-01T09:31:00+00:00");
  typed.pricing_records = models::PricingRecords::from_records(fleet.pricing);
  typed.raw_workloads = fleet.workloads;
  pipeline::AnalysisOutput out =
      pipeline::analyse(fleet.workloads, typed.pricing_records, {.candidates = {.top_n_per_band = 5}}, default_clock());
  typed.profiles = std::move(out.profiles);
  typed.candidate_sets = std::move(out.candidate_sets);
  typed.decision_packs = std::move(out.decision_packs);
  // Makes sure the comparison covers a good number of packs, also more than the table can show.
  ASSERT_GT(typed.decision_packs.size(), 100u);

  // A full copy, so the two results differ only in how their packs are held.
  engine::ScanResult generic = typed;
  for (auto& pack : generic.decision_packs) {
    models::DecisionPack kept;
    // The record is taken before the pack is overwritten, and it goes into a fresh pack whose
    // typed fields keep their defaults. Correct output can then come only from the generic record.
    kept.kept = pack.to_record();
    pack = std::move(kept);
  }

  // The narrow and the wide layout are both compared, since line breaking depends on the width.
  for (const int width : {80, 200}) EXPECT_EQ(summary_of(generic, width), summary_of(typed, width)) << width;
  EXPECT_EQ(report::render_html_page(generic), report::render_html_page(typed));
}

}  // namespace
}  // namespace kelvora::cli
