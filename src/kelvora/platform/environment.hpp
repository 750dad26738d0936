#pragma once
// Environment seam: code that reads settings from environment variables takes a reader, so
// tests hand it a map instead of changing the process environment.

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace kelvora::platform {

/// The value of a variable, nothing when it is unset or empty.
using EnvironmentReader = std::function<std::optional<std::string>(const std::string& name)>;

/// Reads the process environment at each call.
EnvironmentReader process_environment();

/// Reads only `variables` (an empty value counts as unset).
EnvironmentReader environment_from(std::map<std::string, std::string> variables);

/// `reader` when set, else the process environment.
inline EnvironmentReader environment_or_process(const EnvironmentReader& reader) {
  return reader ? reader : process_environment();
}

}  // namespace kelvora::platform
