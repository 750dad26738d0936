#pragma once
// Test helper: a back-off sleeper that records the waits instead of sleeping.

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "kelvora/platform/retry.hpp"

namespace kelvora::testing {

class RecordingSleeper final : public platform::Sleeper {
 public:
  void sleep(std::chrono::milliseconds duration) override {
    std::lock_guard lock(mutex_);
    delays_.push_back(duration);
  }
  std::vector<std::chrono::milliseconds> delays() const {
    std::lock_guard lock(mutex_);
    return delays_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> delays_;
};

/// Retry options that record their waits in `sleeper` and take the largest jitter.
inline platform::RetryOptions recorded_retries(const std::shared_ptr<RecordingSleeper>& sleeper,
                                               int max_attempts = platform::DEFAULT_MAX_ATTEMPTS) {
  platform::RetryOptions options;
  options.max_attempts = max_attempts;
  options.sleeper = sleeper;
  options.random = [] { return 1.0; };
  return options;
}

}  // namespace kelvora::testing
