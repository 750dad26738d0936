#include "kelvora/cloud/azure/cli/az.hpp"

#include <gtest/gtest.h>

#include "cloud/azure/fake_az.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "kelvora/core/text.hpp"
#include "support/peers.hpp"

namespace kelvora::cloud::azure {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What the real tool's argument parser says when a command line is wrong.
bool rejected_by_parser(const testing::Captured& run) {
  return run.status == 2 || contains(run.err, "unrecognized arguments") ||
         contains(run.err, "the following arguments are required") || contains(run.err, "is misspelled") ||
         contains(run.err, "is not in the") || contains(run.err, "invalid choice");
}

// Every command line this tool builds goes through the real `az` parser. Nobody is signed
// in (an empty AZURE_CONFIG_DIR) and HTTPS goes to a closed loopback port, so each command
// gets past its parser and then fails for want of a session, without reaching a network.
TEST(AzContract, TheRealAzAcceptsEveryCommandLine) {
  KELVORA_REQUIRE_PEER(kelvora::testing::Peer::Az);
  const auto az_path = platform::default_process_runner()->which("az");
  ASSERT_TRUE(az_path.has_value());
  testing::TempDir config;
  const std::map<std::string, std::string> env = {
      {"AZURE_CONFIG_DIR", config.path().string()}, {"AZURE_CORE_COLLECT_TELEMETRY", "no"},
      {"HTTPS_PROXY", "http://127.0.0.1:9"},        {"https_proxy", "http://127.0.0.1:9"},
      {"HTTP_PROXY", "http://127.0.0.1:9"},         {"http_proxy", "http://127.0.0.1:9"},
      // Checked only after the parser, it stops each storage command at once: without it az
      // goes on to an anonymous request and spends 80 s retrying the refused connection.
      {"AZURE_STORAGE_CONNECTION_STRING", "malformed"}, {"AZURE_STORAGE_KEY", ""},
      {"AZURE_STORAGE_SAS_TOKEN", ""}};
  const std::string file = (config.path() / "scan.json").string();
  const Args lines[] = {
      account_set_args("00000000-0000-0000-0000-000000000000"),
      access_token_args("00000000-0000-0000-0000-000000000000"),
      access_token_active_args(),
      metrics_token_args("00000000-0000-0000-0000-000000000000"),
      vm_list_args("00000000-0000-0000-0000-000000000000"),
      disk_show_args("web-1_OsDisk_1", "rg-app", "00000000-0000-0000-0000-000000000000"),
      vm_list_sizes_args("westeurope"),
      vm_list_sizes_args("westeurope", "00000000-0000-0000-0000-000000000000"),
      vm_list_sizes_for_pricing_args("northeurope"),
      account_show_args(),
      blob_upload_args("kelvorastate", "scans", "scans/2025-05-01T09:30:00Z-azure.json", file),
      blob_download_args("kelvorastate", "scans", "scans/2025-05-01T09:30:00Z-azure.json", file),
      blob_list_args("kelvorastate", "scans", "scans/"),
  };
  for (const auto& line : lines) {
    ASSERT_EQ(line.front(), "az");
    const testing::Captured run = testing::run_program(line, "", env);
    std::string shown;
    for (const auto& arg : line) shown += arg + " ";
    EXPECT_FALSE(rejected_by_parser(run)) << shown << "\nexit " << run.status << "\n" << run.err;
    EXPECT_NE(run.status, 0) << shown << ": nobody is signed in, yet it succeeded";
  }
  // Listing subscriptions needs no session: signed out, the tool answers an empty list.
  const testing::Captured listed = testing::run_program(account_list_args(), "", env);
  EXPECT_FALSE(rejected_by_parser(listed)) << listed.err;
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(trim(listed.out), "[]");

  // `az login` would start a sign-in; its command line has no arguments to check beyond
  // the command itself, which --help proves is known.
  Args login = login_args();
  login.push_back("--help");
  EXPECT_EQ(testing::run_program(login, "", env).status, 0);

  // The check itself catches a wrong line.
  const testing::Captured wrong =
      testing::run_program({"az", "vm", "list", "--subscriptoin", "x", "-o", "json"}, "", env);
  EXPECT_TRUE(rejected_by_parser(wrong)) << wrong.status << " " << wrong.err;
}

TEST(QuoteStderr, TrimsCutsAndBlanksWhatLooksLikeASecret) {
  const std::string jwt = "eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9.eyJhdWQiOiJodHRwczovL21hbmFnZW1lbnQ.c2lnbmF0dXJl";
  EXPECT_EQ(quote_stderr("  ERROR: Please run 'az login' to setup account.\n"),
            "ERROR: Please run 'az login' to setup account.");
  EXPECT_EQ(quote_stderr("Authorization: Bearer " + jwt + " rejected"), "Authorization: Bearer *** rejected");
  EXPECT_EQ(quote_stderr("key " + std::string(88, 'k') + "; done"), "key ***; done");
  // Ids, paths and action names stay readable; keys and signatures inside them do not.
  const std::string sub = "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";
  const std::string scope = "/subscriptions/" + sub + "/resourceGroups/rg-prod-01";
  const std::string key = "q1W2e3R4t5Y6u7I8o9P0aSdFgHjKlZxCvBnM/q1W2e3R4t5Y6u7I8o9P0aSdFgHjKlZxCvBnM+1a2B3c==";
  const struct {
    std::string in, out;
  } readable[] = {
      {"The subscription '" + sub + "' could not be found.", "The subscription '" + sub + "' could not be found."},
      {"action 'Microsoft.Compute/virtualMachines/read' over scope '" + scope + "'",
       "action 'Microsoft.Compute/virtualMachines/read' over scope '" + scope + "'"},
      {"GET https://management.azure.com" + scope + " failed", "GET https://management.azure.com" + scope + " failed"},
      {"account key " + key + " rejected", "account key *** rejected"},
      {"https://acct.blob.core.windows.net/c/b?sv=2021&sig=" + key, "https://acct.blob.core.windows.net/c/b?sv=2021&***"},
      {scope + "/" + std::string(40, 'k'), "***"},
      {"not a guid 0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0aa", "not a guid ***"},
  };
  for (const auto& c : readable) EXPECT_EQ(quote_stderr(c.in), c.out) << c.in;

  std::string words;
  for (int i = 0; i < 150; ++i) words += "é ";
  EXPECT_EQ(quote_stderr(words), std::string(quote_stderr(words)).substr(0, std::string("é ").size() * 100));
  EXPECT_EQ(utf8_length(quote_stderr(words)), AZ_STDERR_QUOTE_LIMIT);
}

TEST(AzCli, ModesRaiseAndStatus) {
  testing::FakeAz fake;
  const std::string jwt = "eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9.eyJhdWQiOiJodHRwczovL21hbmFnZW1lbnQ.c2lnbmF0dXJl";
  fake.on("account show*", R"({"id": "sub"})")
      .on("account set*", "", 1, testing::AZ_NOT_LOGGED_IN)
      .on("account get-access-token*", "", 1, "ERROR: token " + jwt + " expired\n")
      .install();
  const AzCli az;
  EXPECT_TRUE(az.installed());
  EXPECT_EQ(az.run_raise(account_show_args()), R"({"id": "sub"})");
  EXPECT_EQ(az.run_status(account_set_args("secret-sub")).exit_code, 1);
  try {
    az.run_raise(account_set_args("my-subscription"));
    ADD_FAILURE() << "no failure";
  } catch (const AzCliError& error) {
    EXPECT_STREQ(error.what(),
                 "az account set failed with exit status 1: ERROR: Please run 'az login' to setup account.");
    EXPECT_EQ(error.exit_code(), 1);
    EXPECT_EQ(error.kind(), "AzCliError");
  }
  try {
    az.run_raise(access_token_args("sub"));
    ADD_FAILURE() << "no failure";
  } catch (const AzCliError& error) {
    EXPECT_FALSE(contains(error.what(), jwt)) << error.what();
  }
  testing::ScopedEnv env;
  env.set("PATH", "/nonexistent");
  EXPECT_FALSE(az.installed());
  EXPECT_EQ(az.run_login(), 127);
  EXPECT_EQ(az.run_status(account_show_args()).exit_code, 127);
}

}  // namespace
}  // namespace kelvora::cloud::azure
