// The pre-flight's flow through its seams: what is printed, asked, launched and logged for
// each outcome of a probe and a login.

#include "kelvora/cli/preflight.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <set>
#include <tuple>
#include <sstream>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora::cli {
namespace {

using identity::CloudIdentity;

CloudIdentity signed_in(const std::string& provider, std::optional<std::string> tenant,
                        std::optional<std::string> name = std::nullopt,
                        std::optional<std::string> principal = std::nullopt) {
  return CloudIdentity{.provider = provider, .tenant_id = tenant, .display_name = name, .principal = principal};
}

/// Scripted seams: probes answer from a queue per provider, and every question, lookup and
/// launch is recorded.
class PreflightTest : public ::testing::Test {
 protected:
  PreflightTest() {
    for (const auto& [provider, label, tool] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"aws", "AWS", "aws"}, {"azure", "Azure", "az"}, {"gcp", "GCP", "gcloud"}}) {
      steps[provider] = ProviderStep{provider, label,
                                     [this, provider = provider] {
                                       ++probes[provider];
                                       auto& queue = answers[provider];
                                       EXPECT_FALSE(queue.empty()) << "unexpected probe of " << provider;
                                       if (queue.empty()) return CloudIdentity::failure(provider, "no answer");
                                       auto next = queue.front();
                                       if (queue.size() > 1) queue.pop_front();
                                       return next;
                                     },
                                     tool, "https://install.example/" + tool};
    }
  }

  IdentityMap run(const std::vector<std::string>& providers, Interaction interaction = Interaction::Allowed,
                  bool tty = true) {
    PreflightSeams seams;
    seams.console = &console;
    seams.steps = &steps;
    seams.runner = [this](const Args& args) {
      launched.push_back(args);
      if (launch_throws) throw Error("cannot start", "OSError");
      return exit_code;
    };
    seams.prompter = [this](const std::string& message, bool default_yes) {
      EXPECT_TRUE(default_yes);
      prompts.push_back(message);
      return accept;
    };
    seams.asker = [this](const std::string& message) {
      asked.push_back(message);
      return aws_answer;
    };
    seams.which = [this](const std::string& program) -> std::optional<std::string> {
      if (missing_tools.count(program)) return std::nullopt;
      return "/usr/bin/" + program;
    };
    seams.stdin_isatty = [tty] { return tty; };
    return ensure_authenticated(providers, interaction, seams);
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::ostringstream text;
  term::Console console{text, term::Styling::Off};
  StepMap steps;
  std::map<std::string, std::deque<CloudIdentity>> answers;
  std::map<std::string, int> probes;
  std::vector<Args> launched;
  std::vector<std::string> prompts;
  std::vector<std::string> asked;
  std::set<std::string> missing_tools;
  std::string aws_answer;
  bool accept = true;
  int exit_code = 0;
  bool launch_throws = false;
  log::Capture capture;
};

TEST_F(PreflightTest, WithoutATerminalOrWhenProbeOnlyNothingIsAskedOrLaunched) {
  for (const auto& [interaction, tty] :
       std::vector<std::pair<Interaction, bool>>{{Interaction::Allowed, false}, {Interaction::ProbeOnly, true}}) {
    text.str("");
    probes.clear();
    answers["aws"] = {CloudIdentity::failure("aws", "no AWS credentials found (run `aws sso login` or `aws configure`)")};
    answers["azure"] = {signed_in("azure", "sub-1", "Contoso Production", "ops@contoso.example")};
    answers["gcp"] = {CloudIdentity::failure("gcp", "no GCP credentials found")};
    const auto result = run({"aws", "azure", "gcp"}, interaction, tty);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "! AWS: no AWS credentials found (run `aws sso login` or `aws configure`)",
                           "✓ Azure: Contoso Production (ops@contoso.example)",
                           "! GCP: no GCP credentials found",
                       }));
    EXPECT_EQ(probes, (std::map<std::string, int>{{"aws", 1}, {"azure", 1}, {"gcp", 1}}));
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result.find("aws")->error, answers["aws"].front().error);
    EXPECT_TRUE(result.find("azure")->ok());
  }
  EXPECT_TRUE(prompts.empty());
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(launched.empty());
  EXPECT_EQ(capture.field("bootstrap_probe_ok", "tenant"), "sub-1");
  EXPECT_EQ(capture.field("bootstrap_probe_failed", "provider"), "aws");
}

