#pragma once
// Test helper: run a program from an argument list and capture its output.

#include <map>
#include <string>
#include <vector>

namespace kelvora::testing {

struct Captured {
  int status = -1;
  std::string out;
  std::string err;
};

/// Runs `argv` with `input` on standard input; `env` entries are added to (or, with an
/// empty value, removed from) the inherited environment.
Captured run_program(const std::vector<std::string>& argv, const std::string& input = {},
                     const std::map<std::string, std::string>& env = {},
                     const std::string& cwd = {});

}  // namespace kelvora::testing
