#include "kelvora/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/text.hpp"

extern char** environ;

namespace kelvora::platform {

namespace {

constexpr int EXIT_NOT_FOUND = 127;
constexpr int EXIT_SIGNAL_BASE = 128;
constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr int POLL_FOREVER = -1;
/// Search path used when PATH is unset (the C library's default).
constexpr const char* DEFAULT_PATH = "/usr/local/bin:/usr/bin:/bin";

[[noreturn]] void os_error(const std::string& what, int err) {
  throw Error(fmt::format("{}: {}", what, std::strerror(err)), "OSError");
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end;
  Fd write_end;
};

Pipe make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) os_error("cannot create a pipe", errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

struct SpawnAttributes {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  SpawnAttributes() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
  out.push_back(nullptr);
  return out;
}

struct Ending {
  int exit_code = 0;
  int signal = 0;
};

Ending ending_of(int status) {
  if (WIFEXITED(status)) return {WEXITSTATUS(status), 0};
  if (WIFSIGNALED(status)) return {EXIT_SIGNAL_BASE + WTERMSIG(status), WTERMSIG(status)};
  return {EXIT_SIGNAL_BASE, 0};
}

Ending wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) os_error("cannot wait for a child process", errno);
  }
  return ending_of(status);
}

bool is_executable_file(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

/// Spawns `argv`; returns the child's pid, or nothing when the program does not exist.
std::optional<pid_t> spawn(const std::vector<std::string>& argv, SpawnAttributes& spawn_attributes) {
  if (argv.empty() || argv.front().empty()) throw InvalidArgumentError("cannot run an empty command line");
  auto args = c_argv(argv);
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, args[0], &spawn_attributes.actions, &spawn_attributes.attributes,
                                 args.data(), environ);
  if (err == ENOENT || err == ENOTDIR) return std::nullopt;
  if (err != 0) os_error(fmt::format("cannot run {}", kelvora::quoted(argv.front())), err);
  return pid;
}

class PosixProcessRunner final : public ProcessRunner {
 public:
  ProcessResult run(const std::vector<std::string>& argv, std::optional<std::chrono::seconds> timeout) override {
    return capture(argv, timeout, nullptr);
  }

  ProcessResult run_until(const std::vector<std::string>& argv, const StopCondition& stop) override {
    return capture(argv, std::nullopt, stop ? &stop : nullptr);
  }

  int run_interactive(const std::vector<std::string>& argv) override {
    SpawnAttributes spawn_attributes;
    // Like system(): while the child owns the terminal, Ctrl-C is its business, not ours.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_setsigdefault(&spawn_attributes.attributes, &defaults);
    posix_spawnattr_setflags(&spawn_attributes.attributes, POSIX_SPAWN_SETSIGDEF);
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction old_int{};
    struct sigaction old_quit{};
    ::sigaction(SIGINT, &ignore, &old_int);
    ::sigaction(SIGQUIT, &ignore, &old_quit);
    struct Restore {
      struct sigaction& int_action;
      struct sigaction& quit_action;
      ~Restore() {
        ::sigaction(SIGINT, &int_action, nullptr);
        ::sigaction(SIGQUIT, &quit_action, nullptr);
      }
    } restore{old_int, old_quit};
    const auto pid = spawn(argv, spawn_attributes);
    if (!pid) return EXIT_NOT_FOUND;
    return wait_for(*pid).exit_code;
  }

  std::optional<std::string> which(const std::string& program) override {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) {
      if (is_executable_file(program)) return program;
      return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    for (const auto& dir : split(path != nullptr ? path : DEFAULT_PATH, ':')) {
      // An empty entry means the current folder, as the shells read it.
      const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
      if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
  }

 private:
  static ProcessResult capture(const std::vector<std::string>& argv, std::optional<std::chrono::seconds> timeout,
                               const StopCondition* stop) {
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    SpawnAttributes spawn_attributes;
    posix_spawn_file_actions_addopen(&spawn_attributes.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&spawn_attributes.actions, out.write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&spawn_attributes.actions, err.write_end.get(), STDERR_FILENO);
    const auto pid = spawn(argv, spawn_attributes);
    if (!pid) return ProcessResult{EXIT_NOT_FOUND, "", fmt::format("{}: command not found\n", argv.front())};
    out.write_end.reset();
    err.write_end.reset();

    ProcessResult result;
    const auto deadline = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
    std::array<pollfd, 2> fds{pollfd{out.read_end.get(), POLLIN, 0}, pollfd{err.read_end.get(), POLLIN, 0}};
    std::array<std::string*, 2> sinks{&result.stdout_text, &result.stderr_text};
    std::string buffer(READ_CHUNK, '\0');
    int open_pipes = 2;
    while (open_pipes > 0) {
      int wait_ms = POLL_FOREVER;
      if (deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          ::kill(*pid, SIGKILL);
          wait_for(*pid);
          throw Error(fmt::format("{} timed out after {} seconds", kelvora::quoted(argv.front()), timeout->count()),
                      "TimeoutError");
        }
        wait_ms = static_cast<int>(left.count());
      }
      const int ready = ::poll(fds.data(), fds.size(), wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        ::kill(*pid, SIGKILL);
        wait_for(*pid);
        os_error("cannot read a child's output", error);
      }
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
        if (n > 0) {
          sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
          if (stop != nullptr && sinks[i] == &result.stderr_text && (*stop)(result.stderr_text)) {
            // What the child's own children still write is of no interest: stop reading.
            ::kill(*pid, SIGKILL);
            const Ending ending = wait_for(*pid);
            result.exit_code = ending.exit_code;
            result.signal = ending.signal;
            result.stopped = true;
            return result;
          }
        } else if (n == 0 || errno != EINTR) {
          fds[i].fd = -1;  // poll ignores negative descriptors
          --open_pipes;
        }
      }
    }
    const Ending ending = wait_for(*pid);
    result.exit_code = ending.exit_code;
    result.signal = ending.signal;
    return result;
  }
};

}  // namespace

std::string signal_text(const ProcessResult& result) {
  if (result.signal <= 0) return {};
  const char* name = ::sigabbrev_np(result.signal);
  if (name == nullptr) return fmt::format("killed by signal {}", result.signal);
  return fmt::format("killed by signal {} (SIG{})", result.signal, name);
}

std::shared_ptr<ProcessRunner> default_process_runner() { return std::make_shared<PosixProcessRunner>(); }

}  // namespace kelvora::platform
