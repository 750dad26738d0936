#include "kelvora/cloud/gcp/sdk/rest.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/gcp/sdk/gcp_test_support.hpp"
#include "kelvora/cloud/gcp/sdk/adc.hpp"
#include "kelvora/cloud/gcp/sdk/billing.hpp"
#include "kelvora/cloud/gcp/sdk/compute.hpp"
#include "kelvora/cloud/gcp/sdk/errors.hpp"
#include "kelvora/cloud/gcp/sdk/monitoring.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/log.hpp"

namespace kelvora::cloud::gcp::sdk {
namespace {

using namespace testing;

/// Hands out "SECRET-access-token-1", "-2", … and counts the fetches.
class CountingCredentials final : public Credentials {
 public:
  explicit CountingCredentials(std::string quota_project = "")
      : Credentials(CredentialOptions{}, {}, "", std::move(quota_project)) {}
  CredentialType type() const override { return CredentialType::AuthorizedUser; }
  int fetches = 0;

 private:
  Token fetch_token() override {
    ++fetches;
    return Token{"SECRET-access-token-" + std::to_string(fetches),
                 default_clock().now() + std::chrono::hours(1)};
  }
};

std::string page(const std::string& key, const std::vector<std::string>& names,
                 const std::string& next = "") {
  Value body = Value::object();
  body[key] = Value::array();
  for (const auto& name : names) body[key].push_back({{"name", name}});
  if (!next.empty()) body["nextPageToken"] = next;
  return json::write(body);
}

std::vector<std::string> names_of(Pager& pager) {
  std::vector<std::string> names;
  for (const Value& item : pager) names.push_back(item["name"].get<std::string>());
  return names;
}

class RestTest : public ::testing::Test {
 protected:
  std::shared_ptr<CountingCredentials> credentials = std::make_shared<CountingCredentials>();
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
  /// Client options whose back-off waits are only recorded.
  // Throttling gets as many tries as any other failure here: a scope's whole budget is
  // no business of these tests.
  ClientOptions quick() const {
    ClientOptions options;
    options.retry = kelvora::testing::recorded_retries(sleeper);
    options.retry.throttling_budget = std::make_shared<platform::RetryBudget>(platform::DEFAULT_MAX_ATTEMPTS - 1);
    return options;
  }
};

TEST_F(RestTest, ZonesAreReadPageByPageWithTheBearerToken) {
  http->reply(200, page("items", {"europe-west1-b", "europe-west1-c"}, "tok/1+="));
  http->reply(200,
              page("items", {}, "tok2"));  // Compute Engine may send an empty page with a token
  http->reply(200, page("items", {"europe-west4-a"}));
  auto zones = make_zones_client(credentials, http);
  auto pager = zones->list("demo-project");
  EXPECT_EQ(http->requests.size(), 1u) << "the first page is read when the listing starts";
  EXPECT_EQ(names_of(pager),
            (std::vector<std::string>{"europe-west1-b", "europe-west1-c", "europe-west4-a"}));
  EXPECT_EQ(pager.pages_fetched(), 3u);

  ASSERT_EQ(http->requests.size(), 3u);
  const std::string base = "https://compute.googleapis.com/compute/v1/projects/demo-project/zones";
  EXPECT_EQ(http->requests[0].url, base);
  EXPECT_EQ(http->requests[1].url, base + "?pageToken=tok%2F1%2B%3D");
  EXPECT_EQ(http->requests[2].url, base + "?pageToken=tok2");
  for (const auto& request : http->requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(header_of(request, "Authorization"), "Bearer SECRET-access-token-1");
    EXPECT_EQ(header_of(request, "x-goog-user-project"), "");
  }
  EXPECT_EQ(credentials->fetches, 1) << "one token serves every page";
}

TEST_F(RestTest, InstancesRegionsAndSkusUseTheirResourcePaths) {
  http->reply(200, page("items", {"vm-1"}));
  http->reply(200, page("items", {"europe-west1"}));
  http->reply(200, page("skus", {"services/6F81-5844-456A/skus/0001"}));
  http->reply(200, R"({"items": null})");
  auto instances = make_instances_client(credentials, http)->list("demo-project", "europe-west1-b");
  auto regions = make_regions_client(credentials, http)->list("demo-project");
  auto skus = make_cloud_catalog_client(credentials, http)->list_skus("services/6F81-5844-456A");
  // Project and zone are path segments: they cannot add segments or climb out.
  auto odd = make_zones_client(credentials, http)->list("a/../b");
  EXPECT_EQ(names_of(instances), std::vector<std::string>{"vm-1"});
  EXPECT_EQ(names_of(regions), std::vector<std::string>{"europe-west1"});
  EXPECT_EQ(names_of(skus), std::vector<std::string>{"services/6F81-5844-456A/skus/0001"});
  EXPECT_TRUE(odd.all().empty());
  ASSERT_EQ(http->requests.size(), 4u);
  EXPECT_EQ(http->requests[0].url,
            "https://compute.googleapis.com/compute/v1/projects/demo-project/zones/europe-west1-b/"
            "instances");
  EXPECT_EQ(http->requests[1].url,
            "https://compute.googleapis.com/compute/v1/projects/demo-project/regions");
  EXPECT_EQ(http->requests[2].url,
            "https://cloudbilling.googleapis.com/v1/services/6F81-5844-456A/skus");
  EXPECT_EQ(http->requests[3].url,
            "https://compute.googleapis.com/compute/v1/projects/a%2F..%2Fb/zones");

  EXPECT_THROW(make_zones_client(credentials, http)->list(""), InvalidArgumentError);
  EXPECT_THROW(make_instances_client(credentials, http)->list("p", ""), InvalidArgumentError);
  EXPECT_THROW(make_cloud_catalog_client(credentials, http)->list_skus("services//skus"),
               InvalidArgumentError);
}

TEST_F(RestTest, TimeSeriesRequestCarriesFilterIntervalAggregationAndView) {
  http->reply(
      200,
      R"({"timeSeries": [{"points": [{"value": {"doubleValue": 0.25}}]}], "nextPageToken": "n"})");
  http->reply(200, R"({"timeSeries": [{"points": []}], "unit": "10^2.%"})");
  ListTimeSeriesRequest request;
  request.name = "projects/demo-project";
  request.filter = R"(metric.type = "compute.googleapis.com/instance/cpu/utilization" AND )"
                   R"(resource.labels.instance_id = "123")";
  request.start_time = parse_iso("2025-05-01T09:00:00+00:00");
  request.end_time = parse_iso("2025-05-02T09:00:00+00:00");
  request.aggregation = Aggregation{std::chrono::seconds(300), "ALIGN_MEAN", "", {}};
  auto pager = make_metric_service_client(credentials, http)->list_time_series(request);
  const auto series = pager.all();
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0]["points"][0]["value"]["doubleValue"], 0.25);
  ASSERT_EQ(http->requests.size(), 2u);
  const std::string expected =
      "https://monitoring.googleapis.com/v3/projects/demo-project/timeSeries"
      "?filter=metric.type%20%3D%20%22compute.googleapis.com%2Finstance%2Fcpu%2Futilization%22%"
      "20AND%20"
      "resource.labels.instance_id%20%3D%20%22123%22"
      "&interval.startTime=2025-05-01T09%3A00%3A00Z&interval.endTime=2025-05-02T09%3A00%3A00Z"
      "&aggregation.alignmentPeriod=300s&aggregation.perSeriesAligner=ALIGN_MEAN&view=FULL";
  EXPECT_EQ(http->requests[0].url, expected);
  EXPECT_EQ(http->requests[1].url, expected + "&pageToken=n");
}

