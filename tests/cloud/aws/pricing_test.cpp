// EC2 prices through a loopback Price List service: the bulk path streamed from the offer
// files, in order whatever the number of connections, served from the cache when known,
// and the query path when the bulk path fails.

#include "kelvora/cloud/aws/pricing.hpp"

#include <gtest/gtest.h>

#include <set>

#include "cloud/aws/price_list_server.hpp"
#include "cloud/aws/sdk/aws_test_support.hpp"
#include "support/gate.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/scan_warnings.hpp"

namespace kelvora::cloud::aws {
namespace {

using kelvora::testing::compute;
using kelvora::testing::expected_records;
using kelvora::testing::offer_file;
using kelvora::testing::PriceListServer;
using kelvora::testing::regional_products;

// The rows as the raw records they stand for, to compare with the expected records.
Records records_of(const PriceRows& rows) {
  Records out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    Value record = Value::object();
    for (std::size_t f = 0; f < PRICE_FIELDS; ++f)
      record[std::string(PRICE_RECORD_KEYS[f])] = std::string(rows.get(r, static_cast<PriceField>(f)));
    out.push_back(std::move(record));
  }
  return out;
}

const std::string ARN_PREFIX = "arn:aws:pricing:::price-list/aws/AmazonEC2/USD/";

class PricingTest : public kelvora::testing::AwsEnvTest {
 protected:
  void SetUp() override {
    AwsEnvTest::SetUp();
    add_list("eu-west-1", "EU (Ireland)", "20250401000000");
    add_list("eu-central-1", "EU (Frankfurt)", "20250401000000");
    server.lists.push_back({ARN_PREFIX + "20250401000000/csv-only", "csv-only", {"csv"}, ""});
    add_list("us-east-1", "US East (N. Virginia)", "20250401000000");
    server.start();
    env.set("AWS_ACCESS_KEY_ID", kelvora::testing::TEST_ACCESS_KEY)
        .set("AWS_SECRET_ACCESS_KEY", kelvora::testing::TEST_SECRET_KEY)
        .set("AWS_ENDPOINT_URL", server.url());
  }

  void add_list(const std::string& region, const std::string& location, const std::string& version) {
    auto products = regional_products(location, region + "-");
    for (auto& record : expected_records(products, region)) expected.push_back(std::move(record));
    server.lists.push_back({ARN_PREFIX + version + "/" + region, region, {"json", "csv"}, offer_file(products)});
  }

  AwsPricingOptions options(int parallel = DEFAULT_PARALLEL_DOWNLOADS) {
    AwsPricingOptions out;
    out.pricing_region = "us-east-1";
    auto client = client_options();
    client.region = "us-east-1";
    out.pricing_client = sdk::make_pricing_client(client);
    out.parallel_downloads = parallel;
    out.sleeper = sleeper;
    out.cache_folder = home / "cache";
    out.on_progress = [this](const std::string& text) { progress.push_back(text); };
    return out;
  }

  Records fetch(const AwsPricingOptions& with) { return records_of(fetch_aws_pricing(with, report)); }

  PriceListServer server;
  Records expected;
  std::shared_ptr<kelvora::testing::RecordingSleeper> sleeper = std::make_shared<kelvora::testing::RecordingSleeper>();
  std::vector<std::string> progress;
  StageReport report;
};

std::vector<std::string> names_of(const log::Capture& events, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& event : events.events())
    if (event.name.rfind(prefix, 0) == 0) {
      std::string line = event.name;
      for (const auto& [key, value] : event.fields) line += " " + key + "=" + (value.is_string() ? value.get<std::string>() : value.dump());
      out.push_back(line);
    }
  return out;
}

