#pragma once
// Process seam: child programs start from an argument list, never through a shell.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::platform {

struct ProcessResult {
  int exit_code = 0;  ///< 127 when the program was not found
  std::string stdout_text;
  std::string stderr_text;
  int signal = 0;        ///< the signal that ended the child; 0 when it exited by itself
  bool stopped = false;  ///< ended by the runner because the caller's stop condition held
};

/// "killed by signal 9 (SIGKILL)" for a child a signal ended; empty otherwise.
std::string signal_text(const ProcessResult& result);

/// Looks at the standard error a child has written so far; true ends the child at once.
using StopCondition = std::function<bool(std::string_view stderr_so_far)>;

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
  /// Like `run` without a time-out, but kills the child (SIGKILL) as soon as `stop` holds
  /// for the standard error received so far, and returns what was captured up to then
  /// with `stopped` set, without waiting for the child's own descendants. A tool that says
  /// early that it cannot succeed, then goes on retrying, is stopped that way. Runners
  /// that cannot watch the output run the child to its end.
  virtual ProcessResult run_until(const std::vector<std::string>& argv, const StopCondition& /*stop*/) {
    return run(argv);
  }
  /// Runs `argv` with the terminal handed over; returns the exit code (127 when missing).
  /// Ctrl-C reaches the child; the caller ignores it until the child ends.
  virtual int run_interactive(const std::vector<std::string>& argv) = 0;
  /// Full path of `program` on PATH, or nothing.
  virtual std::optional<std::string> which(const std::string& program) = 0;
};

std::shared_ptr<ProcessRunner> default_process_runner();

}  // namespace kelvora::platform
