#include "kelvora/core/files.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "kelvora/core/errors.hpp"

namespace kelvora::files {

namespace {

// Links followed before giving up, as the kernel does (its limit is 40).
constexpr int MAX_LINK_HOPS = 40;
// Bytes of the target's name kept in a temporary file's name, so that ".{name}.tmp-XXXXXX"
// stays within the 255 bytes a file name may have.
constexpr std::size_t MAX_TEMP_STEM = 200;
constexpr int STANDARD_OUTPUT_FD = 1;
constexpr const char* STANDARD_OUTPUT_NAME = "standard output";
constexpr std::size_t WRITE_BACK_SLICE = std::size_t{8} << 20;

[[noreturn]] void os_error(std::string_view what, std::string_view name, int err) {
  throw Error(fmt::format("{} '{}': {}", what, name, std::strerror(err)), "OSError");
}

// What the writer does with what a path names.
enum class Target { Missing, RegularFile, Stream, Socket, Folder, BlockDevice };

struct Resolved {
  std::filesystem::path path;  ///< after following every link
  Target target = Target::Missing;
  struct stat status {};
};

// Temporary files being written, so that SIGINT and SIGTERM remove them before the process
// ends: an interrupted dump must not leave a hidden file of hundreds of MB beside its target.
// The handler may only read what a signal can interrupt safely: fixed slots and atomics.
constexpr std::size_t MAX_TRACKED_TEMPS = 16;
enum SlotState : int { SLOT_FREE, SLOT_FILLING, SLOT_READY };
constexpr int NO_TEMP_SLOT = -1;
struct TrackedTemp {
  std::atomic<int> state{SLOT_FREE};
  char path[PATH_MAX]{};
};
TrackedTemp tracked_temps[MAX_TRACKED_TEMPS];

// The shell's status for a process ended by a signal.
constexpr int SIGNAL_EXIT_BASE = 128;

extern "C" void remove_temps_and_exit(int signal) {
  for (TrackedTemp& slot : tracked_temps)
    if (slot.state.load() == SLOT_READY) ::unlink(slot.path);
  ::_exit(SIGNAL_EXIT_BASE + signal);
}

// Only where the signals still do what they do by default: a caller that ignores or handles
// them (nohup, an embedding program) keeps its choice. Looked at on each write, so a signal
// restored to its default later is covered from then on.
void install_interrupt_cleanup() {
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  for (const int signal : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = remove_temps_and_exit;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
}

// A temporary file the handler removes; with every slot taken (-1) it is only removed as
// before. The writer keeps the slot it got: no other thread ever reads a slot's path, which
// its next owner may be writing.
int track_temp(const std::string& path) {
  if (path.size() >= PATH_MAX) return NO_TEMP_SLOT;
  install_interrupt_cleanup();
  for (std::size_t index = 0; index < MAX_TRACKED_TEMPS; ++index) {
    TrackedTemp& slot = tracked_temps[index];
    int expected = SLOT_FREE;
    if (!slot.state.compare_exchange_strong(expected, SLOT_FILLING)) continue;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    slot.state.store(SLOT_READY);
    return static_cast<int>(index);
  }
  return NO_TEMP_SLOT;
}

void untrack_temp(int& slot) {
  if (slot == NO_TEMP_SLOT) return;
  tracked_temps[static_cast<std::size_t>(slot)].state.store(SLOT_FREE);
  slot = NO_TEMP_SLOT;
}

// Follows `path` through its chain of symbolic links to what the last one names.
Resolved resolve(const std::filesystem::path& path, std::string_view name) {
  Resolved resolved;
  resolved.path = path;
  for (int hops = 0;; ++hops) {
    if (::lstat(resolved.path.c_str(), &resolved.status) != 0) {
      if (errno == ENOENT) return resolved;
      os_error("cannot write", name, errno);
    }
    if (!S_ISLNK(resolved.status.st_mode)) break;
    if (hops >= MAX_LINK_HOPS) os_error("cannot write", name, ELOOP);
    std::error_code ec;
    const auto link = std::filesystem::read_symlink(resolved.path, ec);
    if (ec) os_error("cannot write", name, ec.value());
    resolved.path = link.is_absolute() ? link : resolved.path.parent_path() / link;
  }
  const mode_t mode = resolved.status.st_mode;
  if (S_ISREG(mode))
    resolved.target = Target::RegularFile;
  else if (S_ISDIR(mode))
    resolved.target = Target::Folder;
  else if (S_ISBLK(mode))
    resolved.target = Target::BlockDevice;
  else if (S_ISSOCK(mode))
    resolved.target = Target::Socket;
  else
    resolved.target = Target::Stream;  // character device or FIFO
  return resolved;
}

void refuse_unwritable(const Resolved& resolved, std::string_view name) {
  if (resolved.target == Target::Folder) os_error("cannot write", name, EISDIR);
  if (resolved.target == Target::BlockDevice)
    throw Error(fmt::format("cannot write '{}': a block device is never written over", name), "OSError");
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

void create_parent_folders(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) os_error("cannot create folder", parent.string(), ec.value());
}

// A new, empty temporary file beside `path`; its name goes to `temp`.
int make_temp_beside(const std::filesystem::path& path, std::string& temp) {
  const std::string stem = path.filename().string().substr(0, MAX_TEMP_STEM);
  temp = (folder_of(path) / ("." + stem + ".tmp-XXXXXX")).string();
  return ::mkstemp(temp.data());
}

int connect_socket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// A reader that goes away must give an error to report, not end the process.
class PipeSignalIgnored {
 public:
  PipeSignalIgnored() {
    // A thread that blocks the signal gets the error without it, and may not change what
    // the other threads do with it.
    sigset_t blocked;
    active_ = ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0 || ::sigismember(&blocked, SIGPIPE) != 1;
    if (!active_) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &previous_);
  }
  ~PipeSignalIgnored() {
    if (active_) ::sigaction(SIGPIPE, &previous_, nullptr);
  }
  PipeSignalIgnored(const PipeSignalIgnored&) = delete;
  PipeSignalIgnored& operator=(const PipeSignalIgnored&) = delete;

 private:
  bool active_ = true;
  struct sigaction previous_ {};
};

}  // namespace

OutputWriter::OutputWriter(const std::filesystem::path& path) : name_(path.string()) {
  const Resolved resolved = resolve(path, name_);
  refuse_unwritable(resolved, name_);
  if (resolved.target == Target::Stream || resolved.target == Target::Socket) {
    fd_ = resolved.target == Target::Socket
              ? connect_socket(resolved.path)
              : ::open(resolved.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) os_error("cannot write", name_, errno);
    return;
  }
  target_ = resolved.path;
  if (resolved.target == Target::Missing) create_parent_folders(target_);
  fd_ = make_temp_beside(target_, temp_);
  if (fd_ < 0) os_error("cannot write", name_, errno);
  temp_slot_ = track_temp(temp_);
  if (resolved.target == Target::RegularFile) {
    // The replacement is the same file to its users: same owner where allowed, same bits.
    if (resolved.status.st_uid != ::geteuid() || resolved.status.st_gid != ::getegid()) {
      [[maybe_unused]] const int refused = ::fchown(fd_, resolved.status.st_uid, resolved.status.st_gid);
    }
    ::fchmod(fd_, resolved.status.st_mode & 07777);
  } else {
    // mkstemp creates 0600; give the file the permissions the umask allows, as open() would.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd_, 0666 & ~mask);
  }
}

OutputWriter OutputWriter::standard_output() {
  OutputWriter writer;
  writer.name_ = STANDARD_OUTPUT_NAME;
  writer.fd_ = STANDARD_OUTPUT_FD;
  writer.owns_fd_ = false;
  return writer;
}

OutputWriter::OutputWriter(OutputWriter&& other) noexcept
    : name_(std::move(other.name_)),
      target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(other.fd_),
      temp_slot_(other.temp_slot_),
      owns_fd_(other.owns_fd_),
      written_(other.written_),
      written_back_(other.written_back_) {
  other.fd_ = -1;
  other.temp_slot_ = NO_TEMP_SLOT;
  other.temp_.clear();
}

OutputWriter::~OutputWriter() {
  if (fd_ >= 0 && owns_fd_) ::close(fd_);
  if (fd_ >= 0 && !temp_.empty()) {
    ::unlink(temp_.c_str());
    untrack_temp(temp_slot_);
  }
}

void OutputWriter::append(std::string_view bytes) {
  if (fd_ < 0) throw Error(fmt::format("cannot write '{}': already closed", name_), "OSError");
  const PipeSignalIgnored guard;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      os_error("cannot write", name_, errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (temp_.empty()) return;
  written_ += bytes.size();
  // A large file would otherwise sit in memory until commit's fsync writes it all, with the
  // whole wait at the end; started a slice at a time, the disk writes while we format.
  if (written_ - written_back_ >= WRITE_BACK_SLICE) {
#ifdef __linux__
    ::sync_file_range(fd_, static_cast<off_t>(written_back_), static_cast<off_t>(written_ - written_back_),
                      SYNC_FILE_RANGE_WRITE);  // only a hint: commit's fsync reports any failure
#endif
    written_back_ = written_;
  }
}

void OutputWriter::commit() {
  const int fd = fd_;
  fd_ = -1;
  if (temp_.empty()) {
    // A stream: the bytes are already out; closing reports what the device still has to say.
    if (owns_fd_ && ::close(fd) != 0 && errno != EINTR) os_error("cannot write", name_, errno);
    return;
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp_.c_str());
    untrack_temp(temp_slot_);
    os_error("cannot write", name_, err);
  }
  const bool renamed = ::rename(temp_.c_str(), target_.c_str()) == 0;
  const int err = errno;
  if (!renamed) ::unlink(temp_.c_str());
  untrack_temp(temp_slot_);  // only now: until the rename the file is still ours to remove
  if (!renamed) os_error("cannot write", name_, err);
}

void write_atomic(const std::filesystem::path& path, std::string_view content) {
  OutputWriter writer(path);
  writer.append(content);
  writer.commit();
}

void check_writable(const std::filesystem::path& path) {
  const std::string name = path.string();
  const Resolved resolved = resolve(path, name);
  refuse_unwritable(resolved, name);
  if (resolved.target == Target::Stream) {
    if (::access(resolved.path.c_str(), W_OK) != 0) os_error("cannot write", name, errno);
    return;
  }
  if (resolved.target == Target::Socket) return;  // only connecting tells
  if (resolved.target == Target::Missing) create_parent_folders(resolved.path);
  std::string temp;
  const int fd = make_temp_beside(resolved.path, temp);
  if (fd < 0) os_error("cannot write", name, errno);
  ::close(fd);
  ::unlink(temp.c_str());
}

std::string read(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) os_error("cannot read", path.string(), EISDIR);
  std::ifstream in(path, std::ios::binary);
  if (!in) os_error("cannot read", path.string(), errno);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) os_error("cannot read", path.string(), errno);
  return buffer.str();
}

}  // namespace kelvora::files
