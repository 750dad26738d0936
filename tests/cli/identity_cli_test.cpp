// `kelvora whoami` and the credential pre-flight of `kelvora scan`, run as built: fake
// `az`, `aws` and `gcloud` first on the search path, Google credentials in a scratch gcloud
// folder, AWS pointed at a dead loopback port, and the terminal path on a pseudo-terminal.

#include <gtest/gtest.h>

#include <filesystem>

#include "cli_support.hpp"
#include "identity/identity_test_support.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/text.hpp"
#include "pty_session.hpp"

namespace kelvora {
namespace {

using testing::AZ_ACCOUNT_JSON;
using testing::AZ_NOT_LOGGED_IN;
using testing::KelvoraRunner;
using testing::PtySession;
using testing::sh_quote;
using testing::write_fake_tool;
using testing::write_script;

constexpr const char* SUBSCRIPTION = "0b1f6471-1bf0-4dda-aec3-cb9272f09590";
constexpr const char* LEAKED_TOKEN =
    "eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9.eyJ1cG4iOiJvcHNAY29udG9zby5leGFtcGxlIn0.c2lnbmVkLWJ5LW5vYm9keQ";

/// A scratch machine: its own bin folder as the whole search path, nothing reachable.
class IdentityCli : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(bin()); }

  std::filesystem::path bin() const { return kelvora.dir() / "bin"; }

  std::map<std::string, std::string> env() const {
    return {{"PATH", bin().string()},
            {"AZURE_CONFIG_DIR", (kelvora.dir() / "azure").string()},
            {"AWS_ENDPOINT_URL", "http://127.0.0.1:9"},
            {"AWS_MAX_ATTEMPTS", "1"},
            {"AWS_REGION", "eu-west-1"},
            {"HTTPS_PROXY", "http://127.0.0.1:9"},
            {"HTTP_PROXY", "http://127.0.0.1:9"}};
  }

  void az_signed_in() { write_fake_tool(bin(), "az", "account show -o json", AZ_ACCOUNT_JSON, "", 0); }
  void gcp_signed_in(const std::string& project) {
    const Value user{{"type", "authorized_user"},
                     {"client_id", "1234.apps.googleusercontent.com"},
                     {"client_secret", "d-FL95Q19q7MQmFpd7hHD0Ty"},
                     {"refresh_token", "1//0refresh-token-secret"},
                     {"quota_project_id", project}};
    files::write_atomic(kelvora.dir() / "gcloud" / "application_default_credentials.json", json::write(user));
  }

