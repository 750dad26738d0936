#pragma once
// Whole-file reads and writes.

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvora::files {

/// Writes `content` to `path` whole: parent folders are created, the text goes to a
/// temporary file in the same folder, which then replaces the target. A reader never sees
/// half a file, and a failed write leaves the old file in place. Throws `Error` (kind
/// "OSError") naming the path.
void write_atomic(const std::filesystem::path& path, std::string_view content);

/// Writes a file in pieces with the same guarantee as `write_atomic`: nothing replaces the
/// target until `commit()`, and an uncommitted writer removes its temporary file.
class AtomicWriter {
 public:
  explicit AtomicWriter(std::filesystem::path path);
  ~AtomicWriter();
  AtomicWriter(const AtomicWriter&) = delete;
  AtomicWriter& operator=(const AtomicWriter&) = delete;

  void append(std::string_view bytes);
  /// Flushes to disk and renames the temporary file over the target.
  void commit();

 private:
  std::filesystem::path path_;
  std::string temp_;
  int fd_ = -1;
};

/// The whole file as bytes. Throws `Error` (kind "OSError") naming the path.
std::string read(const std::filesystem::path& path);

}  // namespace kelvora::files