// One page at a time, with what the pager leaves out: the execution errors of a partial answer.
TEST_F(RestTest, ATimeSeriesPageCarriesItsTokenAndExecutionErrors) {
  http->reply(200, R"({"timeSeries": [{"points": []}, {"points": []}], "nextPageToken": "t2",
                      "executionErrors": [{"code": 4, "message": "Deadline exceeded for some shards."}]})");
  http->reply(200, R"({"unit": "10^2.%"})");
  http->reply(200, R"({"timeSeries": {"points": []}})");
  http->reply(200, R"({"timeSeries": [], "executionErrors": "x"})");
  ListTimeSeriesRequest request;
  request.name = "projects/demo-project";
  request.filter = "metric.type = \"m\"";
  request.start_time = parse_iso("2025-05-01T09:00:00+00:00");
  request.end_time = parse_iso("2025-05-02T09:00:00+00:00");
  const auto client = make_metric_service_client(credentials, http);
  const TimeSeriesPage first = client->list_time_series_page(request, "");
  EXPECT_EQ(first.series.size(), 2u);
  EXPECT_EQ(first.next_page_token, "t2");
  ASSERT_EQ(first.execution_errors.size(), 1u);
  EXPECT_EQ(first.execution_errors[0]["code"], 4);
  const TimeSeriesPage last = client->list_time_series_page(request, "t2");
  EXPECT_TRUE(last.series.empty() && last.next_page_token.empty() && last.execution_errors.empty());
  EXPECT_THROW(client->list_time_series_page(request, "t3"), MalformedResponseError);
  EXPECT_THROW(client->list_time_series_page(request, "t4"), MalformedResponseError);
  ASSERT_EQ(http->requests.size(), 4u);
  EXPECT_EQ(http->requests[0].url.find("pageToken"), std::string::npos);
  EXPECT_TRUE(http->requests[1].url.ends_with("&view=FULL&pageToken=t2")) << http->requests[1].url;
}

