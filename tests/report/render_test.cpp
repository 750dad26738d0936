/*
 * Checks how a scan result becomes an HTML report, working from the pure helper steps up to the
 * written file. JSON literals are turned into decision packs, and the best candidate, the headline
 * figures, the ranking and the template context are each compared with exact expectations. The
 * later tests render whole pages into a temporary folder and search the HTML for markers. Enriched
 * packs point into the records they were built from, so the tests keep those records alive for as
 * long as the packs are used. Several tests dump the scan before and after a call to prove that
 * rendering leaves its input unchanged.
 */
#include "kelvora/report/render.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/engine/candidate_section.hpp"
#include "report/report_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kelvora::report {
namespace {

namespace fs = std::filesystem;

using kelvora::testing::TempDir;

// Builds a small scan from a JSON array, one decision pack per element. Elements that are not maps
// go through DecisionPack::read as well, which the malformed-content test relies on. Only the
// provider, the two times and the packs are set; profiles, candidate sets and warnings keep their
// defaults. The parser must accept the NaN and Infinity tokens, since some of the literals contain
// them.
engine::ScanResult result_with_packs(std::string_view packs_json) {
  engine::ScanResult result;
  result.provider = "aws";
  result.started_at = parse_iso("2025-05-01T09:30:00+00:00");
  result.completed_at = parse_iso("2025-05-01T09:31:00+00:00");
  for (auto& pack : json::parse(packs_json)) result.decision_packs.push_back(models::DecisionPack::read(pack));
  return result;
}

// ---------------------------------------------------------------------------------------
// Best candidate

struct BestCase {
  const char* pack;
  int expected;  // index into candidates, -1 for none
};

class BestCandidate : public ::testing::TestWithParam<BestCase> {};

// The comparison is by address, not by value: best_candidate must return a pointer into the pack
// it was given. That is also what tells two candidates with equal savings apart, and it means the
// pack has to outlive the result.
TEST_P(BestCandidate, IsTheFirstWithTheHighestNumericSaving) {
  const Value pack = json::parse(GetParam().pack);
  const Value* best = detail::best_candidate(pack);
  if (GetParam().expected < 0) {
    EXPECT_EQ(best, nullptr) << GetParam().pack;
  } else {
    EXPECT_EQ(best, &pack["candidates"][static_cast<std::size_t>(GetParam().expected)]) << GetParam().pack;
  }
}

// A saving counts only if it is a real number: null, booleans, texts and NaN are passed over, as
// are candidates that are not maps. With savings 5, 10.5 and 10.5 the answer is index 1, because a
// tie does not replace the earlier winner. In the NaN case the answer is index 1 with -1; a search
// that started from the NaN and asked "is it greater?" would never move on, as comparisons with
// NaN are false.
INSTANTIATE_TEST_SUITE_P(
    Packs, BestCandidate,
    ::testing::Values(
        BestCase{R"({})", -1}, BestCase{R"({"candidates": null})", -1},
        BestCase{R"({"candidates": []})", -1}, BestCase{R"({"candidates": "many"})", -1},
        BestCase{R"({"candidates": [{"cost_comparison": {"savings_percent": 5}},
                                    {"cost_comparison": {"savings_percent": 10.5}},
                                    {"cost_comparison": {"savings_percent": 10.5}}]})", 1},
        // Equal savings: the first wins, whether written as an integer or a real.
        BestCase{R"({"candidates": [{"cost_comparison": {"savings_percent": 3}},
                                    {"cost_comparison": {"savings_percent": 3.0}}]})", 0},
        BestCase{R"({"candidates": [{"cost_comparison": null}, {"cost_comparison": {"savings_percent": null}},
                                    {}, {"cost_comparison": {}}]})", -1},
        // A candidate that costs more is best when nothing saves more.
        BestCase{R"({"candidates": [{"cost_comparison": "bad"}, {"cost_comparison": {"savings_percent": -3}}]})", 1},
        BestCase{R"({"candidates": [5, "x", null, {"cost_comparison": {"savings_percent": 1}}]})", 3},
        BestCase{R"({"candidates": [{"cost_comparison": {"savings_percent": true}},
                                    {"cost_comparison": {"savings_percent": "12"}}]})", -1},
        BestCase{R"({"candidates": [{"cost_comparison": {"savings_percent": NaN}},
                                    {"cost_comparison": {"savings_percent": -1}}]})", 1},
        BestCase{R"({"candidates": [{"cost_comparison": {"savings_percent": -0.0}}]})", 0}));

