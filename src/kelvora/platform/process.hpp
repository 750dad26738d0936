#pragma once
// Process seam: child programs start from an argument list, never through a shell.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvora::platform {

struct ProcessResult {
  int exit_code = 0;  ///< 127 when the program was not found
  std::string stdout_text;
  std::string stderr_text;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  /// Runs `argv` (argv[0] looked up on PATH) with output captured and standard input
  /// from /dev/null. A missing program gives exit code 127 and a "not found" standard
  /// error; a child killed by a signal gives 128 + the signal number. Past `timeout` the
  /// child is killed and an `Error` of kind "TimeoutError" is thrown; any other launch
  /// failure throws an `Error` of kind "OSError".
  virtual ProcessResult run(const std::vector<std::string>& argv,
                            std::optional<std::chrono::seconds> timeout = std::nullopt) = 0;
  /// Runs `argv` with the terminal handed over; returns the exit code (127 when missing).
  /// Ctrl-C reaches the child; the caller ignores it until the child ends.
  virtual int run_interactive(const std::vector<std::string>& argv) = 0;
  /// Full path of `program` on PATH, or nothing.
  virtual std::optional<std::string> which(const std::string& program) = 0;
};

std::shared_ptr<ProcessRunner> default_process_runner();

}  // namespace kelvora::platform
