#include "kelvora/platform/retry.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "support/recording_sleeper.hpp"

namespace kelvora::platform {
namespace {

using kelvora::testing::RecordingSleeper;
using std::chrono::milliseconds;

HttpResponse answer(int status, std::string retry_after = "") {
  HttpResponse response;
  response.status = status;
  if (!retry_after.empty()) response.headers.emplace_back("retry-after", retry_after);
  return response;
}

TEST(RetryPolicy, ClassesAndWaits) {
  for (int status : {429, 529}) EXPECT_EQ(classify_status(status), RetryReason::Throttling) << status;
  for (int status : {500, 502, 503, 504}) EXPECT_EQ(classify_status(status), RetryReason::ServerError) << status;
  for (int status : {200, 400, 401, 403, 404, 501}) EXPECT_EQ(classify_status(status), RetryReason::None) << status;
  EXPECT_EQ(classify_failure(HttpError("reset")), RetryReason::Transient);
  EXPECT_EQ(classify_failure(HttpError("slow", true)), RetryReason::Timeout);
  EXPECT_EQ(classify_failure(ResponseTooLargeError("huge")), RetryReason::None);

  EXPECT_EQ(backoff_delay(1, 0.5), milliseconds(1000));
  EXPECT_EQ(backoff_delay(10, 1.0), MAX_BACKOFF);

  const std::vector<std::pair<std::string, std::optional<milliseconds>>> headers = {
      {"3", milliseconds(3000)}, {" 0 ", milliseconds(0)}, {"100000", MAX_RETRY_AFTER},
      {"-1", std::nullopt},      {"1.5", std::nullopt},    {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}};
  for (const auto& [text, expected] : headers) EXPECT_EQ(retry_after(answer(429, text)), expected) << text;
  EXPECT_EQ(retry_after(answer(429)), std::nullopt);
}

class SendWithRetriesTest : public ::testing::Test {
 protected:
  /// Hands out the scripted answers; a status of 0 is a dropped connection.
  HttpResponse next() {
    ++calls;
    const HttpResponse response = script.front();
    if (script.size() > 1) script.pop_front();
    if (response.status == 0) throw HttpError("connection reset");
    if (response.status == TOO_LARGE) throw ResponseTooLargeError("the answer is larger than the limit");
    return response;
  }
  HttpResponse run(RetryQuota* quota = nullptr) {
    return send_with_retries(kelvora::testing::recorded_retries(sleeper), [this] { return next(); }, quota);
  }
  /// A scripted status that stands for an answer past the size bound.
  static constexpr int TOO_LARGE = -1;
  std::deque<HttpResponse> script;
  int calls = 0;
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
};

TEST_F(SendWithRetriesTest, RetriesUntilAFinalAnswer) {
  script = {answer(0), answer(503), answer(429, "2"), answer(200)};
  RetryOptions options = kelvora::testing::recorded_retries(sleeper, 4);
  const auto response = send_with_retries(options, [this] { return next(); });
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(sleeper->delays(), (std::vector<milliseconds>{milliseconds(2000), milliseconds(4000), milliseconds(2000)}));
}

TEST_F(SendWithRetriesTest, SpentAttemptsReturnTheLastAnswerOrRethrow) {
  script = {answer(500), answer(502)};
  EXPECT_EQ(run().status, 502);
  EXPECT_EQ(calls, DEFAULT_MAX_ATTEMPTS);

  calls = 0;
  script = {answer(0)};
  EXPECT_THROW(run(), HttpError);
  EXPECT_EQ(calls, DEFAULT_MAX_ATTEMPTS);

  calls = 0;
  script = {answer(TOO_LARGE), answer(200)};
  EXPECT_THROW(run(), ResponseTooLargeError);
  EXPECT_EQ(calls, 1) << "fetching an oversized answer again cannot help";

  calls = 0;
  script = {answer(404)};
  EXPECT_EQ(run().status, 404);
  EXPECT_EQ(calls, 1);
}

TEST_F(SendWithRetriesTest, ASpentQuotaStopsRetrying) {
  RetryQuota quota;
  while (quota.acquire(RetryReason::Throttling)) {
  }
  script = {answer(503), answer(200)};
  EXPECT_EQ(run(&quota).status, 503);
  EXPECT_EQ(calls, 1);

  RetryQuota fresh;
  calls = 0;
  script = {answer(503), answer(200)};
  EXPECT_EQ(run(&fresh).status, 200);
  EXPECT_EQ(fresh.available(), RETRY_QUOTA_CAPACITY) << "a success after a retry gives its tokens back";
}

// Under a budget, throttling is retried past the attempts while the budget lasts, and the
// budget is shared by the calls that use it; other failures keep their attempts, and one
// attempt configured means no retry at all.
TEST_F(SendWithRetriesTest, ThrottlingIsRetriedWhileTheBudgetLasts) {
  struct Case {
    const char* name;
    std::deque<HttpResponse> script;
    int max_attempts;
    int budget;
    int status;
    int calls;
    int left;
  };
  const Case cases[] = {
      {"five throttled answers, then one", {answer(429), answer(429), answer(529), answer(429), answer(429), answer(200)},
       DEFAULT_MAX_ATTEMPTS, 10, 200, 6, 5},
      {"throttled for good", {answer(429)}, DEFAULT_MAX_ATTEMPTS, 4, 429, 5, 0},
      {"server errors keep their attempts", {answer(503)}, DEFAULT_MAX_ATTEMPTS, 10, 503, DEFAULT_MAX_ATTEMPTS, 10},
      {"one attempt configured", {answer(429), answer(200)}, 1, 10, 429, 1, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script = c.script;
    calls = 0;
    RetryOptions options = kelvora::testing::recorded_retries(sleeper, c.max_attempts);
    options.throttling_budget = std::make_shared<RetryBudget>(c.budget);
    EXPECT_EQ(send_with_retries(options, [this] { return next(); }).status, c.status);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(options.throttling_budget->left(), c.left);
  }
  // A spent budget, by retries or by time, leaves a throttled call the attempts of any other
  // failure, never fewer.
  for (const auto& spent : {std::make_shared<RetryBudget>(0), std::make_shared<RetryBudget>(10, std::chrono::seconds(-1))}) {
    script = {answer(429), answer(429), answer(429), answer(200)};
    calls = 0;
    RetryOptions options = kelvora::testing::recorded_retries(sleeper);
    options.throttling_budget = spent;
    EXPECT_EQ(send_with_retries(options, [this] { return next(); }).status, 429);
    EXPECT_EQ(calls, DEFAULT_MAX_ATTEMPTS);
  }
}

}  // namespace
}  // namespace kelvora::platform
