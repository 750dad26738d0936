#include "kelvora/cli/app.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include "kelvora/cli/command.hpp"
#include "kelvora/cli/help_formatter.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/term/console.hpp"

namespace kelvora::cli {

namespace {

constexpr const char* APP_HELP = "Kelvora — multi-cloud workload placement & rightsizing (fat client).";
constexpr const char* VERSION_FLAG_HELP = "Print the installed Kelvora version and exit.";

/// A mistyped command gets a suggestion when it is this few edits away from a real one.
constexpr std::size_t MAX_SUGGESTION_EDITS = 2;
/// Shorter typed words are only completed (prefix), never corrected: "r" is too little to go on.
constexpr std::size_t MIN_PREFIX_LENGTH = 2;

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

// Edits (insert, delete, replace, swap two neighbours) that turn `a` into `b`.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t replace = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + replace});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// How far `name` is from what was typed, or nothing when it is too far to suggest. A name
// the word begins is nearest; a correction must keep part of the word.
std::optional<std::size_t> suggestion_cost(const std::string& word, const std::string& name) {
  if (word.size() >= MIN_PREFIX_LENGTH && name.starts_with(word)) return 0;
  const std::size_t edits = edit_distance(word, name);
  if (edits <= MAX_SUGGESTION_EDITS && edits < word.size()) return edits;
  return std::nullopt;
}

// The command of `where` that `typed` most likely meant (the first registered on a tie).
std::optional<std::string> nearest_command(const CLI::App& where, const std::string& typed) {
  const std::string word = to_lower(typed);
  std::optional<std::string> best;
  std::size_t best_cost = 0;
  for (const CLI::App* command : where.get_subcommands({})) {
    const auto cost = suggestion_cost(word, command->get_name());
    if (cost && (!best || *cost < best_cost)) {
      best = command->get_name();
      best_cost = *cost;
    }
  }
  return best;
}

// A word where `where` expects a command, none of its commands.
std::string unknown_command_message(const CLI::App& where, const std::string& typed) {
  if (const auto suggestion = nearest_command(where, typed))
    return fmt::format("unknown command {}; did you mean {}?", kelvora::quoted(typed), kelvora::quoted(*suggestion));
  std::vector<std::string> names;
  for (const CLI::App* command : where.get_subcommands({})) names.push_back(command->get_name());
  return fmt::format("unknown command {} (commands: {})", kelvora::quoted(typed), join(names, ", "));
}

int usage_error(const CLI::App& app, const CLI::ParseError& error, CommandContext& context) {
  const CLI::App* where = innermost(app);
  const std::string path = command_path(app, where);
  const bool has_commands = !where->get_subcommands({}).empty();
  std::string message(trim(error.what()));
  // Where a command was due, a word the parser left over is a mistyped command, whether
  // the parser then missed the command (sync) or found the word extra (kelvora itself).
  if (has_commands) {
    const std::vector<std::string> left = where->remaining();
    if (!left.empty() && !left.front().starts_with('-')) message = unknown_command_message(*where, left.front());
  }
  context.err.print("Usage: " + path + " [OPTIONS]" + (has_commands ? " COMMAND [ARGS]..." : ""));
  context.err.print("Try '" + path + " --help' for help.");
  context.err.print();
  context.err.print(context.err.styled("Error:", term::RED) + " " + message);
  return EXIT_USAGE;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  CommandContext context{term::console(), term::err_console()};
  CLI::App app(APP_HELP, "kelvora");
  // Set before the commands are added: each takes its parent's formatter.
  app.formatter(std::make_shared<HelpFormatter>(context.out));
  app.set_version_flag("--version", std::string(VERSION), VERSION_FLAG_HELP);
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
  } catch (const CLI::CallForVersion&) {
    print_version(context.out);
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
