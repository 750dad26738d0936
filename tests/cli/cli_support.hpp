#pragma once
// Runs the built kelvora binary in a scratch folder with a scratch HOME, behind a loopback
// proxy that refuses every host: a run that would reach a real cloud fails the way an offline
// machine's does, here and on a machine with internet. A test that serves a cloud passes its
// own proxy (FakeInternet::environment()) in `extra_env`.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/connect_proxy.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace kelvora::testing {

/// The lines of `text` that begin with "error:" (log lines may come before them).
inline std::vector<std::string> error_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (text.compare(start, 6, "error:") == 0) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class KelvoraRunner {
 public:
  KelvoraRunner() { refusing_proxy_.start(); }

  Captured run(std::vector<std::string> args, const std::map<std::string, std::string>& extra_env = {},
               const std::string& input = {}) const {
    args.insert(args.begin(), KELVORA_BINARY);
    std::map<std::string, std::string> env = {
        {"HOME", (dir_ / "home").string()},
        {"KELVORA_CONFIG_HOME", (dir_ / "config").string()},
        {"NO_COLOR", "1"},
        {"COLUMNS", "120"},
        // The expectations are the UTF-8 output, whatever locale the tests run in.
        {"LC_ALL", "C.UTF-8"},
        // Nothing here may reach a real cloud.
        {"AWS_EC2_METADATA_DISABLED", "true"},
        // An unreachable AWS endpoint fails each of the price queries at once, not after back-off.
        {"AWS_MAX_ATTEMPTS", "1"},
        {"AWS_ACCESS_KEY_ID", ""},
        {"AWS_SECRET_ACCESS_KEY", ""},
        {"AWS_PROFILE", ""},
        {"GOOGLE_APPLICATION_CREDENTIALS", ""},
        {"NO_GCE_CHECK", "true"},
        {"CLOUDSDK_CONFIG", (dir_ / "gcloud").string()},
        // Every proxy variable curl, Python and the cloud tools read; loopback peers (moto,
        // s3rver) stay direct.
        {"HTTPS_PROXY", refusing_proxy_.url()},
        {"https_proxy", refusing_proxy_.url()},
        {"HTTP_PROXY", refusing_proxy_.url()},
        {"http_proxy", refusing_proxy_.url()},
        {"ALL_PROXY", refusing_proxy_.url()},
        {"all_proxy", refusing_proxy_.url()},
        {"NO_PROXY", LOOPBACK_HOSTS},
        {"no_proxy", LOOPBACK_HOSTS},
    };
    for (const auto& [key, value] : extra_env) env[key] = value;
    return run_program(args, input, env, dir_.path().string());
  }
  const TempDir& dir() const { return dir_; }
  /// The hosts ("host:port") the runs asked the refusing proxy for, in order.
  std::vector<std::string> refused() const { return refusing_proxy_.connects(); }

 private:
  static constexpr const char* LOOPBACK_HOSTS = "127.0.0.1,localhost,::1";
  TempDir dir_;
  ConnectProxy refusing_proxy_{{}};
};

}  // namespace kelvora::testing