// ---------------------------------------------------------------------------------------
// Headline figures

Value figures(Value current, Value best, Value monthly, Value annual, Value percent, std::int64_t cross) {
  // The keys are inserted in the order the summary is expected to have. Reordering them breaks the
  // comparison even when the figures agree. The parameters are Values so that a case can pass
  // either a number or nullptr for a figure that cannot be computed.
  Value out = Value::object();
  out["total_current_monthly_usd"] = current;
  out["total_best_monthly_usd"] = best;
  out["monthly_saving_usd"] = monthly;
  out["annual_saving_usd"] = annual;
  out["saving_percent"] = percent;
  out["cross_cloud_recommendations"] = cross;
  return out;
}

struct SummaryCase {
  const char* name;
  const char* packs;
  // A function rather than a finished Value, so the expectation is built when the test body calls
  // it and can work out its figures in local variables.
  std::function<Value()> expected;
};

class Summary : public ::testing::TestWithParam<SummaryCase> {};

// Compares both the serialised text and the value itself, so a difference in key order, in number
// formatting or in the last digit of a sum shows up as a failure.
TEST_P(Summary, MatchesTheRules) {
  const Value summary = detail::summarise(result_with_packs(GetParam().packs));
  const Value expected = GetParam().expected();
  // Value equality on ordered maps checks key order too; the text shows exact reals.
  EXPECT_EQ(json::write(summary), json::write(expected));
  EXPECT_EQ(summary, expected);
}

