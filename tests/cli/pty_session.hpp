#pragma once
// Runs the built kelvora binary on a pseudo-terminal, so that it sees a real terminal on
// standard input and output, and lets a test wait for text and type answers.

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace kelvora::testing {

class PtySession {
 public:
  /// Starts kelvora with `args` in `cwd` on a terminal `columns` wide; `env` entries are set
  /// (or, when empty, removed). Unless `env` says otherwise the terminal is a capable one
  /// (TERM=xterm-256color) in a UTF-8 locale, whatever the tests run in.
  PtySession(std::vector<std::string> args, const std::map<std::string, std::string>& env, const std::string& cwd,
             unsigned short columns = 120) {
    args.insert(args.begin(), KELVORA_BINARY);
    std::map<std::string, std::string> settings = {{"TERM", "xterm-256color"}, {"LC_ALL", "C.UTF-8"}};
    for (const auto& [key, value] : env) settings[key] = value;
    winsize size{};
    size.ws_row = 40;
    size.ws_col = columns;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      for (const auto& [key, value] : settings) {
        if (value.empty())
          ::unsetenv(key.c_str());
        else
          ::setenv(key.c_str(), value.c_str(), 1);
      }
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~PtySession() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (master_ >= 0) ::close(master_);
  }
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  bool started() const { return pid_ > 0; }

  /// Reads until `text` has appeared after what earlier calls consumed; false on time-out
  /// or end of output.
  bool expect(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto at = output_.find(text, consumed_);
      if (at != std::string::npos) {
        consumed_ = at + text.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
    }
  }

  void type(const std::string& text) { (void)!::write(master_, text.data(), text.size()); }

  /// Reads to the end and returns the exit status.
  int finish() {
    while (read_some(120000)) {
    }
    return wait();
  }

  const std::string& output() const { return output_; }

 private:
  bool read_some(int timeout_ms) {
    pollfd fd{master_, POLLIN, 0};
    if (::poll(&fd, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;  // EIO once the child has closed the terminal
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int wait() {
    if (pid_ <= 0) return status_;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string output_;
  std::size_t consumed_ = 0;
};

}  // namespace kelvora::testing