TEST_F(PricingTest, BulkRecordsComeInFileOrderWhateverTheNumberOfConnections) {
  std::vector<std::vector<std::string>> event_runs;
  for (const int parallel : {1, 4}) {
    log::Capture events;
    progress.clear();
    auto with = options(parallel);
    with.price_cache = PriceCacheUse::Bypass;
    const Records records = fetch(with);
    ASSERT_EQ(records.size(), expected.size()) << "parallel " << parallel;
    EXPECT_EQ(Value(records), Value(expected)) << "parallel " << parallel;
    EXPECT_EQ(progress, (std::vector<std::string>{"AWS: Processing region eu-west-1 (1/3)",
                                                  "AWS: Processing region eu-central-1 (2/3)",
                                                  "AWS: Processing region us-east-1 (3/3)"}));
    event_runs.push_back(names_of(events, "aws_bulk"));
  }
  EXPECT_EQ(event_runs[0], event_runs[1]);
  EXPECT_EQ(event_runs[0], (std::vector<std::string>{"aws_bulk_api_start", "aws_bulk_api_region region=eu-west-1",
                                                     "aws_bulk_api_region region=eu-central-1",
                                                     "aws_bulk_api_region region=us-east-1",
                                                     "aws_bulk_api_complete records=" + std::to_string(expected.size())}));
  // Per run: one pause between the two listing pages, one after each of the three files.
  EXPECT_EQ(sleeper->delays(), std::vector<std::chrono::milliseconds>(8, std::chrono::milliseconds(100)));
  // A product without a location takes the list's region code; zero prices are kept.
  const auto has = [&](const char* type, const char* os, const char* price, const char* region) {
    return std::find(expected.begin(), expected.end(),
                     Value{{"InstanceType", type}, {"OS", os}, {"VCpu", "2"}, {"Memory", "8 GiB"},
                           {"PricePerHour", price}, {"Region", region}}) != expected.end();
  };
  EXPECT_TRUE(has("r5.large", "Windows", "0.3000000000", "eu-west-1"));
  EXPECT_TRUE(has("c5.large", "Linux", "0.0000000000", "EU (Ireland)"));
  // Of the 24 sized products a file, the Linux and Windows ones on shared hardware with used
  // capacity; no bundled software, no licence brought along.
  EXPECT_EQ(expected.size(), 3u * (4 + 1 + 3 + 1));
}

TEST_F(PricingTest, TheCacheServesKnownVersionsAndDropsBadOrSupersededEntries) {
  const Records first = fetch(options());
  EXPECT_EQ(server.file_downloads, 3);
  // Warm: nothing downloaded, no file URL asked, the same records.
  const Records warm = fetch(options());
  EXPECT_EQ(server.file_downloads, 3);
  EXPECT_EQ(server.url_requests, 3);
  EXPECT_EQ(Value(warm), Value(first));
  EXPECT_EQ(Value(warm), Value(expected));

  // A truncated entry and a tampered one are fetched again, never trusted.
  PriceCache cache(home / "cache");
  const auto ireland = cache.entry_path("eu-west-1", server.lists[0].arn);
  const auto frankfurt = cache.entry_path("eu-central-1", server.lists[1].arn);
  const std::string text = files::read(ireland);
  files::write_atomic(ireland, text.substr(0, text.size() / 2));
  std::string tampered = files::read(frankfurt);
  const auto price = tampered.find("1.0960000000");
  ASSERT_NE(price, std::string::npos);
  tampered[price] = '7';
  files::write_atomic(frankfurt, tampered);
  {
    log::Capture events;
    EXPECT_EQ(Value(fetch(options())), Value(expected));
    EXPECT_EQ(names_of(events, "aws_price_cache_entry_dropped").size(), 2u);
  }
  EXPECT_EQ(server.file_downloads, 5);

  // A new version of one list replaces its entry; the others stay.
  server.lists[0].arn = ARN_PREFIX + "20250501000000/eu-west-1";
  EXPECT_EQ(Value(fetch(options())), Value(expected));
  EXPECT_EQ(server.file_downloads, 6);
  EXPECT_FALSE(std::filesystem::exists(ireland));
  EXPECT_TRUE(std::filesystem::exists(cache.entry_path("eu-west-1", server.lists[0].arn)));
  EXPECT_TRUE(std::filesystem::exists(frankfurt));

  // Bypassed: downloads everything and leaves the folder as it was.
  std::filesystem::remove_all(home / "cache");
  auto bypass = options();
  bypass.price_cache = PriceCacheUse::Bypass;
  EXPECT_EQ(Value(fetch(bypass)), Value(expected));
  EXPECT_EQ(server.file_downloads, 9);
  EXPECT_FALSE(std::filesystem::exists(home / "cache"));
}