  KelvoraRunner kelvora;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The text of one column of a provider's row, its wrapped lines joined by spaces.
std::string cell_of(const std::string& table, const std::string& provider, std::size_t column) {
  const std::string bar = "│";
  std::string text;
  bool inside = false;
  for (const auto& line : lines_of(table)) {
    if (line.rfind(bar, 0) != 0) {
      if (inside) break;
      continue;
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    const std::string body = line.substr(bar.size());
    while (start <= body.size()) {
      auto end = body.find(bar, start);
      if (end == std::string::npos) break;
      parts.emplace_back(trim(body.substr(start, end - start)));
      start = end + bar.size();
    }
    if (parts.size() <= column) continue;
    if (!parts[0].empty()) {
      if (inside) break;
      inside = parts[0] == provider;
    }
    if (inside && !parts[column].empty()) text += (text.empty() ? "" : " ") + parts[column];
  }
  return text;
}

std::string row_of(const std::string& table, const std::string& provider) {
  std::string row;
  for (std::size_t column = 0; column < 5; ++column) row += cell_of(table, provider, column) + " | ";
  return row;
}

TEST_F(IdentityCli, WhoamiWithNobodySignedInShowsTheHintsAndFails) {
  const auto result = kelvora.run({"whoami"}, env());
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.out.find("Cloud sessions"), std::string::npos);
  EXPECT_NE(row_of(result.out, "aws").find("no AWS credentials found"), std::string::npos) << result.out;
  EXPECT_NE(row_of(result.out, "azure").find("`az` CLI not installed"), std::string::npos) << result.out;
  EXPECT_NE(row_of(result.out, "gcp").find("no GCP credentials found"), std::string::npos) << result.out;
  const std::string hints =
      "\nNo cloud sessions detected. Authenticate first:\n"
      "  • aws sso login\n"
      "  • az login\n"
      "  • gcloud auth application-default login\n";
  ASSERT_GE(result.err.size(), hints.size());
  EXPECT_EQ(result.err.substr(result.err.size() - hints.size()), hints) << result.err;
}

TEST_F(IdentityCli, WhoamiInTheCLocaleDrawsInAscii) {
  auto environment = env();
  environment["LC_ALL"] = "C";
  const auto result = kelvora.run({"whoami"}, environment);
  EXPECT_EQ(result.status, 1) << result.err;
  for (const std::string* stream : {&result.out, &result.err})
    for (const char c : *stream) ASSERT_LT(static_cast<unsigned char>(c), 0x80) << *stream;
  EXPECT_NE(result.out.find("\n+----------+"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\n| provider | tenant"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\n| aws      | no AWS credentials found"), std::string::npos) << result.out;
  EXPECT_NE(result.err.find("\n  * aws sso login\n  * az login\n"), std::string::npos) << result.err;
}

TEST_F(IdentityCli, WhoamiWithAzureAndGoogleSignedIn) {
  az_signed_in();
  gcp_signed_in("analytics-prod");
  files::write_atomic(kelvora.dir() / "config" / "config.toml",
                      "[bucket]\ngcp = \"  gs://kelvora-state-analytics/  \"\naws = \"s3://never-asked/\"\n");
  for (const bool show_bucket : {true, false}) {
    const auto result =
        kelvora.run(show_bucket ? std::vector<std::string>{"whoami"} : std::vector<std::string>{"whoami", "--no-show-bucket"},
                    env());
    // Long values wrap anywhere; compare the words without the breaks.
    const auto cell = [&](const std::string& provider) {
      std::string text = cell_of(result.out, provider, 4);
      std::erase(text, ' ');
      return text;
    };
    EXPECT_EQ(cell("aws"), "—") << "a signed-out cloud is never asked for its bucket\n" << result.out;
    EXPECT_EQ(cell("azure"), show_bucket ? "notconfigured" : "—") << result.out;
    EXPECT_EQ(cell("gcp"), show_bucket ? "gs://kelvora-state-analytics/(local-config)" : "—") << result.out;
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err.find("No cloud sessions detected"), std::string::npos);
    const auto azure = row_of(result.out, "azure");
    EXPECT_NE(azure.find(SUBSCRIPTION), std::string::npos) << result.out;
    EXPECT_NE(azure.find("Contoso"), std::string::npos) << result.out;
    EXPECT_NE(azure.find("ops@contoso.example"), std::string::npos) << result.out;
    const auto gcp = row_of(result.out, "gcp");
    EXPECT_EQ(cell_of(result.out, "gcp", 1), "analytics-prod") << result.out;
    EXPECT_EQ(cell_of(result.out, "gcp", 2), "analytics-prod") << "the project is also the name\n" << result.out;
    EXPECT_EQ(cell_of(result.out, "gcp", 3), "—") << "user credentials name no principal\n" << result.out;
    EXPECT_NE(row_of(result.out, "aws").find("no AWS credentials found"), std::string::npos);
  }
}

TEST_F(IdentityCli, ScanWithoutATerminalReportsEachCloudOnceAndGoesOn) {
  az_signed_in();
  write_script(bin(), "aws", "echo launched > \"$HOME/launched\"\n");
  const auto result = kelvora.run({"scan", "-p", "all"}, env());
  // The fake az knows no VM listing, so in the end no cloud could be read.
  EXPECT_EQ(result.status, 1) << result.err;
  const auto lines = lines_of(result.out);
  ASSERT_GE(lines.size(), 5u) << result.out;
  EXPECT_EQ(lines[0], "Checking cloud credentials (aws, azure, gcp)…");
  EXPECT_EQ(lines[1], "! AWS: no AWS credentials found (run `aws sso login` or `aws configure`)");
  EXPECT_EQ(lines[2], "✓ Azure: Contoso Production (ops@contoso.example)");
  EXPECT_EQ(lines[3], "! GCP: no GCP credentials found (run `gcloud auth application-default login`)");
  EXPECT_EQ(lines[4], std::string("using Azure subscription ") + SUBSCRIPTION + " from active az session");
  EXPECT_NE(result.out.find("provider        all"), std::string::npos) << "the scan went on";
  EXPECT_EQ(result.out.find("now?"), std::string::npos) << "nothing is asked";
  EXPECT_FALSE(std::filesystem::exists(kelvora.dir() / "home" / "launched"));
  EXPECT_EQ(result.err.find("no Azure subscription resolved"), std::string::npos);
}

