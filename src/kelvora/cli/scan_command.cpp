#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "kelvora/cli/command.hpp"
#include "kelvora/cloud/aws/pricing.hpp"
#include "kelvora/cli/summary.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/engine/config.hpp"
#include "kelvora/engine/result.hpp"
#include "kelvora/engine/scan.hpp"
#include "kelvora/identity/preflight.hpp"
#include "kelvora/term/status.hpp"

namespace kelvora::cli {

namespace {

constexpr int MAX_OBSERVATION_HOURS = 24 * 30;
constexpr int MAX_TOP_N = 500;

constexpr const char* SCAN_HELP = "Run discovery → profiling → candidates → decision packs.";
constexpr const char* SCAN_DETAILS =
    "Before scanning, kelvora probes each target cloud's credential chain and, when run in a terminal, "
    "offers to launch the cloud's login flow; --no-interactive only probes. Prices of all three clouds are "
    "always fetched, so candidates can come from any cloud. --json also writes the full result (every "
    "price row, workload, profile, candidate and decision pack) as a scan dump for `kelvora report` and "
    "`kelvora sync push`. --replay re-analyses a saved scan dump offline, without contacting any cloud.";

struct ScanOptions {
  std::string provider = "all";
  std::optional<std::string> azure_subscription;
  std::int64_t observation_hours = engine::EngineFields{}.observation_hours;
  std::int64_t top_n = engine::EngineFields{}.candidate_top_n;
  std::optional<std::string> json_path;
  bool no_interactive = false;
  std::optional<std::string> replay_path;
  bool no_price_cache = false;
};

// Raw workloads of the requested provider from a dump ("all" keeps every one).
Records workloads_for(Records workloads, const std::string& provider) {
  if (provider == "all") return workloads;
  Records kept;
  for (auto& workload : workloads) {
    const auto it = workload.is_object() ? workload.find("provider") : workload.end();
    if (it != workload.end() && it->is_string() && equals_icase(it->get_ref<const std::string&>(), provider))
      kept.push_back(std::move(workload));
  }
  return kept;
}

std::optional<engine::ScanResult> read_replay_dump(const std::string& path, CommandContext& context) {
  try {
    return engine::read_scan_dump(path);
  } catch (const std::exception& error) {
    term::print_error(context.err, fmt::format("cannot replay '{}': {}", path, error.what()));
    return std::nullopt;
  }
}

std::vector<std::string> scan_targets(const std::string& provider) {
  if (provider == "all") return {"aws", "azure", "gcp"};
  return {provider};
}

// The credential pre-flight; returns the subscription of the active `az` session when the
// scan includes Azure and none was given.
std::string check_credentials(const std::string& provider, const ScanOptions& options, CommandContext& context) {
  const auto targets = scan_targets(provider);
  context.out.print(context.out.styled("Checking cloud credentials", term::BOLD) +
                    fmt::format(" ({})…", join(targets, ", ")));
  const auto identities = identity::ensure_authenticated(
      targets, options.no_interactive ? identity::Interaction::ProbeOnly : identity::Interaction::Allowed,
      identity::PreflightSeams{.console = &context.out});

  std::string subscription = options.azure_subscription.value_or("");
  const bool wants_azure = provider == "azure" || provider == "all";
  if (wants_azure && subscription.empty()) {
    const auto* azure = identities.find("azure");
    if (azure != nullptr && azure->ok() && !azure->tenant_id->empty()) {
      subscription = *azure->tenant_id;
      context.out.print(
          context.out.styled(fmt::format("using Azure subscription {} from active az session", subscription), term::DIM));
    }
  }
  return subscription;
}

int run_scan(const ScanOptions& options, CommandContext& context) {
  const std::string provider = to_lower(options.provider);
  if (std::find(std::begin(engine::SCAN_PROVIDERS), std::end(engine::SCAN_PROVIDERS), provider) ==
      std::end(engine::SCAN_PROVIDERS)) {
    term::print_error(context.err, fmt::format("unknown provider {} (expected one of: aws, azure, gcp, all)",
                                               kelvora::quoted(options.provider)));
    return EXIT_USAGE;
  }
  const bool wants_azure = provider == "azure" || provider == "all";
  // A replay contacts no cloud, so it needs no credentials.
  const std::string subscription =
      options.replay_path ? options.azure_subscription.value_or("") : check_credentials(provider, options, context);

  const engine::EngineConfig config({.azure_subscription_id = subscription,
                                     .observation_hours = options.observation_hours,
                                     .candidate_top_n = options.top_n});

  engine::ScanResult result;
  if (options.replay_path) {
    auto dump = read_replay_dump(*options.replay_path, context);
    if (!dump) return EXIT_USAGE;
    term::StatusLine status(context.out, fmt::format("replaying {}…", *options.replay_path));
    result = engine::analyse_records(provider, workloads_for(std::move(dump->raw_workloads), provider),
                                     std::move(dump->pricing_records), config);
    // The replayed data is as incomplete as the scan that gathered it.
    result.warnings = std::move(dump->warnings);
  } else {
    if (wants_azure && config.fields().azure_subscription_id.empty())
      term::print_note(context.err, "no Azure subscription resolved; Azure discovery will be skipped this run.");
    term::StatusLine status(context.out, fmt::format("scanning {}…", provider));
    engine::ScanStages stages = engine::default_stages();
    if (options.no_price_cache) {
      stages.fetch_aws_pricing = [](const engine::EngineConfig& scan_config) {
        cloud::aws::AwsPricingOptions pricing;
        pricing.pricing_region = scan_config.fields().aws_pricing_region;
        pricing.price_cache = cloud::aws::PriceCacheUse::Bypass;
        return cloud::aws::fetch_aws_pricing(pricing);
      };
    }
    result = engine::scan(provider, config, stages);
  }

  print_scan_summary(result, context.out);
  if (options.json_path) {
    engine::write_scan_json(result, *options.json_path);
    context.out.print();
    context.out.print(context.out.styled("wrote full result to", term::DIM) + " " + *options.json_path);
  }
  return EXIT_OK;
}

}  // namespace

void add_scan_command(CLI::App& app, CommandContext& context) {
  auto options = std::make_shared<ScanOptions>();
  auto* command = app.add_subcommand("scan", SCAN_HELP);
  command->footer(SCAN_DETAILS);
  command->add_option("--provider,-p", options->provider, "Which cloud(s) to scan: aws, azure, gcp, or all.")
      ->capture_default_str();
  command->add_option("--azure-subscription", options->azure_subscription,
                      "Azure subscription ID to scan; defaults to the subscription of the active `az` session.")
      ->type_name("ID");
  command->add_option("--observation-hours", options->observation_hours,
                      "CloudWatch / Azure Monitor / GCP Monitoring lookback window.")
      ->check(CLI::Range(1, MAX_OBSERVATION_HOURS))
      ->capture_default_str();
  command->add_option("--top-n", options->top_n, "Maximum candidate VMs per workload.")
      ->check(CLI::Range(1, MAX_TOP_N))
      ->capture_default_str();
  command->add_option("--json", options->json_path, "Write the full ScanResult to this JSON file (optional).")
      ->type_name("FILE");
  command->add_flag("--no-interactive", options->no_interactive,
                    "Skip the pre-flight credential bootstrap. By default, `kelvora scan` probes each provider's "
                    "SDK chain and, when running in a TTY, offers to launch the relevant CLI login flow (aws sso "
                    "login / az login / gcloud auth application-default login) before starting the scan.");
  command->add_option("--replay", options->replay_path,
                      "Re-analyse the raw workloads and price rows of a saved scan dump instead of contacting "
                      "the clouds (offline).")
      ->type_name("DUMP");
  command->add_flag("--no-price-cache", options->no_price_cache,
                    "Download every AWS price list this run instead of reusing the ones kept in "
                    "~/.cache/kelvora/aws-prices (or $XDG_CACHE_HOME/kelvora/aws-prices).");
  command->callback([options, &context] { context.exit_status = run_scan(*options, context); });
}

}  // namespace kelvora::cli
