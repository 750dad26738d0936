/*
 * Pins down how terminal output falls back to plain ASCII. The first tests cover the two pure
 * steps, choosing a charset from locale settings and replacing decorative glyphs in a string; the
 * rest build an ASCII Console over a string stream and check that messages, tables and the spinner
 * all pass through that replacement.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "kelvora/term/charset.hpp"
#include "kelvora/term/console.hpp"
#include "kelvora/term/status.hpp"
#include "kelvora/term/table.hpp"

namespace kelvora::term {
namespace {

// LC_ALL outranks LC_CTYPE, which outranks LANG, and an empty string counts as unset. So "C" in
// LC_ALL gives Ascii even with a UTF-8 LANG.
TEST(Charset, TheFirstLocaleSettingThatIsSetDecides) {
  struct Case {
    const char* lc_all;
    const char* lc_ctype;
    const char* lang;
    Charset expected;
  };
  const std::vector<Case> cases = {
      {"", "", "", Charset::Ascii},  // nothing set: the C locale
      {"", "", "C.UTF-8", Charset::Utf8},
      {"", "", "en_GB.utf8", Charset::Utf8},
      {"", "", "de_DE.UTF-8@euro", Charset::Utf8},
      {"", "", "C", Charset::Ascii},
      {"", "", "POSIX", Charset::Ascii},
      {"", "", "en_US", Charset::Ascii},  // no codeset: the language's legacy one
      {"", "", "en_US.ISO-8859-1", Charset::Ascii},
      {"", "", "utf8", Charset::Ascii},  // a language, not a codeset
      {"C", "", "en_US.UTF-8", Charset::Ascii},
      {"", "C", "en_US.UTF-8", Charset::Ascii},
      {"en_US.UTF-8", "C", "C", Charset::Utf8},
      {"", "fr_FR.UTF-8", "C", Charset::Utf8},
  };
  for (const auto& c : cases)
    EXPECT_EQ(charset_from_locale(c.lc_all, c.lc_ctype, c.lang), c.expected)
        << "LC_ALL=" << c.lc_all << " LC_CTYPE=" << c.lc_ctype << " LANG=" << c.lang;
}

// Box glyphs map one to one, while "✓" grows to two characters and "…" to three, so replacement
// can change a text's width.
TEST(Charset, AsciiReplacesDecorationOnly) {
  EXPECT_EQ(ascii_decoration("✓ pushed a → b — done…  • next ✗ ⠋"), "OK pushed a -> b - done...  * next x *");
  EXPECT_EQ(ascii_decoration("┏━┳┓┃┡╇┩│└─┴┘"), "+-++|+++|+-++");
  // Names and values from the clouds are not decoration.
  EXPECT_EQ(ascii_decoration("vm-café 東京 Zürich"), "vm-café 東京 Zürich");
  // A byte that is not valid UTF-8 passes through unchanged.
  EXPECT_EQ(ascii_decoration("\xff broken"), "\xff broken");
}

TEST(Console, AsciiConsoleWritesAsciiDecoration) {
  std::ostringstream out;
  Console console(out, Styling::On, 80, false, Charset::Ascii);
  print_success(console, "pulled scans/a.json → a.json");
  EXPECT_EQ(out.str(), "\x1b[32mOK\x1b[0m pulled scans/a.json -> a.json\n");
}

// Replacement has to come before measuring: "create…" is 7 columns but "create..." is 9, and with
// a space on each side that makes the 11 dashes of the first column.
TEST(Table, AsciiTableIsLaidOutInAscii) {
  std::ostringstream out;
  Console console(out, Styling::Off, 80, false, Charset::Ascii);
  Table table("bootstrap → s3://b", {{"step"}, {"note", Align::Left, Overflow::Keep}});
  table.add_row({"create…", ""});
  table.add_styled_row({{Span{"tag → on", RED}}, {}});
  EXPECT_EQ(table.render(console),
            "bootstrap -> s3://b\n"
            "+-----------+------+\n"
            "| step      | note |\n"
            "+===========+======+\n"
            "| create... | -    |\n"
            "| tag -> on | -    |\n"
            "+-----------+------+\n");
}

TEST(StatusLine, AsciiSpinnerOutsideUtf8) {
  std::ostringstream out;
  Console console(out, Styling::Off, 80, /*animated=*/true, Charset::Ascii);
  { StatusLine status(console, "scanning aws…"); }
  EXPECT_EQ(out.str().rfind("\r| scanning aws...\x1b[K", 0), 0u) << out.str();
  // The unsigned type matters: where char is signed, a UTF-8 byte would be negative and pass the
  // comparison.
  for (const unsigned char c : out.str()) EXPECT_LT(c, 0x80) << out.str();
}

}  // namespace
}  // namespace kelvora::term