TEST_F(RestTest, QuotaProjectTravelsAsUserProjectHeader) {
  auto billed = std::make_shared<CountingCredentials>("quota-project");
  http->reply(200, page("skus", {}));
  make_cloud_catalog_client(billed, http)->list_skus("services/x");
  EXPECT_EQ(header_of(http->requests.at(0), "x-goog-user-project"), "quota-project");
}

TEST_F(RestTest, ARejectedTokenIsReplacedOnceThenTheRefusalStands) {
  const std::string unauthenticated =
      R"({"error": {"code": 401, "message": "Request had invalid authentication credentials.", "status": "UNAUTHENTICATED"}})";
  http->reply(401, unauthenticated);
  http->reply(200, page("items", {"z"}));
  auto pager = make_zones_client(credentials, http)->list("p");
  EXPECT_EQ(names_of(pager), std::vector<std::string>{"z"});
  ASSERT_EQ(http->requests.size(), 2u);
  EXPECT_EQ(header_of(http->requests[1], "Authorization"), "Bearer SECRET-access-token-2");

  http->reply(401, unauthenticated);
  http->reply(401, unauthenticated);
  try {
    make_zones_client(credentials, http)->list("p");
    ADD_FAILURE();
  } catch (const GoogleApiError& e) {
    EXPECT_EQ(e.kind(), "UNAUTHENTICATED");
    EXPECT_EQ(http->requests.size(), 4u);
  }
}

TEST_F(RestTest, FirstPageFailsWhereTheListingStartsLaterPagesWhereTheWalkReachesThem) {
  http->reply(403,
              R"({"error": {"code": 403, "message": "denied", "status": "PERMISSION_DENIED"}})");
  auto zones = make_zones_client(credentials, http, quick());
  EXPECT_THROW(zones->list("p"), GoogleApiError);

  http->reply(200, page("items", {"a"}, "next"));
  for (int attempt = 0; attempt < platform::DEFAULT_MAX_ATTEMPTS; ++attempt)
    http->reply(500, R"({"error": {"code": 500, "message": "backend error", "status": "INTERNAL"}})");
  auto pager = zones->list("p");
  ASSERT_TRUE(pager.next());
  EXPECT_THROW(pager.next(), GoogleApiError);

  // A listing stays usable after its client is gone.
  http->reply(200, page("items", {"a"}, "more"));
  http->reply(200, page("items", {"b"}));
  auto orphan = make_zones_client(credentials, http)->list("p");
  EXPECT_EQ(names_of(orphan), (std::vector<std::string>{"a", "b"}));
}