TEST_F(PricingTest, CacheEntriesKeepTextsWithTabsNewlinesAndBackslashes) {
  PriceRows rows;
  rows.add({"m5.large", "Linux", "2", "8 GiB", "0.0960000000", "EU (Ireland)"});
  rows.add({"a\tb", "line\nbreak", "back\\slash", "\\t", "", "end\\"});
  PriceCache cache(home / "cache");
  cache.store("eu-west-1", "arn:1", rows);
  const auto loaded = cache.load("eu-west-1", "arn:1");
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->size(), rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t f = 0; f < PRICE_FIELDS; ++f)
      EXPECT_EQ(loaded->get(r, static_cast<PriceField>(f)), rows.get(r, static_cast<PriceField>(f))) << r << "/" << f;
  EXPECT_FALSE(cache.load("eu-west-1", "arn:2").has_value());
}

TEST_F(PricingTest, TheDefaultCacheFolderFollowsXdgThenHome) {
  const auto env_of = [](std::map<std::string, std::string> vars) { return platform::environment_from(std::move(vars)); };
  EXPECT_EQ(default_price_cache_folder(env_of({{"XDG_CACHE_HOME", "/x"}, {"HOME", "/h"}})),
            std::filesystem::path("/x/kelvora/aws-prices"));
  EXPECT_EQ(default_price_cache_folder(env_of({{"HOME", "/h"}})), std::filesystem::path("/h/.cache/kelvora/aws-prices"));
  EXPECT_EQ(default_price_cache_folder(env_of({})), std::nullopt);
}

