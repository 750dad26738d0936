/*
 * Runs the kelvora command line through a runner that returns the exit status, standard output and
 * standard error, and compares the text a user would see. Status 0 means success, 1 a scan that
 * could read no requested cloud, and 2 a usage or input error, whose message goes to standard
 * error. The scan tests expect no cloud credentials, and the runner's proxy refuses connections,
 * so their outcome does not depend on the machine.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "cli_support.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora {
namespace {

using testing::KelvoraRunner;

TEST(App, VersionAndHelp) {
  KelvoraRunner kelvora;
  const auto version = kelvora.run({"version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kelvora 1.0.0\n");

  const auto help = kelvora.run({});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Kelvora — multi-cloud workload placement & rightsizing (fat client)."), std::string::npos);
  const auto at = [&](const char* text) { return help.out.find(text); };
  // Compares positions in the help page, so the commands have to be listed in this order.
  EXPECT_LT(at("version"), at("scan"));
  EXPECT_LT(at("scan"), at("report"));
  EXPECT_NE(at("Run discovery → profiling → candidates → decision packs."), std::string::npos);

  const auto scan_help = kelvora.run({"scan", "--help"});
  EXPECT_EQ(scan_help.status, 0);
  EXPECT_NE(scan_help.out.find("--observation-hours"), std::string::npos);
  EXPECT_NE(scan_help.out.find("--replay"), std::string::npos);
}

TEST(App, UsageErrorsExitTwo) {
  KelvoraRunner kelvora;
  // The numbers sit just outside the limits: 0 and 721 around 1 to 720 hours, 0 and 501 around 1
  // to 500 packs. For report, the input is absent, names a file that does not exist, or names a
  // folder.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"scan", "--observation-hours", "721"},
      {"scan", "--observation-hours", "0"},
      {"scan", "--top-n", "0"},
      {"scan", "--top-n", "501"},
      {"scan", "--top-n", "many"},
      {"scan", "extra"},
      {"report"},
      {"report", "--from", "missing.json"},
      {"report", "--from", "."},
      {"nonsense"},
  };
  for (const auto& args : cases) {
    const auto result = kelvora.run(args);
    EXPECT_EQ(result.status, 2) << args.back() << "\n" << result.err;
    EXPECT_NE(result.err.find("Usage: kelvora"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Error: "), std::string::npos) << result.err;
    // Standard output stays empty on errors, so a pipe reading it does not receive error text as
    // data.
    EXPECT_EQ(result.out, "");
  }
}

TEST(App, VersionFlagPrintsWhatTheVersionCommandPrints) {
  KelvoraRunner kelvora;
  const auto flag = kelvora.run({"--version"});
  EXPECT_EQ(flag.status, 0) << flag.err;
  EXPECT_EQ(flag.out, "kelvora 1.0.0\n");
  // Comparing the two outputs directly keeps the flag and the command from drifting apart when the
  // version changes.
  EXPECT_EQ(flag.out, kelvora.run({"version"}).out);
  EXPECT_NE(kelvora.run({"--help"}).out.find("--version"), std::string::npos);
}

TEST(App, UnknownCommandSuggestsTheNearestOne) {
  KelvoraRunner kelvora;
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::string usage;
  };
  // A suggestion covers swapped letters ("scna"), different case ("Scan") and a shortened name
  // ("boot"). "pul" is looked up among the commands of sync, and the usage line names sync as
  // well. When nothing is close enough, as for "x", the error lists the commands instead.
  const std::vector<Case> cases = {
      {{"scna"}, "Error: unknown command 'scna'; did you mean 'scan'?", "Usage: kelvora [OPTIONS] COMMAND"},
      {{"Scan", "-p", "aws"}, "Error: unknown command 'Scan'; did you mean 'scan'?", "Usage: kelvora [OPTIONS]"},
      {{"whoam"}, "Error: unknown command 'whoam'; did you mean 'whoami'?", "Usage: kelvora [OPTIONS]"},
      {{"verison"}, "Error: unknown command 'verison'; did you mean 'version'?", "Usage: kelvora [OPTIONS]"},
      {{"boot"}, "Error: unknown command 'boot'; did you mean 'bootstrap'?", "Usage: kelvora [OPTIONS]"},
      {{"sync", "pul"}, "Error: unknown command 'pul'; did you mean 'pull'?", "Usage: kelvora sync [OPTIONS] COMMAND"},
      {{"nonsense"},
       "Error: unknown command 'nonsense' (commands: version, scan, report, whoami, bootstrap, sync)",
       "Usage: kelvora [OPTIONS]"},
      {{"x"}, "Error: unknown command 'x' (commands: version, scan, report, whoami, bootstrap, sync)",
       "Usage: kelvora [OPTIONS]"},
  };
  for (const auto& c : cases) {
    const auto result = kelvora.run(c.args);
    EXPECT_EQ(result.status, 2) << c.args.front();
    // The line breaks on both sides require the error to be a line of its own, with nothing added
    // before or after it.
    EXPECT_NE(result.err.find("\n" + c.error + "\n"), std::string::npos) << result.err;
    // Searching backwards from position 0 can match only at the start, so the usage line must open
    // the output.
    EXPECT_EQ(result.err.rfind(c.usage, 0), 0u) << result.err;
    EXPECT_EQ(result.out, "");
  }
  // Words a command does not take are not mistaken for commands.
  const auto extra = kelvora.run({"scan", "extra"});
  EXPECT_EQ(extra.status, 2);
  // Here scan is already recognised, so the surplus word is a usage error of scan and gets no
  // command suggestion.
  EXPECT_EQ(extra.err.find("unknown command"), std::string::npos) << extra.err;
}

TEST(App, WholeNumberOptionsSayWhatIsWrongWithTheValue) {
  KelvoraRunner kelvora;
  // Text that is no integer and integers out of range get different messages. "12.5" is rejected
  // rather than rounded, and "-3" is read as the value of the option and not as another flag, so
  // it reaches the range check.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"scan", "--observation-hours", "abc"}, "Error: --observation-hours: 'abc' is not a whole number"},
      {{"scan", "--observation-hours", "12.5"}, "Error: --observation-hours: '12.5' is not a whole number"},
      {{"scan", "--top-n", "many"}, "Error: --top-n: 'many' is not a whole number"},
      {{"scan", "--top-n", ""}, "Error: --top-n: '' is not a whole number"},
      {{"scan", "--observation-hours", "721"}, "Error: --observation-hours: Value 721 not in range 1 to 720"},
      {{"scan", "--observation-hours", "-3"}, "Error: --observation-hours: Value -3 not in range 1 to 720"},
      {{"scan", "--top-n", "0"}, "Error: --top-n: Value 0 not in range 1 to 500"},
  };
  for (const auto& [args, error] : cases) {
    const auto result = kelvora.run(args);
    EXPECT_EQ(result.status, 2) << args.back();
    EXPECT_NE(result.err.find("\n" + error + "\n"), std::string::npos) << result.err;
  }
}

TEST(App, WhoamiHelpNamesTheDefaultOfTheFlagPair) {
  KelvoraRunner kelvora;
  const auto help = kelvora.run({"whoami", "--help"});
  EXPECT_EQ(help.status, 0);
  // The line break directly after the flag pair means that the description starts on the next
  // line.
  EXPECT_NE(help.out.find("  --show-bucket,--no-show-bucket\n"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("Also probe state-bucket discovery for each cloud. [default: --show-bucket]"),
            std::string::npos)
      << help.out;
  // The default is spelled out as a flag name, so the raw marker must not show up in the page.
  EXPECT_EQ(help.out.find("{false}"), std::string::npos) << help.out;
}

// Help pages fit the width and lose no word of a long help text.
TEST(App, HelpWrapsAtTheWidth) {
  KelvoraRunner kelvora;
  // This is the longest option text checked here, which makes it span several lines at both
  // widths.
  const std::string no_interactive_help =
      "Skip the pre-flight credential bootstrap. By default, `kelvora scan` probes each provider's SDK chain and, "
      "when running in a TTY, offers to launch the relevant CLI login flow (aws sso login / az login / gcloud auth "
      "application-default login) before starting the scan.";
  // Without COLUMNS a pipe is 80 columns wide.
  for (const auto& [columns, width] : std::vector<std::pair<std::string, std::size_t>>{{"", 80}, {"60", 60}}) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"scan", "--help"}, {"--help"}, {"sync", "--help"}}) {
      const auto help = kelvora.run(args, {{"COLUMNS", columns}});
      ASSERT_EQ(help.status, 0) << help.err;
      // Joins the words of the page with single spaces, which undoes wrapping and indentation. The
      // long text can then be found as one string, provided that wrapping breaks at spaces and
      // drops no word.
      std::string words;
      for (const auto& line : split(help.out, '\n')) {
        // The width is measured in display columns because characters such as the long dash take
        // several bytes but one column.
        EXPECT_LE(display_width(line), width) << "COLUMNS=" << columns << "\n" << help.out;
        for (const auto& word : split(line, ' '))
          if (!word.empty()) words += (words.empty() ? "" : " ") + word;
      }
      if (args.front() == "scan") {
        EXPECT_NE(words.find(no_interactive_help), std::string::npos) << help.out;
      }
    }
  }
  // Descriptions sit in their own column, below the first line too.
  const auto help = kelvora.run({"scan", "--help"}, {{"COLUMNS", ""}});
  const auto at = help.out.find("  --no-interactive");
  ASSERT_NE(at, std::string::npos) << help.out;
  const auto second_line = help.out.find('\n', at) + 1;
  // Descriptions begin at offset 30. The continuation line must have 30 blanks and then text, so
  // neither a smaller nor a larger indent passes.
  EXPECT_EQ(help.out.substr(second_line, 30), std::string(30, ' ')) << help.out;
  EXPECT_NE(help.out[second_line + 30], ' ') << help.out;
}

TEST(Scan, UnknownProviderStopsBeforeAnything) {
  KelvoraRunner kelvora;
  const auto result = kelvora.run({"scan", "-p", "amazon"});
  EXPECT_EQ(result.status, 2);
  // The whole of standard error is compared, so a log line from a started scan would fail the
  // test. This error has no usage block, unlike the option errors above.
  EXPECT_EQ(result.err, "error: unknown provider 'amazon' (expected one of: aws, azure, gcp, all)\n");
  EXPECT_EQ(result.out, "");
}

TEST(Scan, OfflineMachineFinishesLogsEachCloudWritesTheDumpAndFails) {
  KelvoraRunner kelvora;
  const auto result = kelvora.run({"scan", "--no-interactive", "--json", "out/scan.json"},
                                  {{"KELVORA_OBSERVATION_HOURS", "72"}});
  // Every cloud's discovery failed: the scan learnt nothing, which is no success.
  ASSERT_EQ(result.status, 1) << result.err;
  // The message lists the clouds that were requested and the sign-in command for each, joined into
  // one sentence.
  EXPECT_NE(result.err.find("error: no requested cloud could be read (aws, azure, gcp); sign in with "
                            "`aws sso login`, `az login` or `gcloud auth application-default login`"),
            std::string::npos)
      << result.err;
  // Without credentials the AWS price lists fail and the query path ends empty, which is
  // no failure of AWS pricing.
  for (const char* event : {"aws_bulk_api_failed", "aws_query_api_complete records=0", "engine_azure_pricing_failed",
                            "engine_gcp_pricing_failed", "engine_aws_discovery_failed", "engine_gcp_discovery_failed",
                            "engine_scan_no_workloads"})
    EXPECT_NE(result.err.find(event), std::string::npos) << event << "\n" << result.err;
  EXPECT_NE(result.err.find("note: no Azure subscription resolved; Azure discovery will be skipped this run."),
            std::string::npos);
  EXPECT_NE(result.out.find("provider        all"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\nno decision packs produced this run.\n"), std::string::npos);
  EXPECT_NE(result.out.find("\nwrote full result to out/scan.json\n"), std::string::npos);
  // The dump is written although the scan exits with 1. Its relative path resolves against the
  // runner's folder, and the missing "out" folder is created on the way.
  const Value dump = json::parse_file(kelvora.dir() / "out/scan.json");
  EXPECT_EQ(dump["provider"], "all");
  EXPECT_EQ(dump["workload_count"], 0);
  // The AWS price lists need no sign-in, so their request went out, to the runner's proxy,
  // which refused it: on a machine with internet too, the scan reached no cloud. (Azure's
  // price list is not asked for at all while `az` cannot list sizes.)
  EXPECT_THAT(kelvora.refused(), ::testing::Contains("pricing.us-east-1.amazonaws.com:443"));
}

TEST(Scan, ProviderIsLowerCasedAndAzureNoteOnlyForAzure) {
  KelvoraRunner kelvora;
  // The upper-case name is accepted, and the summary shows it in lower case. Only the AWS sign-in
  // command is suggested, because the other clouds were not requested.
  const auto aws = kelvora.run({"scan", "-p", "AWS", "--no-interactive"});
  ASSERT_EQ(aws.status, 1) << aws.err;  // no AWS credentials here: nothing could be read
  EXPECT_NE(aws.err.find("error: no requested cloud could be read (aws); sign in with `aws sso login`"),
            std::string::npos)
      << aws.err;
  EXPECT_NE(aws.out.find("provider        aws"), std::string::npos);
  EXPECT_EQ(aws.err.find("note:"), std::string::npos);  // no Azure note for an AWS scan
  EXPECT_EQ(aws.err.find("engine_discover_azure"), std::string::npos);
  EXPECT_EQ(aws.err.find("engine_discover_gcp"), std::string::npos);

  const auto azure = kelvora.run({"scan", "-p", "azure", "--azure-subscription", "S", "--no-interactive"});
  ASSERT_EQ(azure.status, 1) << azure.err;  // no `az` session here
  EXPECT_NE(azure.err.find("error: no requested cloud could be read (azure); sign in with `az login`"),
            std::string::npos);
  // The subscription comes from the option, so the note about an unresolved one does not appear.
  EXPECT_EQ(azure.err.find("note:"), std::string::npos);
  EXPECT_EQ(azure.out.find("using Azure subscription"), std::string::npos);
}

TEST(Scan, AnUnwritableDumpPathStopsBeforeTheScan) {
  KelvoraRunner kelvora;
  // A plain file where the folder should be makes the path unwritable for any user, which missing
  // permissions would not do for root.
  files::write_atomic(kelvora.dir() / "out", "not a folder");
  const auto result = kelvora.run({"scan", "-p", "gcp", "--no-interactive", "--json", "out/scan.json"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");  // neither the credential check nor the summary
  EXPECT_EQ(result.err.rfind("error: OSError: cannot write 'out/scan.json': ", 0), 0u) << result.err;
  // A single line break means a single line of output, so no log event of a scan precedes or
  // follows the error.
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

}  // namespace
}  // namespace kelvora
