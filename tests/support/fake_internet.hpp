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

#include <httplib.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/connect_proxy.hpp"
#include "support/temp_dir.hpp"

namespace kelvora::testing {

/// A private CA and one server certificate signed by it, as PEM files in a temporary
/// folder that lives as long as this object.
class TestCertificates {
 public:
  /// `hosts`: DNS names for the leaf certificate's subjectAltName (127.0.0.1 is always added).
  explicit TestCertificates(const std::vector<std::string>& hosts);

  std::string ca_file() const { return path("ca.pem"); }
  std::string cert_file() const { return path("leaf.pem"); }
  std::string key_file() const { return path("leaf.key"); }

 private:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  TempDir dir_;
};

/// HTTPS servers for the given host names (port 443 each) behind a `ConnectProxy`.
class FakeInternet {
 public:
  explicit FakeInternet(const std::vector<std::string>& hosts);
  ~FakeInternet() { stop(); }
  FakeInternet(const FakeInternet&) = delete;
  FakeInternet& operator=(const FakeInternet&) = delete;

  /// The server answering for `name`; register handlers before `start()`.
  httplib::SSLServer& host(const std::string& name);

  void start();
  void stop();

  std::string ca_file() const { return certificates_.ca_file(); }
  std::string proxy_url() const { return proxy_ ? proxy_->url() : std::string(); }
  std::vector<std::string> connects() const { return proxy_ ? proxy_->connects() : std::vector<std::string>{}; }

  /// The variables that send the product's HTTPS calls here; an empty value means "unset".
  std::map<std::string, std::string> environment() const;

 private:
  TestCertificates certificates_;
  std::map<std::string, std::unique_ptr<httplib::SSLServer>> servers_;
  std::vector<std::thread> threads_;
  std::unique_ptr<ConnectProxy> proxy_;
};

}  // namespace kelvora::testing
