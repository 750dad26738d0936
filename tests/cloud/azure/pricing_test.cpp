#include "kelvora/cloud/azure/pricing.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/scan_warnings.hpp"
#include "support/fake_internet.hpp"
#include "support/recording_sleeper.hpp"
#include "support/scoped_env.hpp"

namespace kelvora::cloud::azure {
namespace {

using testing::FakeInternet;
using testing::ScopedEnv;
using namespace std::chrono_literals;

constexpr const char* FIRST_PAGE_TARGET =
    "/api/retail/prices?api-version=2023-01-01-preview&$filter=serviceFamily%20eq%20%27Compute%27%20and%20"
    "priceType%20eq%20%27Consumption%27";

// A retail price item as the public API sends it: no operatingSystem, no priceType.
std::string item(const std::string& sku, const std::string& product = "Virtual Machines Dsv5 Series",
                 const std::string& type = "Consumption", const std::string& service = "Virtual Machines") {
  return R"({"currencyCode": "USD", "tierMinimumUnits": 0.0, "retailPrice": 0.096, "unitPrice": 0.096,
    "armRegionName": "westeurope", "location": "EU West", "effectiveStartDate": "2022-06-01T00:00:00Z",
    "meterId": "0a1b", "meterName": ")" +
         sku + R"(", "productId": "DZH318Z0BQ4L", "skuId": "DZH318Z0BQ4L/00B3", "productName": ")" + product +
         R"(", "skuName": ")" + sku + R"(", "serviceName": ")" + service +
         R"(", "serviceId": "DZH313Z7MMC8", "serviceFamily": "Compute", "unitOfMeasure": "1 Hour", "type": ")" +
         type + R"(", "isPrimaryMeterRegion": true, "armSkuName": "Standard_)" + sku + R"("})";
}

std::string page(const std::vector<std::string>& items, const std::string& next) {
  std::string joined;
  for (const auto& i : items) joined += (joined.empty() ? "" : ",") + i;
  return R"({"BillingCurrency": "USD", "CustomerEntityId": "Default", "CustomerEntityType": "Retail", "Items": [)" +
         joined + R"(], "NextPageLink": )" + (next.empty() ? "null" : "\"" + next + "\"") + R"(, "Count": )" +
         std::to_string(items.size()) + "}";
}

std::string next_link(int skip) {
  return "https://prices.azure.com:443/api/retail/prices?api-version=2023-01-01-preview&$filter=serviceFamily%20eq%20"
         "%27Compute%27%20and%20priceType%20eq%20%27Consumption%27&$skip=" +
         std::to_string(skip);
}

platform::RetryOptions recorded(const std::shared_ptr<testing::RecordingSleeper>& sleeper, double random) {
  return {.max_attempts = RETAIL_PAGE_ATTEMPTS, .sleeper = sleeper, .random = [random] { return random; }};
}

// The retail API on loopback: page n (from 0) answers `pages[n]`; a scripted status
// comes first where one is queued for that page.
class RetailPricesLoopback : public ::testing::Test {
 protected:
  struct Answer {
    int status = 200;
    std::string body;
    std::string retry_after;
  };

  void SetUp() override {
    net_.host("prices.azure.com").Get("/api/retail/prices", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      targets_.push_back(req.target);
      const std::string skip = req.has_param("$skip") ? req.get_param_value("$skip") : "0";
      const std::size_t index = std::stoul(skip) / 100;
      auto& queue = scripted_[index];
      Answer answer = queue.empty() ? Answer{200, pages_.at(index), ""} : queue.front();
      if (!queue.empty()) queue.pop_front();
      res.status = answer.status;
      if (!answer.retry_after.empty()) res.set_header("Retry-After", answer.retry_after);
      res.set_content(answer.body, "application/json");
    });
    net_.start();
    env_.apply(net_.environment());
  }

  Records fetch(const ProgressFn& progress = {}, std::int64_t max_pages = RETAIL_MAX_PAGES) {
    return fetch_azure_pricing(report, progress, {.http = nullptr, .retry = recorded(sleeper_, 1.0), .max_pages = max_pages});
  }

  FakeInternet net_{{"prices.azure.com"}};
  ScopedEnv env_;
  std::mutex mutex_;
  std::vector<std::string> pages_;
  std::map<std::size_t, std::deque<Answer>> scripted_;
  std::vector<std::string> targets_;
  std::shared_ptr<testing::RecordingSleeper> sleeper_ = std::make_shared<testing::RecordingSleeper>();
  StageReport report;
};

