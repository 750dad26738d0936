#include "kelvora/core/background_write.hpp"

#include <pthread.h>
#include <signal.h>

#include <utility>

namespace kelvora::files {

BackgroundWrite::BackgroundWrite(std::function<void()> write) {
  thread_ = std::thread([this, write = std::move(write)] {
    sigset_t pipe_signal;
    ::sigemptyset(&pipe_signal);
    ::sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    try {
      write();
    } catch (...) {
      error_ = std::current_exception();
    }
  });
}

BackgroundWrite::~BackgroundWrite() {
  if (thread_.joinable()) thread_.join();
}

void BackgroundWrite::finish() {
  if (thread_.joinable()) thread_.join();
  if (auto error = std::exchange(error_, nullptr)) std::rethrow_exception(error);
}

}  // namespace kelvora::files