// A pack enters the totals only when its best candidate has a numeric saving and its current
// monthly price is a number; the cross-cloud count does not need the price. A current cost of 0 is
// a number, so it is summed: 0 - 12.5 gives -12.5 a month and -150 a year, but the percentage
// stays null because it would divide by zero. In MalformedParts only the last pack reaches the
// totals: 40 - 48 = -8 a month, -96 a year and -8 / 40 = -20%.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, Summary,
    ::testing::Values(
        SummaryCase{"NoPacks", "[]", [] { return figures(nullptr, nullptr, nullptr, nullptr, nullptr, 0); }},
        // No candidate has a saving: the pack adds nothing, not even to the cross-cloud count.
        SummaryCase{"NoNumericSavings",
                    R"([{"workload": {"current_vm": {"provider": "AWS"}, "current_cost": {"price_per_month_usd": 70.08}},
                         "candidates": [{"provider": "Azure"}, {"provider": "Azure", "cost_comparison": {"savings_percent": null}}]}])",
                    [] { return figures(nullptr, nullptr, nullptr, nullptr, nullptr, 0); }},
        // No current cost: nothing to the totals, but the move to another cloud counts.
        SummaryCase{"CrossCloudWithoutCurrentCost",
                    R"([{"workload": {"current_vm": {"provider": "Azure"}, "current_cost": null},
                         "candidates": [{"provider": "AWS", "cost_comparison": {"savings_percent": 12.0,
                                         "candidate_price_per_month_usd": 60.74}}]}])",
                    [] { return figures(nullptr, nullptr, nullptr, nullptr, nullptr, 1); }},
        SummaryCase{"ZeroCurrentCost",
                    R"([{"workload": {"current_vm": {"provider": "AWS"}, "current_cost": {"price_per_month_usd": 0}},
                         "candidates": [{"provider": "aws", "cost_comparison": {"savings_percent": -5.0,
                                         "candidate_price_per_month_usd": 12.5}}]}])",
                    [] { return figures(0.0, 12.5, -12.5, -150.0, nullptr, 0); }},
        // Provider names compare without case; sums are doubles in pack order, unrounded.
        SummaryCase{"SumsWithoutRounding",
                    R"([{"workload": {"current_vm": {"provider": "AWS"}, "current_cost": {"price_per_month_usd": 0.1}},
                         "candidates": [{"provider": "aws", "cost_comparison": {"savings_percent": 50,
                                         "candidate_price_per_month_usd": 0.05}}]},
                        {"workload": {"current_vm": {"provider": "Azure"}, "current_cost": {"price_per_month_usd": 0.2}},
                         "candidates": [{"provider": "AZURE", "cost_comparison": {"savings_percent": 75.0,
                                         "candidate_price_per_month_usd": 0.05}}]},
                        {"workload": {"current_vm": {"provider": "AWS"}, "current_cost": {"price_per_month_usd": 70}},
                         "candidates": [{"provider": "Azure", "cost_comparison": {"savings_percent": 10,
                                         "candidate_price_per_month_usd": 63}}]}])",
                    [] {
                      // Added from 0.0 in pack order on purpose: floating-point addition depends
                      // on order, and the text comparison is exact. Here 0.1 + 0.2 already gives
                      // 0.30000000000000004 before the 70 is added, so literals rounded by hand
                      // would not match.
                      const double current = 0.0 + 0.1 + 0.2 + 70.0;
                      const double best = 0.0 + 0.05 + 0.05 + 63.0;
                      const double saving = current - best;
                      // The operations follow the order the summary is expected to use, since
                      // saving * 100 / current could differ in the last digit. The figures are
                      // about 7.2 a month, 86.4 a year and 10.24%. Only the third pack counts as
                      // cross-cloud, because AZURE and Azure are the same provider.
                      return figures(current, best, saving, saving * 12, saving / current * 100, 1);
                    }},
        // Malformed parts read as empty: no workload, a text for a cost, a best without
        // a monthly price, a boolean price, a provider that is not a text.
        SummaryCase{"MalformedParts",
                    R"([{"candidates": [{"provider": "AWS", "cost_comparison": {"savings_percent": 1,
                                         "candidate_price_per_month_usd": 9}}]},
                        {"workload": {"current_cost": "n/a", "current_vm": null},
                         "candidates": [{"cost_comparison": {"savings_percent": 1}}]},
                        {"workload": {"current_vm": {"provider": "AWS"}, "current_cost": {"price_per_month_usd": true}},
                         "candidates": [{"provider": 7, "cost_comparison": {"savings_percent": 2,
                                         "candidate_price_per_month_usd": 1}}]},
                        {"workload": {"current_vm": {"provider": ""}, "current_cost": {"price_per_month_usd": 40}},
                         "candidates": [{"provider": "Azure", "cost_comparison": {"savings_percent": -20,
                                         "candidate_price_per_month_usd": 48}}]}])",
                    [] { return figures(40.0, 48.0, -8.0, -96.0, -20.0, 1); }}),
    [](const ::testing::TestParamInfo<SummaryCase>& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------
// Enriched packs

TEST(EnrichPacks, ShareThePacksAndRankCandidatesStablyWithNonNumericLast) {
  // The nine entries mix numeric savings, unusable ones and one that is not a map, and "ten-a" and
  // "ten-b" tie as a real and an integer. The second pack has null candidates and the third has no
  // such key; both must behave like an empty list.
  const engine::ScanResult result = result_with_packs(R"([
      {"decision_pack_id": "dp_a", "candidates": [
          {"id": "five", "cost_comparison": {"savings_percent": 5}},
          {"id": "null", "cost_comparison": null},
          {"id": "ten-a", "cost_comparison": {"savings_percent": 10.0}},
          "not a map",
          {"id": "ten-b", "cost_comparison": {"savings_percent": 10}},
          {"id": "nan", "cost_comparison": {"savings_percent": NaN}},
          {"id": "minus", "cost_comparison": {"savings_percent": -3}},
          {"id": "text", "cost_comparison": {"savings_percent": "7"}},
          {"id": "none"}]},
      {"decision_pack_id": "dp_b", "candidates": null},
      {"decision_pack_id": "dp_c"}])");
  const std::string before = engine::scan_dump_text(result);

  // The records must stay alive and unmoved while the packs are in use, because each enriched pack
  // holds pointers into them instead of copies.
  const Records records = detail::pack_records(result);
  const auto packs = detail::enrich_packs(records);
  ASSERT_EQ(packs.size(), 3u);
  const Value& candidates = records[0]["candidates"];
  EXPECT_EQ(packs[0].pack, &records[0]);
  // Index 2 is "ten-a"; "ten-b" has the same saving but comes later.
  EXPECT_EQ(packs[0].best_candidate, &candidates[2]);
  std::vector<std::string> order;
  for (const Value* c : packs[0].ranked_candidates) {
    // Each ranked pointer has to lie inside the original candidates array, which shows that
    // ranking reorders pointers and does not copy candidates.
    EXPECT_GE(c, &candidates[0]);
    EXPECT_LE(c, &candidates[candidates.size() - 1]);
    order.push_back(c->at("id").get<std::string>());
  }
  // Numeric savings come first in descending order: 10, 10, 5, -3. The unusable ones follow in
  // their input order, so a negative saving still ranks above a missing one. The sort has to be
  // stable to keep "ten-a" before "ten-b" and the tail in order. "not a map" is dropped, which
  // leaves eight of the nine entries.
  EXPECT_EQ(order, (std::vector<std::string>{"ten-a", "ten-b", "five", "minus", "null", "nan", "text", "none"}));
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(packs[i].pack, &records[i]);
    EXPECT_EQ(packs[i].best_candidate, nullptr);
    EXPECT_TRUE(packs[i].ranked_candidates.empty());
  }
  // Ranking must not touch the scan itself, so its dump reads the same as before.
  EXPECT_EQ(engine::scan_dump_text(result), before);
}

