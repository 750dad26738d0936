#include "kelvora/cli/help_formatter.hpp"

#include <algorithm>

#include "kelvora/core/text.hpp"
#include "kelvora/term/table.hpp"

namespace kelvora::cli {

namespace {

/// On a very narrow console descriptions still get this many columns (and overflow).
constexpr std::size_t MIN_DESCRIPTION_WIDTH = 20;
constexpr std::size_t NAME_INDENT = 2;

// CLI11 marks a flag's negated names with the value they set ("--no-show-bucket{false}");
// the help shows names as they are typed.
std::string without_flag_values(const std::string& names) {
  std::string out;
  bool in_value = false;
  for (const char c : names) {
    if (c == '{') in_value = true;
    if (!in_value) out += c;
    if (c == '}') in_value = false;
  }
  return out;
}

}  // namespace

std::string HelpFormatter::entry(const std::string& name, const std::string& description) const {
  const std::string shown = std::string(NAME_INDENT, ' ') + console_.in_charset(name);
  const std::size_t column = get_column_width();
  const std::size_t width = static_cast<std::size_t>(console_.width());
  const std::size_t text_width = std::max(MIN_DESCRIPTION_WIDTH, width > column ? width - column : 0);
  std::string out = shown;
  if (description.empty()) return out + '\n';
  const std::size_t used = display_width(shown);
  if (used >= column) {
    out += '\n' + std::string(column, ' ');
  } else {
    out += std::string(column - used, ' ');
  }
  const auto lines = term::wrap_text(console_.in_charset(description), text_width);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n' + std::string(lines[i].empty() ? 0 : column, ' ');
    out += lines[i];
  }
  return out + '\n';
}

std::string HelpFormatter::paragraphs(const std::string& text) const {
  return join(term::wrap_text(console_.in_charset(text), static_cast<std::size_t>(console_.width())), "\n");
}

std::string HelpFormatter::make_option(const CLI::Option* option, bool is_positional) const {
  return entry(make_option_name(option, is_positional) + make_option_opts(option), make_option_desc(option));
}

std::string HelpFormatter::make_option_name(const CLI::Option* option, bool is_positional) const {
  return without_flag_values(CLI::Formatter::make_option_name(option, is_positional));
}

std::string HelpFormatter::make_subcommand(const CLI::App* command) const {
  return entry(command->get_display_name(true), command->get_description());
}

std::string HelpFormatter::make_description(const CLI::App* app) const {
  return paragraphs(CLI::Formatter::make_description(app));
}

std::string HelpFormatter::make_footer(const CLI::App* app) const {
  return paragraphs(CLI::Formatter::make_footer(app));
}

}  // namespace kelvora::cli
