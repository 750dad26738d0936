#include "kelvora/cli/app.hpp"

#include <algorithm>
#include <exception>

#include "kelvora/cli/command.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/term/console.hpp"

namespace kelvora::cli {

namespace {

constexpr const char* APP_HELP = "Kelvora — multi-cloud workload placement & rightsizing (fat client).";

// The deepest subcommand the parser had reached, for usage lines.
const CLI::App* innermost(const CLI::App& app) {
  const CLI::App* current = &app;
  while (true) {
    const auto selected = current->get_subcommands();
    if (selected.empty()) return current;
    current = selected.front();
  }
}

std::string command_path(const CLI::App& app, const CLI::App* target) {
  std::string path = app.get_name();
  const CLI::App* current = &app;
  while (current != target) {
    current = current->get_subcommands().front();
    path += " " + current->get_name();
  }
  return path;
}

int usage_error(const CLI::App& app, const CLI::ParseError& error, CommandContext& context) {
  const CLI::App* where = innermost(app);
  const std::string path = command_path(app, where);
  const bool has_commands = !where->get_subcommands({}).empty();
  context.err.print("Usage: " + path + " [OPTIONS]" + (has_commands ? " COMMAND [ARGS]..." : ""));
  context.err.print("Try '" + path + " --help' for help.");
  context.err.print();
  context.err.print(context.err.styled("Error:", term::RED) + " " + std::string(trim(error.what())));
  return EXIT_USAGE;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  CommandContext context{term::console(), term::err_console()};
  CLI::App app(APP_HELP, "kelvora");
  app.require_subcommand(0, 1);
  app.fallthrough(false);
  add_version_command(app, context);
  add_scan_command(app, context);
  add_report_command(app, context);
  add_whoami_command(app, context);
  add_bootstrap_command(app, context);
  add_sync_command(app, context);

  try {
    if (args.empty()) {
      context.out.write(app.help());
      return EXIT_OK;
    }
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
    if (app.get_subcommands().empty()) {
      // Options alone (none exist besides --help) run nothing: show what there is.
      context.out.write(app.help());
    }
    return context.exit_status;
  } catch (const CLI::CallForHelp&) {
    context.out.write(app.help());
    return EXIT_OK;
  } catch (const CLI::CallForAllHelp&) {
    context.out.write(app.help("", CLI::AppFormatMode::All));
    return EXIT_OK;
  } catch (const CLI::ParseError& error) {
    return usage_error(app, error, context);
  } catch (const std::exception& error) {
    term::print_error(context.err, short_error(error));
    return EXIT_FAILED;
  } catch (...) {
    term::print_error(context.err, "UnknownError: an unexpected failure stopped the command");
    return EXIT_FAILED;
  }
}

}  // namespace kelvora::cli