// Any token the walk used before ends it, not only the one just used: a service handing
// out A, B, A, B… would otherwise be followed for ever. What was walked stays walked.
TEST_F(RestTest, ARepeatedPageTokenEndsTheWalkInsteadOfLoopingForever) {
  struct Case {
    std::vector<std::string> tokens;  ///< of the pages served, in order
    std::vector<std::string> walked;
  };
  const std::vector<Case> cases = {
      {{"same", "same"}, {"a", "b"}},
      {{"A", "B", "A"}, {"a", "b", "c"}},
      {{"A", "B", "C", "B"}, {"a", "b", "c", "d"}},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.tokens.size());
    http = std::make_shared<FakeHttpClient>();
    for (std::size_t i = 0; i < test_case.tokens.size(); ++i)
      http->reply(200, page("items", {std::string(1, static_cast<char>('a' + i))}, test_case.tokens[i]));
    http->reply(200, page("items", {"never"}));
    log::Capture capture;
    auto pager = make_zones_client(credentials, http)->list("p");
    std::vector<std::string> walked;
    try {
      while (auto item = pager.next()) walked.push_back(item->at("name").get<std::string>());
      ADD_FAILURE() << "the walk followed a token it had used";
    } catch (const RepeatedPageTokenError& error) {
      EXPECT_EQ(error.pages(), test_case.tokens.size());
      EXPECT_EQ(error.operation(), "Compute Engine zones.list");
      EXPECT_EQ(std::string(error.what()),
                fmt::format("Compute Engine zones.list returned a page token it had returned before, after {} pages",
                            test_case.tokens.size()));
    }
    EXPECT_EQ(walked, test_case.walked);
    EXPECT_EQ(http->requests.size(), test_case.tokens.size());
    EXPECT_EQ(capture.field("gcp_page_token_repeated", "pages"), test_case.tokens.size());
  }
}

