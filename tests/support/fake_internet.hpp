#pragma once
// A "fake internet" on loopback: cloud host names served by local HTTPS servers, reached
// the way an operator behind a corporate proxy reaches them (HTTPS_PROXY pointing at a
// CONNECT proxy, a private CA trusted through SSL_CERT_FILE). Nothing leaves 127.0.0.1:
// the proxy refuses every host it was not given.
//
//   kelvora::testing::FakeInternet net({"management.azure.com", "prices.azure.com"});
//   net.host("management.azure.com").Get("/x", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content(R"({"ok":true})", "application/json");
//   });
//   net.start();
//   kelvora::testing::ScopedEnv env;  // support/scoped_env.hpp
//   env.apply(net.environment());
//   // ... the product's default_http_client() now reaches https://management.azure.com/x
//
// `environment()` gives the variables for the process environment (HTTPS_PROXY,
// https_proxy, SSL_CERT_FILE; NO_PROXY/no_proxy and CURL_CA_BUNDLE empty = unset), so the
// same map also fits an injected environment reader. `ca_file()` is the CA to trust;
// `connects()` lists the CONNECT targets the proxy saw (refused ones included).
// Needs the `openssl` command (the test CA and leaf certificate are made with it).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace kelvora::testing {

/// A private CA and one server certificate signed by it, as PEM files in a temporary
/// folder that lives as long as this object.
class TestCertificates {
 public:
  /// `hosts`: DNS names for the leaf certificate's subjectAltName (127.0.0.1 is always added).
  explicit TestCertificates(const std::vector<std::string>& hosts) {
    std::string alt_names = "IP:127.0.0.1";
    for (const auto& host : hosts) {
      if (host.empty() || host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string::npos)
        throw std::invalid_argument("not a lower-case host name: " + host);
      alt_names += ",DNS:" + host;
    }
    write(dir_ / "ca.cnf",
          "[req]\ndistinguished_name = dn\nprompt = no\nx509_extensions = ca_ext\n"
          "[dn]\nCN = kelvora test CA\n"
          "[ca_ext]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\n"
          "subjectKeyIdentifier = hash\n");
    write(dir_ / "leaf.cnf",
          "[req]\ndistinguished_name = dn\nprompt = no\n"
          "[dn]\nCN = " + (hosts.empty() ? std::string("127.0.0.1") : hosts.front()) + "\n"
          "[leaf_ext]\nbasicConstraints = critical, CA:FALSE\nkeyUsage = critical, digitalSignature\n"
          "extendedKeyUsage = serverAuth\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n"
          "subjectAltName = " + alt_names + "\n");
    openssl({"req", "-x509", "-config", path("ca.cnf"), "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-sha256"});
    openssl({"req", "-new", "-config", path("leaf.cnf"), "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", path("leaf.key"), "-out", path("leaf.csr")});
    openssl({"x509", "-req", "-in", path("leaf.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
             "-set_serial", "2", "-days", "2", "-sha256", "-extfile", path("leaf.cnf"), "-extensions", "leaf_ext",
             "-out", path("leaf.pem")});
  }

  std::string ca_file() const { return path("ca.pem"); }
  std::string cert_file() const { return path("leaf.pem"); }
  std::string key_file() const { return path("leaf.key"); }

 private:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static void write(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file) << text;
  }
  static void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    const Captured made = run_program(args);
    if (made.status != 0) throw std::runtime_error("openssl " + args[1] + " failed: " + made.err);
  }
  TempDir dir_;
};

/// A loopback proxy that answers CONNECT "host:port" by tunnelling to the loopback port
/// mapped for it, and refuses (403) everything else. At most `MAX_TUNNELS` tunnels at a
/// time; `stop()` (or the destructor) closes them all and joins every thread.
class ConnectProxy {
 public:
  static constexpr int MAX_TUNNELS = 32;
  static constexpr std::size_t MAX_REQUEST_HEAD = 8 * 1024;
  static constexpr int POLL_INTERVAL_MS = 50;
  static constexpr auto REQUEST_HEAD_TIMEOUT = std::chrono::seconds(5);

