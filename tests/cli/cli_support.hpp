#pragma once
// Runs the built kelvora binary in a scratch folder with a scratch HOME.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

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
    };
    for (const auto& [key, value] : extra_env) env[key] = value;
    return run_program(args, input, env, dir_.path().string());
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

}  // namespace kelvora::testing
