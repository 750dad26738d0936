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

/// A dump argument: an existing file that this process may read. Checked by the parser, so
/// a bad path is a usage error before the command body runs.
inline CLI::Option* add_readable_file_checks(CLI::Option* option) {
  return option->type_name("FILE")
      ->check(CLI::Validator(CLI::ExistingFile).description(""))
      ->check(CLI::Validator(
          [](std::string& path) -> std::string {
            if (::access(path.c_str(), R_OK) != 0) return "File is not readable: " + path;
            return {};
          },
          ""));
}

void add_version_command(CLI::App& app, CommandContext& context);
void add_scan_command(CLI::App& app, CommandContext& context);
void add_report_command(CLI::App& app, CommandContext& context);
void add_whoami_command(CLI::App& app, CommandContext& context);
void add_sync_command(CLI::App& app, CommandContext& context);
void add_bootstrap_command(CLI::App& app, CommandContext& context);

}  // namespace kelvora::cli
