#pragma once
// Whole-file reads and writes.

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvora::files {

/// Writes one output in pieces. What the path names decides how:
/// - nothing yet, or a regular file: the bytes go to a temporary file in the same folder,
///   which replaces the target on `commit()`, so a reader never sees half a file and a
///   failed write leaves the old file in place. Missing parent folders are created; an
///   existing file keeps its permission bits (and owner, where the process may set it).
/// - a symbolic link: the same, on the file at the end of its chain of links, so the link
///   itself stays (a dangling link gets its target created).
/// - a character device, a FIFO or a socket: the bytes are written straight to it, since
///   there is no file to replace (/dev/null, /dev/stdout, a pipe).
/// - a folder or a block device: refused.
/// Every failure, including a write error of a device (ENOSPC of /dev/full), throws `Error`
/// (kind "OSError") naming the path as given.
class OutputWriter {
 public:
  explicit OutputWriter(const std::filesystem::path& path);
  /// Writes to this process's standard output (file descriptor 1), which it never closes.
  static OutputWriter standard_output();
  ~OutputWriter();
  OutputWriter(OutputWriter&& other) noexcept;
  OutputWriter& operator=(OutputWriter&&) = delete;
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  void append(std::string_view bytes);
  /// Flushes and, for a file, renames the temporary file over the target. An uncommitted
  /// writer removes its temporary file.
  void commit();

 private:
  OutputWriter() = default;

  std::string name_;                ///< the path as given, for messages
  std::filesystem::path target_;    ///< what the temporary file replaces; empty for a stream
  std::string temp_;                ///< the temporary file; empty for a stream
  int fd_ = -1;
  int temp_slot_ = -1;             ///< where the interrupt handler finds `temp_`; -1 for none
  bool owns_fd_ = true;
  std::size_t written_ = 0;        ///< bytes appended to the temporary file
  std::size_t written_back_ = 0;   ///< of which the disk has been asked to take
};

/// Writes `content` to `path` whole, as `OutputWriter` does.
void write_atomic(const std::filesystem::path& path, std::string_view content);

/// Checks, before any long work, that `OutputWriter(path)` could write: the parent folders
/// of a file are created and a temporary file is made and removed beside it; a device or
/// FIFO must be writable by this process. Throws `Error` (kind "OSError") otherwise.
void check_writable(const std::filesystem::path& path);

/// The whole file as bytes. Throws `Error` (kind "OSError") naming the path, also when the
/// path is a folder.
std::string read(const std::filesystem::path& path);

}  // namespace kelvora::files
