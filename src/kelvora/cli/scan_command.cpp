#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include "kelvora/cli/aws_estate_options.hpp"
#include "kelvora/cli/command.hpp"
#include "kelvora/cli/command_files.hpp"
#include "kelvora/cloud/aws/pricing.hpp"
#include "kelvora/cloud/azure/subscriptions.hpp"
#include "kelvora/cloud/gcp/projects.hpp"
#include "kelvora/cli/summary.hpp"
#include "kelvora/core/background_write.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/engine/config.hpp"
#include "kelvora/engine/result.hpp"
#include "kelvora/engine/adapters/default_stages.hpp"
#include "kelvora/engine/scan.hpp"
#include "kelvora/cli/preflight.hpp"
#include "kelvora/term/status.hpp"

namespace kelvora::cli {

namespace {

constexpr int MAX_OBSERVATION_HOURS = 24 * 30;
constexpr int MAX_TOP_N = 500;

constexpr const char* SCAN_HELP = "Run discovery → profiling → candidates → decision packs.";
constexpr const char* SCAN_DETAILS =
    "Before scanning, kelvora probes each target cloud's credential chain and, when run in a terminal, "
    "offers to launch the cloud's login flow; --no-interactive only probes. Prices of all three clouds are "
    "always fetched; candidates come from the clouds named by --offers (AWS and Azure unless asked). "
    "--json also writes the full result (every "
    "price row, workload, profile, candidate and decision pack) as a scan dump for `kelvora report` and "
    "`kelvora sync push`; --json - writes it to standard output and everything else to standard error. "
    "--replay re-analyses a saved scan dump offline, without contacting any cloud.";

struct ScanOptions {
  std::string provider = "all";
  std::vector<std::string> azure_subscriptions;
  std::vector<std::string> gcp_projects;
  std::string gcp_regions = "eu";
  std::int64_t observation_hours = engine::EngineFields{}.observation_hours;
  std::int64_t top_n = engine::EngineFields{}.candidate_top_n;
  std::int64_t requests_in_flight = engine::EngineFields{}.requests_in_flight;
  std::optional<std::string> json_path;
  bool no_interactive = false;
  std::optional<std::string> replay_path;
  bool no_price_cache = false;
  std::string offers = "aws,azure";
  bool memory_aware = false;
  AwsEstateArguments aws;
};

// Checked before the bounds, whose own message would call a word like 'abc' out of range.
CLI::Validator whole_number() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        std::string_view digits = value;
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
        const bool whole = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                          [](char c) { return c >= '0' && c <= '9'; });
        return whole ? std::string() : fmt::format("{} is not a whole number", kelvora::quoted(value));
      },
      "");
}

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

// Analyses a dump's records offline. Records of the wrong shape are a fault of the dump:
// one error line, and nothing.
std::optional<engine::ScanResult> replay(const std::string& provider, engine::ScanResult dump,
                                         const engine::EngineConfig& config, CommandContext& context) {
  Records workloads = workloads_for(std::move(dump.raw_workloads), provider);
  models::PricingRecords prices = std::move(dump.pricing_records);
  std::vector<ScanWarning> warnings = std::move(dump.warnings);
  std::vector<CloudCoverage> coverage = std::move(dump.coverage);
  dump = engine::ScanResult{};  // the rest is not replayed; the analysis needs the memory
  try {
    engine::ScanResult result = engine::analyse_records(provider, std::move(workloads), std::move(prices), config);
    // The replayed data is as incomplete as the scan that gathered it.
    result.warnings = std::move(warnings);
    result.coverage = std::move(coverage);
    return result;
  } catch (const Error& error) {
    if (dynamic_cast<const InvalidArgumentError*>(&error) == nullptr && error.kind() != "TypeError") throw;
    term::print_error(context.err, short_error(error));
    return std::nullopt;
  }
}

// The login command of each cloud, as `kelvora whoami` advises it.
std::string_view sign_in_command(std::string_view cloud) {
  if (cloud == "aws") return "aws sso login";
  if (cloud == "azure") return "az login";
  return "gcloud auth application-default login";
}

// "no requested cloud could be read (aws, azure); sign in with `aws sso login` or `az login`
// …". A cloud whose sign-in the pre-flight found working failed for another reason: that
// reason is named instead of a sign-in it does not need.
std::string nothing_read_message(const engine::ScanResult& result, const std::set<std::string>& signed_in) {
  std::vector<std::string> commands;
  std::vector<std::string> reasons;
  for (std::size_t i = 0; i < result.failed_discoveries.size(); ++i) {
    const std::string& cloud = result.failed_discoveries[i];
    if (signed_in.count(cloud) == 0)
      commands.push_back(fmt::format("`{}`", sign_in_command(cloud)));
    else
      reasons.push_back(fmt::format("{}: {}", cloud, i < result.discovery_errors.size() ? result.discovery_errors[i] : ""));
  }
  std::string text = fmt::format("no requested cloud could be read ({})", join(result.failed_discoveries, ", "));
  if (!reasons.empty()) text += "; " + join(reasons, "; ");
  if (commands.empty()) return text + "; mend that, then scan again";
  const std::string last = commands.back();
  commands.pop_back();
  const std::string listed = commands.empty() ? last : join(commands, ", ") + " or " + last;
  return text + fmt::format("; sign in with {}, check with `kelvora whoami`, then scan again", listed);
}

