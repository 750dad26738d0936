#pragma once
// How many requests a cloud service gets at once, and how fast: a bounded number of
// workers that share a list of tasks and give their results back in task order, and
// token buckets that keep each service under its documented request rate.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelvora/platform/retry.hpp"

namespace kelvora::platform {

/// Requests a service gets at once unless the operator asks otherwise; 1 reads one thing
/// after another.
inline constexpr int DEFAULT_REQUESTS_IN_FLIGHT = 4;
/// The most the operator may ask for: beyond this the services throttle anyway.
inline constexpr int MAX_REQUESTS_IN_FLIGHT = 64;

/// A documented request quota: `per_second` on average, `burst` at once.
struct RateLimit {
  double per_second = 0;
  double burst = 1;
};

/// CloudWatch GetMetricData, per account and region.
inline constexpr RateLimit CLOUDWATCH_METRIC_DATA_RATE{50, 50};
/// Azure Resource Manager reads, per subscription and region.
inline constexpr RateLimit AZURE_RESOURCE_MANAGER_READ_RATE{25, 250};
/// Cloud Monitoring time-series reads, per project (6,000 a minute).
inline constexpr RateLimit GOOGLE_MONITORING_READ_RATE{100, 100};

/// Monotonic time for the buckets; tests give a fixed one.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

/// A token bucket: `acquire` returns at once while tokens last and otherwise waits (on
/// the sleeper) until the refill covers the request. Callers that arrive while the bucket
/// is empty queue up behind each other, each waiting its own share. Safe from any thread.
class RateLimiter {
 public:
  explicit RateLimiter(RateLimit limit, std::shared_ptr<Sleeper> sleeper = nullptr, SteadyNow now = nullptr);
  /// Takes one token, waiting first when there is none; returns the wait.
  std::chrono::milliseconds acquire();

 private:
  RateLimit limit_;
  std::shared_ptr<Sleeper> sleeper_;
  SteadyNow now_;
  std::mutex mutex_;
  double tokens_;
  std::chrono::steady_clock::time_point refilled_;
};

/// One bucket per key ("GetMetricData eu-west-1", "subscription/region", a project), made
/// on first use with the same limit. Safe from any thread.
class RateLimits {
 public:
  explicit RateLimits(RateLimit limit, std::shared_ptr<Sleeper> sleeper = nullptr, SteadyNow now = nullptr);
  RateLimiter& for_key(const std::string& key);

 private:
  RateLimit limit_;
  std::shared_ptr<Sleeper> sleeper_;
  SteadyNow now_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<RateLimiter>> buckets_;
};

/// The requests in flight a setting asks for, kept inside [1, MAX_REQUESTS_IN_FLIGHT].
int requests_in_flight(std::int64_t setting);

/// Runs `task(0)` … `task(count - 1)` on at most `workers` threads (the calling thread
/// alone when `workers` is 1 or there is one task) and returns when all have ended. Tasks
/// are started in index order. A task's exception is kept and the first one, by index, is
/// thrown after every task has ended.
void run_bounded(std::size_t count, int workers, const std::function<void(std::size_t)>& task);

}  // namespace kelvora::platform