TEST_F(IdentityCli, ScanSubscriptionRules) {
  az_signed_in();
  // An explicit subscription wins and prints nothing about the session.
  auto result = kelvora.run({"scan", "-p", "azure", "--azure-subscription", "S"}, env());
  EXPECT_EQ(result.status, 1) << "the fake az lists no VMs\n" << result.err;
  EXPECT_EQ(result.out.find("using Azure subscription"), std::string::npos);
  EXPECT_NE(result.out.find("✓ Azure: Contoso Production"), std::string::npos) << result.out;

  // An AWS scan never asks az anything.
  write_script(bin(), "az", "echo \"$*\" >> \"$HOME/az-called\"\nexit 99\n");
  result = kelvora.run({"scan", "-p", "aws"}, env());
  EXPECT_EQ(result.out.find("Azure"), std::string::npos) << result.out;
  EXPECT_EQ(result.err.find("Azure subscription"), std::string::npos) << result.err;
  EXPECT_FALSE(std::filesystem::exists(kelvora.dir() / "home" / "az-called"));
  EXPECT_NE(result.out.find("Checking cloud credentials (aws)…"), std::string::npos);

  // Signed out of az: the note, and the other clouds are still scanned.
  write_fake_tool(bin(), "az", "account show -o json", "", AZ_NOT_LOGGED_IN, 1);
  result = kelvora.run({"scan"}, env());
  EXPECT_EQ(result.status, 1) << "no cloud could be read";
  EXPECT_NE(result.out.find("! Azure: not logged in to Azure (run `az login`)"), std::string::npos) << result.out;
  EXPECT_NE(result.err.find("note: no Azure subscription resolved; Azure discovery will be skipped this run."),
            std::string::npos);

  // A replay contacts no cloud and checks no credentials.
  result = kelvora.run({"scan", "--replay", std::string(KELVORA_SOURCE_DIR) + "/examples/sample-scan.json"}, env());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.find("Checking cloud credentials"), std::string::npos);
}

TEST_F(IdentityCli, ATokenAToolEchoesNeverReachesTheOutput) {
  write_fake_tool(bin(), "az", "account show -o json", "",
                  std::string("ERROR: AADSTS50173: The provided grant has expired. Token: ") + LEAKED_TOKEN + "\n", 1);
  for (const auto& args : std::vector<std::vector<std::string>>{{"whoami"}, {"scan", "-p", "azure"}}) {
    const auto result = kelvora.run(args, env());
    EXPECT_EQ(result.out.find(std::string(LEAKED_TOKEN).substr(0, 24)), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find(std::string(LEAKED_TOKEN).substr(0, 24)), std::string::npos) << result.err;
    EXPECT_NE((result.out + result.err).find("AADSTS50173"), std::string::npos) << "the error itself is shown";
  }
}

// ---------------------------------------------------------------- in a terminal

/// Fakes whose sign-in changes what the next probe sees, and which record whether they
/// were given the terminal.
void write_login_fakes(const std::filesystem::path& bin) {
  write_script(bin, "az",
               "case \"$*\" in\n"
               "  'account show -o json')\n"
               "    if [ -f \"$HOME/az-signed-in\" ]; then printf '%s' " +
                   sh_quote(AZ_ACCOUNT_JSON) +
                   "; exit 0; fi\n"
                   "    printf '%s' " +
                   sh_quote(AZ_NOT_LOGGED_IN) +
                   " >&2; exit 1;;\n"
                   "  login)\n"
                   "    if [ -t 0 ] && [ -t 1 ]; then echo terminal > \"$HOME/az-login-saw\"; else echo pipe > \"$HOME/az-login-saw\"; fi\n"
                   "    printf 'Open the browser to sign in? '; read answer; echo \"signed in as $answer\"\n"
                   "    : > \"$HOME/az-signed-in\"; exit 0;;\n"
                   "  *) echo \"unexpected arguments: $*\" >&2; exit 99;;\n"
                   "esac\n");
  write_script(bin, "aws",
               "echo \"$*\" > \"$HOME/aws-ran\"\n"
               "exit 3\n");
}

