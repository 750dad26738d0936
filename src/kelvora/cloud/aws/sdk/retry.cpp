#include "kelvora/cloud/aws/sdk/retry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <thread>

namespace kelvora::cloud::aws::sdk {

namespace {

constexpr std::array<std::string_view, 15> THROTTLING_CODES = {
    "Throttling",          "ThrottlingException", "ThrottledException",   "RequestThrottledException",
    "TooManyRequestsException", "ProvisionedThroughputExceededException", "TransactionInProgressException",
    "RequestLimitExceeded", "BandwidthLimitExceeded", "LimitExceededException", "RequestThrottled",
    "SlowDown",            "PriorRequestNotComplete", "EC2ThrottledException", "ThrottlingError"};
constexpr std::array<std::string_view, 4> TRANSIENT_CODES = {"RequestTimeout", "RequestTimeoutException",
                                                             "PriorRequestNotComplete", "InternalError"};
constexpr std::array<int, 4> TRANSIENT_STATUSES = {500, 502, 503, 504};
constexpr int TOO_MANY_REQUESTS = 429;

class ThreadSleeper final : public Sleeper {
 public:
  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::shared_ptr<Sleeper> real_sleeper() { return std::make_shared<ThreadSleeper>(); }

RandomSource default_random() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

RetryReason classify_error(int status, std::string_view code) {
  if (std::find(THROTTLING_CODES.begin(), THROTTLING_CODES.end(), code) != THROTTLING_CODES.end() ||
      status == TOO_MANY_REQUESTS) {
    return RetryReason::Throttling;
  }
  if (std::find(TRANSIENT_CODES.begin(), TRANSIENT_CODES.end(), code) != TRANSIENT_CODES.end()) {
    return RetryReason::Transient;
  }
  if (std::find(TRANSIENT_STATUSES.begin(), TRANSIENT_STATUSES.end(), status) != TRANSIENT_STATUSES.end()) {
    return RetryReason::ServerError;
  }
  return RetryReason::None;
}

std::chrono::milliseconds backoff_delay(int attempt, double random) {
  const double ceiling = std::min<double>(static_cast<double>(MAX_BACKOFF.count()),
                                          static_cast<double>(BACKOFF_BASE.count()) * std::pow(2.0, attempt));
  return std::chrono::milliseconds(static_cast<long long>(std::clamp(random, 0.0, 1.0) * ceiling));
}

bool RetryQuota::acquire(RetryReason reason) {
  const int cost = reason == RetryReason::Timeout ? TIMEOUT_RETRY_COST : RETRY_COST;
  if (cost > available_) return false;
  available_ -= cost;
  last_cost_ = cost;
  return true;
}

void RetryQuota::release(int cost) {
  available_ = std::min(RETRY_QUOTA_CAPACITY, available_ + std::max(cost, 1));
  last_cost_ = 0;
}

}  // namespace kelvora::cloud::aws::sdk
