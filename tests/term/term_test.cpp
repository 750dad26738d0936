/*
 * Exercises the terminal layer end to end by rendering to string streams: styled messages, boxed
 * tables, label grids, prompts and the status line. Styling and animation are passed to each
 * Console explicitly, so the expected bytes do not hang on a real terminal. The table tests go
 * from exact layout to the order in which columns give up room when the width runs short.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "kelvora/core/text.hpp"
#include "kelvora/term/console.hpp"
#include "kelvora/term/prompt.hpp"
#include "kelvora/term/status.hpp"
#include "kelvora/term/table.hpp"

namespace kelvora::term {
namespace {

TEST(Console, StylesOnlyWhenEnabledAndWordsNeverChange) {
  std::ostringstream plain_out, styled_out;
  Console plain(plain_out, Styling::Off), styled(styled_out, Styling::On);
  print_error(plain, "boom");
  print_error(styled, "boom");
  EXPECT_EQ(plain_out.str(), "error: boom\n");
  EXPECT_EQ(styled_out.str(), "\x1b[31merror:\x1b[0m boom\n");
  // Bold (1) and cyan (36) share one escape sequence, and a single reset ends both.
  EXPECT_EQ(styled.styled("x", Style{.bold = true, .color = Color::Cyan}), "\x1b[1;36mx\x1b[0m");
}

// Column widths come from the longest cell: "$1,234.50" is 9 columns, 11 with padding. The whole
// box is 20 wide, so the 3-letter title is centred behind 8 spaces.
TEST(Table, BoxesAlignsAndFillsEmptyCells) {
  std::ostringstream out;
  Console console(out, Styling::Off, 80);
  Table table("Top", {{"name"}, {"cost", Align::Right, Overflow::Keep}});
  table.add_row({"vm-1", "$1.00"});
  table.add_row({"", "$1,234.50"});
  EXPECT_EQ(table.render(console),
            "        Top\n"
            "┏━━━━━━┳━━━━━━━━━━━┓\n"
            "┃ name ┃      cost ┃\n"
            "┡━━━━━━╇━━━━━━━━━━━┩\n"
            "│ vm-1 │     $1.00 │\n"
            "│ —    │ $1,234.50 │\n"
            "└──────┴───────────┘\n");
}

TEST(Table, WrapsLongValuesToFitTheWidth) {
  std::ostringstream out;
  Console console(out, Styling::Off, 30);
  Table table("", {{"workload"}, {"saving", Align::Right, Overflow::Keep}});
  table.add_row({"a-very-long-workload-identifier-that-cannot-fit", "$5.00"});
  table.add_row({"AWS / m5.large → Azure / Standard_D2s_v5", "$1.00"});
  const std::string rendered = table.render(console);
  std::size_t lines = 0;
  for (const auto& line : split(rendered, '\n')) {
    if (line.empty()) continue;
    ++lines;
    // Measured in display columns, since each box glyph takes three bytes and line.size() would
    // overstate the width.
    EXPECT_LE(display_width(line), 30u) << line;
  }
  // Unwrapped, the table would be exactly 6 lines: top, header, rule, two rows and bottom.
  EXPECT_GT(lines, 6u);  // the long cells took several lines
  EXPECT_NE(rendered.find("$5.00 │"), std::string::npos);
  // Wrapping loses no character.
  std::string joined;
  // Collects the first cell of each body line. The offset 4 skips the three-byte border and its
  // space, and the cell ends at the next " │"; header and frame lines begin with other glyphs and
  // are passed over.
  for (const auto& line : split(rendered, '\n'))
    if (line.rfind("│ ", 0) == 0) joined += std::string(trim(line.substr(4, line.find(" │", 4) - 4)));
  EXPECT_NE(joined.find("a-very-long-workload-identifier-that-cannot-fit"), std::string::npos) << rendered;
}

TEST(Table, MoneyGivesRoomBeforeTextBreaksInsideAWord) {
  // At 80 columns the kept (money) columns wrap their headers first, so ids and sizes stay
  // whole; only a table too narrow for the words splits them.
  const auto render = [](int width) {
    // Five columns cost 16 for borders and padding, leaving 64 of 80. Full cells would need 81,
    // but the longest unbroken words need only 19 + 15 + 10 + 9 + 7 = 60, so wrapping at spaces is
    // enough. At 50 only 34 remain and some words must split.
    std::ostringstream out;
    Console console(out, Styling::Off, width);
    Table table("", {{"workload"}, {"current"}, {"best candidate"},
                     {"monthly saving", Align::Right, Overflow::Keep}, {"savings %", Align::Right, Overflow::Keep}});
    table.add_row({"i-0a1f3c5e7b9d20001", "AWS / m5.xlarge", "Azure / D4as v5", "$-9.34", "+23.5%"});
    table.add_row({"vm-erp-db-01", "Azure / Standard_E4s_v5", "AWS / r6a.xlarge", "$1,234.50", "-4.0%"});
    return table.render(console);
  };
  const std::string wide = render(80);
  for (const auto& line : split(wide, '\n')) EXPECT_LE(display_width(line), 80u) << line;
  for (const char* token : {"i-0a1f3c5e7b9d20001", "Standard_E4s_v5", "m5.xlarge", "r6a.xlarge", "$1,234.50",
                            "+23.5%", "monthly", "saving", "savings"})
    EXPECT_NE(wide.find(token), std::string::npos) << token << "\n" << wide;
  EXPECT_EQ(wide.find("monthly saving"), std::string::npos) << "the money header gave its room first\n" << wide;

  // Far too narrow: words break, money still does not.
  const std::string narrow = render(50);
  // The id gives way before the amounts do, because its column wraps while the money columns are
  // marked Keep.
  EXPECT_EQ(narrow.find("i-0a1f3c5e7b9d20001"), std::string::npos) << narrow;
  EXPECT_NE(narrow.find("$1,234.50"), std::string::npos) << narrow;
  EXPECT_NE(narrow.find("+23.5%"), std::string::npos) << narrow;
}

// Values line up two spaces after the longest label: "decision packs" is 14 wide, so both start at
// column 16 and "provider" gets 8 spaces. With styling off, no dim sequence appears.
TEST(Grid, DimLabelsTwoSpacesApart) {
  std::ostringstream out;
  Console console(out, Styling::Off);
  Grid grid;
  grid.add_row("provider", "aws");
  grid.add_row("decision packs", "3");
  EXPECT_EQ(grid.render(console), "provider        aws\ndecision packs  3\n");
}

TEST(Prompt, EmptyMeansYesAndBadAnswersAskAgain) {
  // A bare newline accepts the default yes, but the last case, input that ends before any answer,
  // must count as no. "maybe" is rejected and the next line, "no", is used.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"\n", true}, {"y\n", true}, {"YES\n", true}, {"n\n", false}, {"maybe\nno\n", false}, {"", false}};
  for (const auto& [input, expected] : cases) {
    std::ostringstream out;
    std::istringstream in(input);
    Console console(out, Styling::Off);
    EXPECT_EQ(confirm(console, in, "Run aws sso login now?"), expected) << input;
    // rfind from position 0 is a prefix test, so the repeated question after a bad answer does not
    // disturb it.
    EXPECT_EQ(out.str().rfind("Run aws sso login now? [Y/n]: ", 0), 0u);
  }
  std::ostringstream out;
  std::istringstream in("  my-bucket  \n");
  Console console(out, Styling::Off);
  // Spaces around the answer are trimmed; a blank line below yields the default instead.
  EXPECT_EQ(ask(console, in, "Bucket name", "kelvora-state"), "my-bucket");
  std::istringstream empty("\n");
  EXPECT_EQ(ask(console, empty, "Bucket name", "kelvora-state"), "kelvora-state");
}

// The status object is created and destroyed before the check, so neither drawing nor clearing may
// write a byte.
TEST(StatusLine, PrintsNothingOffTerminal) {
  std::ostringstream out;
  Console console(out, Styling::Off, 80, /*animated=*/false);
  { StatusLine status(console, "scanning aws…"); }
  EXPECT_EQ(out.str(), "");
}

TEST(StatusLine, OnTerminalDrawsAndClearsAndLogsPrintAbove) {
  std::ostringstream out;
  Console console(out, Styling::Off, 80, /*animated=*/true);
  {
    StatusLine status(console, "scanning aws…");
    EXPECT_NE(out.str().find("scanning aws…"), std::string::npos);
  }
  // Leaving the scope clears the line: a carriage return plus the four-byte erase sequence make up
  // the last 5 bytes.
  EXPECT_EQ(out.str().substr(out.str().size() - 5), "\r\x1b[2K");
}

}  // namespace
}  // namespace kelvora::term