TEST_F(IdentityCli, TheTerminalPathAsksLaunchesAndProbesAgain) {
  write_login_fakes(bin());
  auto environment = env();
  environment["HOME"] = (kelvora.dir() / "home").string();
  environment["KELVORA_CONFIG_HOME"] = (kelvora.dir() / "config").string();
  environment["CLOUDSDK_CONFIG"] = (kelvora.dir() / "gcloud").string();
  environment["NO_GCE_CHECK"] = "true";
  environment["NO_COLOR"] = "1";
  environment["AWS_EC2_METADATA_DISABLED"] = "true";
  std::filesystem::create_directories(kelvora.dir() / "home");
  PtySession session({"scan", "-p", "all"}, environment, kelvora.dir().path().string());
  ASSERT_TRUE(session.started());

  ASSERT_TRUE(session.expect("! AWS: no AWS credentials found")) << session.output();
  ASSERT_TRUE(session.expect(
      "   AWS auth path — [1] aws sso login (IAM Identity Center)  [2] aws configure (static access keys)  "
      "[default 1]: "))
      << session.output();
  session.type(" 2 \n");
  ASSERT_TRUE(session.expect("   Run `aws configure` now? [Y/n]: ")) << session.output();
  session.type("y\n");
  ASSERT_TRUE(session.expect("   → aws configure")) << session.output();
  ASSERT_TRUE(session.expect("   ✗ aws configure exited with code 3; continuing without it")) << session.output();

  ASSERT_TRUE(session.expect("! Azure: not logged in to Azure (run `az login`)")) << session.output();
  ASSERT_TRUE(session.expect("   Run `az login` now? [Y/n]: ")) << session.output();
  session.type("\n");
  ASSERT_TRUE(session.expect("   → az login")) << session.output();
  ASSERT_TRUE(session.expect("Open the browser to sign in? ")) << session.output();
  session.type("ops\n");
  ASSERT_TRUE(session.expect("signed in as ops")) << session.output();
  ASSERT_TRUE(session.expect("✓ Azure: Contoso Production")) << session.output();

  ASSERT_TRUE(session.expect("! GCP: no GCP credentials found")) << session.output();
  ASSERT_TRUE(session.expect("   gcloud CLI not installed. Install: https://cloud.google.com/sdk/docs/install"))
      << session.output();
  ASSERT_TRUE(session.expect(std::string("using Azure subscription ") + SUBSCRIPTION + " from active az session"))
      << session.output();
  // Signed in to Azure, but its fake lists nothing and the other clouds stay signed out.
  EXPECT_EQ(session.finish(), 1) << session.output();

  EXPECT_EQ(files::read(kelvora.dir() / "home" / "az-login-saw"), "terminal\n") << "az login was handed the terminal";
  EXPECT_EQ(files::read(kelvora.dir() / "home" / "aws-ran"), "configure\n");
  EXPECT_EQ(session.output().find("✓ Azure: Contoso Production ("), std::string::npos)
      << "the line after a login names no principal";
}

TEST_F(IdentityCli, NoInteractiveInATerminalOnlyProbes) {
  write_login_fakes(bin());
  auto environment = env();
  environment["HOME"] = (kelvora.dir() / "home").string();
  environment["CLOUDSDK_CONFIG"] = (kelvora.dir() / "gcloud").string();
  environment["NO_GCE_CHECK"] = "true";
  environment["NO_COLOR"] = "1";
  environment["AWS_EC2_METADATA_DISABLED"] = "true";
  std::filesystem::create_directories(kelvora.dir() / "home");
  PtySession session({"scan", "--no-interactive"}, environment, kelvora.dir().path().string());
  ASSERT_TRUE(session.started());
  EXPECT_EQ(session.finish(), 1) << session.output();
  EXPECT_NE(session.output().find("error: no requested cloud could be read (aws, azure, gcp)"), std::string::npos)
      << session.output();
  for (const char* line : {"! AWS: no AWS credentials found", "! Azure: not logged in to Azure (run `az login`)",
                           "! GCP: no GCP credentials found"})
    EXPECT_NE(session.output().find(line), std::string::npos) << session.output();
  EXPECT_EQ(session.output().find("now?"), std::string::npos) << session.output();
  EXPECT_EQ(session.output().find("AWS auth path"), std::string::npos) << session.output();
  EXPECT_FALSE(std::filesystem::exists(kelvora.dir() / "home" / "az-signed-in"));
}

}  // namespace
}  // namespace kelvora