// Every way the bulk path can break ends on the query path with its records.
TEST_F(PricingTest, ABrokenBulkPathFallsBackToTheQueryPath) {
  server.products = [](const Value& request) {
    const std::string type = request["Filters"][0]["Value"];
    const std::string os = request["Filters"][1]["Value"];
    if (type != "m5.large") return Value{{"FormatVersion", "aws_v1"}, {"PriceList", Value::array()}};
    Value item = {{"product", {{"attributes", {{"instanceType", type}, {"vcpu", "2"}, {"memory", "8 GiB"},
                                               {"location", "EU (Paris)"}}}}},
                  {"terms", {{"OnDemand", {{"T", {{"priceDimensions", {{"D", {{"pricePerUnit", {{"USD", "0.1"}}}}}}}}}}}}}};
    return Value{{"FormatVersion", "aws_v1"}, {"PriceList", Value::array({item.dump()})}};
  };
  struct Case {
    std::string name;
    /// `hold`: what a handler calls to stay silent until the client has given up.
    std::function<void(PriceListServer&, const std::function<void()>& hold)> arrange;
    std::string error_part;
    std::string warning;  ///< what the scan is told, before ", fell back to 65 listed types"
  };
  const std::vector<Case> cases = {
      {"second file answers 500",
       [](PriceListServer& s, const std::function<void()>&) {
         s.file_override = [](const std::string& region, httplib::Response& res) {
           if (region != "eu-central-1") return false;
           res.status = 500;
           return true;
         };
       },
       "answered HTTP 500", "price file of eu-central-1 failed (HTTPError)"},
      {"truncated file",
       [](PriceListServer& s, const std::function<void()>&) {
         s.lists[1].body.resize(s.lists[1].body.size() / 2);
       },
       "invalid JSON", "price file of eu-central-1 failed (JSONDecodeError)"},
      {"not JSON",
       [](PriceListServer& s, const std::function<void()>&) { s.lists[0].body = "<html>Service Unavailable</html>"; },
       "invalid JSON", "price file of eu-west-1 failed (JSONDecodeError)"},
      {"token loop", [](PriceListServer& s, const std::function<void()>&) { s.loop_tokens = true; }, "NextToken it had returned before",
       "price lists failed (PaginationError)"},
      {"no lists", [](PriceListServer& s, const std::function<void()>&) { s.lists.clear(); }, "Bulk API returned no price lists for AmazonEC2",
       "price lists failed (RuntimeError)"},
      {"no records",
       [](PriceListServer& s, const std::function<void()>&) {
         for (auto& list : s.lists) list.body = offer_file({});
       },
       "Bulk API returned zero records", "price lists failed (RuntimeError)"},
      {"stalled mid-file",
       [](PriceListServer& s, const std::function<void()>& hold) {
         s.file_override = [hold](const std::string& region, httplib::Response& res) {
           if (region != "eu-west-1") return false;
           res.set_content_provider(1000000, "application/json",
                                    [hold](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      if (offset == 0) {
                                        sink.write("{\"products\": {", 14);
                                        return true;
                                      }
                                      hold();
                                      return false;
                                    });
           return true;
         };
       },
       "price list of eu-west-1", "price file of eu-west-1 failed (TimeoutError)"},
      {"trickling below the floor rate",
       [](PriceListServer& s, const std::function<void()>&) {
         s.file_override = [](const std::string& region, httplib::Response& res) {
           if (region != "eu-west-1") return false;
           res.set_chunked_content_provider("application/json", [](std::size_t offset, httplib::DataSink& sink) {
             constexpr std::size_t most_bytes = 200;  // bounds the server if the client never gives up
             if (offset >= most_bytes) return false;
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             return sink.write(offset == 0 ? "{" : " ", 1);
           });
           return true;
         };
       },
       "price list of eu-west-1", "price file of eu-west-1 failed (TimeoutError)"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    PriceListServer broken;
    kelvora::testing::Gate late;  // after the server: it opens before the server stops
    broken.lists = server.lists;
    broken.products = server.products;
    test_case.arrange(broken, late.holder());
    broken.start();
    env.set("AWS_ENDPOINT_URL", broken.url());
    log::Capture events;
    progress.clear();
    auto with = options(1);
    with.price_cache = PriceCacheUse::Bypass;
    with.stall_timeout = std::chrono::seconds(1);
    with.min_bytes_per_second = 10 * 1024;
    report.take_warnings();
    const Records records = fetch(with);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], (Value{{"InstanceType", "m5.large"}, {"OS", "Linux"}, {"VCpu", "2"}, {"Memory", "8 GiB"},
                                 {"PricePerHour", "0.1"}, {"Region", "EU (Paris)"}}));
    const auto* failed = events.find("aws_bulk_api_failed");
    ASSERT_NE(failed, nullptr);
    const std::string error = failed->fields.at(0).second.get<std::string>();
    EXPECT_NE(error.find(test_case.error_part), std::string::npos) << error;
    EXPECT_EQ(error.find("presignedsecret42"), std::string::npos) << error;
    EXPECT_EQ(error.find("X-Amz-Signature"), std::string::npos) << error;
    EXPECT_NE(events.find("aws_query_api_complete"), nullptr);
    EXPECT_EQ(report.take_warnings(),
              (std::vector<ScanWarning>{{.cloud = "aws",
                                         .stage = "pricing",
                                         .what = test_case.warning + ", fell back to 65 listed types",
                                         .kept = 2}}));
  }
}