// Every failed call gives one error whose kind is Google's status (or the transport's) and
// whose text is Google's message, without the bearer token.
TEST_F(RestTest, FailuresCarryGoogleStatusAndMessageAndNoToken) {
  struct Case {
    std::string name;
    std::function<void(FakeHttpClient&)> script;
    std::string kind;
    std::string message;
    std::string reason;
    int http_status = 0;  // 0: not an API error answer
    int attempts = 1;     // the answer is retried until the attempts are spent
  };
  constexpr int ALL = platform::DEFAULT_MAX_ATTEMPTS;
  const std::vector<Case> cases = {
      {"permission denied",
       [](FakeHttpClient& h) {
         h.reply(
             403,
             R"({"error": {"code": 403, "message": "Required 'compute.zones.list' permission for 'projects/p'",)"
             R"( "errors": [{"message": "x", "domain": "global", "reason": "forbidden"}], "status": "PERMISSION_DENIED"}})");
       },
       "PERMISSION_DENIED", "Required 'compute.zones.list' permission for 'projects/p'",
       "forbidden", 403},
      {"api disabled",
       [](FakeHttpClient& h) {
         h.reply(
             403,
             R"({"error": {"code": 403, "message": "Cloud Billing API has not been used in project 1",)"
             R"( "status": "PERMISSION_DENIED", "errors": [{"reason": "accessNotConfigured"}]}})");
       },
       "PERMISSION_DENIED", "Cloud Billing API has not been used in project 1",
       "accessNotConfigured", 403},
      {"compute error without status",
       [](FakeHttpClient& h) {
         h.reply(404,
                 R"({"error": {"code": 404, "message": "The resource 'projects/p' was not found",)"
                 R"( "errors": [{"reason": "notFound"}]}})");
       },
       "NOT_FOUND", "The resource 'projects/p' was not found", "notFound", 404},
      {"quota",
       [](FakeHttpClient& h) {
         h.reply(
             429,
             R"({"error": {"code": 429, "message": "Quota exceeded", "status": "RESOURCE_EXHAUSTED"}})");
       },
       "RESOURCE_EXHAUSTED", "Quota exceeded", "", 429, ALL},
      {"proxy page echoing the request",
       [](FakeHttpClient& h) {
         h.reply(502, "<html>Authorization: Bearer SECRET-access-token-1</html>");
       },
       "UNKNOWN",
       "Compute Engine zones.list failed with HTTP status 502 and no Google error message", "",
       502, ALL},
      {"unavailable without body", [](FakeHttpClient& h) { h.reply(503, ""); }, "UNAVAILABLE",
       "Compute Engine zones.list failed with HTTP status 503", "", 503, ALL},
      {"malformed JSON", [](FakeHttpClient& h) { h.reply(200, R"({"items": [)"); },
       "MalformedResponseError",
       "Compute Engine zones.list answered with malformed JSON (invalid JSON:", ""},
      {"JSON that is not an object", [](FakeHttpClient& h) { h.reply(200, "[1]"); },
       "MalformedResponseError",
       "Compute Engine zones.list answered with JSON that is not an object", ""},
      {"items not a list", [](FakeHttpClient& h) { h.reply(200, R"({"items": {"a": 1}})"); },
       "MalformedResponseError",
       "Compute Engine zones.list answered with 'items' that is not a list", ""},
      {"time-out",
       [](FakeHttpClient& h) {
         h.fail(
             "GET https://compute.googleapis.com/compute/v1/projects/p/zones failed: Operation "
             "timed out",
             true);
       },
       "TimeoutError", "Compute Engine zones.list: GET https://compute.googleapis.com", "", 0, ALL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    auto client = std::make_shared<FakeHttpClient>();
    for (int attempt = 0; attempt < c.attempts; ++attempt) c.script(*client);
    try {
      make_zones_client(credentials, client, quick())->list("p");
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
      const auto* api = dynamic_cast<const GoogleApiError*>(&e);
      EXPECT_EQ(api != nullptr, c.http_status != 0);
      if (api != nullptr) {
        EXPECT_EQ(api->status(), c.kind);
        EXPECT_EQ(api->reason(), c.reason);
        EXPECT_EQ(api->http_status(), c.http_status);
      }
      expect_no_secret(e.what());
      expect_no_secret(short_error(e));
    }
    expect_no_secret(all_log_text(capture));
    EXPECT_EQ(client->requests.size(), static_cast<std::size_t>(c.attempts))
        << "retries on 429, 5xx and time-outs only";
  }
}

TEST(RestEndpoints, OverridesMustBeHttpsOrLoopback) {
  auto credentials = std::make_shared<CountingCredentials>();
  auto http = std::make_shared<FakeHttpClient>();
  ClientOptions options;
  options.endpoint = "http://127.0.0.1:4000/compute/v1/";
  http->reply(200, page("items", {}));
  make_zones_client(credentials, http, options)->list("p");
  EXPECT_EQ(http->requests.at(0).url, "http://127.0.0.1:4000/compute/v1/projects/p/zones");

  options.timeout = std::chrono::milliseconds(1234);
  http->reply(200, page("items", {}));
  make_regions_client(credentials, http, options)->list("p");
  EXPECT_EQ(http->requests.at(1).timeout, std::chrono::milliseconds(1234));

  for (const std::string endpoint :
       {"http://compute.example.com/v1", "http://10.0.0.1/v1", "file:///etc/passwd"}) {
    options.endpoint = endpoint;
    EXPECT_THROW(make_zones_client(credentials, http, options), InvalidArgumentError) << endpoint;
  }
}

TEST(RestDefaults, ClientsWithoutCredentialsUseApplicationDefaultCredentials) {
  ScopedEnv env;
  TempDir dir;
  for (const char* name :
       {"GOOGLE_CLOUD_PROJECT", "GCLOUD_PROJECT", "CLOUDSDK_CORE_PROJECT", "GCE_METADATA_HOST"})
    env.unset(name);
  env.set("HOME", dir.path().string())
      .set("CLOUDSDK_CONFIG", (dir / "gcloud").string())
      .set("NO_GCE_CHECK", "true");
  env.unset("GOOGLE_APPLICATION_CREDENTIALS");
  auto http = std::make_shared<FakeHttpClient>();
  EXPECT_THROW(make_metric_service_client(nullptr, http), DefaultCredentialsError);

  files::write_atomic(dir / "key.json", json::write(service_account_info()));
  env.set("GOOGLE_APPLICATION_CREDENTIALS", (dir / "key.json").string());
  http->reply(200, token_answer());
  http->reply(200, page("items", {"z"}));
  auto pager = make_zones_client(nullptr, http)->list("demo-project");
  EXPECT_EQ(names_of(pager), std::vector<std::string>{"z"});
  ASSERT_EQ(http->requests.size(), 2u);
  EXPECT_EQ(http->requests[0].url, "https://oauth2.googleapis.com/token");
  EXPECT_EQ(header_of(http->requests[1], "Authorization"), "Bearer SECRET-access-token");
}

TEST(PagerOf, WalksKnownItemsForFakes) {
  auto pager = Pager::of({Value{{"name", "a"}}, Value{{"name", "b"}}});
  EXPECT_EQ(names_of(pager), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pager.next(), std::nullopt);
}

TEST(Rfc3339, WritesUtcWithZAndAFractionOnlyWhenThereIsOne) {
  EXPECT_EQ(rfc3339(parse_iso("2025-05-01T09:30:00+00:00")), "2025-05-01T09:30:00Z");
  EXPECT_EQ(rfc3339(parse_iso("2025-05-01T09:30:00.250+00:00")), "2025-05-01T09:30:00.250000Z");
}

}  // namespace
}  // namespace kelvora::cloud::gcp::sdk
