// How kelvora adapts its console to the terminal it runs on, run as built on a pseudo-terminal.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cli_support.hpp"
#include "kelvora/core/text.hpp"
#include "pty_session.hpp"

namespace kelvora {
namespace {

using testing::KelvoraRunner;
using testing::PtySession;

const std::string SAMPLE = std::string(KELVORA_SOURCE_DIR) + "/examples/sample-scan.json";

class Terminal : public ::testing::Test {
 protected:
  /// A scratch home, colours allowed, the terminal and locale as given.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> settings = {{"HOME", (kelvora.dir() / "home").string()},
                                                   {"KELVORA_CONFIG_HOME", (kelvora.dir() / "config").string()},
                                                   {"NO_COLOR", ""},
                                                   {"COLUMNS", ""}};
    for (auto& [key, value] : extra) settings[key] = value;
    return settings;
  }

  std::string run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra,
                  unsigned short columns = 120) {
    PtySession session(args, env(extra), kelvora.dir().path().string(), columns);
    EXPECT_TRUE(session.started());
    EXPECT_EQ(session.finish(), 0) << session.output();
    return session.output();
  }

  KelvoraRunner kelvora;
};

bool all_ascii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

TEST_F(Terminal, ColoursOnACapableTerminalNoneOnADumbOne) {
  EXPECT_NE(run({"version"}, {}).find("kelvora \x1b[1;36m1.0.0\x1b[0m"), std::string::npos);
  const std::string dumb = run({"version"}, {{"TERM", "dumb"}});
  EXPECT_NE(dumb.find("kelvora 1.0.0"), std::string::npos) << dumb;
  EXPECT_EQ(dumb.find('\x1b'), std::string::npos) << dumb;
}

TEST_F(Terminal, StatusLineAnimatesOnlyWhereItCanBeRedrawn) {
  const std::vector<std::string> replay = {"scan", "--replay", SAMPLE, "-p", "aws"};
  const std::string capable = run(replay, {});
  EXPECT_NE(capable.find("replaying "), std::string::npos) << capable;
  EXPECT_NE(capable.find("\r\x1b[2K"), std::string::npos) << capable;

  const std::string dumb = run(replay, {{"TERM", "dumb"}});
  EXPECT_NE(dumb.find("Top candidate per workload"), std::string::npos) << dumb;
  EXPECT_EQ(dumb.find("replaying "), std::string::npos) << dumb;
  EXPECT_EQ(dumb.find('\x1b'), std::string::npos) << dumb;
}

TEST_F(Terminal, AsciiOutsideAUtf8Locale) {
  const std::vector<std::string> replay = {"scan", "--replay", SAMPLE, "-p", "aws"};
  // A machine without any locale setting runs in the C locale; LC_ALL beats LANG.
  const std::vector<std::map<std::string, std::string>> locales = {
      {{"LC_ALL", ""}, {"LC_CTYPE", ""}, {"LANG", ""}},
      {{"LC_ALL", "C"}, {"LANG", "en_US.UTF-8"}},
      {{"LC_ALL", ""}, {"LC_CTYPE", "POSIX"}, {"LANG", "en_US.UTF-8"}},
  };
  for (const auto& locale : locales) {
    const std::string out = run(replay, locale);
    EXPECT_TRUE(all_ascii(out)) << out;
    EXPECT_NE(out.find("\r\x1b[32m|\x1b[0m \x1b[1mreplaying "), std::string::npos) << out;  // the ASCII spinner
    EXPECT_NE(out.find("+---"), std::string::npos) << out;
    EXPECT_NE(out.find("Top candidate per workload"), std::string::npos) << out;
  }
  const std::string utf8 = run(replay, {{"LC_ALL", ""}, {"LC_CTYPE", ""}, {"LANG", "en_US.UTF-8"}});
  EXPECT_NE(utf8.find("┏━"), std::string::npos) << utf8;
  EXPECT_NE(utf8.find("replaying " + SAMPLE + "…"), std::string::npos) << utf8;
}

TEST_F(Terminal, HelpWrapsAtTheTerminalWidth) {
  for (const unsigned short columns : std::vector<unsigned short>{60, 100}) {
    const std::string help = run({"scan", "--help"}, {}, columns);
    std::size_t widest = 0;
    for (auto line : split(help, '\n')) {
      std::erase(line, '\r');
      widest = std::max(widest, display_width(line));
    }
    EXPECT_LE(widest, columns) << help;
    EXPECT_GT(widest, columns - 10u) << "the lines use the width\n" << help;
  }
}

}  // namespace
}  // namespace kelvora