TEST_F(PricingTest, TheQueryPathAsksEveryTypeAndSystemAndSurvivesEachFailure) {
  int calls = 0;
  server.products = [&calls](const Value& request) -> Value {
    ++calls;
    EXPECT_EQ(request["Filters"].size(), 6u);
    EXPECT_EQ(request["Filters"][2], (Value{{"Type", "TERM_MATCH"}, {"Field", "tenancy"}, {"Value", "Shared"}}));
    EXPECT_EQ(request["Filters"][5],
              (Value{{"Type", "TERM_MATCH"},
                     {"Field", "licenseModel"},
                     {"Value", request["Filters"][1]["Value"] == "Windows" ? "License Included" : "No License required"}}));
    EXPECT_EQ(request["FormatVersion"], "aws_v1");
    const std::string type = request["Filters"][0]["Value"];
    if (type == "t3.nano") {  // two pages, the second one with a price item without location
      const bool second = request.contains("NextToken");
      Value item = {{"product", {{"attributes", {{"instanceType", type}}}}},
                    {"terms", {{"OnDemand", {{"T", {{"priceDimensions", {{"D", {{"pricePerUnit", {{"USD", second ? "0.0052" : "0.0"}}}}}}}}}}}}}};
      Value answer = {{"PriceList", Value::array({item.dump()})}};
      if (!second) answer["NextToken"] = "p2";
      return answer;
    }
    if (type == "t3.micro") return Value{{"PriceList", Value::array({"not json"})}};
    return Value{{"PriceList", Value::array()}};
  };
  log::Capture events;
  const Records records = records_of(detail::fetch_from_query_api(*options().pricing_client, options(), report));
  EXPECT_EQ(calls, 65 * 2 + 2);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0], (Value{{"InstanceType", "t3.nano"}, {"OS", "Linux"}, {"VCpu", "N/A"}, {"Memory", "N/A"},
                               {"PricePerHour", "0.0"}, {"Region", "Unknown"}}));
  EXPECT_EQ(records[1]["PricePerHour"], "0.0052");
  EXPECT_EQ(records[2]["OS"], "Windows");
  EXPECT_EQ(progress.size(), 13u);
  EXPECT_EQ(progress.front(), "AWS (Query API): t3.nano (1/65), 0 records so far");
  EXPECT_EQ(progress.back(), "AWS (Query API): r6i.8xlarge (61/65), 4 records so far");
  EXPECT_EQ(names_of(events, "aws_query_api_error").size(), 2u);
  const auto warnings = report.take_warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].what, "GetProducts failed for 2 of 130 instance type and system pairs");
  EXPECT_EQ(warnings[0].kept, 4);
  // Pauses: the page of each paged pair, then one per pair that did not fail.
  const auto delays = sleeper->delays();
  EXPECT_EQ(delays.size(), 2u + 128u);
}

TEST_F(PricingTest, EveryFailingQueryIsLoggedAndTheResultIsEmpty) {
  server.products = [](const Value&) -> Value { throw std::runtime_error("boom"); };
  env.set("AWS_MAX_ATTEMPTS", "1");  // the client's own retries are not what this is about
  log::Capture events;
  const Records records = records_of(detail::fetch_from_query_api(*options().pricing_client, options(), report));
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(names_of(events, "aws_query_api_error").size(), 130u);
  EXPECT_EQ(report.take_warnings(),
            (std::vector<ScanWarning>{{.cloud = "aws",
                                       .stage = "pricing",
                                       .what = "GetProducts failed for 130 of 130 instance type and system pairs",
                                       .kept = 0}}));
}

// The texts of prices no catalogue holds; each reads as a number.
const std::vector<std::string> IMPOSSIBLE_PRICES = {"NaN", "Infinity", "-Infinity", "1e308",   "-5",
                                                    "1e-320", "10000.5", "1e-10",   "-0.0000000001"};

// Such prices are dropped per file, counted once per file, and never reach the cache.
TEST_F(PricingTest, ImpossiblePricesAreDroppedPerFileAndNeverCached) {
  std::vector<std::vector<std::string>> terms;
  for (const auto& text : IMPOSSIBLE_PRICES) terms.push_back({text});
  terms.push_back({"10000.0000000000"});  // the dearest price still believed
  std::vector<kelvora::testing::OfferProduct> products = regional_products("EU (Ireland)", "eu-west-1-");
  products.push_back(compute("eu-west-1-ODD", "x2iedn.32xlarge", "Windows", "EU (Ireland)", terms));
  server.lists[0].body = offer_file(products);
  Records good = expected_records(products, "eu-west-1");
  std::erase_if(good, [](const Value& record) {
    return std::find(IMPOSSIBLE_PRICES.begin(), IMPOSSIBLE_PRICES.end(), record["PricePerHour"]) !=
           IMPOSSIBLE_PRICES.end();
  });
  constexpr std::size_t ROWS_OF_A_FILE = 9;
  ASSERT_EQ(good.size(), ROWS_OF_A_FILE + 1u);
  Records all = good;
  all.insert(all.end(), expected.begin() + ROWS_OF_A_FILE, expected.end());

  log::Capture events;
  EXPECT_EQ(Value(fetch(options())), Value(all));
  EXPECT_EQ(names_of(events, "aws_bulk_api_prices_dropped"),
            std::vector<std::string>{"aws_bulk_api_prices_dropped region=eu-west-1 dropped=" +
                                     std::to_string(IMPOSSIBLE_PRICES.size())});
  const auto entry = PriceCache(home / "cache").load("eu-west-1", server.lists[0].arn);
  ASSERT_TRUE(entry.has_value());
  std::set<std::string> kept_prices;
  for (std::size_t r = 0; r < entry->size(); ++r) kept_prices.emplace(entry->get(r, PriceField::PricePerHour));
  for (const auto& text : IMPOSSIBLE_PRICES) EXPECT_EQ(kept_prices.count(text), 0u) << text;
  EXPECT_EQ(kept_prices.count("10000.0000000000"), 1u);

  // Served from the cache: the same records, nothing left to drop.
  log::Capture warm;
  EXPECT_EQ(Value(fetch(options())), Value(all));
  EXPECT_EQ(server.file_downloads, 3);
  EXPECT_TRUE(names_of(warm, "aws_bulk_api_prices_dropped").empty());

  // An entry kept by an older build, with such prices in it, is cleaned on the way out.
  PriceRows old;
  old.add({"m5.large", "Linux", "2", "8 GiB", "0.0960000000", "EU (Frankfurt)"});
  for (const auto& text : IMPOSSIBLE_PRICES) old.add({"m5.large", "Linux", "2", "8 GiB", text, "EU (Frankfurt)"});
  PriceCache(home / "cache").store("eu-central-1", server.lists[1].arn, old);
  log::Capture stale;
  const Records records = fetch(options());
  EXPECT_EQ(server.file_downloads, 3);
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const Value& r) { return r["Region"] == "EU (Frankfurt)"; }),
            1);
  EXPECT_EQ(names_of(stale, "aws_bulk_api_prices_dropped"),
            std::vector<std::string>{"aws_bulk_api_prices_dropped region=eu-central-1 dropped=" +
                                     std::to_string(IMPOSSIBLE_PRICES.size())});
}

