#include "kelvora/cli/preflight.hpp"

#include <fmt/format.h>

#include <exception>
#include <iostream>

#include "kelvora/cloud/azure/cli/az.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/identity/aws.hpp"
#include "kelvora/identity/azure.hpp"
#include "kelvora/identity/gcp.hpp"
#include "kelvora/platform/process.hpp"
#include "kelvora/term/prompt.hpp"

namespace kelvora::cli {

namespace {

const log::Logger logger{"kelvora.identity.preflight"};

/// The exit code a login command that cannot be started counts as.
constexpr int EXIT_NOT_STARTED = 127;

Value args_value(const Args& args) {
  Value list = Value::array();
  for (const auto& arg : args) list.push_back(arg);
  return list;
}

std::string tenant_name(const identity::CloudIdentity& identity) {
  if (identity.display_name && !identity.display_name->empty()) return *identity.display_name;
  if (identity.tenant_id && !identity.tenant_id->empty()) return *identity.tenant_id;
  return "(unknown)";
}

bool yes_no(term::Console& console, const std::string& message, bool default_yes) {
  if (default_yes) return term::confirm(console, std::cin, message);
  while (true) {
    console.write(message + " " + console.styled("[y/N]", term::Style{.bold = true, .color = term::Color::Magenta}) +
                  ": ");
    console.flush();
    std::string line;
    if (!std::getline(std::cin, line)) {
      console.print();
      return false;
    }
    const std::string answer = to_lower(trim(line));
    if (answer.empty() || answer == "n" || answer == "no") return false;
    if (answer == "y" || answer == "yes") return true;
    console.print("Please answer y or n.");
  }
}

std::string read_answer(term::Console& console, const std::string& message) {
  console.write(message);
  console.flush();
  std::string line;
  if (!std::getline(std::cin, line)) {
    console.print();
    return {};
  }
  return line;
}

int launch(const SubprocessRunner& runner, const Args& args) {
  try {
    return runner(args);
  } catch (const std::exception&) {
    return EXIT_NOT_STARTED;
  }
}

struct Flow {
  term::Console& console;
  bool interactive;
  const SubprocessRunner& runner;
  const Prompter& prompter;
  const Asker& asker;
  const WhichFn& which;

  void print_signed_in(const ProviderStep& step, const identity::CloudIdentity& identity, bool with_principal) {
    std::string line = console.styled("✓", term::GREEN) + " " + step.label + ": " + tenant_name(identity);
    if (with_principal && identity.principal && !identity.principal->empty())
      line += console.styled(" (" + *identity.principal + ")", term::DIM);
    console.print(line);
  }

  void dim(const std::string& text) { console.print(console.styled(text, term::DIM)); }