std::vector<std::string> scan_targets(const std::string& provider) {
  if (provider == "all") return {"aws", "azure", "gcp"};
  return {provider};
}

// The one subscription of a scan of one, as given; empty when none or several were asked for.
std::string single_subscription(const ScanOptions& options) {
  if (options.azure_subscriptions.size() != 1 || options.azure_subscriptions.front() == cloud::azure::ALL_SUBSCRIPTIONS)
    return {};
  return options.azure_subscriptions.front();
}

// Several subscriptions, or "all": the estate scan. One subscription stays a scan of one.
std::vector<std::string> estate_subscriptions(const ScanOptions& options) {
  if (options.azure_subscriptions.size() == 1 && options.azure_subscriptions.front() != cloud::azure::ALL_SUBSCRIPTIONS)
    return {};
  return options.azure_subscriptions;
}

// "all" stands alone: next to ids it would be read one way or the other by surprise.
void check_all_alone(const std::vector<std::string>& values, std::string_view option) {
  if (values.size() > 1 && std::find(values.begin(), values.end(), "all") != values.end())
    throw InvalidArgumentError(fmt::format("{}: 'all' cannot be combined with other values", option));
}

// Region codes as Google writes them; anything else would only find no zones.
bool plausible_region(std::string_view region) {
  return !region.empty() && std::all_of(region.begin(), region.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The subscription and project lists checked, and the Google projects and regions set.
void apply_scope_options(const ScanOptions& options, engine::EngineFields& fields) {
  check_all_alone(options.azure_subscriptions, "--azure-subscription");
  // One empty value still means "the session's subscription", as it always did.
  if (options.azure_subscriptions.size() > 1)
    for (const auto& id : options.azure_subscriptions)
      if (id.empty()) throw InvalidArgumentError("--azure-subscription: an empty subscription id in a list");
  check_all_alone(options.gcp_projects, "--gcp-project");
  for (const auto& project : options.gcp_projects)
    if (project != cloud::gcp::ALL_PROJECTS) cloud::gcp::check_project_id(project);
  fields.gcp_projects = options.gcp_projects;
  const std::string regions = to_lower(trim(options.gcp_regions));
  if (regions == "eu") return;
  if (regions == "all") {
    fields.gcp_all_regions = true;
    return;
  }
  engine::RegionSet listed;
  for (const auto& part : split(regions, ',')) {
    const std::string region(trim(part));
    if (!plausible_region(region))
      throw InvalidArgumentError(fmt::format("--gcp-regions: {} is not a Google Cloud region (expected eu, all or "
                                             "region codes such as europe-west1,us-central1)",
                                             kelvora::quoted(region)));
    listed.insert(region);
  }
  fields.gcp_eu_region_codes = std::move(listed);
  fields.gcp_listed_regions = true;
}

// The credential pre-flight; returns the subscription of the active `az` session when the
// scan includes Azure and none was given. The clouds it found signed in go to `signed_in`.
std::string check_credentials(const std::string& provider, const ScanOptions& options, CommandContext& context,
                              std::set<std::string>& signed_in) {
  const auto targets = scan_targets(provider);
  context.out.print(context.out.styled("Checking cloud credentials", term::BOLD) +
                    fmt::format(" ({})…", join(targets, ", ")));
  // Named profiles are what the scan reads AWS as: the first (with --aws-org-role, the
  // signed-in one) is probed, and its login offered, instead of the default chain.
  std::optional<StepMap> profile_steps;
  if (!options.aws.profiles.empty()) profile_steps = steps_for_aws_profile(options.aws.profiles.front());
  const auto identities = ensure_authenticated(
      targets, options.no_interactive ? Interaction::ProbeOnly : Interaction::Allowed,
      PreflightSeams{.console = &context.out, .steps = profile_steps ? &*profile_steps : nullptr});
  for (const auto& [cloud, identity] : identities.entries())
    if (identity.ok()) signed_in.insert(cloud);

  std::string subscription = single_subscription(options);
  const bool wants_azure = provider == "azure" || provider == "all";
  if (wants_azure && subscription.empty() && estate_subscriptions(options).empty()) {
    const auto* azure = identities.find("azure");
    if (azure != nullptr && azure->ok() && !azure->tenant_id->empty()) {
      subscription = *azure->tenant_id;
      context.out.print(
          context.out.styled(fmt::format("using Azure subscription {} from active az session", subscription), term::DIM));
    }
  }
  return subscription;
}

engine::EngineFields scan_fields(const ScanOptions& options, std::string subscription, engine::CloudSet offers) {
  engine::EngineFields fields{.azure_subscription_id = std::move(subscription),
                              .observation_hours = options.observation_hours,
                              .candidate_top_n = options.top_n,
                              .offers = std::move(offers),
                              .requests_in_flight = options.requests_in_flight,
                              .memory_aware = options.memory_aware,
                              .azure_subscriptions = estate_subscriptions(options)};
  apply_scope_options(options, fields);
  return fields;
}

// Google VMs get a baseline and offers only when Google machine types are priced; a scan
// that found some without that says how to get their recommendations.
void note_google_offers(const engine::ScanResult& result, CommandContext& context) {
  if (std::find(result.offers.begin(), result.offers.end(), "gcp") != result.offers.end()) return;
  std::size_t google_vms = 0;
  for (const auto& profile : result.profiles) {
    const auto provider = profile.is_object() ? profile.find("provider") : profile.end();
    if (provider != profile.end() && provider->is_string() && equals_icase(provider->get_ref<const std::string&>(), "gcp"))
      ++google_vms;
  }
  if (google_vms == 0) return;
  term::print_note(context.err,
                   fmt::format("{} Google Cloud VM{} got no recommendation: Google machine types are priced and "
                               "offered only on request; run again with --offers all (or add gcp to --offers).",
                               google_vms, google_vms == 1 ? "" : "s"));
}

int run_scan(const ScanOptions& options, CommandContext& caller) {
  // With the dump on standard output, everything else the scan prints goes to standard error.
  const bool dump_to_stdout = options.json_path && is_standard_output(*options.json_path);
  CommandContext context{dump_to_stdout ? caller.err : caller.out, caller.err};
  const std::string provider = to_lower(options.provider);
  if (std::find(std::begin(engine::SCAN_PROVIDERS), std::end(engine::SCAN_PROVIDERS), provider) ==
      std::end(engine::SCAN_PROVIDERS)) {
    term::print_error(context.err, fmt::format("unknown provider {} (expected one of: aws, azure, gcp, all)",
                                               kelvora::quoted(options.provider)));
    return EXIT_USAGE;
  }
  engine::CloudSet offers;
  try {
    offers = engine::parse_offers(options.offers);
  } catch (const InvalidArgumentError& error) {
    term::print_error(context.err, fmt::format("--offers: {}", error.what()));
    return EXIT_USAGE;
  }
  const bool wants_azure = provider == "azure" || provider == "all";
  // Checked before any cloud is asked: a bad id is a typing error, not a scan result.
  try {
    scan_fields(options, {}, offers);
  } catch (const InvalidArgumentError& error) {
    term::print_error(context.err, error.what());
    return EXIT_USAGE;
  }
  // The analysis takes minutes: an output it could not write is found before it starts.
  const auto output_ok = [&] { return !options.json_path || check_output(*options.json_path, context); };

  engine::ScanResult result;
  std::set<std::string> signed_in;
  if (options.replay_path) {
    // A replay contacts no cloud, so it needs no credentials.
    auto dump = read_dump_argument(*options.replay_path, context);
    if (!dump || !output_ok()) return EXIT_USAGE;
    const engine::EngineConfig config(scan_fields(options, single_subscription(options), offers));
    term::StatusLine status(context.out, fmt::format("replaying {}…", *options.replay_path));
    auto replayed = replay(provider, std::move(*dump), config, context);
    if (!replayed) return EXIT_USAGE;
    result = std::move(*replayed);
  } else {
    auto fields = with_aws_estate(scan_fields(options, "", offers), options.aws, context);
    if (!fields || !output_ok()) return EXIT_USAGE;
    fields->azure_subscription_id = check_credentials(provider, options, context, signed_in);
    if ((provider == "aws" || provider == "all") && !check_aws_organization(*fields, context)) return EXIT_FAILED;
    const engine::EngineConfig config(std::move(*fields));
    if (wants_azure && config.fields().azure_subscription_id.empty() && config.fields().azure_subscriptions.empty())
      term::print_note(context.err, "no Azure subscription resolved; Azure discovery will be skipped this run.");
    term::StatusLine status(context.out, fmt::format("scanning {}…", provider));
    const term::StatusLine::DiscoveryProgress discovery_progress(status);
    engine::ScanStages stages = engine::default_stages();
    if (options.no_price_cache) {
      stages.fetch_aws_pricing = [](const engine::EngineConfig& scan_config, StageReport& report) {
        cloud::aws::AwsPricingOptions pricing;
        pricing.pricing_region = scan_config.fields().aws_pricing_region;
        pricing.price_cache = cloud::aws::PriceCacheUse::Bypass;
        return cloud::aws::fetch_aws_pricing(pricing, report);
      };
    }
    result = engine::scan(provider, config, stages);
  }

  // A dump file is written while the summary is made and shown: on a large estate both take
  // seconds, and the dump's are mostly the disk's.
  std::optional<files::BackgroundWrite> dump_file;
  if (options.json_path && !dump_to_stdout)
    dump_file.emplace([&result, &path = *options.json_path] { engine::write_scan_json(result, path); });
  print_scan_summary(result, context.out);
  note_google_offers(result, context);
  if (options.json_path) {
    if (dump_file) {
      dump_file->finish();
    } else {
      auto writer = open_output(*options.json_path, caller);
      engine::write_scan_json(result, writer);
    }
    // The dump alone goes to standard output; a confirmation there would corrupt it.
    if (!dump_to_stdout) {
      context.out.print();
      context.out.print(context.out.styled("wrote full result to", term::DIM) + " " + *options.json_path);
    }
  }
  // A cloud that answered with no VMs was read; only when every requested cloud failed did
  // the scan learn nothing, and saying so beats an empty summary with exit 0.
  if (!result.failed_discoveries.empty() && result.failed_discoveries.size() == scan_targets(provider).size()) {
    term::print_error(context.err, nothing_read_message(result, signed_in));
    return EXIT_FAILED;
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
  command->add_option("--azure-subscription", options->azure_subscriptions,
                      "Azure subscription ID to scan; defaults to the subscription of the active `az` session. "
                      "Repeat it (or separate IDs by commas) to scan several side by side, or give `all` for every "
                      "enabled subscription the session lists; the active subscription is never switched.")
      ->type_name("ID|all")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->delimiter(',');
  command->add_option("--gcp-project", options->gcp_projects,
                      "Google Cloud project to scan; defaults to the project of the credentials. Repeat it (or "
                      "separate IDs by commas) for several, or give `all` for every active project the credentials "
                      "can see.")
      ->type_name("ID|all")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->delimiter(',');
  command->add_option("--gcp-regions", options->gcp_regions,
                      "Google Cloud regions to scan and price: eu (the European set), all (every region of each "
                      "project's zone list) or region codes separated by commas.")
      ->type_name("eu|all|LIST")
      ->capture_default_str();
  command->add_option("--observation-hours", options->observation_hours,
                      "CloudWatch / Azure Monitor / GCP Monitoring lookback window.")
      ->check(whole_number())
      ->check(CLI::Range(1, MAX_OBSERVATION_HOURS))
      ->capture_default_str();
  command->add_option("--top-n", options->top_n, "Maximum candidate VMs per workload.")
      ->check(whole_number())
      ->check(CLI::Range(1, MAX_TOP_N))
      ->capture_default_str();
  command->add_option("--requests-in-flight", options->requests_in_flight,
                      "Requests each cloud service gets at once while VMs are discovered; 1 reads one at a time.")
      ->check(whole_number())
      ->check(CLI::Range(1, platform::MAX_REQUESTS_IN_FLIGHT))
      ->capture_default_str();
  command->add_option("--json", options->json_path, "Write the full ScanResult to this JSON file (optional).")
      ->type_name("FILE");
  command->add_flag("--no-interactive", options->no_interactive,
                    "Skip the pre-flight credential bootstrap. By default, `kelvora scan` probes each provider's "
                    "SDK chain and, when running in a TTY, offers to launch the relevant CLI login flow (aws sso "
                    "login / az login / gcloud auth application-default login) before starting the scan.");
  add_readable_file_checks(command->add_option("--replay", options->replay_path,
                      "Re-analyse the raw workloads and price rows of a saved scan dump instead of contacting "
                      "the clouds (offline)."))
      ->type_name("DUMP");
  command->add_option("--offers", options->offers,
                      "Clouds whose VM offers may be proposed: aws, azure, gcp or all, separated by commas. "
                      "With gcp, Google machine types are priced and Google VMs get recommendations too.")
      ->type_name("LIST")
      ->capture_default_str();
  command->add_flag("--memory-aware", options->memory_aware,
                    "Propose no VM with less memory than the workload needs: its measured 99th percentile "
                    "of used memory plus 25 %, or its current size when memory was not measured.");
  add_aws_estate_options(*command, options->aws);
  command->add_flag("--no-price-cache", options->no_price_cache,
                    "Download every AWS price list this run instead of reusing the ones kept in "
                    "~/.cache/kelvora/aws-prices (or $XDG_CACHE_HOME/kelvora/aws-prices).");
  command->callback([options, &context] { context.exit_status = run_scan(*options, context); });
}

}  // namespace kelvora::cli