TEST_F(PricingTest, TheQueryPathDropsImpossiblePricesTooAndSaysHowManyOnce) {
  server.products = [](const Value& request) -> Value {
    if (request["Filters"][0]["Value"] != "m5.large") return Value{{"PriceList", Value::array()}};
    Value dimensions = Value::object();
    dimensions["GOOD"] = {{"pricePerUnit", {{"USD", "0.1070000000"}}}};
    dimensions["ZERO"] = {{"pricePerUnit", {{"USD", "0.0000000000"}}}};
    for (std::size_t i = 0; i < IMPOSSIBLE_PRICES.size(); ++i)
      dimensions["BAD" + std::to_string(i)] = {{"pricePerUnit", {{"USD", IMPOSSIBLE_PRICES[i]}}}};
    const Value item = {{"product", {{"attributes", {{"location", "EU (Paris)"}}}}},
                        {"terms", {{"OnDemand", {{"T", {{"priceDimensions", dimensions}}}}}}}};
    return Value{{"PriceList", Value::array({item.dump()})}};
  };
  log::Capture events;
  const Records records = records_of(detail::fetch_from_query_api(*options().pricing_client, options(), report));
  ASSERT_EQ(records.size(), 4u);  // two prices for each of the two systems
  for (const auto& record : records)
    EXPECT_TRUE(record["PricePerHour"] == "0.1070000000" || record["PricePerHour"] == "0.0000000000") << record;
  EXPECT_EQ(names_of(events, "aws_query_api_prices_dropped"),
            std::vector<std::string>{"aws_query_api_prices_dropped dropped=" +
                                     std::to_string(2 * IMPOSSIBLE_PRICES.size())});
}

class NoCredentialsPricingTest : public PricingTest {
 protected:
  void SetUp() override {
    PricingTest::SetUp();
    env.unset("AWS_ACCESS_KEY_ID").unset("AWS_SECRET_ACCESS_KEY");
  }
};

TEST_F(NoCredentialsPricingTest, TheQueryPathStopsAtTheFirstCredentialFailure) {
  log::Capture events;
  const Records records = records_of(detail::fetch_from_query_api(*options().pricing_client, options(), report));
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(names_of(events, "aws_query_api"),
            (std::vector<std::string>{"aws_query_api_start",
                                      "aws_query_api_error instance=t3.nano os=Linux error=Unable to locate credentials "
                                      "skipped=129",
                                      "aws_query_api_complete records=0"}));
  EXPECT_TRUE(server.targets.empty());
  EXPECT_EQ(progress, std::vector<std::string>{"AWS (Query API): t3.nano (1/65), 0 records so far"});
}

