#pragma once
// Test helper: an environment that exists only for the code under test, handed over as a
// `platform::EnvironmentReader`, so a test needs neither to change nor to scrub the
// process environment.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kelvora/platform/environment.hpp"

namespace kelvora::testing {

class FakeEnvironment {
 public:
  FakeEnvironment() = default;
  /// A copy starts from the same variables and then changes on its own.
  FakeEnvironment(const FakeEnvironment& other)
      : variables_(std::make_shared<std::map<std::string, std::string>>(*other.variables_)) {}
  FakeEnvironment& operator=(const FakeEnvironment& other) {
    *variables_ = *other.variables_;
    return *this;
  }

  FakeEnvironment& set(const std::string& name, const std::string& value) {
    (*variables_)[name] = value;
    return *this;
  }
  FakeEnvironment& unset(const std::string& name) {
    variables_->erase(name);
    return *this;
  }
  /// A reader of this environment as it is at each call (later `set`s are seen).
  platform::EnvironmentReader reader() const {
    return [variables = variables_](const std::string& name) -> std::optional<std::string> {
      const auto it = variables->find(name);
      if (it == variables->end() || it->second.empty()) return std::nullopt;
      return it->second;
    };
  }

 private:
  std::shared_ptr<std::map<std::string, std::string>> variables_ =
      std::make_shared<std::map<std::string, std::string>>();
};

}  // namespace kelvora::testing
