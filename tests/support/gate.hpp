#pragma once
// Holds a loopback handler back (a reply that must come "too late") until the test has seen
// the client give up, instead of sleeping a fixed time and making every run wait it out:
//
//   LoopbackServer loopback;
//   Gate late;  // after the server: it opens before the server stops
//   loopback.server.Get("/slow", [hold = late.holder()](const httplib::Request&, httplib::Response& res) {
//     hold();
//     res.set_content("late", "text/plain");
//   });
//   ... the client times out ...
//   late.open();
//
// A handler waits at most `LONGEST_HOLD`, so a test that fails before opening still ends.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace kelvora::testing {

class Gate {
 public:
  static constexpr auto LONGEST_HOLD = std::chrono::seconds(20);

  Gate() = default;
  ~Gate() { open(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void open() {
    {
      std::lock_guard lock(state_->mutex);
      state_->open = true;
    }
    state_->opened.notify_all();
  }

  /// What a handler calls to wait for `open()`; it shares the gate's state, so it stays
  /// valid in a server thread that outlives this object.
  std::function<void()> holder() const {
    return [state = state_] {
      std::unique_lock lock(state->mutex);
      state->opened.wait_for(lock, LONGEST_HOLD, [&] { return state->open; });
    };
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kelvora::testing