TEST(ReportContext, HoldsExactlyTheFiveVariablesAndExposesTheEnrichedPacks) {
  const engine::ScanResult result = testing::realistic_result();
  // Built step by step because the context is made from these records and packs; all of them stay
  // in scope until the last render below.
  const Records records = detail::pack_records(result);
  const auto packs = detail::enrich_packs(records);
  const Context context = detail::report_context(result, "T", records, packs);
  std::vector<std::string> names;
  for (const auto& [name, value] : context) names.push_back(name);
  // Compared in the context's own iteration order, which is alphabetical here. A variable added to
  // the context has to be added to this list too.
  EXPECT_EQ(names, (std::vector<std::string>{"packs", "result", "result_json", "summary", "title"}));

  Environment env(nullptr);
  const auto render = [&](std::string_view source) { return env.from_string(source, "t.txt").render(context); };
  // Reads the values through a template, the way the page does, so this covers the names a
  // template can use as well as the values. The start time keeps its microseconds.
  EXPECT_EQ(render("{{ title }}|{{ result.provider }}|{{ result.started_at }}|{{ result.duration_seconds }}|"
                   "{{ result.workload_count }}|{{ result.candidate_count }}|{{ result.decision_packs | length }}|"
                   "{{ result.profiles[0].observation_hours }}|{{ result.candidate_sets | length }}"),
            "T|all|2025-05-01T09:30:00.123456+00:00|65.5|7|22|7|24|7");
  // Each pack keeps its own keys, in order, and gains the two computed ones.
  EXPECT_EQ(render("{{ packs[1] | list }}"),
            "['decision_pack_version', 'decision_pack_id', 'generated_at', 'description', 'workload', "
            "'candidates', 'metadata', '_best_candidate', '_ranked_candidates']");
  // The best candidate is also the head of the ranking. Pack 5 has nothing to recommend, and a
  // template sees None and an empty list there instead of undefined names.
  EXPECT_EQ(render("{{ packs[1]._best_candidate.instance_type }} "
                   "{{ packs[1]._ranked_candidates | map(attribute='instance_type') | list }} "
                   "{{ packs[5]._best_candidate }} {{ packs[5]._ranked_candidates }}"),
            "m6a.2xlarge ['m6a.2xlarge', 'Standard_D8as_v5', 'm5.2xlarge'] None []");
  // One recommendation changes cloud, and the summary has six keys, the same six that figures()
  // writes.
  EXPECT_EQ(render("{{ summary.cross_cloud_recommendations }} {{ summary | list | length }}"), "1 6");
}

