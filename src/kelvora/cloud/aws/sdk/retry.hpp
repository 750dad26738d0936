#pragma once
// The AWS SDKs' "standard" retry mode: a few attempts on throttling, server errors and
// transient network failures, exponential back-off with full jitter, and a retry quota
// that stops retry storms when a service keeps failing.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace kelvora::cloud::aws::sdk {

inline constexpr int DEFAULT_MAX_ATTEMPTS = 3;
inline constexpr std::chrono::milliseconds BACKOFF_BASE{1000};
inline constexpr std::chrono::milliseconds MAX_BACKOFF{20000};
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

/// Why an AWS error answer may be retried (None: it may not).
RetryReason classify_error(int status, std::string_view code);

/// Wait before retry number `attempt` (1 for the first retry):
/// random × min(MAX_BACKOFF, BACKOFF_BASE × 2^attempt).
std::chrono::milliseconds backoff_delay(int attempt, double random);

/// Retry tokens shared by the calls of one client.
class RetryQuota {
 public:
  /// Takes the cost of one retry; false when the quota is spent (do not retry).
  bool acquire(RetryReason reason);
  /// A success gives back what its retry took (or one token for a first-try success).
  void release(int cost);
  int last_cost() const { return last_cost_; }
  int available() const { return available_; }

 private:
  int available_ = RETRY_QUOTA_CAPACITY;
  int last_cost_ = 0;
};

}  // namespace kelvora::cloud::aws::sdk
