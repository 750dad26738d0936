#include "kelvora/cli/app.hpp"
#include "kelvora/cli/command.hpp"

namespace kelvora::cli {

void print_version(term::Console& out) {
  out.print("kelvora " + out.styled(VERSION, term::Style{.bold = true, .color = term::Color::Cyan}));
}

void add_version_command(CLI::App& app, CommandContext& context) {
  auto* command = app.add_subcommand("version", "Print the installed Kelvora version and exit.");
  command->callback([&context] {
    print_version(context.out);
    context.exit_status = EXIT_OK;
  });
}

}  // namespace kelvora::cli