  identity::CloudIdentity probe_and_maybe_fix(const ProviderStep& step) {
    identity::CloudIdentity first = step.probe();
    if (first.ok()) {
      print_signed_in(step, first, true);
      logger.info("bootstrap_probe_ok", {{"provider", step.provider}, {"tenant", first.tenant_id.value_or("")}});
      return first;
    }
    const std::string error = first.error.value_or("");
    console.print(console.styled("!", term::YELLOW) + " " + step.label + ": " + error);
    logger.info("bootstrap_probe_failed", {{"provider", step.provider}, {"error", error}});
    if (!interactive) return first;

    if (!which(step.cli_tool)) {
      dim(fmt::format("   {} CLI not installed. Install: {}", step.cli_tool, step.install_url));
      return first;
    }
    const auto remedy = step.resolve_remedy(&asker);
    if (!remedy) return first;
    const std::string command = join(*remedy, " ");
    if (!prompter(fmt::format("   Run `{}` now?", command), true)) {
      dim(fmt::format("   skipped {} — continuing without it", step.label));
      return first;
    }
    dim("   → " + command);
    logger.info("bootstrap_launch_remedy", {{"provider", step.provider}, {"cmd", args_value(*remedy)}});
    console.flush();
    const int exit_code = launch(runner, *remedy);
    if (exit_code != 0) {
      console.print("   " + console.styled("✗", term::RED) +
                    fmt::format(" {} exited with code {}; continuing without it", command, exit_code));
      logger.warning("bootstrap_remedy_failed",
                     {{"provider", step.provider}, {"cmd", args_value(*remedy)}, {"exit_code", exit_code}});
      return first;
    }
    identity::CloudIdentity second = step.probe();
    if (second.ok()) {
      print_signed_in(step, second, false);
      logger.info("bootstrap_remedy_success", {{"provider", step.provider}, {"tenant", second.tenant_id.value_or("")}});
      return second;
    }
    const std::string second_error = second.error.value_or("");
    console.print("   " + console.styled("✗", term::RED) +
                  fmt::format(" {} still unauthenticated: {}", step.label, second_error));
    logger.warning("bootstrap_remedy_inconclusive", {{"provider", step.provider}, {"error", second_error}});
    return second;
  }
};

}  // namespace

std::optional<Args> ProviderStep::resolve_remedy(const Asker* asker) const {
  if (provider == "azure") return cloud::azure::login_args();
  if (provider == "gcp") return Args{"gcloud", "auth", "application-default", "login"};
  if (provider == "aws") {
    const std::string answer = asker != nullptr && *asker ? (*asker)(std::string(AWS_PATH_QUESTION)) : "";
    Args login = trim(answer) == "2" ? Args{"aws", "configure"} : Args{"aws", "sso", "login"};
    login.insert(login.end(), login_options.begin(), login_options.end());
    return login;
  }
  return std::nullopt;
}

const StepMap& default_steps() {
  static const StepMap steps = {
      {"aws", ProviderStep{"aws", "AWS", [] { return identity::identify_aws(); }, "aws", std::string(AWS_INSTALL_URL)}},
      {"azure", ProviderStep{"azure", "Azure", [] { return identity::identify_azure(); }, "az",
                             std::string(cloud::azure::AZ_INSTALL_URL)}},
      {"gcp", ProviderStep{"gcp", "GCP", [] { return identity::identify_gcp(); }, "gcloud", std::string(GCLOUD_INSTALL_URL)}},
  };
  return steps;
}

StepMap steps_for_aws_profile(const std::string& profile) {
  StepMap steps = default_steps();
  ProviderStep& aws = steps.at("aws");
  aws.probe = [profile] { return identity::identify_aws_profile(profile); };
  aws.login_options = {"--profile", profile};
  return steps;
}

const identity::CloudIdentity* IdentityMap::find(std::string_view provider) const {
  for (const auto& [name, identity] : entries_)
    if (name == provider) return &identity;
  return nullptr;
}

IdentityMap ensure_authenticated(const std::vector<std::string>& providers, Interaction interaction,
                                 PreflightSeams seams) {
  term::Console& console = seams.console != nullptr ? *seams.console : term::console();
  const StepMap& steps = seams.steps != nullptr ? *seams.steps : default_steps();
  std::shared_ptr<platform::ProcessRunner> process;
  const auto process_runner = [&process]() -> platform::ProcessRunner& {
    if (!process) process = platform::default_process_runner();
    return *process;
  };
  if (!seams.runner) seams.runner = [&](const Args& args) { return process_runner().run_interactive(args); };
  if (!seams.which) seams.which = [&](const std::string& program) { return process_runner().which(program); };
  if (!seams.prompter)
    seams.prompter = [&console](const std::string& message, bool default_yes) {
      return yes_no(console, message, default_yes);
    };
  if (!seams.asker) seams.asker = [&console](const std::string& message) { return read_answer(console, message); };
  if (!seams.stdin_isatty) seams.stdin_isatty = [] { return term::stdin_is_terminal(); };

  // Questions read standard input: from a file or a pipe nobody is there to answer them.
  const bool interactive = interaction == Interaction::Allowed && seams.stdin_isatty();
  Flow flow{console, interactive, seams.runner, seams.prompter, seams.asker, seams.which};
  IdentityMap result;
  for (const auto& provider : providers) {
    const auto step = steps.find(provider);
    if (step == steps.end()) continue;
    result.add(provider, flow.probe_and_maybe_fix(step->second));
  }
  return result;
}

}  // namespace kelvora::cli
