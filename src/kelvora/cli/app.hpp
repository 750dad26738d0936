#pragma once
// The command tree.

#include <string>
#include <vector>

namespace kelvora::cli {

inline constexpr const char* VERSION = "1.0.0";

/// Runs the program on `args` (without the program name) and returns the exit status.
/// Never throws: an unexpected failure ends with an error report on standard error.
int run(const std::vector<std::string>& args);

}  // namespace kelvora::cli