TEST_F(RetailPricesLoopback, EveryPageUntilTheLastKeepingVmConsumptionMetersOnly) {
  for (int p = 0; p < 21; ++p) {
    std::vector<std::string> items = {item("D" + std::to_string(p) + "s v5")};
    if (p == 0) {
      items.push_back(item("D2s v5", "Virtual Machines Dsv5 Series", "DevTestConsumption"));
      items.push_back(item("D2s v5", "Virtual Machines Dsv5 Series", "Reservation"));
      items.push_back(item("D2s v5", "Virtual Machines Dsv5 Series", "Consumption", "Virtual Machines Licenses"));
      items.push_back(item("P10", "Premium SSD Managed Disks"));
      items.push_back(item(""));
      items.push_back(item("D2s v5 Spot", "Virtual Machines Dsv5 Series Windows"));
    }
    pages_.push_back(page(items, p == 20 ? "" : next_link((p + 1) * 100)));
  }
  log::Capture capture;
  std::vector<std::string> progress;
  const Records records = fetch([&](const std::string& text) { progress.push_back(text); });

  ASSERT_EQ(records.size(), 22u);
  EXPECT_EQ(records[1]["skuName"], "D2s v5 Spot");
  EXPECT_EQ(json::write(records[0], {.indent = -1}),
            R"({"skuId": "DZH318Z0BQ4L/00B3", "productId": "DZH318Z0BQ4L", "skuName": "D0s v5", )"
            R"("productName": "Virtual Machines Dsv5 Series", "serviceName": "Virtual Machines", "serviceFamily": "Compute", )"
            R"("meterName": "D0s v5", "armRegionName": "westeurope", "location": "EU West", "unitOfMeasure": "1 Hour", )"
            R"("currencyCode": "USD", "retailPrice": 0.096, "unitPrice": 0.096, "effectiveStartDate": "2022-06-01T00:00:00Z", )"
            R"("tierMinimumUnits": 0.0, "reservationTerm": null, "operatingSystem": null, "priceType": null})");
  ASSERT_EQ(targets_.size(), 21u);
  EXPECT_EQ(targets_[0], FIRST_PAGE_TARGET);
  EXPECT_EQ("https://prices.azure.com:443" + targets_[1], next_link(100));  // the link exactly as received
  EXPECT_EQ(progress, (std::vector<std::string>{"Azure: 11 records (10 pages fetched)",
                                                "Azure: 21 records (20 pages fetched)"}));
  EXPECT_EQ(sleeper_->delays(), std::vector<std::chrono::milliseconds>(21, RETAIL_PAGE_PAUSE));
  EXPECT_EQ(capture.field("azure_pricing_complete", "pages"), 21);
  EXPECT_EQ(capture.field("azure_pricing_complete", "records"), 22);
  EXPECT_EQ(capture.field("azure_pricing_progress", "records"), 11);
  EXPECT_EQ(capture.find("azure_pricing_error"), nullptr);
  EXPECT_TRUE(report.take_warnings().empty());
}

TEST_F(RetailPricesLoopback, TransientAnswersAreAskedAgainHonouringRetryAfter) {
  pages_ = {page({item("D2s v5")}, next_link(100)), page({item("D4s v5")}, "")};
  scripted_[0] = {{429, R"({"error": "TooManyRequests"})", "7"}, {503, "busy", ""}};
  scripted_[1] = {{500, "oops", "120"}};
  log::Capture capture;
  const Records records = fetch();
  EXPECT_EQ(records.size(), 2u);
  // Retry-After 7 s; then the back-off of a second retry (4 s at the largest jitter); a
  // Retry-After above a minute waits a minute.
  EXPECT_EQ(sleeper_->delays(), (std::vector<std::chrono::milliseconds>{7s, 4s, RETAIL_PAGE_PAUSE, 60s, RETAIL_PAGE_PAUSE}));
  EXPECT_EQ(capture.field("azure_pricing_retry", "reason"), "429");
  EXPECT_EQ(capture.find("azure_pricing_error"), nullptr);
}

