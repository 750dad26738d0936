#pragma once
// An isolated AWS environment for tests: HOME, the shared files and every AWS_* variable
// the client reads point into a temporary folder, and instance metadata is off unless a
// test points it at loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "kelvora/cloud/aws/sdk/retry.hpp"
#include "kelvora/cloud/aws/sdk/session.hpp"
#include "kelvora/core/files.hpp"
#include "platform/test_support.hpp"
#include "support/fake_environment.hpp"
#include "support/recording_sleeper.hpp"

namespace kelvora::testing {

inline constexpr const char* TEST_ACCESS_KEY = "AKIDTESTKEYEXAMPLE01";
inline constexpr const char* TEST_SECRET_KEY = "secret/Kelvora+Test+Key+0123456789abcdef";


/// Points HOME and the AWS shared files into `home` and turns instance metadata off, in
/// either kind of environment (a fake one or the sealed process environment).
template <typename Environment>
void use_home_for_aws(Environment& env, const TempDir& home) {
  env.set("HOME", home.path().string())
      .set("AWS_CONFIG_FILE", (home / "aws-config").string())
      .set("AWS_SHARED_CREDENTIALS_FILE", (home / "aws-credentials").string())
      .set("AWS_EC2_METADATA_DISABLED", "true");
}

/// An AWS environment of its own (a `FakeEnvironment` handed to every session made through
/// `session_options()`), with HOME, the shared files and instance metadata set up.
class AwsEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // libcurl reads these from the process; a developer's proxy would see loopback calls.
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"})
      process_env.unset(name);
    use_home_for_aws(env, home);
  }

  void write_config(const std::string& text) { files::write_atomic(home / "aws-config", text); }
  void write_credentials(const std::string& text) { files::write_atomic(home / "aws-credentials", text); }

  /// Session options that read `env`.
  cloud::aws::sdk::SessionOptions session_options() const {
    cloud::aws::sdk::SessionOptions options;
    options.environment = env.reader();
    return options;
  }
  /// Client options on a new session that reads `env`.
  cloud::aws::sdk::ClientOptions client_options() const {
    cloud::aws::sdk::ClientOptions options;
    options.session = std::make_shared<cloud::aws::sdk::Session>(session_options());
    return options;
  }

  TempDir home;
  FakeEnvironment env;
  ScopedEnv process_env;
};

/// For code that builds its clients the way a command does, from the process environment:
/// the process environment itself is sealed (AWS variables and proxies cleared, HOME and
/// the shared files in a temporary folder) and restored afterwards.
class AwsProcessEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_SECURITY_TOKEN",
          "AWS_CREDENTIAL_EXPIRATION", "AWS_PROFILE", "AWS_DEFAULT_PROFILE", "AWS_REGION", "AWS_DEFAULT_REGION",
          "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_EC2", "AWS_ENDPOINT_URL_CLOUDWATCH", "AWS_ENDPOINT_URL_PRICING",
          "AWS_ENDPOINT_URL_STS", "AWS_ENDPOINT_URL_IAM", "AWS_ENDPOINT_URL_SSM", "AWS_ENDPOINT_URL_S3",
          "AWS_ENDPOINT_URL_SSO", "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN",
          "AWS_ROLE_SESSION_NAME", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_CONTAINER_CREDENTIALS_FULL_URI",
          "AWS_CONTAINER_AUTHORIZATION_TOKEN", "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE",
          "AWS_EC2_METADATA_SERVICE_ENDPOINT", "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "AWS_MAX_ATTEMPTS",
          "http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"})
      env.unset(name);
    use_home_for_aws(env, home);
  }

  void write_config(const std::string& text) { files::write_atomic(home / "aws-config", text); }
  void write_credentials(const std::string& text) { files::write_atomic(home / "aws-credentials", text); }

  TempDir home;
  ScopedEnv env;
};

/// True when `text` contains none of the secrets.
inline ::testing::AssertionResult leaks_none(const std::string& text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (!secret.empty() && text.find(secret) != std::string::npos) {
      return ::testing::AssertionFailure() << "secret leaked into: " << text;
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kelvora::testing
