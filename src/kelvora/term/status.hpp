#pragma once
// The transient status line with a spinner.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelvora/core/log.hpp"
#include "kelvora/core/progress.hpp"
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

  /// Shows `detail` after the text ("scanning all… AWS: 1,820/4,000 instances"); an empty
  /// detail shows the text alone.
  void set_detail(std::string detail);

  /// While alive, shows the discovery counts of every cloud as the line's detail, one
  /// after another ("AWS: 1,820/4,000 instances  Azure: 12/300 VMs").
  class DiscoveryProgress {
   public:
    explicit DiscoveryProgress(StatusLine& line);
    ~DiscoveryProgress();
    DiscoveryProgress(const DiscoveryProgress&) = delete;
    DiscoveryProgress& operator=(const DiscoveryProgress&) = delete;

   private:
    StatusLine& line_;
    std::vector<progress::Count> counts_;  // in the order the clouds first reported
    progress::Listener previous_;
  };

 private:
  void animate();
  void draw_locked();
  void clear_locked();

  Console& console_;
  std::string text_;
  std::string detail_;
  bool active_ = false;
  std::size_t frame_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
  log::LineWriter previous_writer_;
};

}  // namespace kelvora::term