TEST_F(RetailPricesLoopback, APageThatStaysBrokenEndsTheListingWithWhatCameBefore) {
  struct Case {
    const char* name;
    std::deque<Answer> page_two;
    std::size_t requests;
    const char* error_part;
    const char* warning;
  };
  const Answer html{200, "<html>maintenance</html>", ""};
  const Answer list{200, "[1, 2]", ""};
  // A body that is not a price page is asked for again like a 5xx, up to the same four tries.
  const Case cases[] = {
      {"not JSON", {html, html, html, html}, 5, "is not JSON", "stopped at page 2 (not JSON)"},
      {"not an object", {html, list, html, list}, 5, "is not a JSON object", "stopped at page 2 (not a JSON object)"},
      {"forbidden", {{403, "{}", ""}}, 2, "HTTP 403", "stopped at page 2 (HTTP 403)"},
      {"always 500", {{500, "", ""}, {500, "", ""}, {500, "", ""}, {500, "", ""}}, 5, "HTTP 500",
       "stopped at page 2 (HTTP 500)"},
  };
  for (const auto& c : cases) {
    targets_.clear();
    report.take_warnings();
    sleeper_ = std::make_shared<testing::RecordingSleeper>();
    pages_ = {page({item("D2s v5")}, next_link(100)), page({item("D4s v5")}, next_link(200)),
              page({item("D8s v5")}, "")};
    scripted_.clear();
    scripted_[1] = c.page_two;
    log::Capture capture;
    const Records records = fetch();
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0]["skuName"], "D2s v5");
    EXPECT_EQ(targets_.size(), c.requests) << c.name;
    std::size_t errors = 0;
    for (const auto& event : capture.events()) errors += event.name == "azure_pricing_error";
    EXPECT_EQ(errors, 1u) << c.name;
    EXPECT_NE(capture.field("azure_pricing_error", "error").get<std::string>().find(c.error_part), std::string::npos)
        << c.name << ": " << capture.field("azure_pricing_error", "error");
    EXPECT_EQ(capture.field("azure_pricing_complete", "pages"), 1) << c.name;
    EXPECT_EQ(report.take_warnings(), (std::vector<ScanWarning>{{"azure", "pricing", c.warning, 1}})) << c.name;
  }
}

TEST_F(RetailPricesLoopback, AMalformedPageThatRecoversOnRetryLosesNothing) {
  pages_ = {page({item("D2s v5")}, next_link(100)), page({item("D4s v5")}, next_link(200)), page({item("D8s v5")}, "")};
  // Cut off mid-item, then a list: both read as passing faults.
  scripted_[1] = {{200, page({item("D4s v5")}, "").substr(0, 300), ""}, {200, "[]", ""}};
  log::Capture capture;
  const Records records = fetch();
  EXPECT_EQ(records.size(), 3u);
  EXPECT_EQ(targets_.size(), 5u);
  // Back-off 2 s then 4 s at the largest jitter, like any other retried page.
  EXPECT_EQ(sleeper_->delays(),
            (std::vector<std::chrono::milliseconds>{RETAIL_PAGE_PAUSE, 2s, 4s, RETAIL_PAGE_PAUSE, RETAIL_PAGE_PAUSE}));
  std::vector<std::string> logged;
  for (const auto& event : capture.events())
    if (event.name == "azure_pricing_retry")
      for (const auto& [key, value] : event.fields)
        if (key == "reason") logged.push_back(value.get<std::string>());
  EXPECT_EQ(logged, (std::vector<std::string>{"not JSON", "not a JSON object"}));
  EXPECT_EQ(capture.find("azure_pricing_error"), nullptr);
  EXPECT_TRUE(report.take_warnings().empty());
}

// Links that never end the listing: it stops, keeps what it has and says so.
TEST_F(RetailPricesLoopback, ALinkLoopOrAListingPastThePageLimitStops) {
  struct Case {
    const char* name;
    std::string last_link;  // of page 3
    std::int64_t max_pages;
    std::size_t requests;
    const char* warning;
  };
  const Case cases[] = {
      {"back to page 2", next_link(100), RETAIL_MAX_PAGES, 3,
       "stopped after page 3 (its next-page link repeats an earlier page)"},
      // The first address is this tool's own; the API writes it back with its port.
      {"back to page 1", std::string("https://prices.azure.com:443") + FIRST_PAGE_TARGET, RETAIL_MAX_PAGES, 3,
       "stopped after page 3 (its next-page link repeats an earlier page)"},
      {"never ending", next_link(300), 5, 5, "stopped after page 5 (page limit)"},
  };
  for (const auto& c : cases) {
    targets_.clear();
    report.take_warnings();
    pages_.clear();
    for (int p = 0; p < 8; ++p)
      pages_.push_back(page({item("D" + std::to_string(p) + "s v5")}, p == 2 ? c.last_link : next_link((p + 1) * 100)));
    log::Capture capture;
    const Records records = fetch({}, c.max_pages);
    EXPECT_EQ(targets_.size(), c.requests) << c.name;
    EXPECT_EQ(records.size(), c.requests) << c.name;
    EXPECT_EQ(capture.field("azure_pricing_complete", "pages"), static_cast<std::int64_t>(c.requests)) << c.name;
    ASSERT_NE(capture.find("azure_pricing_error"), nullptr) << c.name;
    EXPECT_EQ(report.take_warnings(),
              (std::vector<ScanWarning>{{"azure", "pricing", c.warning, static_cast<std::int64_t>(c.requests)}}))
        << c.name;
  }
}