TEST_F(PreflightTest, ResultFollowsTheRequestedOrderAndSkipsUnknownNames) {
  answers["gcp"] = {signed_in("gcp", "proj", "proj")};
  answers["aws"] = {signed_in("aws", "1111", std::nullopt, std::nullopt)};
  const auto result = run({"gcp", "nope", "aws"});
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result.entries()[0].first, "gcp");
  EXPECT_EQ(result.entries()[1].first, "aws");
  EXPECT_EQ(result.find("nope"), nullptr);
  EXPECT_EQ(lines(), (std::vector<std::string>{"✓ GCP: proj", "✓ AWS: 1111"}));
}

TEST_F(PreflightTest, NameFallsBackToTenantThenUnknown) {
  answers["aws"] = {signed_in("aws", "", std::string(), std::string())};
  run({"aws"});
  EXPECT_EQ(lines(), std::vector<std::string>{"✓ AWS: (unknown)"});
}

TEST_F(PreflightTest, AMissingToolIsNamedWithItsInstallLinkAndNothingIsAsked) {
  answers["gcp"] = {CloudIdentity::failure("gcp", "no GCP credentials found")};
  missing_tools = {"gcloud"};
  const auto result = run({"gcp"});
  EXPECT_EQ(lines(), (std::vector<std::string>{"! GCP: no GCP credentials found",
                                                "   gcloud CLI not installed. Install: https://install.example/gcloud"}));
  EXPECT_TRUE(prompts.empty());
  EXPECT_TRUE(launched.empty());
  EXPECT_FALSE(result.find("gcp")->ok());
}

TEST_F(PreflightTest, TheAwsAnswerPicksTheLoginCommand) {
  const std::vector<std::pair<std::string, Args>> cases = {
      {"", {"aws", "sso", "login"}},       {"1", {"aws", "sso", "login"}}, {" 2 ", {"aws", "configure"}},
      {"2\t", {"aws", "configure"}},       {"22", {"aws", "sso", "login"}}, {"two", {"aws", "sso", "login"}},
  };
  for (const auto& [answer, expected] : cases) {
    aws_answer = answer;
    launched.clear();
    answers["aws"] = {CloudIdentity::failure("aws", "expired"), signed_in("aws", "1111", "prod")};
    run({"aws"});
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0], expected) << "answer '" << answer << "'";
    EXPECT_EQ(prompts.back(), "   Run `" + join(expected, " ") + "` now?");
  }
  EXPECT_EQ(asked.front(), std::string(AWS_PATH_QUESTION));
  EXPECT_EQ(AWS_PATH_QUESTION,
            "   AWS auth path — [1] aws sso login (IAM Identity Center)  [2] aws configure (static access keys)  "
            "[default 1]: ");
}

TEST_F(PreflightTest, RemediesOfTheDefaultSteps) {
  const auto& defaults = default_steps();
  ASSERT_EQ(defaults.size(), 3u);
  EXPECT_EQ(defaults.at("azure").resolve_remedy(nullptr), (Args{"az", "login"}));
  EXPECT_EQ(defaults.at("gcp").resolve_remedy(nullptr), (Args{"gcloud", "auth", "application-default", "login"}));
  EXPECT_EQ(defaults.at("aws").resolve_remedy(nullptr), (Args{"aws", "sso", "login"}));
  EXPECT_EQ(defaults.at("azure").install_url, "https://learn.microsoft.com/cli/azure/install-azure-cli");
  EXPECT_EQ((std::vector<std::string>{defaults.at("aws").label, defaults.at("azure").label, defaults.at("gcp").label}),
            (std::vector<std::string>{"AWS", "Azure", "GCP"}));
  EXPECT_EQ((std::vector<std::string>{defaults.at("aws").cli_tool, defaults.at("azure").cli_tool,
                                      defaults.at("gcp").cli_tool}),
            (std::vector<std::string>{"aws", "az", "gcloud"}));
  ProviderStep other{"oci", "OCI", nullptr, "oci", ""};
  EXPECT_EQ(other.resolve_remedy(nullptr), std::nullopt);
}

