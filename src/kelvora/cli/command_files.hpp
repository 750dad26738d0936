#pragma once
// The files a command reads and writes: scan dumps given as input, and outputs that may
// be standard output.

#include <optional>
#include <string>
#include <string_view>

#include "kelvora/cli/command.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/engine/result.hpp"

namespace kelvora::cli {

/// The output argument that names standard output.
inline constexpr std::string_view STANDARD_OUTPUT_ARGUMENT = "-";

inline bool is_standard_output(std::string_view argument) { return argument == STANDARD_OUTPUT_ARGUMENT; }

/// Checks, before the long work, that the output `argument` can be written (creating its
/// missing folders). On failure prints one error line and returns false: the caller ends
/// with `EXIT_USAGE`.
bool check_output(const std::string& argument, CommandContext& context);

/// The writer for an output argument: standard output for "-", else the path.
files::OutputWriter open_output(const std::string& argument, CommandContext& context);

/// Reads a scan dump given on the command line. A dump that cannot be read or is not a
/// scan dump prints one error line ("error: Kind: message") and gives nothing: the caller
/// ends with `EXIT_USAGE`. Every command that reads a dump says the same for the same fault.
std::optional<engine::ScanResult> read_dump_argument(const std::string& path, CommandContext& context);

}  // namespace kelvora::cli
