// The Google REST clients retry throttling, server errors and lost connections with the
// shared policy, against a loopback server that answers like the API.

#include <gtest/gtest.h>

#include <atomic>

#include "cloud/gcp/sdk/gcp_test_support.hpp"
#include "kelvora/cloud/gcp/sdk/compute.hpp"
#include "kelvora/cloud/gcp/sdk/errors.hpp"

namespace kelvora::cloud::gcp::sdk {
namespace {

using namespace testing;
using std::chrono::milliseconds;

// Hands out one constant token that expires an hour ahead, so a client gets its access token
// without a token request of its own.
class FixedCredentials final : public Credentials {
 public:
  FixedCredentials() : Credentials(CredentialOptions{}, {}, "", "") {}
  CredentialType type() const override { return CredentialType::AuthorizedUser; }

 private:
  Token fetch_token() override { return Token{"SECRET-access-token", default_clock().now() + std::chrono::hours(1)}; }
};

constexpr const char* QUOTA_ERROR = R"({"error": {"code": 429, "message": "Quota exceeded", "status": "RESOURCE_EXHAUSTED"}})";
constexpr const char* BACKEND_ERROR = R"({"error": {"code": 500, "message": "backend error", "status": "INTERNAL"}})";
constexpr const char* ZONES = R"({"items": [{"name": "europe-west1-b"}]})";

// One scripted response. An empty body or header is a case of its own: the 503 below carries no
// error JSON at all.
struct Answer {
  int status;
  std::string body;
  std::string retry_after;  // empty: no header
};

class GoogleRetryTest : public ::testing::Test {
 protected:
  /// Serves `answers` in order to zones.list, the last one for every further request.
  void serve(std::vector<Answer> answers) {
    // Stored before start(), because the handler reads answers_ from the server's side without a
    // lock.
    answers_ = std::move(answers);
    server_.server.Get("/compute/v1/projects/p/zones", [this](const httplib::Request&, httplib::Response& res) {
      // The post-increment gives the index of this request and the minimum holds it at the last
      // entry: with two answers, requests 0, 1, 2 get entries 0, 1, 1. The list must not be empty,
      // or size() - 1 would wrap round.
      const auto index = std::min<std::size_t>(static_cast<std::size_t>(requests_++), answers_.size() - 1);
      const Answer& answer = answers_[index];
      res.status = answer.status;
      if (!answer.retry_after.empty()) res.set_header("Retry-After", answer.retry_after);
      res.set_content(answer.body, "application/json");
    });
    server_.start();
  }

  ClientOptions options(const std::string& endpoint) const {
    ClientOptions result;
    result.endpoint = endpoint;
    // The retry settings are built around sleeper_, which is where the tests read the waits back
    // from.
    result.retry = kelvora::testing::recorded_retries(sleeper_);
    return result;
  }

  std::vector<std::string> list_zones(const std::string& endpoint) {
    std::vector<std::string> names;
    // No error is caught here, so whatever the client or the pager throws once its retries are
    // spent reaches the calling test.
    auto pager = make_zones_client(std::make_shared<FixedCredentials>(), nullptr, options(endpoint))->list("p");
    for (const Value& item : pager) names.push_back(item["name"].get<std::string>());
    return names;
  }

  LoopbackServer server_;
  std::vector<Answer> answers_;
  // Atomic because the server's handler counts while the test body reads.
  std::atomic<int> requests_{0};
  std::shared_ptr<RecordingSleeper> sleeper_ = std::make_shared<RecordingSleeper>();
};

TEST_F(GoogleRetryTest, ThrottlingWaitsAsLongAsRetryAfterAsks) {
  serve({{429, QUOTA_ERROR, "7"}, {200, ZONES, ""}});
  EXPECT_EQ(list_zones(server_.url("/compute/v1")), std::vector<std::string>{"europe-west1-b"});
  EXPECT_EQ(requests_.load(), 2);
  // The header's 7 seconds are taken as they are, with neither jitter nor doubling on top.
  EXPECT_EQ(sleeper_->delays(), std::vector<milliseconds>{milliseconds(7000)});
}

TEST_F(GoogleRetryTest, AServerErrorIsRetriedAfterAJitteredBackOff) {
  serve({{500, BACKEND_ERROR, ""}, {503, "", "soon"}, {200, ZONES, ""}});
  EXPECT_EQ(list_zones(server_.url("/compute/v1")), std::vector<std::string>{"europe-west1-b"});
  EXPECT_EQ(requests_.load(), 3);
  // The largest jitter: 1 s × 2^attempt; a Retry-After that is no number of seconds is ignored.
  EXPECT_EQ(sleeper_->delays(), (std::vector<milliseconds>{milliseconds(2000), milliseconds(4000)}));
}

TEST_F(GoogleRetryTest, SpentAttemptsGiveTheLastError) {
  // The second answer repeats for each later request, so the last error differs from the first and
  // the catch below can tell which one was reported.
  serve({{429, QUOTA_ERROR, "1"}, {500, BACKEND_ERROR, ""}});
  try {
    list_zones(server_.url("/compute/v1"));
    ADD_FAILURE() << "no error";
  } catch (const GoogleApiError& error) {
    EXPECT_EQ(error.status(), "INTERNAL");
    EXPECT_EQ(error.http_status(), 500);
  }
  EXPECT_EQ(requests_.load(), platform::DEFAULT_MAX_ATTEMPTS);
  // The first wait comes from Retry-After, the second is the back-off for attempt 2. A wait set by
  // the header still counts as an attempt, or the second would be 2000 ms.
  EXPECT_EQ(sleeper_->delays(), (std::vector<milliseconds>{milliseconds(1000), milliseconds(4000)}));
}

TEST_F(GoogleRetryTest, ARefusedAnswerIsNotRetried) {
  serve({{403, R"({"error": {"code": 403, "message": "denied", "status": "PERMISSION_DENIED"}})", ""}});
  EXPECT_THROW(list_zones(server_.url("/compute/v1")), GoogleApiError);
  EXPECT_EQ(requests_.load(), 1);
  EXPECT_TRUE(sleeper_->delays().empty());
}

TEST_F(GoogleRetryTest, ALostConnectionIsRetriedThenReported) {
  // The server has to run first, since the URL of a real port is needed before that port is
  // closed.
  serve({{200, ZONES, ""}});
  const std::string closed = server_.url("/compute/v1");
  server_.stop();  // nothing listens on the port any more
  try {
    list_zones(closed);
    ADD_FAILURE() << "no error";
  } catch (const platform::HttpError& error) {
    // With no HTTP answer there is no API status to give, so the failure is a platform::HttpError,
    // and its message starts with the service and the call.
    EXPECT_EQ(error.kind(), "ConnectionError");
    EXPECT_TRUE(std::string(error.what()).starts_with("Compute Engine zones.list: ")) << error.what();
  }
  // There is a wait between two attempts but none after the last, hence one less than the
  // attempts.
  EXPECT_EQ(sleeper_->delays().size(), static_cast<std::size_t>(platform::DEFAULT_MAX_ATTEMPTS - 1));
}

}  // namespace
}  // namespace kelvora::cloud::gcp::sdk
