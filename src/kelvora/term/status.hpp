#pragma once
// The transient status line with a spinner.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "kelvora/core/log.hpp"
#include "kelvora/term/console.hpp"

namespace kelvora::term {

/// Shows "⠋ {text}" on one line while alive and removes it when done. It animates only on
/// a terminal that can redraw a line (elsewhere, TERM=dumb included, it prints nothing); log
/// lines print above it without tearing. Outside a UTF-8 locale the spinner is a turning ASCII bar.
class StatusLine {
 public:
  StatusLine(Console& console, std::string text);
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  /// Removes the line now (also done by the destructor).
  void stop();

 private:
  void animate();
  void draw_locked();
  void clear_locked();

  Console& console_;
  std::string text_;
  bool active_ = false;
  std::size_t frame_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
  log::LineWriter previous_writer_;
};

}  // namespace kelvora::term
