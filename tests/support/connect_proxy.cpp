/*
 * Runs a small HTTP CONNECT proxy on loopback that sends each requested target to a local port
 * listed in routes_. start opens the listener and an accept thread, which gives every client a
 * tunnel thread: serve reads the request, records the target, connects and hands both sockets to
 * relay. The threads share stopping_, which their loops check between short polls, and the list of
 * targets, which mutex_ guards. stop joins them all before it closes the listener.
 */
#include "support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace kelvora::testing {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

/// Relayed pieces go out at once, as they arrived, instead of waiting on an ACK.
void set_no_delay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// send may accept only part of the data, so it repeats with the rest. MSG_NOSIGNAL turns a closed
// peer into a false result instead of a SIGPIPE that could end the process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

void ConnectProxy::start() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) throw std::runtime_error("cannot open the proxy socket");
  // Port 0 lets the system choose a free port; getsockname below reads back which one it was.
  sockaddr_in address = loopback(0);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, MAX_TUNNELS) != 0)
    throw std::runtime_error("cannot listen on loopback");
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  accept_thread_ = std::thread([this] { accept_loop(); });
}

void ConnectProxy::stop() {
  stopping_ = true;
  // The accept thread adds and erases tunnels, so it has to be finished before the list is walked
  // here.
  if (accept_thread_.joinable()) accept_thread_.join();
  for (auto& tunnel : tunnels_)
    if (tunnel.thread.joinable()) tunnel.thread.join();
  tunnels_.clear();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

std::vector<std::string> ConnectProxy::connects() const {
  std::lock_guard lock(mutex_);
  return connects_;
}

void ConnectProxy::accept_loop() {
  while (!stopping_) {
    pollfd ready{listener_, POLLIN, 0};
    // The timeout brings the loop back to check stopping_ even when no client arrives.
    if (::poll(&ready, 1, POLL_INTERVAL_MS) <= 0) continue;
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    set_no_delay(client);
    // Finished tunnels are cleared first so that they do not count towards the limit.
    reap();
    if (static_cast<int>(tunnels_.size()) >= MAX_TUNNELS) {
      send_all(client, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
      ::close(client);
      continue;
    }
    auto& tunnel = tunnels_.emplace_back();
    // The thread keeps a reference to its list entry, so entries must not move while others are
    // added or erased. done is set last, so reap never waits long in join.
    tunnel.thread = std::thread([this, client, &tunnel] {
      serve(client);
      ::close(client);
      tunnel.done = true;
    });
  }
}

void ConnectProxy::reap() {
  for (auto it = tunnels_.begin(); it != tunnels_.end();) {
    if (it->done) {
      it->thread.join();
      it = tunnels_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string ConnectProxy::read_head(int client) {
  std::string head;
  const auto deadline = std::chrono::steady_clock::now() + REQUEST_HEAD_TIMEOUT;
  char buffer[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    // An empty result stands for every failure: shutdown, timeout, an oversized head or a closed
    // connection. serve then finds no line end and returns without an answer.
    if (stopping_ || std::chrono::steady_clock::now() > deadline || head.size() > MAX_REQUEST_HEAD) return {};
    pollfd ready{client, POLLIN, 0};
    if (::poll(&ready, 1, POLL_INTERVAL_MS) <= 0) continue;
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) return {};
    head.append(buffer, static_cast<std::size_t>(got));
  }
  return head;
}

void ConnectProxy::serve(int client) {
  const std::string head = read_head(client);
  const auto line_end = head.find("\r\n");
  if (line_end == std::string::npos) return;
  const std::string line = head.substr(0, line_end);
  if (line.rfind("CONNECT ", 0) != 0) {
    send_all(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  // Takes the text between "CONNECT " (8 characters) and the next space: "CONNECT a.test:443
  // HTTP/1.1" gives "a.test:443".
  const std::string target = line.substr(8, line.find(' ', 8) - 8);
  {
    // Recorded before the route lookup, so connects() also lists targets that were refused.
    std::lock_guard lock(mutex_);
    connects_.push_back(target);
  }
  const auto route = routes_.find(target);
  if (route == routes_.end()) {
    send_all(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(route->second);
  if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (upstream >= 0) ::close(upstream);
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  set_no_delay(upstream);
  // Bytes after the head (a client that did not wait for the answer) go upstream first.
  const std::string early = head.substr(head.find("\r\n\r\n") + 4);
  if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") && send_all(upstream, early))
    relay(client, upstream);
  ::close(upstream);
}

void ConnectProxy::relay(int client, int upstream) {
  pollfd ends[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  char buffer[16 * 1024];
  while (!stopping_) {
    if (::poll(ends, 2, POLL_INTERVAL_MS) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors are read as well: recv then reports the end or the failure, and the
      // tunnel closes.
      if ((ends[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
      // ends[1 - i] is the opposite side. When either end closes or fails, relaying stops in both
      // directions.
      if (got <= 0 || !send_all(ends[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(got)))) return;
    }
  }
}

}  // namespace kelvora::testing
