#pragma once
// Help pages laid out for the console they are printed on.

#include <CLI/CLI.hpp>

#include <string>

#include "kelvora/term/console.hpp"

namespace kelvora::cli {

/// CLI11's help layout with every text wrapped at the console's width (descriptions of
/// options and commands in their own column) and flag names shown as they are typed.
class HelpFormatter : public CLI::Formatter {
 public:
  explicit HelpFormatter(const term::Console& console) : console_(console) {}

  std::string make_option(const CLI::Option* option, bool is_positional) const override;
  std::string make_option_name(const CLI::Option* option, bool is_positional) const override;
  std::string make_subcommand(const CLI::App* command) const override;
  std::string make_description(const CLI::App* app) const override;
  std::string make_footer(const CLI::App* app) const override;

 private:
  /// "  {name}" padded to the name column, then `description` wrapped in the column beside it.
  std::string entry(const std::string& name, const std::string& description) const;
  /// `text` wrapped at the console's width.
  std::string paragraphs(const std::string& text) const;

  const term::Console& console_;
};

}  // namespace kelvora::cli
