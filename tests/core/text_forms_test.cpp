#include "kelvora/core/text_forms.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "kelvora/core/json_io.hpp"
#include "support/peers.hpp"

extern char** environ;

namespace kelvora {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

TEST(TextForm, EachValueKind) {
  struct Case {
    Value value;
    const char* text;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {2, "2"},
      {-7, "-7"},
      {2.0, "2.0"},
      {0.0416, "0.0416"},
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {-0.0, "-0.0"},
      {NaN, "nan"},
      {Inf, "inf"},
      {-Inf, "-inf"},
      {true, "True"},
      {false, "False"},
      {nullptr, "None"},
      {Value::array({"a", 1}), "['a', 1]"},
      {Value::object({{"k", "v"}, {"n", nullptr}}), "{'k': 'v', 'n': None}"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_form(c.value), c.text) << json::write(c.value);
}

TEST(LiteralForm, QuotesTextsOnly) {
  EXPECT_EQ(literal_form("it's"), "\"it's\"");
  EXPECT_EQ(literal_form("plain"), "'plain'");
  EXPECT_EQ(literal_form(2.5), "2.5");
  EXPECT_EQ(literal_form(nullptr), "None");
  EXPECT_EQ(literal_form(Value::array({"a"})), "['a']");
}

TEST(ParseReal, AcceptsDecimalExponentAndSpecialWords) {
  struct Case {
    const char* text;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"16", 16.0},
      {" 0.5 ", 0.5},
      {"+1.5", 1.5},
      {"-2e3", -2000.0},
      {"1E-2", 0.01},
      {".5", 0.5},
      {"5.", 5.0},
      {"1_000", 1000.0},
      {"\t7\n", 7.0},
      {"\u00a03\u00a0", 3.0},
      {"inf", Inf},
      {"-Infinity", -Inf},
      {"1e400", Inf},
      {"", std::nullopt},
      {"N/A", std::nullopt},
      {"1,024", std::nullopt},
      {"0x10", std::nullopt},
      {"1e", std::nullopt},
      {"_1", std::nullopt},
      {"1__0", std::nullopt},
      {"--1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_real(c.text), c.expected) << c.text;
  const auto nan = parse_real("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(ToReal, ReadsNumbersBooleansAndTexts) {
  EXPECT_EQ(to_real(Value(3)), 3.0);
  EXPECT_EQ(to_real(Value(true)), 1.0);
  EXPECT_EQ(to_real(Value(" 2.5 ")), 2.5);
  EXPECT_EQ(to_real(Value(nullptr)), std::nullopt);
  EXPECT_EQ(to_real(Value::array()), std::nullopt);
  EXPECT_EQ(to_real(Value("x")), std::nullopt);
}

TEST(FormatFixed, RoundsTheBinaryValueWithTiesToEven) {
  struct Case {
    double number;
    int decimals;
    const char* text;
  };
  const Case cases[] = {
      {2, 0, "2"},
      {16, 1, "16.0"},
      {12.3456, 2, "12.35"},
      {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},
      {2.675, 2, "2.67"},
      {0.5, 0, "0"},
      {1.5, 0, "2"},
      {2.5, 0, "2"},
      {-0.4, 0, "-0"},
      {NaN, 2, "nan"},
      {Inf, 2, "inf"},
      {-Inf, 1, "-inf"},
      {0.5163977794943222, 4, "0.5164"},
      {1e20, 1, "100000000000000000000.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_fixed(c.number, c.decimals), c.text) << c.number;
  EXPECT_EQ(format_fixed(0.0, 0, Sign::Always), "+0");
  EXPECT_EQ(format_fixed(-4.0, 1, Sign::Always), "-4.0");
  EXPECT_EQ(format_fixed(0.5, 1, Sign::Always), "+0.5");
}

// Runs python3 on a script with one argument, returning its standard output, or nullopt
// when python3 cannot be started.
std::optional<std::string> run_python(const std::string& script,
                                      const std::filesystem::path& input) {
  const auto out_path = std::filesystem::temp_directory_path() /
                        ("kelvora_fixed_" + std::to_string(getpid()) + ".txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = "python3", flag = "-c", arg = input.string();
  std::string code = script;
  char* argv[] = {program.data(), flag.data(), code.data(), arg.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "python3", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::ifstream in(out_path);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(out_path);
  return text.str();
}

// The C library's fixed-point conversion is the reference: it must agree with the
// interpreter's '%.*f' on random values, exact binary ties and values near ties.
TEST(FormatFixed, AgreesWithAnIndependentFormatter) {
  KELVORA_REQUIRE_PEER(kelvora::testing::Peer::Python3);
  std::mt19937_64 rng(7);
  std::vector<std::pair<double, int>> samples;
  for (int i = 0; i < 3000; ++i) {
    const double magnitude = std::pow(10.0, static_cast<double>(rng() % 12) - 4.0);
    const double x = (static_cast<double>(rng() % 2000001) / 1000000.0 - 1.0) * magnitude;
    samples.emplace_back(x, static_cast<int>(rng() % 5));
  }
  for (double tie : {0.5, 1.5, 2.5, 0.125, 0.375, 0.0625, 1.005, 2.675, 60.736, 70.08, 840.96, -0.5,
                     -2.5, -0.125})
    for (int d = 0; d <= 4; ++d) samples.emplace_back(tie, d);

  const auto input = std::filesystem::temp_directory_path() /
                     ("kelvora_fixed_in_" + std::to_string(getpid()) + ".txt");
  {
    std::ofstream out(input);
    for (const auto& [x, d] : samples) out << json::format_real(x) << ' ' << d << '\n';
  }
  const auto output = run_python(
      "import sys\n"
      "for line in open(sys.argv[1]):\n"
      "    x, d = line.split()\n"
      "    print('%.*f' % (int(d), float(x)))\n",
      input);
  std::filesystem::remove(input);
  ASSERT_TRUE(output) << "python3 did not format the samples";
  std::istringstream lines(*output);
  std::string expected;
  for (const auto& [x, d] : samples) {
    ASSERT_TRUE(std::getline(lines, expected));
    EXPECT_EQ(format_fixed(x, d), expected) << json::format_real(x) << " at " << d;
  }
}

TEST(RoundTo, GivesTheRealOfTheCorrectlyRoundedText) {
  EXPECT_EQ(round_to(0.125, 2), 0.12);
  EXPECT_EQ(round_to(60.736, 2), 60.74);
  EXPECT_EQ(round_to(2.675, 2), 2.67);
  EXPECT_EQ(round_to(0.096 * 730, 2), 70.08);
  const double negative_zero = round_to(-0.001, 2);
  EXPECT_EQ(negative_zero, 0.0);
  EXPECT_TRUE(std::signbit(negative_zero));
  EXPECT_TRUE(std::signbit(round_to(-0.0, 2)));
  EXPECT_TRUE(std::isnan(round_to(NaN, 2)));
  EXPECT_EQ(round_to(Inf, 2), Inf);
}

TEST(StripAndSplit, UseUnicodeWhiteSpace) {
  EXPECT_EQ(strip_text(" \t eu-west-1 \n"), "eu-west-1");
  EXPECT_EQ(strip_text("\u00a0\u3000D2s v5\u2003"), "D2s v5");
  EXPECT_EQ(strip_text("é"), "é");
  EXPECT_EQ(strip_text("   "), "");
  const auto pieces = split_whitespace("  16\u00a0GiB  x ");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "16");
  EXPECT_EQ(pieces[1], "GiB");
  EXPECT_EQ(pieces[2], "x");
}

TEST(LowerText, FollowsUnicodeCaseMapping) {
  EXPECT_EQ(lower_text("Linux"), "linux");
  EXPECT_EQ(lower_text("ÉCOLE Ärger"), "école ärger");
  EXPECT_EQ(lower_text("\u0130"), "i\u0307");
  EXPECT_EQ(lower_text("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(lower_text("ΣΑ"), "σα");
}

TEST(IsTruthy, MatchesTheUsualFalsyValues) {
  for (const Value& v : {Value(nullptr), Value(false), Value(0), Value(0.0), Value(""),
                         Value::array(), Value::object()})
    EXPECT_FALSE(is_truthy(v)) << json::write(v);
  for (const Value& v : {Value(true), Value(1), Value(NaN), Value("0"), Value::array({1})})
    EXPECT_TRUE(is_truthy(v)) << json::write(v);
}

}  // namespace
}  // namespace kelvora
