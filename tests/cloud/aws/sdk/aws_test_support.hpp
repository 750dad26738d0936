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


/// An AWS environment of its own (a `FakeEnvironment` handed to every session made through
/// `session_options()`), with HOME, the shared files and instance metadata set up.
class AwsEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // libcurl reads these from the process; a developer's proxy would see loopback calls.
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"})
      process_env.unset(name);
    env.set("HOME", home.path().string())
        .set("AWS_CONFIG_FILE", (home / "aws-config").string())
        .set("AWS_SHARED_CREDENTIALS_FILE", (home / "aws-credentials").string())
        .set("AWS_EC2_METADATA_DISABLED", "true");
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
