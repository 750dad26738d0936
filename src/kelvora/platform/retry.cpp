#include "kelvora/platform/retry.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>

#include "kelvora/core/text.hpp"

namespace kelvora::platform {

namespace {

constexpr std::array<int, 4> SERVER_ERROR_STATUSES = {500, 502, 503, 504};
constexpr int TOO_MANY_REQUESTS = 429;
// Azure Monitor's metrics batch endpoint says "too many requests" this way too.
constexpr int SITE_OVERLOADED = 529;
constexpr int MIN_ERROR_STATUS = 300;

class ThreadSleeper final : public Sleeper {
 public:
  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::shared_ptr<Sleeper> real_sleeper() { return std::make_shared<ThreadSleeper>(); }

RandomSource default_random() {
  // Clients of several regions share one source and may draw from it at once.
  struct Shared {
    std::mutex mutex;
    std::mt19937_64 engine{std::random_device{}()};
  };
  auto shared = std::make_shared<Shared>();
  return [shared] {
    std::lock_guard guard(shared->mutex);
    return std::uniform_real_distribution<double>(0.0, 1.0)(shared->engine);
  };
}

RetryReason classify_status(int status) {
  if (status == TOO_MANY_REQUESTS || status == SITE_OVERLOADED) return RetryReason::Throttling;
  if (std::find(SERVER_ERROR_STATUSES.begin(), SERVER_ERROR_STATUSES.end(), status) != SERVER_ERROR_STATUSES.end())
    return RetryReason::ServerError;
  return RetryReason::None;
}

RetryReason classify_failure(const HttpError& error) {
  if (dynamic_cast<const ResponseTooLargeError*>(&error) != nullptr) return RetryReason::None;
  return error.timed_out() ? RetryReason::Timeout : RetryReason::Transient;
}

std::chrono::milliseconds backoff_delay(int attempt, double random) {
  const double ceiling = std::min<double>(static_cast<double>(MAX_BACKOFF.count()),
                                          static_cast<double>(BACKOFF_BASE.count()) * std::pow(2.0, attempt));
  return std::chrono::milliseconds(static_cast<long long>(std::clamp(random, 0.0, 1.0) * ceiling));
}

std::optional<std::chrono::milliseconds> retry_after(const HttpResponse& response) {
  const auto value = response.header("Retry-After");
  if (!value) return std::nullopt;
  const std::string_view text = trim(*value);
  long long seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // An HTTP date is possible too; the jittered back-off serves for it.
  if (error != std::errc{} || end != text.data() + text.size() || seconds < 0) return std::nullopt;
  const long long limit = std::chrono::duration_cast<std::chrono::seconds>(MAX_RETRY_AFTER).count();
  return std::chrono::seconds(std::min(seconds, limit));
}

int retry_cost(RetryReason reason) { return reason == RetryReason::Timeout ? TIMEOUT_RETRY_COST : RETRY_COST; }

bool RetryQuota::acquire(RetryReason reason) {
  const int cost = retry_cost(reason);
  int available = available_.load();
  do {
    if (cost > available) return false;
  } while (!available_.compare_exchange_weak(available, available - cost));
  last_cost_ = cost;
  return true;
}

void RetryQuota::release(int cost) {
  int available = available_.load();
  while (!available_.compare_exchange_weak(available, std::min(RETRY_QUOTA_CAPACITY, available + std::max(cost, 1)))) {
  }
  last_cost_ = 0;
}

RetryBudget::RetryBudget(int retries, std::chrono::steady_clock::duration time) : left_(retries), time_(time) {}

bool RetryBudget::take() {
  // A scope's clients live for the whole scan: the time counts from its first throttling.
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto deadline = deadline_.load();
  if (deadline == 0 && deadline_.compare_exchange_strong(deadline, now + time_.count())) deadline = now + time_.count();
  if (now > deadline) return false;
  int left = left_.load();
  do {
    if (left <= 0) return false;
  } while (!left_.compare_exchange_weak(left, left - 1));
  return true;
}

HttpResponse send_with_retries(const RetryOptions& options, const std::function<HttpResponse()>& send,
                               RetryQuota* quota, const RetryObserver& observer) {
  const int max_attempts = std::max(1, options.max_attempts);
  const std::shared_ptr<Sleeper> sleeper = options.sleeper ? options.sleeper : real_sleeper();
  const RandomSource random = options.random ? options.random : default_random();
  // What this call's own retries took, given back on success: calls made at once from
  // several threads share the quota, so its last cost may be another call's.
  int charged = 0;
  const auto charge = [&](RetryReason why, int attempt) {
    // One attempt configured means no retry of any kind.
    if (max_attempts <= 1) return false;
    if (why == RetryReason::Throttling && options.throttling_budget && options.throttling_budget->take()) return true;
    if (attempt >= max_attempts) return false;
    if (quota == nullptr) return true;
    if (!quota->acquire(why)) return false;
    charged = retry_cost(why);
    return true;
  };
  for (int attempt = 1;; ++attempt) {
    RetryReason reason = RetryReason::None;
    std::string failure;
    std::optional<std::chrono::milliseconds> asked_wait;
    try {
      HttpResponse response = send();
      reason = classify_status(response.status);
      if (reason == RetryReason::None) {
        if (quota != nullptr && response.status < MIN_ERROR_STATUS) quota->release(charged);
        return response;
      }
      if (!charge(reason, attempt)) return response;
      failure = std::to_string(response.status);
      asked_wait = retry_after(response);
    } catch (const HttpError& error) {
      reason = classify_failure(error);
      if (reason == RetryReason::None || !charge(reason, attempt)) throw;
      failure = error.kind();
    }
    const auto delay = asked_wait ? *asked_wait : backoff_delay(attempt, random());
    if (observer) observer(attempt, failure, delay);
    sleeper->sleep(delay);
  }
}

}  // namespace kelvora::platform
