#include "kelvora/platform/environment.hpp"

#include <cstdlib>
#include <memory>
#include <utility>

namespace kelvora::platform {

EnvironmentReader process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string{value};
  };
}

EnvironmentReader environment_from(std::map<std::string, std::string> variables) {
  auto shared = std::make_shared<const std::map<std::string, std::string>>(std::move(variables));
  return [shared](const std::string& name) -> std::optional<std::string> {
    const auto it = shared->find(name);
    if (it == shared->end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

}  // namespace kelvora::platform
