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

AtomicWriter::AtomicWriter(std::filesystem::path path) : path_(std::move(path)) {
  const auto parent = path_.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) os_error("cannot create folder", parent, ec.value());
  }
  temp_ = (parent.empty() ? std::filesystem::path(".") : parent) / ("." + path_.filename().string() + ".tmp-XXXXXX");
  fd_ = ::mkstemp(temp_.data());
  if (fd_ < 0) os_error("cannot write", path_, errno);
  // mkstemp creates 0600; give the file the permissions the umask allows, as open() would.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd_, 0666 & ~mask);
}

AtomicWriter::~AtomicWriter() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(temp_.c_str());
  }
}

void AtomicWriter::append(std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      os_error("cannot write", path_, errno);
    }
    written += static_cast<std::size_t>(n);
  }
}

void AtomicWriter::commit() {
  const int fd = fd_;
  fd_ = -1;
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp_.c_str());
    os_error("cannot write", path_, err);
  }
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp_.c_str());
    os_error("cannot write", path_, err);
  }
}

void write_atomic(const std::filesystem::path& path, std::string_view content) {
  AtomicWriter writer(path);
  writer.append(content);
  writer.commit();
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
