#pragma once
// Test helper: a `ProcessRunner` with scripted answers per argument list that records every
// call, for code that runs `az`, `gcloud` or a `credential_process` without running them.
//
//   auto runner = std::make_shared<kelvora::testing::FakeProcessRunner>();
//   runner->on({"az", "account", "show", "--output", "json"}, {0, R"({"id": "s1"})", ""});
//   runner->on_missing("gcloud");  // "not found", exit code 127, and which() finds nothing
//   ... code under test ...;  then check runner->calls()

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelvora/core/errors.hpp"
#include "kelvora/platform/process.hpp"

namespace kelvora::testing {

class FakeProcessRunner : public platform::ProcessRunner {
 public:
  using Argv = std::vector<std::string>;

  /// Answers `argv` with `result`. Several answers for the same argv are given in order,
  /// the last one repeating.
  FakeProcessRunner& on(const Argv& argv, platform::ProcessResult result) {
    std::lock_guard lock(mutex_);
    answers_[argv].push_back(std::move(result));
    return *this;
  }
  /// `argv` times out (an `Error` of kind "TimeoutError", as the real runner throws).
  FakeProcessRunner& time_out(const Argv& argv) {
    std::lock_guard lock(mutex_);
    timeouts_.insert(argv);
    return *this;
  }
  /// `program` is not installed: runs give 127 and `which` finds nothing.
  FakeProcessRunner& on_missing(const std::string& program) {
    std::lock_guard lock(mutex_);
    missing_.insert(program);
    return *this;
  }

  platform::ProcessResult run(const Argv& argv, std::optional<std::chrono::seconds> timeout = std::nullopt) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(argv);
    timeouts_seen_.push_back(timeout);
    if (!argv.empty() && missing_.count(argv.front()) != 0)
      return {127, "", argv.front() + ": command not found"};
    if (timeouts_.count(argv) != 0) throw Error("the command timed out", "TimeoutError");
    const auto it = answers_.find(argv);
    if (it == answers_.end()) {
      ADD_FAILURE() << "unexpected command: " << join(argv);
      return {127, "", "no answer scripted"};
    }
    platform::ProcessResult result = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return result;
  }

  int run_interactive(const Argv& argv) override { return run(argv).exit_code; }

  std::optional<std::string> which(const std::string& program) override {
    std::lock_guard lock(mutex_);
    if (missing_.count(program) != 0) return std::nullopt;
    return "/usr/bin/" + program;
  }

  /// Every argument list run so far, in order.
  std::vector<Argv> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  /// The time-out of each call (nothing: none given).
  std::vector<std::optional<std::chrono::seconds>> timeouts() const {
    std::lock_guard lock(mutex_);
    return timeouts_seen_;
  }

 private:
  static std::string join(const Argv& argv) {
    std::string text;
    for (const auto& arg : argv) text += (text.empty() ? "" : " ") + arg;
    return text;
  }

  mutable std::mutex mutex_;
  std::map<Argv, std::deque<platform::ProcessResult>> answers_;
  std::set<Argv> timeouts_;
  std::set<std::string> missing_;
  std::vector<Argv> calls_;
  std::vector<std::optional<std::chrono::seconds>> timeouts_seen_;
};

}  // namespace kelvora::testing
