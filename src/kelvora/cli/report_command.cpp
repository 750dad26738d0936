#include <unistd.h>

#include <filesystem>

#include "kelvora/cli/command.hpp"
#include "kelvora/cli/command_files.hpp"
#include "kelvora/engine/result.hpp"
#include "kelvora/report/render.hpp"

namespace kelvora::cli {

namespace {

constexpr const char* REPORT_HELP = "Render a previously-saved scan as a self-contained HTML report.";
constexpr const char* REPORT_DETAILS =
    "Renders a saved scan as a self-contained HTML report from a local JSON file produced by "
    "`kelvora scan --json …` (or fetched with `kelvora sync pull`). No cloud is contacted; the page has no "
    "scripts and no external resources, so it can be mailed, attached to a ticket or printed.";

struct ReportOptions {
  std::string from;
  std::string output = "kelvora-report.html";
  std::string title = "Kelvora scan report";
};

int run_report(const ReportOptions& options, CommandContext& context) {
  const auto result = read_dump_argument(options.from, context);
  if (!result) return EXIT_USAGE;
  if (!check_output(options.output, context)) return EXIT_USAGE;
  const std::string page = report::render_html_page(*result, options.title);
  auto writer = open_output(options.output, context);
  writer.append(page);
  writer.commit();
  // On standard output the page stands alone.
  if (!is_standard_output(options.output))
    term::print_success(context.out, "wrote report to " + context.out.styled(options.output, term::BOLD));
  return EXIT_OK;
}

}  // namespace

void add_report_command(CLI::App& app, CommandContext& context) {
  auto options = std::make_shared<ReportOptions>();
  auto* command = app.add_subcommand("report", REPORT_HELP);
  command->footer(REPORT_DETAILS);
  add_readable_file_checks(
      command->add_option("--from", options->from, "Path to a JSON scan dump produced by `kelvora scan --json …`.")->required());
  command->add_option("--output,-o", options->output, "Where to write the HTML report.")
      ->type_name("FILE")
      ->capture_default_str();
  command->add_option("--title", options->title, "Headline shown at the top of the report.")->capture_default_str();
  command->callback([options, &context] { context.exit_status = run_report(*options, context); });
}

}  // namespace kelvora::cli
