// The HTTP client behind a corporate-style proxy with a private CA, as the cloud adapters'
// end-to-end tests use it.

#include <gtest/gtest.h>

#include "kelvora/platform/http.hpp"
#include "support/fake_internet.hpp"
#include "support/scoped_env.hpp"

namespace kelvora::platform {
namespace {

using kelvora::testing::FakeInternet;
using kelvora::testing::ScopedEnv;

HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  request.timeout = std::chrono::seconds(20);
  return request;
}

class FakeInternetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net_.host("management.azure.com").Get("/x", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("loopback answer for " + req.get_header_value("Host"), "text/plain");
    });
    net_.start();
    env_.apply(net_.environment());
  }
  FakeInternet net_{{"management.azure.com", "oauth2.googleapis.com"}};
  ScopedEnv env_;
};

TEST_F(FakeInternetTest, ReachesACloudHostThroughTheProxyTrustingThePrivateCa) {
  const auto response = default_http_client()->send(get("https://management.azure.com/x"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "loopback answer for management.azure.com");
  EXPECT_EQ(net_.connects(), std::vector<std::string>{"management.azure.com:443"});
}

TEST_F(FakeInternetTest, CurlCaBundleNamesTheTrustedCaToo) {
  env_.unset("SSL_CERT_FILE").set("CURL_CA_BUNDLE", net_.ca_file());
  EXPECT_EQ(default_http_client()->send(get("https://management.azure.com/x")).status, 200);
}

TEST_F(FakeInternetTest, RefusesTheServerWhenItsCaIsNotTrusted) {
  env_.unset("SSL_CERT_FILE");  // the system's CAs only
  try {
    default_http_client()->send(get("https://management.azure.com/x"));
    ADD_FAILURE() << "a certificate from an unknown CA was accepted";
  } catch (const HttpError& error) {
    EXPECT_NE(std::string(error.what()).find("certificate"), std::string::npos) << error.what();
  }
}

TEST_F(FakeInternetTest, RefusesAnotherCaNamedByTheVariables) {
  kelvora::testing::TestCertificates other({"management.azure.com"});
  env_.set("SSL_CERT_FILE", other.ca_file());
  EXPECT_THROW(default_http_client()->send(get("https://management.azure.com/x")), HttpError);
}

TEST_F(FakeInternetTest, TheProxyRefusesHostsItDoesNotServe) {
  EXPECT_THROW(default_http_client()->send(get("https://example.com/")), HttpError);
  EXPECT_EQ(net_.connects(), std::vector<std::string>{"example.com:443"});
}

}  // namespace
}  // namespace kelvora::platform
