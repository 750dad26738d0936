/*
 * Makes a throwaway CA and server certificate with the openssl command, then runs one local HTTPS
 * server per host name behind a CONNECT proxy. The constructor builds the certificates first,
 * because each server loads the same leaf files. Handlers are registered through host(), then
 * start() binds a port per server and hands the proxy the map from "name:443" to those ports. A
 * client reaches a server through the variables from environment(), and stop() takes everything
 * down and joins the threads.
 */
#include "support/fake_internet.hpp"
#include "support/httplib_warm_up.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "support/subprocess.hpp"

namespace kelvora::testing {

namespace {

// The temporary stream is closed at the end of the statement, so the text is on disk before
// openssl reads the file.
void write(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; }

// Expects the subcommand as the first argument: once the program name is put in front, args[1]
// names it in the error.
void openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  const Captured made = run_program(args);
  if (made.status != 0) throw std::runtime_error("openssl " + args[1] + " failed: " + made.err);
}

}  // namespace

TestCertificates::TestCertificates(const std::vector<std::string>& hosts) {
  std::string alt_names = "IP:127.0.0.1";
  for (const auto& host : hosts) {
    // The names go unescaped into leaf.cnf, where a comma would begin another subjectAltName entry
    // and a line break another setting.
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
  // Self-signed through -x509; -nodes leaves the key without a passphrase, so nothing prompts for
  // one.
  openssl({"req", "-x509", "-config", path("ca.cnf"), "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-nodes", "-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-sha256"});
  openssl({"req", "-new", "-config", path("leaf.cnf"), "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-nodes", "-keyout", path("leaf.key"), "-out", path("leaf.csr")});
  // Needs the CA pair and the request from the two runs above. The request carries no extensions,
  // so subjectAltName gets into the certificate only through -extfile and -extensions.
  openssl({"x509", "-req", "-in", path("leaf.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
           "-set_serial", "2", "-days", "2", "-sha256", "-extfile", path("leaf.cnf"), "-extensions", "leaf_ext",
           "-out", path("leaf.pem")});
}

FakeInternet::FakeInternet(const std::vector<std::string>& hosts) : certificates_(hosts) {
  for (const auto& name : hosts) {
    auto server = std::make_unique<httplib::SSLServer>(certificates_.cert_file().c_str(),
                                                       certificates_.key_file().c_str());
    if (!server->is_valid()) throw std::runtime_error("cannot load the test certificate");
    // One request per connection: a kept-alive connection would hold up `stop()`.
    server->set_keep_alive_max_count(1);
    // Without it a reply written in two pieces waits on the client's delayed ACK (~40 ms).
    server->set_tcp_nodelay(true);
    // A repeated host name keeps its first server, as emplace does not replace an entry.
    servers_.emplace(name, std::move(server));
  }
}

httplib::SSLServer& FakeInternet::host(const std::string& name) {
  const auto it = servers_.find(name);
  if (it == servers_.end()) throw std::invalid_argument("not a host of this fake internet: " + name);
  return *it->second;
}

void FakeInternet::start() {
  warm_up_httplib();
  std::map<std::string, int> routes;
  for (auto& [name, server] : servers_) {
    // Binding before the thread starts makes the port known here, ready for the proxy's routes.
    const int port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("cannot bind a loopback port");
    routes.emplace(name + ":443", port);
    // The thread borrows the server, which servers_ owns; stop() joins the thread before the map
    // is destroyed.
    threads_.emplace_back([raw = server.get()] { raw->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  proxy_ = std::make_unique<ConnectProxy>(std::move(routes));
  proxy_->start();
}

void FakeInternet::stop() {
  if (proxy_) proxy_->stop();  // closes the tunnels first, so no server waits on one
  for (auto& [name, server] : servers_) server->stop();
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
  threads_.clear();
}

// Call after start(): until the proxy exists, proxy_url() is empty and both HTTPS proxy variables
// would read as unset.
std::map<std::string, std::string> FakeInternet::environment() const {
  return {{"HTTPS_PROXY", proxy_url()}, {"https_proxy", proxy_url()}, {"SSL_CERT_FILE", certificates_.ca_file()},
          {"SSL_CERT_DIR", ""},         {"CURL_CA_BUNDLE", ""},       {"NO_PROXY", ""},
          {"no_proxy", ""},             {"ALL_PROXY", ""},            {"all_proxy", ""}};
}

}  // namespace kelvora::testing