TEST_F(RetailPricesLoopback, ANextPageOnAnotherSiteIsNotFollowed) {
  pages_ = {page({item("D2s v5")}, "https://attacker.example/api/retail/prices?x=1"),
            page({item("D4s v5")}, "http://prices.azure.com/api/retail/prices?$skip=200")};
  log::Capture capture;
  EXPECT_EQ(fetch().size(), 1u);
  EXPECT_EQ(targets_.size(), 1u);
  EXPECT_NE(capture.field("azure_pricing_error", "error").get<std::string>().find("attacker.example"),
            std::string::npos);
  EXPECT_EQ(net_.connects(), std::vector<std::string>{"prices.azure.com:443"});
  EXPECT_EQ(report.take_warnings(),
            (std::vector<ScanWarning>{
                {"azure", "pricing", "stopped after page 1 (its next-page link leaves https://prices.azure.com)", 1}}));
}

// A scripted HTTP client: each call takes the next step (an answer, or a transport error).
class ScriptedHttp : public platform::HttpClient {
 public:
  struct Step {
    int status = 200;
    std::string body = {};
    bool timeout = false;
    bool dropped = false;
  };
  std::deque<Step> steps;
  std::vector<std::string> urls;
  platform::HttpResponse send(const platform::HttpRequest& request) override {
    urls.push_back(request.url);
    EXPECT_EQ(request.timeout, RETAIL_PAGE_TIMEOUT);
    if (steps.empty()) throw platform::HttpError("no more steps");
    const Step step = steps.front();
    steps.pop_front();
    if (step.timeout) throw platform::HttpError("GET https://prices.azure.com/api/retail/prices failed: timed out", true);
    if (step.dropped) throw platform::HttpError("GET https://prices.azure.com/api/retail/prices failed: connection reset");
    return {.status = step.status, .headers = {}, .body = step.body};
  }
  platform::HttpResponse stream(const platform::HttpRequest&, const std::function<void(std::string_view)>&) override {
    throw Error("not used");
  }
};

TEST(FetchAzurePricing, ATimeOutOnPageThreeKeepsPagesOneAndTwo) {
  auto http = std::make_shared<ScriptedHttp>();
  http->steps = {{200, page({item("D2s v5")}, next_link(100))},
                 {200, page({item("D4s v5")}, next_link(200))},
                 {.timeout = true},
                 {.dropped = true},
                 {.timeout = true},
                 {.timeout = true}};
  auto sleeper = std::make_shared<testing::RecordingSleeper>();
  log::Capture capture;
  StageReport report;
  const Records records = fetch_azure_pricing(report, {}, {.http = http, .retry = recorded(sleeper, 0.5)});
  EXPECT_EQ(records.size(), 2u);
  EXPECT_EQ(http->urls.size(), 6u);  // page three tried four times
  EXPECT_EQ(http->urls[2], next_link(200));
  // Pauses after pages one and two, then back-off 1 s, 2 s, 4 s at half jitter.
  EXPECT_EQ(sleeper->delays(), (std::vector<std::chrono::milliseconds>{100ms, 100ms, 1s, 2s, 4s}));
  EXPECT_NE(capture.field("azure_pricing_error", "error").get<std::string>().find("timed out"), std::string::npos);
  EXPECT_EQ(capture.field("azure_pricing_complete", "records"), 2);
  EXPECT_EQ(report.take_warnings(), (std::vector<ScanWarning>{{"azure", "pricing", "stopped at page 3 (timed out)", 2}}));
}

TEST(FetchAzurePricing, AFirstPageThatFailsGivesAnEmptyList) {
  auto http = std::make_shared<ScriptedHttp>();
  http->steps = {{404, R"({"Error": "NotFound"})"}};
  auto sleeper = std::make_shared<testing::RecordingSleeper>();
  log::Capture capture;
  StageReport report;
  EXPECT_TRUE(fetch_azure_pricing(report, {}, {.http = http, .retry = recorded(sleeper, 0.5)}).empty());
  EXPECT_TRUE(sleeper->delays().empty());
  EXPECT_EQ(capture.field("azure_pricing_complete", "pages"), 0);
}

}  // namespace
}  // namespace kelvora::cloud::azure