TEST_F(PreflightTest, AProfilesLoginNamesTheProfile) {
  const StepMap profile_steps = steps_for_aws_profile("prod-admin");
  EXPECT_EQ(profile_steps.at("aws").resolve_remedy(nullptr), (Args{"aws", "sso", "login", "--profile", "prod-admin"}));
  const Asker keys = [](const std::string&) { return std::string(" 2 "); };
  EXPECT_EQ(profile_steps.at("aws").resolve_remedy(&keys), (Args{"aws", "configure", "--profile", "prod-admin"}));
  // The other clouds keep their own steps.
  EXPECT_EQ(profile_steps.at("azure").resolve_remedy(nullptr), (Args{"az", "login"}));
  EXPECT_EQ(default_steps().at("aws").resolve_remedy(nullptr), (Args{"aws", "sso", "login"}));
}

TEST_F(PreflightTest, DecliningKeepsTheFirstIdentity) {
  answers["azure"] = {CloudIdentity::failure("azure", "not logged in to Azure (run `az login`)")};
  accept = false;
  const auto result = run({"azure"});
  EXPECT_EQ(lines(), (std::vector<std::string>{"! Azure: not logged in to Azure (run `az login`)",
                                                "   skipped Azure — continuing without it"}));
  EXPECT_TRUE(launched.empty());
  EXPECT_EQ(probes["azure"], 1);
  EXPECT_EQ(result.find("azure")->error, "not logged in to Azure (run `az login`)");
}

TEST_F(PreflightTest, ASuccessfulLoginIsFollowedByASecondProbe) {
  answers["azure"] = {CloudIdentity::failure("azure", "not logged in to Azure (run `az login`)"),
                      signed_in("azure", "sub-1", "Contoso Production", "ops@contoso.example")};
  const auto result = run({"azure"});
  EXPECT_EQ(lines(), (std::vector<std::string>{"! Azure: not logged in to Azure (run `az login`)",
                                                "   → az login", "✓ Azure: Contoso Production"}));
  EXPECT_EQ(prompts, std::vector<std::string>{"   Run `az login` now?"});
  EXPECT_TRUE(asked.empty()) << "only AWS asks for a path";
  EXPECT_EQ(launched, std::vector<Args>{(Args{"az", "login"})});
  EXPECT_EQ(probes["azure"], 2);
  EXPECT_EQ(result.find("azure")->tenant_id, "sub-1");
  EXPECT_EQ(capture.field("bootstrap_launch_remedy", "cmd"), (Value{"az", "login"}));
  EXPECT_EQ(capture.field("bootstrap_remedy_success", "tenant"), "sub-1");
}

TEST_F(PreflightTest, ALoginThatFailsOrCannotStartKeepsTheFirstIdentity) {
  for (const auto& [code, throws, shown] :
       std::vector<std::tuple<int, bool, int>>{{130, false, 130}, {1, false, 1}, {0, true, 127}}) {
    text.str("");
    probes.clear();
    exit_code = code;
    launch_throws = throws;
    answers["gcp"] = {CloudIdentity::failure("gcp", "first"), signed_in("gcp", "never")};
    const auto result = run({"gcp"});
    EXPECT_EQ(lines().back(), fmt::format("   ✗ gcloud auth application-default login exited with code {}; "
                                          "continuing without it",
                                          shown));
    EXPECT_EQ(probes["gcp"], 1) << "no second probe after a failed login";
    EXPECT_EQ(result.find("gcp")->error, "first");
  }
  const auto* failed = capture.find("bootstrap_remedy_failed");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->level, log::Level::Warning);
  EXPECT_EQ(capture.field("bootstrap_remedy_failed", "exit_code"), 130);
}

TEST_F(PreflightTest, ALoginThatLeavesTheSessionUnusableShowsTheSecondError) {
  answers["aws"] = {CloudIdentity::failure("aws", "first error"), CloudIdentity::failure("aws", "second error")};
  const auto result = run({"aws"});
  EXPECT_EQ(lines().back(), "   ✗ AWS still unauthenticated: second error");
  EXPECT_EQ(result.find("aws")->error, "second error");
  EXPECT_EQ(capture.field("bootstrap_remedy_inconclusive", "error"), "second error");
  EXPECT_EQ(capture.find("bootstrap_remedy_inconclusive")->level, log::Level::Warning);
}

}  // namespace
}  // namespace kelvora::cli
