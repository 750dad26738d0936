// Table cells made of styled pieces: each piece keeps its style across wrapped lines, the
// words and the layout are those of the plain text, and a minimum width holds.

#include <gtest/gtest.h>

#include <sstream>

#include "kelvora/term/table.hpp"

namespace kelvora::term {
namespace {

// Drops everything from an escape byte through the next 'm', which suits colour and style
// sequences only; an unfinished one swallows the rest of the text.
std::string strip_escapes(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b') {
      while (i < text.size() && text[i] != 'm') ++i;
      // Here i rests on the 'm', and the loop's own increment steps past it.
      continue;
    }
    out += text[i];
  }
  return out;
}

// Builds the same row from styled pieces and from plain words, then compares the two renderings.
// The first cell is 36 columns, too wide beside "state" in a 40-column console, so the comparison
// covers wrapping as well.
TEST(StyledTable, PiecesKeepTheirStylesAndTheLayoutOfThePlainText) {
  std::ostringstream sink;
  Console styled(sink, Styling::On, 40), plain(sink, Styling::Off, 40);
  Table pieces("", {{"bucket"}, {"state", Align::Right}});
  pieces.add_styled_row({{Span{"s3://state-bucket-one ", {}}, Span{"(local-config)", DIM}}, {Span{"", YELLOW}}});
  Table words("", {{"bucket"}, {"state", Align::Right}});
  words.add_row({"s3://state-bucket-one (local-config)", ""});

  const std::string rendered = pieces.render(styled);
  EXPECT_EQ(strip_escapes(rendered), words.render(plain));
  EXPECT_EQ(pieces.render(plain), words.render(plain)) << "no styles off a terminal";
  EXPECT_NE(rendered.find("\x1b[2m(local-config)\x1b[0m"), std::string::npos) << rendered;
  // The dash that stands in for an empty cell takes the style of the cell's empty piece, here
  // yellow (33).
  EXPECT_NE(rendered.find("\x1b[33m—\x1b[0m"), std::string::npos) << "an empty cell keeps its style\n" << rendered;
  EXPECT_EQ(rendered.find("\x1b[2ms3://"), std::string::npos) << "the plain piece stays plain";
}

// Borders and padding leave 16 of the 20 columns. "no AWS credentials" needs 18 and "credentials
// found" 17, so the text falls on three lines, each opening and resetting red by itself.
TEST(StyledTable, APieceSplitAcrossLinesIsStyledOnEachLine) {
  std::ostringstream sink;
  Console styled(sink, Styling::On, 20);
  Table table("", {{"tenant"}});
  table.add_styled_row({{Span{"no AWS credentials found", RED}}});
  const std::string rendered = table.render(styled);
  EXPECT_NE(rendered.find("\x1b[31mno AWS\x1b[0m"), std::string::npos) << rendered;
  EXPECT_NE(rendered.find("\x1b[31mcredentials\x1b[0m"), std::string::npos) << rendered;
  EXPECT_NE(rendered.find("\x1b[31mfound\x1b[0m"), std::string::npos) << rendered;
}

// The id has 36 characters and the console 30 columns, so the minimum width must win over the
// console width. The second table shows that the id is split when no minimum is given.
TEST(StyledTable, MinimumWidthKeepsIdentifiersWhole) {
  std::ostringstream sink;
  Console narrow(sink, Styling::Off, 30);
  const std::string id = "0b1f6471-1bf0-4dda-aec3-cb9272f09590";
  Table table("", {{"tenant", Align::Left, Overflow::Wrap, id.size()}, {"name"}});
  table.add_row({id, "Contoso Production"});
  EXPECT_NE(table.render(narrow).find(id), std::string::npos) << table.render(narrow);
  Table without("", {{"tenant"}, {"name"}});
  without.add_row({id, "Contoso Production"});
  EXPECT_EQ(without.render(narrow).find(id), std::string::npos) << "the fault the minimum width mends";
}

}  // namespace
}  // namespace kelvora::term
