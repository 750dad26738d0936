/*
 * Pins how an error becomes one short line of kind and message, and how the text helpers measure,
 * quote and cut UTF-8. The limits count characters and the widths count terminal columns, so
 * neither may fall back to bytes.
 */
#include "kelvora/core/errors.hpp"

#include <gtest/gtest.h>

#include "kelvora/core/text.hpp"

namespace kelvora {
namespace {

TEST(ShortError, KindFirstLineAndLimit) {
  EXPECT_EQ(short_error(Error("  boom\nsecond line  ", "NoCredentialsError")), "NoCredentialsError: boom");
  // A message of nothing but white space leaves the kind alone, without a colon.
  EXPECT_EQ(short_error(Error("   \n ", "AccessDenied")), "AccessDenied");
  EXPECT_EQ(short_error(InvalidArgumentError("bad")), "ValueError: bad");
  // A standard exception carries no kind of its own and is shown under RuntimeError.
  EXPECT_EQ(short_error(std::runtime_error("x")), "RuntimeError: x");

  const std::string long_text = short_error(Error(std::string(500, 'x'), "Kind"));
  // The limit covers the whole line, the "Kind: " in front included.
  EXPECT_EQ(long_text.size(), 200u);
  // Cut at 200 characters, not bytes: a multi-byte letter is never split.
  std::string accented;
  for (int i = 0; i < 300; ++i) accented += "é";
  const std::string cut = short_error(Error(accented, "K"));
  EXPECT_EQ(utf8_length(cut), 200u);
  EXPECT_EQ(cut.substr(0, 3), "K: ");
}

TEST(ShortError, NulInTheQuotedTextIsShownNotAnEnd) {
  using namespace std::string_literals;
  // A tool's output with a NUL in it, quoted into an error: what follows the NUL stays.
  const std::string quoted = "gcloud storage cp failed: bad\0byte, then the cause"s;
  EXPECT_EQ(short_error("RuntimeError", quoted), "RuntimeError: gcloud storage cp failed: bad\\0byte, then the cause");
  // what() returns a C string, so a raw NUL would end the message at "bad"; it is stored already
  // escaped as a backslash and a zero.
  EXPECT_STREQ(Error(quoted).what(), "gcloud storage cp failed: bad\\0byte, then the cause");
  EXPECT_EQ(short_error(Error(quoted)), "RuntimeError: gcloud storage cp failed: bad\\0byte, then the cause");
  EXPECT_EQ(short_error("K", "\0"s), "K: \\0");
  EXPECT_EQ(escape_nul("plain"), "plain");
}

TEST(Text, WidthsAndQuoting) {
  EXPECT_EQ(display_width("—"), 1u);
  // Three symbols of one column each and two spaces make 5.
  EXPECT_EQ(display_width("✓ → …"), 5u);
  // East Asian wide characters take two columns each.
  EXPECT_EQ(display_width("日本"), 4u);
  EXPECT_EQ(quoted("amazon"), "'amazon'");
  // A text holding a single quote is put in double quotes, so nothing inside needs escaping.
  EXPECT_EQ(quoted("it's"), "\"it's\"");
  // Two characters, which are three bytes here.
  EXPECT_EQ(utf8_prefix("aéb", 2), "aé");
}

}  // namespace
}  // namespace kelvora
