#include "kelvora/platform/request_budget.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace kelvora::platform {

namespace {

std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

}  // namespace

RateLimiter::RateLimiter(RateLimit limit, std::shared_ptr<Sleeper> sleeper, SteadyNow now)
    : limit_(limit),
      sleeper_(sleeper ? std::move(sleeper) : real_sleeper()),
      now_(now ? std::move(now) : SteadyNow(steady_now)),
      tokens_(std::max(1.0, limit.burst)),
      refilled_(now_()) {}

std::chrono::milliseconds RateLimiter::acquire() {
  std::chrono::milliseconds wait{0};
  {
    std::lock_guard guard(mutex_);
    const auto now = now_();
    if (now > refilled_) {
      const double elapsed = std::chrono::duration<double>(now - refilled_).count();
      tokens_ = std::min(std::max(1.0, limit_.burst), tokens_ + elapsed * limit_.per_second);
      refilled_ = now;
    }
    // The token is taken now even when it is not there yet: the debt makes the callers
    // behind this one wait longer, so together they keep to the rate.
    tokens_ -= 1;
    if (tokens_ < 0 && limit_.per_second > 0)
      wait = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(-tokens_ / limit_.per_second));
  }
  if (wait.count() > 0) sleeper_->sleep(wait);
  return wait;
}

RateLimits::RateLimits(RateLimit limit, std::shared_ptr<Sleeper> sleeper, SteadyNow now)
    : limit_(limit), sleeper_(std::move(sleeper)), now_(std::move(now)) {}

RateLimiter& RateLimits::for_key(const std::string& key) {
  std::lock_guard guard(mutex_);
  auto& bucket = buckets_[key];
  if (!bucket) bucket = std::make_unique<RateLimiter>(limit_, sleeper_, now_);
  return *bucket;
}

int requests_in_flight(std::int64_t setting) {
  return static_cast<int>(std::clamp<std::int64_t>(setting, 1, MAX_REQUESTS_IN_FLIGHT));
}

void run_bounded(std::size_t count, int workers, const std::function<void(std::size_t)>& task) {
  std::vector<std::exception_ptr> failures(count);
  const auto run_one = [&](std::size_t index) {
    try {
      task(index);
    } catch (...) {
      failures[index] = std::current_exception();
    }
  };
  const std::size_t threads = std::min<std::size_t>(count, static_cast<std::size_t>(std::max(1, workers)));
  if (threads <= 1) {
    for (std::size_t index = 0; index < count; ++index) run_one(index);
  } else {
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (std::size_t index = next++; index < count; index = next++) run_one(index);
      });
    }
  }  // the jthreads join here
  for (auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace kelvora::platform