TEST(ResultJson, IsIndentedAsciiMetadata) {
  engine::ScanResult result;
  result.provider = "azur\u00e9";
  result.started_at = parse_iso("2025-05-01T09:30:00.123456+00:00");
  result.completed_at = parse_iso("2025-05-01T09:31:00+00:00");
  // The counts are derived: two profiles give a workload count of 2, and the sets "a", "b" and "c"
  // hold 3 + 0 + 2 = 5 candidates. The empty set adds nothing, and the number of sets is not what
  // is counted.
  result.profiles = {Value::object(), Value::object()};
  result.candidate_sets = engine::read_candidate_sets(Value::parse(R"({"a": [1, 2, 3], "b": [], "c": [4, 5]})"));
  // The text is matched exactly: two-space indent, fixed key order, é written as an escape so the
  // output stays ASCII, and a fraction of a second only on the time that has one.
  EXPECT_EQ(detail::result_json(result),
            "{\n"
            "  \"provider\": \"azur\\u00e9\",\n"
            "  \"started_at\": \"2025-05-01T09:30:00.123456+00:00\",\n"
            "  \"completed_at\": \"2025-05-01T09:31:00+00:00\",\n"
            "  \"workload_count\": 2,\n"
            "  \"candidate_count\": 5\n"
            "}");
}

// ---------------------------------------------------------------------------------------
// Writing the report

TEST(RenderHtmlReport, CreatesFoldersAndReturnsThePathAsGiven) {
  TempDir dir;
  const engine::ScanResult result = testing::realistic_result();
  const std::string before = engine::scan_dump_text(result);
  // Neither folder exists yet, and the path contains ".." so that a normalised return value would
  // differ from the one passed in.
  const fs::path output = dir.path() / "reports" / "q3" / ".." / "q3" / "report.html";
  const fs::path written = render_html_report(result, output, "Q3 <costs> & 'savings'");
  EXPECT_EQ(written.native(), output.native());
  // Read through the direct path to show that the file landed where the roundabout path leads.
  const std::string html = files::read(dir.path() / "reports" / "q3" / "report.html");
  // A starts-with check: rfind with position 0 can match only at the very beginning.
  EXPECT_EQ(html.rfind("<!DOCTYPE html>\n", 0), 0u);
  EXPECT_NE(html.find("<title>Q3 &lt;costs&gt; &amp; &#39;savings&#39;</title>"), std::string::npos);
  EXPECT_EQ(engine::scan_dump_text(result), before);

  // The default title, and an existing file replaced.
  render_html_report(result, output);
  EXPECT_NE(files::read(output).find("<title>Kelvora scan report</title>"), std::string::npos);
}

TEST(RenderHtmlReport, RendersADumpWithNanTokens) {
  TempDir dir;
  const std::string dump = engine::scan_dump_text(testing::realistic_result());
  // Guards the premise: without a NaN in the fixture's dump the checks below would prove nothing.
  ASSERT_NE(dump.find(": NaN"), std::string::npos);
  // Goes through text and back, so the page is rendered from NaN values that were parsed from a
  // dump.
  const engine::ScanResult read_back = engine::scan_result_from_dump(json::parse(dump));
  const fs::path output = render_html_report(read_back, dir.path() / "nan.html");
  const std::string html = files::read(output);
  // The pack with the NaN values must still be on the page; only the NaN itself may not be
  // printed, neither as a percentage nor as a raw token.
  EXPECT_NE(html.find("i-nan-cells"), std::string::npos);
  EXPECT_EQ(html.find("nan%"), std::string::npos);
  EXPECT_EQ(html.find("NaN"), std::string::npos);
}

