#pragma once
// What every command body shares: the two consoles and the exit status it sets.

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <string>

#include "kelvora/term/console.hpp"

namespace kelvora::cli {

/// Exit statuses of the command line.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;  ///< ran, but could not do its work
inline constexpr int EXIT_USAGE = 2;   ///< invalid input or a parser usage error

struct CommandContext {
  term::Console& out;
  term::Console& err;
  int exit_status = EXIT_OK;
};

/// A dump argument: an existing file that this process may read, or `-` for standard
/// input. Checked by the parser, so a bad path is a usage error before the command body runs.
inline CLI::Option* add_readable_file_checks(CLI::Option* option) {
  return option->type_name("FILE")
      ->check(CLI::Validator(
          [](std::string& path) -> std::string {
            if (path == "-") return {};  // standard input
            std::string checked = path;
            if (std::string missing = CLI::ExistingFile(checked); !missing.empty()) return missing;
            if (::access(path.c_str(), R_OK) != 0) return "File is not readable: " + path;
            return {};
          },
          ""));
}

/// A pair of flags that turn a setting on and off. The help names the one in force when
/// neither is given, since a flag pair has no value to show as its default.
inline CLI::Option* add_flag_pair(CLI::App& command, const std::string& on, const std::string& off, bool& value,
                                  const std::string& help) {
  return command.add_flag(on + ",!" + off, value, help + " [default: " + (value ? on : off) + "]");
}

/// "kelvora {version}", for `kelvora version` and `kelvora --version`.
void print_version(term::Console& out);

void add_version_command(CLI::App& app, CommandContext& context);
void add_scan_command(CLI::App& app, CommandContext& context);
void add_report_command(CLI::App& app, CommandContext& context);
void add_whoami_command(CLI::App& app, CommandContext& context);
void add_sync_command(CLI::App& app, CommandContext& context);
void add_bootstrap_command(CLI::App& app, CommandContext& context);

}  // namespace kelvora::cli
