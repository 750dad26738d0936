#include "kelvora/cli/command_files.hpp"

#include <cstdio>
#include <exception>
#include <new>

#include "kelvora/core/errors.hpp"

namespace kelvora::cli {

bool check_output(const std::string& argument, CommandContext& context) {
  if (is_standard_output(argument)) return true;
  try {
    files::check_writable(argument);
    return true;
  } catch (const std::exception& error) {
    term::print_error(context.err, short_error(error));
    return false;
  }
}

files::OutputWriter open_output(const std::string& argument, CommandContext& context) {
  if (!is_standard_output(argument)) return files::OutputWriter(argument);
  // The writer goes to the descriptor directly: nothing buffered may come after it.
  context.out.flush();
  std::fflush(stdout);
  return files::OutputWriter::standard_output();
}

std::optional<engine::ScanResult> read_dump_argument(const std::string& path, CommandContext& context) {
  try {
    return engine::read_scan_dump(path);
  } catch (const std::bad_alloc&) {
    throw;  // not a fault of the dump
  } catch (const std::exception& error) {
    term::print_error(context.err, short_error(error));
    return std::nullopt;
  }
}

}  // namespace kelvora::cli