// Without credentials the bulk path reads the same files through the public index, from
// the Price List endpoint override, into the same records and the same cache.
TEST_F(NoCredentialsPricingTest, TheBulkPathReadsThePublicFilesIntoTheSameRecords) {
  // Only the Price List override is the price host; the general one leads nowhere.
  env.set("AWS_ENDPOINT_URL", "http://127.0.0.1:9").set("AWS_ENDPOINT_URL_PRICING", server.url());
  log::Capture events;
  auto with = options();
  with.price_cache = PriceCacheUse::Bypass;
  EXPECT_EQ(Value(fetch(with)), Value(expected));
  EXPECT_TRUE(server.targets.empty());  // the signed API was never reached
  EXPECT_EQ(server.index_requests, 1);
  EXPECT_EQ(server.file_downloads, 3);
  EXPECT_EQ(progress, (std::vector<std::string>{"AWS: Processing region eu-west-1 (1/3)",
                                                "AWS: Processing region eu-central-1 (2/3)",
                                                "AWS: Processing region us-east-1 (3/3)"}));
  EXPECT_EQ(names_of(events, "aws_bulk_api"),
            (std::vector<std::string>{"aws_bulk_api_start",
                                      "aws_bulk_api_public_index error=Unable to locate credentials",
                                      "aws_bulk_api_region region=eu-west-1", "aws_bulk_api_region region=eu-central-1",
                                      "aws_bulk_api_region region=us-east-1",
                                      "aws_bulk_api_complete records=" + std::to_string(expected.size())}));
  EXPECT_TRUE(names_of(events, "aws_query_api").empty());
}

TEST_F(NoCredentialsPricingTest, BothPathsShareTheCacheByVersion) {
  // Signed in: the signed path fills the cache.
  env.set("AWS_ACCESS_KEY_ID", kelvora::testing::TEST_ACCESS_KEY)
      .set("AWS_SECRET_ACCESS_KEY", kelvora::testing::TEST_SECRET_KEY);
  EXPECT_EQ(Value(fetch(options())), Value(expected));
  EXPECT_EQ(server.file_downloads, 3);
  // Signed out: the public files of the same versions come from that cache.
  env.unset("AWS_ACCESS_KEY_ID").unset("AWS_SECRET_ACCESS_KEY");
  EXPECT_EQ(Value(fetch(options())), Value(expected));
  EXPECT_EQ(server.file_downloads, 3);
  EXPECT_EQ(server.index_requests, 1);
  // A new version of one region is fetched once, its old entry goes, the others stay.
  PriceCache cache(home / "cache");
  const auto old_entry = cache.entry_path("eu-west-1", server.lists[0].arn);
  server.lists[0].arn = ARN_PREFIX + "20250501000000/eu-west-1";
  EXPECT_EQ(Value(fetch(options())), Value(expected));
  EXPECT_EQ(server.file_downloads, 4);
  EXPECT_EQ(Value(fetch(options())), Value(expected));
  EXPECT_EQ(server.file_downloads, 4);
  EXPECT_FALSE(std::filesystem::exists(old_entry));
  EXPECT_TRUE(std::filesystem::exists(cache.entry_path("eu-west-1", server.lists[0].arn)));
}

// No credentials and no public index either: three lines, not a hundred and thirty.
TEST_F(NoCredentialsPricingTest, WithoutThePublicIndexTheFallbackEndsAfterOneQueryError) {
  server.index_status = 503;
  log::Capture events;
  EXPECT_TRUE(fetch(options()).empty());
  std::vector<std::string> warnings;
  for (const auto& event : events.events())
    if (event.level == log::Level::Warning) warnings.push_back(event.name);
  EXPECT_EQ(warnings, (std::vector<std::string>{"aws_bulk_api_failed", "aws_query_api_error"}));
  const std::string failure = events.field("aws_bulk_api_failed", "error").get<std::string>();
  EXPECT_NE(failure.find("answered HTTP 503"), std::string::npos) << failure;
  EXPECT_NE(events.find("aws_bulk_api_public_index"), nullptr);
}

}  // namespace
}  // namespace kelvora::cloud::aws
