#pragma once
// A loopback CONNECT proxy: tunnels "host:port" to the loopback port mapped for it and
// refuses every other target (403; 405 for anything but CONNECT). Without routes it refuses
// everything, which makes it the proxy of tests that must not reach the internet.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvora::testing {

/// A loopback proxy that answers CONNECT "host:port" by tunnelling to the loopback port
/// mapped for it, and refuses (403) everything else. At most `MAX_TUNNELS` tunnels at a
/// time; `stop()` (or the destructor) closes them all and joins every thread.
class ConnectProxy {
 public:
  // A client keeps a pooled connection per host and worker: a fleet read with 16 requests in
  // flight over seven hosts holds about a hundred tunnels open.
  static constexpr int MAX_TUNNELS = 128;
  static constexpr std::size_t MAX_REQUEST_HEAD = 8 * 1024;
  static constexpr int POLL_INTERVAL_MS = 50;
  static constexpr auto REQUEST_HEAD_TIMEOUT = std::chrono::seconds(5);

  /// `routes`: "host:port" → loopback port.
  explicit ConnectProxy(std::map<std::string, int> routes) : routes_(std::move(routes)) {}
  ~ConnectProxy() { stop(); }
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  void start();
  void stop();

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  /// Every CONNECT target asked for, in order.
  std::vector<std::string> connects() const;

 private:
  struct Tunnel {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void accept_loop();
  void reap();
  /// Reads the request head; empty when the client sent none in time or too much.
  std::string read_head(int client);
  void serve(int client);
  void relay(int client, int upstream);

  std::map<std::string, int> routes_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::list<Tunnel> tunnels_;  // a list: a running thread holds a reference to its entry
  mutable std::mutex mutex_;
  std::vector<std::string> connects_;
};

}  // namespace kelvora::testing
