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

/// The whole file as bytes. Throws `Error` (kind "OSError") naming the path.
std::string read(const std::filesystem::path& path);

}  // namespace kelvora::files
