#pragma once
// The retry policy both cloud clients follow: a few attempts on throttling, server errors
// and dropped or timed-out connections, exponential back-off with full jitter (or the
// server's `Retry-After`), and a retry quota that stops retry storms when a service keeps
// failing.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvora/platform/http.hpp"

namespace kelvora::platform {

inline constexpr int DEFAULT_MAX_ATTEMPTS = 3;
inline constexpr std::chrono::milliseconds BACKOFF_BASE{1000};
inline constexpr std::chrono::milliseconds MAX_BACKOFF{20000};
/// A longer `Retry-After` is cut to this, so one answer cannot stall a scan.
inline constexpr std::chrono::milliseconds MAX_RETRY_AFTER{60000};
inline constexpr int RETRY_QUOTA_CAPACITY = 500;
inline constexpr int RETRY_COST = 5;
inline constexpr int TIMEOUT_RETRY_COST = 10;

/// Where back-off waits happen; tests install one that only records.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};
std::shared_ptr<Sleeper> real_sleeper();

/// A number in [0, 1) for the jitter.
using RandomSource = std::function<double()>;
RandomSource default_random();

enum class RetryReason { None, Throttling, Transient, ServerError, Timeout };

/// Why an answer with this HTTP status may be retried: 429 (and Azure Monitor's 529) is
/// throttling, 500/502/503/504 a server error, anything else is final (None).
RetryReason classify_status(int status);

/// Why a transport failure may be retried: a time-out, or a dropped or refused connection.
/// An answer too large to hold is final (None).
RetryReason classify_failure(const HttpError& error);

/// Wait before retry number `attempt` (1 for the first retry):
/// random × min(MAX_BACKOFF, BACKOFF_BASE × 2^attempt).
std::chrono::milliseconds backoff_delay(int attempt, double random);

/// The wait an answer asks for in `Retry-After` (whole seconds, at most MAX_RETRY_AFTER);
/// nothing when absent or not a number of seconds.
std::optional<std::chrono::milliseconds> retry_after(const HttpResponse& response);

/// What one retry for `reason` takes from a quota.
int retry_cost(RetryReason reason);

/// Retry tokens shared by the calls of one client, possibly made from several threads.
class RetryQuota {
 public:
  RetryQuota() = default;
  RetryQuota(const RetryQuota& other) : available_(other.available()), last_cost_(other.last_cost()) {}
  RetryQuota& operator=(const RetryQuota& other) {
    available_ = other.available();
    last_cost_ = other.last_cost();
    return *this;
  }
  /// Takes the cost of one retry; false when the quota is spent (do not retry).
  bool acquire(RetryReason reason);
  /// A success gives back what its retry took (or one token for a first-try success).
  void release(int cost);
  int last_cost() const { return last_cost_.load(); }
  int available() const { return available_.load(); }

 private:
  std::atomic<int> available_ = RETRY_QUOTA_CAPACITY;
  std::atomic<int> last_cost_ = 0;
};

/// Throttling retries one scope (an AWS region, an Azure subscription, a Google client) may
/// spend over all of its calls, and how long it may keep retrying from its first retry.
inline constexpr int SCOPE_THROTTLING_RETRIES = 200;
inline constexpr std::chrono::minutes SCOPE_THROTTLING_TIME{3};

/// Throttling retries shared by the calls of one scope, possibly made from several threads.
/// A throttled call is retried while the scope's budget lasts, not a fixed number of times:
/// with a fixed number, calls made at once meet the throttling more often than calls made
/// one after another, and what a scan reads would depend on how many calls it makes at once.
/// Once the budget is spent, a throttled call gets the attempts any other failure gets.
class RetryBudget {
 public:
  explicit RetryBudget(int retries = SCOPE_THROTTLING_RETRIES,
                       std::chrono::steady_clock::duration time = SCOPE_THROTTLING_TIME);
  /// Takes one retry; false once the retries are spent or `time` has passed since the first.
  bool take();
  int left() const { return left_.load(); }

 private:
  std::atomic<int> left_;
  const std::chrono::steady_clock::duration time_;
  /// When the time is up, in the steady clock's ticks; 0 until the first retry.
  std::atomic<std::chrono::steady_clock::rep> deadline_{0};
};

/// How a client retries; empty pieces take the defaults (real sleeps, random jitter).
struct RetryOptions {
  int max_attempts = DEFAULT_MAX_ATTEMPTS;
  std::shared_ptr<Sleeper> sleeper;
  RandomSource random;
  /// When set, throttling is retried while the budget lasts (without charging the quota), and
  /// then as any other failure; `max_attempts` 1 still means no retry at all.
  std::shared_ptr<RetryBudget> throttling_budget = nullptr;
};

/// Told about each retry before its wait: the attempt that failed, why ("429",
/// "TimeoutError"…) and the wait.
using RetryObserver = std::function<void(int attempt, const std::string& failure, std::chrono::milliseconds delay)>;

/// Calls `send` until it answers with a status that is not retryable or the attempts (for
/// throttling under a budget: the budget) are spent, and returns that answer (error statuses included: the caller reads them). A
/// transport failure is retried the same way and thrown again once the attempts are spent.
/// `quota`, when given, is charged for every retry and refunded on success.
HttpResponse send_with_retries(const RetryOptions& options, const std::function<HttpResponse()>& send,
                               RetryQuota* quota = nullptr, const RetryObserver& observer = nullptr);

}  // namespace kelvora::platform