  /// `routes`: "host:port" → loopback port.
  explicit ConnectProxy(std::map<std::string, int> routes) : routes_(std::move(routes)) {}
  ~ConnectProxy() { stop(); }
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  void start() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0) throw std::runtime_error("cannot open the proxy socket");
    sockaddr_in address = loopback(0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, MAX_TUNNELS) != 0)
      throw std::runtime_error("cannot listen on loopback");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  void stop() {
    stopping_ = true;
    if (accept_thread_.joinable()) accept_thread_.join();
    for (auto& tunnel : tunnels_)
      if (tunnel.thread.joinable()) tunnel.thread.join();
    tunnels_.clear();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  /// Every CONNECT target asked for, in order.
  std::vector<std::string> connects() const {
    std::lock_guard lock(mutex_);
    return connects_;
  }

 private:
  struct Tunnel {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  /// Relayed pieces go out at once, as they arrived, instead of waiting on an ACK.
  static void set_no_delay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  void accept_loop() {
    while (!stopping_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, POLL_INTERVAL_MS) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      set_no_delay(client);
      reap();
      if (static_cast<int>(tunnels_.size()) >= MAX_TUNNELS) {
        send_all(client, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
        ::close(client);
        continue;
      }
      auto& tunnel = tunnels_.emplace_back();
      tunnel.thread = std::thread([this, client, &tunnel] {
        serve(client);
        ::close(client);
        tunnel.done = true;
      });
    }
  }

  void reap() {
    for (auto it = tunnels_.begin(); it != tunnels_.end();) {
      if (it->done) {
        it->thread.join();
        it = tunnels_.erase(it);
      } else {
        ++it;
      }
    }
  }

  /// Reads the request head; empty when the client sent none in time or too much.
  std::string read_head(int client) {
    std::string head;
    const auto deadline = std::chrono::steady_clock::now() + REQUEST_HEAD_TIMEOUT;
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (stopping_ || std::chrono::steady_clock::now() > deadline || head.size() > MAX_REQUEST_HEAD) return {};
      pollfd ready{client, POLLIN, 0};
      if (::poll(&ready, 1, POLL_INTERVAL_MS) <= 0) continue;
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return {};
      head.append(buffer, static_cast<std::size_t>(got));
    }
    return head;
  }

  void serve(int client) {
    const std::string head = read_head(client);
    const auto line_end = head.find("\r\n");
    if (line_end == std::string::npos) return;
    const std::string line = head.substr(0, line_end);
    if (line.rfind("CONNECT ", 0) != 0) {
      send_all(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    const std::string target = line.substr(8, line.find(' ', 8) - 8);
    {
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

  void relay(int client, int upstream) {
    pollfd ends[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buffer[16 * 1024];
    while (!stopping_) {
      if (::poll(ends, 2, POLL_INTERVAL_MS) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if ((ends[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t got = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
        if (got <= 0 || !send_all(ends[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(got)))) return;
      }
    }
  }

  std::map<std::string, int> routes_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::list<Tunnel> tunnels_;  // a list: a running thread holds a reference to its entry
  mutable std::mutex mutex_;
  std::vector<std::string> connects_;
};

/// HTTPS servers for the given host names (port 443 each) behind a `ConnectProxy`.
class FakeInternet {
 public:
  explicit FakeInternet(const std::vector<std::string>& hosts) : certificates_(hosts) {
    for (const auto& name : hosts) {
      auto server = std::make_unique<httplib::SSLServer>(certificates_.cert_file().c_str(),
                                                         certificates_.key_file().c_str());
      if (!server->is_valid()) throw std::runtime_error("cannot load the test certificate");
      // One request per connection: a kept-alive connection would hold up `stop()`.
      server->set_keep_alive_max_count(1);
      // Without it a reply written in two pieces waits on the client's delayed ACK (~40 ms).
      server->set_tcp_nodelay(true);
      servers_.emplace(name, std::move(server));
    }
  }
  ~FakeInternet() { stop(); }
  FakeInternet(const FakeInternet&) = delete;
  FakeInternet& operator=(const FakeInternet&) = delete;

  /// The server answering for `name`; register handlers before `start()`.
  httplib::SSLServer& host(const std::string& name) {
    const auto it = servers_.find(name);
    if (it == servers_.end()) throw std::invalid_argument("not a host of this fake internet: " + name);
    return *it->second;
  }

  void start() {
    std::map<std::string, int> routes;
    for (auto& [name, server] : servers_) {
      const int port = server->bind_to_any_port("127.0.0.1");
      if (port <= 0) throw std::runtime_error("cannot bind a loopback port");
      routes.emplace(name + ":443", port);
      threads_.emplace_back([raw = server.get()] { raw->listen_after_bind(); });
      while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    proxy_ = std::make_unique<ConnectProxy>(std::move(routes));
    proxy_->start();
  }

  void stop() {
    if (proxy_) proxy_->stop();  // closes the tunnels first, so no server waits on one
    for (auto& [name, server] : servers_) server->stop();
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
    threads_.clear();
  }

  std::string ca_file() const { return certificates_.ca_file(); }
  std::string proxy_url() const { return proxy_ ? proxy_->url() : std::string(); }
  std::vector<std::string> connects() const { return proxy_ ? proxy_->connects() : std::vector<std::string>{}; }

  /// The variables that send the product's HTTPS calls here; an empty value means "unset".
  std::map<std::string, std::string> environment() const {
    return {{"HTTPS_PROXY", proxy_url()}, {"https_proxy", proxy_url()}, {"SSL_CERT_FILE", certificates_.ca_file()},
            {"SSL_CERT_DIR", ""},         {"CURL_CA_BUNDLE", ""},       {"NO_PROXY", ""},
            {"no_proxy", ""},             {"ALL_PROXY", ""},            {"all_proxy", ""}};
  }

 private:
  TestCertificates certificates_;
  std::map<std::string, std::unique_ptr<httplib::SSLServer>> servers_;
  std::vector<std::thread> threads_;
  std::unique_ptr<ConnectProxy> proxy_;
};

}  // namespace kelvora::testing
