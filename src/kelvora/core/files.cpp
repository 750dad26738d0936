#include "kelvora/core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kelvora/core/errors.hpp"

namespace kelvora::files {

namespace {

[[noreturn]] void os_error(std::string_view what, const std::filesystem::path& path, int err) {
  throw Error(fmt::format("{} '{}': {}", what, path.string(), std::strerror(err)), "OSError");
}

}  // namespace

void write_atomic(const std::filesystem::path& path, std::string_view content) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) os_error("cannot create folder", parent, ec.value());
  }
  std::string temp = (parent.empty() ? std::filesystem::path(".") : parent) /
                     ("." + path.filename().string() + ".tmp-XXXXXX");
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) os_error("cannot write", path, errno);
  // mkstemp creates 0600; give the file the usual permissions the umask allows.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      os_error("cannot write", path, err);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    os_error("cannot write", path, err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    os_error("cannot write", path, err);
  }
}

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) os_error("cannot read", path, errno);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) os_error("cannot read", path, errno);
  return buffer.str();
}

}  // namespace kelvora::files
