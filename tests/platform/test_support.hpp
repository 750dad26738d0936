#pragma once
// Loopback HTTP servers and environment helpers shared by the platform and cloud tests.

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include "support/httplib_warm_up.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvora::testing {

/// Blocks until `server` (listening on another thread) accepts connections.
template <class Server>
void wait_until_running(Server& server) {
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

/// An httplib server on 127.0.0.1 and a free port, listening from construction to
/// destruction. Register handlers on `server` before calling `start()`.
class LoopbackServer {
 public:
  // One request per connection: a kept-alive connection would hold up `stop()`.
  LoopbackServer() { server.set_keep_alive_max_count(1); }
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server server;

  void start() {
    warm_up_httplib();
    port_ = server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    wait_until_running(server);
  }
  void stop() {
    if (thread_.joinable()) {
      server.stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int port_ = 0;
  std::thread thread_;
};



}  // namespace kelvora::testing
