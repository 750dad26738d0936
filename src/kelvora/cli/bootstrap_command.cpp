#include <functional>

#include "kelvora/bootstrap/aws.hpp"
#include "kelvora/bootstrap/registration.hpp"
#include "kelvora/cli/command.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/identity/whoami.hpp"
#include "kelvora/term/table.hpp"

namespace kelvora::cli {

namespace {

constexpr const char* BOOTSTRAP_HELP = "Create (AWS) or register (Azure, GCP) the state bucket that `kelvora sync` uses.";
constexpr const char* BOOTSTRAP_DETAILS =
    "AWS: creates the S3 bucket kelvora-state-<account-id> (or the one named by --bucket) unless this account "
    "already owns it, blocks public access, turns on default encryption (SSE-S3) and versioning, and records the "
    "bucket in the SSM parameter /kelvora/state-bucket, where every operator of the account finds it. Re-running "
    "re-applies the same settings.\n"
    "Azure and GCP: registers an existing Blob container or Cloud Storage bucket (--uri) in the [bucket] table of "
    "the local configuration file (~/.kelvora/config.toml, or config.toml in $KELVORA_CONFIG_HOME); nothing is "
    "created in the cloud.";
constexpr const char* AZURE_URI_FORM = "https://<acct>.blob.core.windows.net/<container>";

struct BootstrapOptions {
  std::string provider;
  std::optional<std::string> bucket;
  std::optional<std::string> region;
  std::optional<std::string> uri;
  bool dry_run = false;
};

/// The first signed-in cloud in the order aws, azure, gcp; empty when none is or probing fails.
std::string autodetect_bootstrap_provider() {
  try {
    for (const auto& found : identity::whoami().as_list()) {
      if (found.ok()) return found.provider;
    }
  } catch (const std::exception&) {
  }
  return {};
}

void print_bootstrap_result(const bootstrap::BootstrapResult& result, CommandContext& context) {
  term::Table table("bootstrap → " + result.bucket_uri,
                    {{"step", term::Align::Left, term::Overflow::Keep},
                     {"status", term::Align::Left, term::Overflow::Keep},
                     {"detail", term::Align::Left, term::Overflow::Wrap}});
  for (const auto& step : result.steps) table.add_row({step.name, step.status, step.detail});
  context.out.write(table.render(context.out));
  if (result.dry_run) {
    context.out.print(context.out.styled("nothing was changed — drop --dry-run to apply.", term::DIM));
  }
}

int run_bootstrap(const BootstrapOptions& options, CommandContext& context) {
  std::string target = to_lower(trim(options.provider));
  if (target.empty()) target = autodetect_bootstrap_provider();
  if (target.empty() && trim(options.provider).empty()) {
    // The command line lacks the cloud it could not guess: a usage error, whose fix is -p
    // (Azure and GCP registrations need no sign-in at all).
    term::print_error(context.err,
                      "no cloud is signed in, so there is no provider to bootstrap: pick one with -p aws, -p azure "
                      "or -p gcp");
    return EXIT_USAGE;
  }
  if (target != "aws" && target != "azure" && target != "gcp") {
    term::print_error(context.err, "unknown provider " + kelvora::quoted(options.provider) +
                                       " (expected one of: aws, azure, gcp)");
    return EXIT_USAGE;
  }
  std::string header = context.out.styled("kelvora bootstrap", term::BOLD) + " — provider=" +
                       context.out.styled(target, term::Style{.color = term::Color::Cyan});
  if (options.dry_run) header += context.out.styled(" (dry-run)", term::YELLOW);
  context.out.print(header);

  const std::string uri = options.uri.value_or("");
  if (target != "aws" && uri.empty()) {
    term::print_error(context.err, target == "azure"
                                       ? std::string("azure bootstrap requires --uri ") + AZURE_URI_FORM
                                       : std::string("gcp bootstrap requires --uri gs://<bucket>"));
    return EXIT_USAGE;
  }
  bootstrap::BootstrapResult result;
  try {
    if (target == "aws") {
      bootstrap::AwsBootstrapOptions aws;
      aws.bucket_name = options.bucket;
      aws.region = options.region;
      aws.dry_run = options.dry_run;
      result = bootstrap::bootstrap_aws(aws);
    } else if (target == "azure") {
      result = bootstrap::bootstrap_azure(uri, {options.dry_run, std::nullopt});
    } else {
      result = bootstrap::bootstrap_gcp(uri, {options.dry_run, std::nullopt});
    }
  } catch (const InvalidArgumentError& error) {
    term::print_error(context.err, error.what());
    return EXIT_USAGE;
  }
  print_bootstrap_result(result, context);
  return result.ok() ? EXIT_OK : EXIT_FAILED;
}

}  // namespace

void add_bootstrap_command(CLI::App& app, CommandContext& context) {
  auto options = std::make_shared<BootstrapOptions>();
  auto* command = app.add_subcommand("bootstrap", BOOTSTRAP_HELP);
  command->footer(BOOTSTRAP_DETAILS);
  command->add_option("--provider,-p", options->provider,
                      "Which cloud to bootstrap (aws, azure, gcp). If omitted, auto-detect from the active SDK "
                      "session via `kelvora whoami`.");
  command->add_option("--bucket", options->bucket,
                      "AWS only: override the default bucket name (`kelvora-state-<account-id>`).");
  command->add_option("--region", options->region, "AWS only: override the bucket region (default: session region).");
  command->add_option("--uri", options->uri,
                      "Azure: https://<account>.blob.core.windows.net/<container>[/prefix]; "
                      "GCP: gs://<bucket>[/prefix]. The existing container or bucket to register.");
  command->add_flag("--dry-run", options->dry_run, "Print the planned actions without modifying anything.");
  command->callback([options, &context] { context.exit_status = run_bootstrap(*options, context); });
}

}  // namespace kelvora::cli
