// The coverage section of a report of several accounts: what was read, and what each
// account and cloud costs now, after the best offers, and saves.

#include <gtest/gtest.h>

#include "kelvora/core/files.hpp"
#include "kelvora/report/render.hpp"
#include "report/report_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kelvora::report {
namespace {

engine::ScanResult estate_result() {
  engine::ScanResult result = testing::realistic_result();
  result.raw_workloads = {
      {{"provider", "Azure"}, {"vm_name", "api-gateway-prod"}, {"account", "sub-a"}, {"account_name", "Prod <EU>"}},
      {{"provider", "Azure"}, {"vm_name", "render-farm-7"}, {"account", "sub-b"}, {"account_name", "Render"}},
  };
  result.coverage = {{.cloud = "azure",
                      .regions = {},
                      .scopes = {{.id = "sub-a", .name = "Prod <EU>"},
                                 {.id = "sub-b", .name = "Render"},
                                 {.id = "sub-c", .name = "", .error = "state Disabled"}}}};
  return result;
}

TEST(EstateView, TotalsPerAccountAndCloudFollowTheBestOffer) {
  const Value view = detail::estate_view(estate_result());
  ASSERT_TRUE(view.is_object());
  EXPECT_EQ(view["coverage"][0]["line"], "Azure: 2 of 3 subscriptions; 1 not covered: sub-c (state Disabled)");
  EXPECT_EQ(view["coverage"][0]["not_covered"].size(), 1U);
  const Value& accounts = view["accounts"];
  // Packs in order: AWS web (no account), Azure api (sub-a), AWS legacy, AWS only, Azure render (sub-b), Azure café.
  std::vector<std::string> rows;
  for (const auto& row : accounts)
    rows.push_back(row["cloud"].get<std::string>() + " " + row["account"].get<std::string>() + " " +
                   std::to_string(row["workloads"].get<std::int64_t>()));
  EXPECT_EQ(rows, (std::vector<std::string>{"AWS  4", "Azure sub-a 1", "Azure sub-b 1", "Azure  1"}));
  // api-gateway-prod: 0.46 $/h now, best offer m6a.2xlarge at 0.4147 $/h.
  EXPECT_NEAR(accounts[1]["current_monthly_usd"].get<double>(), 0.46 * testing::HOURS_PER_MONTH, 0.01);
  EXPECT_NEAR(accounts[1]["recommended_monthly_usd"].get<double>(), 0.4147 * testing::HOURS_PER_MONTH, 0.01);
  EXPECT_NEAR(accounts[1]["monthly_saving_usd"].get<double>(), (0.46 - 0.4147) * testing::HOURS_PER_MONTH, 0.01);
  // The café pack has no candidates: counted, with no figures.
  EXPECT_TRUE(accounts[3]["current_monthly_usd"].is_null());
  const Value& clouds = view["clouds"];
  ASSERT_EQ(clouds.size(), 2U);
  EXPECT_EQ(clouds[1]["cloud"], "Azure");
  EXPECT_EQ(clouds[1]["workloads"], 3);
  EXPECT_NEAR(clouds[1]["current_monthly_usd"].get<double>(),
              accounts[1]["current_monthly_usd"].get<double>() + accounts[2]["current_monthly_usd"].get<double>(), 1e-9);

  EXPECT_TRUE(detail::estate_view(testing::realistic_result()).is_null());
}

TEST(RenderHtmlReport, CoverageSectionOnlyForAScanOfSeveralAccounts) {
  kelvora::testing::TempDir dir;
  const std::string plain = files::read(render_html_report(testing::realistic_result(), dir.path() / "plain.html"));
  EXPECT_EQ(plain.find("coverage-title"), std::string::npos);

  const std::string html = files::read(render_html_report(estate_result(), dir.path() / "estate.html"));
  const auto section = html.find("<h2 id=\"coverage-title\">Coverage</h2>");
  ASSERT_NE(section, std::string::npos);
  EXPECT_LT(section, html.find("<section class=\"kpis\""));
  EXPECT_NE(html.find("<li>Azure: 2 of 3 subscriptions; 1 not covered: sub-c (state Disabled)</li>"), std::string::npos);
  EXPECT_NE(html.find("<code>sub-a</code> Prod &lt;EU&gt;"), std::string::npos);
  EXPECT_NE(html.find("<strong>Azure subscriptions not covered:</strong> <code>sub-c</code> (state Disabled)"),
            std::string::npos)
      << html.substr(section, 3000);
}

}  // namespace
}  // namespace kelvora::report
