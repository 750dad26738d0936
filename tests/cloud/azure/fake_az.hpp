#pragma once
// A fake `az` for adapter tests: a small shell script in a temporary folder put first on
// PATH. Each reply is chosen by a shell pattern over the arguments ("vm list-sizes*");
// every call is appended to a log, one line of arguments per call.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvora::testing {

// The answer of `az account show` / any command when nobody is signed in.
inline constexpr const char* AZ_NOT_LOGGED_IN = "ERROR: Please run 'az login' to setup account.\n";

// What every `az vm` command of Debian 12's azure-cli 2.45 prints (shortened traceback).
inline constexpr const char* AZ_COMPUTE_MODULE_MISSING =
    "ERROR: The command failed with an unexpected error. Here is the traceback:\n"
    "ERROR: No module named 'azure.mgmt.compute.v2022_11_01'\n"
    "Traceback (most recent call last):\n"
    "  File \"/usr/lib/python3/dist-packages/knack/cli.py\", line 233, in invoke\n"
    "ModuleNotFoundError: No module named 'azure.mgmt.compute.v2022_11_01'\n"
    "To check existing issues, please visit: https://github.com/Azure/azure-cli/issues\n";

class FakeAz {
 public:
  struct Reply {
    std::string pattern;
    int exit_code = 0;
    std::string out;
    std::string err;
  };

  FakeAz() { std::filesystem::create_directories(dir_.path() / "bin"); }

  /// Adds a reply; the first pattern that matches the arguments wins.
  FakeAz& on(std::string pattern, std::string out, int exit_code = 0, std::string err = {}) {
    replies_.push_back({std::move(pattern), exit_code, std::move(out), std::move(err)});
    return *this;
  }

  /// Writes the script and puts its folder first on PATH for the life of this object.
  void install() {
    std::ostringstream script;
    script << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << log_path().string() << "'\ncase \"$*\" in\n";
    for (std::size_t i = 0; i < replies_.size(); ++i) {
      const auto out = dir_.path() / ("reply" + std::to_string(i) + ".out");
      const auto err = dir_.path() / ("reply" + std::to_string(i) + ".err");
      std::ofstream(out) << replies_[i].out;
      std::ofstream(err) << replies_[i].err;
      script << "  " << shell_pattern(replies_[i].pattern) << ") cat '" << out.string() << "'; cat '" << err.string()
             << "' >&2; exit " << replies_[i].exit_code << ";;\n";
    }
    script << "esac\necho \"fake az: no reply for: $*\" >&2\nexit 2\n";
    const auto path = dir_.path() / "bin" / "az";
    std::ofstream(path) << script.str();
    ::chmod(path.c_str(), 0755);
    std::ofstream(log_path()).close();
    const char* old_path = std::getenv("PATH");
    env_.set("PATH", (dir_.path() / "bin").string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
  }

  std::filesystem::path bin_dir() const { return dir_.path() / "bin"; }

  /// The argument lines of every call so far.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::size_t count(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& line : calls())
      if (line.rfind(prefix, 0) == 0) ++n;
    return n;
  }

 private:
  // The pattern's text quoted, its '*' left as the shell's wildcard.
  static std::string shell_pattern(const std::string& pattern) {
    std::string out = "'";
    for (const char c : pattern) {
      if (c == '*')
        out += "'*'";
      else if (c == '\'')
        out += "'\\''";
      else
        out += c;
    }
    return out + "'";
  }
  std::filesystem::path log_path() const { return dir_.path() / "calls.log"; }
  TempDir dir_;
  ScopedEnv env_;
  std::vector<Reply> replies_;
};

}  // namespace kelvora::testing