// Incomplete data is announced at the top of the page, before the figures it affects; a
// complete scan's page has no such notice.
TEST(RenderHtmlReport, ListsTheScanWarningsAtTheTop) {
  TempDir dir;
  engine::ScanResult result = testing::realistic_result();
  const std::string complete = files::read(render_html_report(result, dir.path() / "complete.html"));
  EXPECT_EQ(complete.find("Incomplete data"), std::string::npos);

  // The same count field is worded by stage: 27 kept becomes "27 rows" for pricing, 2 kept becomes
  // "2 VMs" for discovery. The "<&>" in the first text checks that warning texts are escaped.
  result.warnings = {{.cloud = "azure", .stage = "pricing", .what = "stopped at page 3 (not JSON) <&>", .kept = 27},
                     {.cloud = "aws", .stage = "discovery", .what = "eu-west-1 stopped early", .kept = 2}};
  const std::string html = files::read(render_html_report(result, dir.path() / "incomplete.html"));
  const auto notice = html.find("<section class=\"notice\"");
  ASSERT_NE(notice, std::string::npos);
  EXPECT_NE(html.find("<h2 id=\"notice-title\">Incomplete data</h2>"), std::string::npos);
  const auto first = html.find("<li>Azure prices incomplete: stopped at page 3 (not JSON) &lt;&amp;&gt;; 27 rows</li>");
  const auto second = html.find("<li>AWS discovery incomplete: eu-west-1 stopped early; 2 VMs</li>");
  ASSERT_NE(first, std::string::npos) << html.substr(notice, 800);
  ASSERT_NE(second, std::string::npos);
  // Positions in the page stand for reading order: the notice, then the warnings in the order they
  // were given, then the key figures.
  EXPECT_LT(notice, first);
  EXPECT_LT(first, second);
  EXPECT_LT(second, html.find("<section class=\"kpis\""));
}

TEST(RenderHtmlReport, ShowsAnEmptyStateWithoutDecisionPacks) {
  TempDir dir;
  // Removing the key from a dump, rather than clearing the vector, also checks that a dump without
  // decision packs can be read. The seven workloads remain, which is why the page can still name
  // their number.
  Value dump = json::parse(engine::scan_dump_text(testing::realistic_result()));
  dump.erase("decision_packs");
  const engine::ScanResult result = engine::scan_result_from_dump(std::move(dump));
  ASSERT_TRUE(result.decision_packs.empty());
  const std::string html = files::read(render_html_report(result, dir.path() / "empty.html"));
  EXPECT_NE(html.find("No decision packs in this scan."), std::string::npos);
  EXPECT_NE(html.find("This scan found 7 workloads and none"), std::string::npos);
  EXPECT_EQ(html.find("<details class=\"pack\""), std::string::npos);
  // The five money and percent figures are dashes; the cross-cloud count is zero.
  std::size_t dashes = 0;
  for (auto pos = html.find("<div class=\"v\">—</div>"); pos != std::string::npos;
       pos = html.find("<div class=\"v\">—</div>", pos + 1))
    ++dashes;
  // These are the five figures that are null when no pack contributes: both totals, the monthly
  // and annual savings and the percentage.
  EXPECT_EQ(dashes, 5u);
  EXPECT_NE(html.find("<div class=\"v\">0</div>"), std::string::npos);
  EXPECT_NE(html.find("No saving to chart."), std::string::npos);
}

