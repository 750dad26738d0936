#pragma once
// An output written on a helper thread while the caller goes on: a dump of a large estate
// takes seconds, most of them the disk's, which the caller can use to show its summary.

#include <exception>
#include <functional>
#include <thread>

namespace kelvora::files {

class BackgroundWrite {
 public:
  /// Starts `write` on a helper thread. SIGPIPE stays blocked there: a reader that goes away
  /// gives `write` an error to report, and the process's own handling of the signal is
  /// left as it is.
  explicit BackgroundWrite(std::function<void()> write);
  /// Waits for the helper; an error it ended with is dropped (`finish` reports it).
  ~BackgroundWrite();
  BackgroundWrite(const BackgroundWrite&) = delete;
  BackgroundWrite& operator=(const BackgroundWrite&) = delete;

  /// Waits for the helper and throws the error `write` ended with, if any.
  void finish();

 private:
  std::exception_ptr error_;
  std::thread thread_;
};

}  // namespace kelvora::files
