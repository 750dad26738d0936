// The request budget: token buckets that keep a service under its rate, workers that run a
// bounded number of tasks at once, and held log events told in a fixed order afterwards.

#include "kelvora/platform/request_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "kelvora/core/log.hpp"
#include "support/recording_sleeper.hpp"

namespace kelvora::platform {
namespace {

using std::chrono::milliseconds;

struct FixedSteadyClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  SteadyNow source() {
    return [this] { return now; };
  }
};

TEST(RateLimiterTest, TheBurstPassesAndTheCallersBehindItWaitTheirShareOfTheRate) {
  auto sleeper = std::make_shared<kelvora::testing::RecordingSleeper>();
  FixedSteadyClock clock;
  RateLimiter limiter(CLOUDWATCH_METRIC_DATA_RATE, sleeper, clock.source());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(limiter.acquire(), milliseconds(0));
  // The clock stands still: each caller waits one more fiftieth of a second than the last.
  EXPECT_EQ(limiter.acquire(), milliseconds(20));
  EXPECT_EQ(limiter.acquire(), milliseconds(40));
  // A second later the debt (two tokens) is paid and 48 tokens are back.
  clock.now += std::chrono::seconds(1);
  for (int i = 0; i < 48; ++i) EXPECT_EQ(limiter.acquire(), milliseconds(0));
  EXPECT_EQ(limiter.acquire(), milliseconds(20));
  EXPECT_EQ(sleeper->delays(), (std::vector<milliseconds>{milliseconds(20), milliseconds(40), milliseconds(20)}));
}

TEST(RateLimiterTest, RatesOfTheThreeServices) {
  struct Case {
    RateLimit limit;
    int burst;
    milliseconds next_wait;
  };
  for (const Case& test_case : {Case{CLOUDWATCH_METRIC_DATA_RATE, 50, milliseconds(20)},
                                Case{AZURE_RESOURCE_MANAGER_READ_RATE, 250, milliseconds(40)},
                                Case{GOOGLE_MONITORING_READ_RATE, 100, milliseconds(10)}}) {
    FixedSteadyClock clock;
    RateLimiter limiter(test_case.limit, std::make_shared<kelvora::testing::RecordingSleeper>(), clock.source());
    for (int i = 0; i < test_case.burst; ++i) ASSERT_EQ(limiter.acquire(), milliseconds(0));
    EXPECT_EQ(limiter.acquire(), test_case.next_wait);
  }
}

TEST(RateLimiterTest, EachKeyHasABucketOfItsOwn) {
  FixedSteadyClock clock;
  RateLimits limits({1, 1}, std::make_shared<kelvora::testing::RecordingSleeper>(), clock.source());
  EXPECT_EQ(limits.for_key("eu-west-1").acquire(), milliseconds(0));
  EXPECT_EQ(limits.for_key("eu-west-2").acquire(), milliseconds(0));
  EXPECT_EQ(limits.for_key("eu-west-1").acquire(), milliseconds(1000));
  EXPECT_EQ(&limits.for_key("eu-west-1"), &limits.for_key("eu-west-1"));
}

TEST(RateLimiterTest, CallersOnManyThreadsShareTheBucketWithoutLosingATake) {
  auto sleeper = std::make_shared<kelvora::testing::RecordingSleeper>();
  FixedSteadyClock clock;
  RateLimiter limiter({100, 10}, sleeper, clock.source());
  run_bounded(40, 8, [&](std::size_t) { limiter.acquire(); });
  // 10 from the burst, then 30 in debt: the longest wait is 30 hundredths of a second.
  const auto delays = sleeper->delays();
  EXPECT_EQ(delays.size(), 30u);
  EXPECT_EQ(*std::max_element(delays.begin(), delays.end()), milliseconds(300));
}

TEST(RunBoundedTest, EveryTaskRunsOnceWithNoMoreAtOnceThanTheWorkers) {
  for (const int workers : {1, 3, 8}) {
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::vector<int> ran(20, 0);
    run_bounded(ran.size(), workers, [&](std::size_t index) {
      const int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::yield();
      ++ran[index];
      --running;
    });
    EXPECT_EQ(ran, std::vector<int>(20, 1));
    EXPECT_LE(most.load(), workers);
  }
}

TEST(RunBoundedTest, OneWorkerRunsTheTasksInOrderOnTheCallingThread) {
  std::vector<std::size_t> order;
  const auto caller = std::this_thread::get_id();
  run_bounded(5, 1, [&](std::size_t index) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(index);
  });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

TEST(RunBoundedTest, TheFirstFailureByIndexIsThrownAfterEveryTaskEnded) {
  std::atomic<int> finished{0};
  try {
    run_bounded(6, 3, [&](std::size_t index) {
      ++finished;
      if (index == 4) throw std::runtime_error("task 4");
      if (index == 2) throw std::runtime_error("task 2");
    });
    FAIL() << "no failure thrown";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "task 2");
  }
  EXPECT_EQ(finished.load(), 6);
}

TEST(RequestsInFlightTest, TheSettingIsKeptInBounds) {
  EXPECT_EQ(requests_in_flight(0), 1);
  EXPECT_EQ(requests_in_flight(-3), 1);
  EXPECT_EQ(requests_in_flight(4), 4);
  EXPECT_EQ(requests_in_flight(10000), MAX_REQUESTS_IN_FLIGHT);
}

// Work of several threads, each holding its events, told task by task in index order.
TEST(ThreadBufferTest, EventsHeldOnWorkersAreToldInTaskOrder) {
  log::Capture capture;
  std::vector<std::vector<log::Event>> held(6);
  run_bounded(held.size(), 4, [&](std::size_t index) {
    log::ThreadBuffer buffer;
    for (int step = 0; step < 3; ++step) log::emit(log::Level::Info, "test", "step", {{"task", index}, {"step", step}});
    held[index] = buffer.take();
  });
  EXPECT_TRUE(capture.events().empty());
  for (auto& events : held) log::replay(std::move(events));
  ASSERT_EQ(capture.events().size(), 18u);
  for (std::size_t i = 0; i < 18; ++i) {
    EXPECT_EQ(capture.events()[i].fields.at(0).second, i / 3);
    EXPECT_EQ(capture.events()[i].fields.at(1).second, i % 3);
  }
}

TEST(ThreadBufferTest, EventsNotTakenGoOnWhenTheBufferCloses) {
  log::Capture capture;
  {
    log::ThreadBuffer buffer;
    log::emit(log::Level::Warning, "test", "kept");
    EXPECT_TRUE(capture.events().empty());
  }
  EXPECT_EQ(capture.names(), std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace kelvora::platform