// Wrong types, missing parts, NaN, infinities and extreme magnitudes must neither stop the
// rendering nor make a pack disappear. A damaged pack still gets its card, so a reader can see
// that it was in the scan.
TEST(RenderHtmlReport, MalformedPackContentDoesNotFail) {
  TempDir dir;
  // Each pack breaks the decision-pack form differently.
  const engine::ScanResult result = result_with_packs(R"([
      "not a pack", 42, null, {},
      {"workload": "text", "candidates": "text", "metadata": []},
      {"workload": {"workload_id": {"nested": true}, "current_vm": {"provider": ["AWS"], "vcpu": "four"},
                    "cpu_utilization": {"average_percent": "12.5", "peak_percent": -3, "p95_percent": NaN},
                    "observation": {"data_completeness": "1"}, "current_cost": {"price_per_month_usd": 0}},
       "candidates": [7, "x", null, {"provider": null, "cost_comparison": {"savings_percent": 50,
                      "cost_change_per_month_usd": -1, "candidate_price_per_month_usd": -1,
                      "cost_change_per_year_usd": "12"}, "resource_comparison": "n/a", "changes": 3}]},
      {"workload": {"current_cost": {"price_per_month_usd": NaN, "price_per_hour_usd": Infinity}},
       "candidates": [{"cost_comparison": {"savings_percent": Infinity, "cost_change_per_month_usd": -Infinity,
                       "candidate_price_per_month_usd": Infinity}}]},
      {"workload": {"current_cost": {"price_per_month_usd": true}},
       "candidates": [{"cost_comparison": {"savings_percent": -1, "cost_change_per_month_usd": "x"}}]},
      {"workload": {"observation": {"observation_hours": "24"}}, "metadata": {"assumed_hours_per_month": "x"},
       "candidates": [{"cost_comparison": {"savings_percent": 1e308, "cost_change_per_month_usd": -1e308,
                       "candidate_price_per_month_usd": 1e-300}, "vcpu": 1e300, "memory_gb": -0.0}]}])");
  const fs::path output = dir.path() / "odd.html";
  // Fatal on purpose, since the file read next exists only if rendering succeeded.
  ASSERT_NO_THROW(render_html_report(result, output));
  const std::string html = files::read(output);
  EXPECT_NE(html.find("</html>"), std::string::npos);
  std::size_t packs = 0;
  for (auto pos = html.find("<details class=\"pack\">"); pos != std::string::npos;
       pos = html.find("<details class=\"pack\">", pos + 1))
    ++packs;
  // One card per pack, nine here, counting the text, the number, the null and the empty map at the
  // start of the array.
  EXPECT_EQ(packs, result.decision_packs.size());
}

// Lists one folder without descending into it. The order of directory_iterator is unspecified, so
// callers that expect more than one name have to sort.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

TEST(RenderHtmlReport, AFailureLeavesNoOutputFile) {
  TempDir dir;
  const engine::ScanResult result = testing::realistic_result();

  // The template fails half-way: nothing is written, not even a temporary file.
  const Template failing = Environment(nullptr).from_string("<p>{{ title }}</p>\n{{ 1 // 0 }}", "broken.html.j2");
  // The division by zero fails while rendering, after the paragraph with the title has already
  // been produced. Calling write_report directly is what lets the test supply its own template.
  EXPECT_THROW(detail::write_report(failing, result, dir.path() / "out" / "report.html", "T"), TemplateError);
  // Even the "out" folder must be absent, so the whole page has to be rendered before anything is
  // created on disk.
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
  EXPECT_TRUE(entries(dir.path()).empty());

  // An earlier report at the same path stays as it was.
  files::write_atomic(dir.path() / "report.html", "previous");
  // The old report survives for the same reason: its file is replaced only once the new page is
  // complete.
  EXPECT_THROW(detail::write_report(failing, result, dir.path() / "report.html", "T"), TemplateError);
  EXPECT_EQ(files::read(dir.path() / "report.html"), "previous");

  // A folder that cannot be created.
  files::write_atomic(dir.path() / "blocker", "a file");
  // Caught by hand because the test also checks the error's kind, which EXPECT_THROW does not give
  // access to. "blocker" is a regular file, so no folder can be made at that path.
  try {
    render_html_report(result, dir.path() / "blocker" / "report.html");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "OSError");
  }
  // Only the two files the test wrote itself remain, so none of the failures left a temporary file
  // behind. The lambda sorts the names because the listing has no fixed order.
  EXPECT_EQ((std::vector<std::string>{"blocker", "report.html"}), [&] {
    auto names = entries(dir.path());
    std::sort(names.begin(), names.end());
    return names;
  }());
}

}  // namespace
}  // namespace kelvora::report
