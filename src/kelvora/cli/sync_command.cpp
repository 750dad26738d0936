/*
 * Defines the `sync` command, whose push, pull and list subcommands exchange scan dumps with a
 * cloud's state bucket. add_sync_command registers options and callbacks; parsing the command line
 * then runs the chosen callback, which stores the result of run_push, run_pull or run_list in the
 * context's exit_status. The three runs start alike: the provider name is checked, then its bucket
 * is located, and either step prints its own error and ends the run. Only after that is a backend
 * made for the bucket. Exceptions other than BucketNotFoundError, such as those from parsing a
 * dump, are not caught here and reach whoever started the parse.
 */
#include <unistd.h>

#include <filesystem>

#include "kelvora/cli/command.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/state/backend.hpp"
#include "kelvora/state/discovery.hpp"
#include "kelvora/state/naming.hpp"
#include "kelvora/term/table.hpp"

namespace kelvora::cli {

namespace {

constexpr const char* SYNC_HELP = "Push, pull or list scan dumps in the state bucket.";
constexpr const char* SYNC_DETAILS =
    "Scan dumps are kept in the cloud's state bucket under time-ordered keys "
    "(scans/<UTC time>-<provider>.json), so a team shares its scans without passing files around. "
    "The bucket is found through the SSM parameter /kelvora/state-bucket (AWS) or the [bucket] table of the "
    "local configuration file; `kelvora bootstrap` sets either up.";
constexpr const char* DEFAULT_PULL_OUTPUT = "kelvora-scan.json";
// Used only in the key of a pushed dump; `--provider` does not accept it.
constexpr const char* SCAN_FALLBACK_PROVIDER = "all";

// Shared by the three subcommands, each with its own instance: `file` matters only to push, `key`
// and `output` only to pull.
struct SyncOptions {
  std::string provider;
  std::string file;
  std::optional<std::string> key;
  std::string output = DEFAULT_PULL_OUTPUT;
};

/// The provider lower-cased, or nothing after printing the usage error.
std::optional<std::string> resolve_sync_provider(const std::string& provider, CommandContext& context) {
  // "AWS" is accepted as "aws"; the error message quotes the spelling the user typed.
  const std::string lowered = to_lower(provider);
  if (lowered == "aws" || lowered == "azure" || lowered == "gcp") return lowered;
  term::print_error(context.err, "sync provider must be one of aws/azure/gcp, got " + kelvora::quoted(provider));
  return std::nullopt;
}

/// The bucket of the provider, or nothing after printing why there is none.
std::optional<state::BucketLocation> locate_bucket(const std::string& provider, CommandContext& context) {
  try {
    return state::discover_state_bucket(provider);
  } catch (const state::BucketNotFoundError& error) {
    term::print_error(context.err, error.what());
    return std::nullopt;
  }
}

/// The text of the dump's `provider`, "all" when it is absent, null or empty.
std::string scan_provider(const Value& dump) {
  if (!dump.is_object()) return SCAN_FALLBACK_PROVIDER;
  const auto provider = dump.find("provider");
  if (provider == dump.end() || provider->is_null()) return SCAN_FALLBACK_PROVIDER;
  // A provider that is not a string is taken as its JSON text, so 7 gives "7". The result is not
  // held to the three names that `--provider` allows.
  const std::string text = provider->is_string() ? provider->get<std::string>() : provider->dump();
  return text.empty() ? SCAN_FALLBACK_PROVIDER : text;
}

// Lets the caller add exactly one slash before the key, however many the URI ends with.
std::string without_trailing_slashes(std::string uri) {
  while (!uri.empty() && uri.back() == '/') uri.pop_back();
  return uri;
}

int run_push(const SyncOptions& options, CommandContext& context) {
  const auto provider = resolve_sync_provider(options.provider, context);
  if (!provider) return EXIT_USAGE;
  const auto location = locate_bucket(*provider, context);
  if (!location) return EXIT_FAILED;
  // Parsed before anything is sent: a file that is not a scan dump is never uploaded.
  const Value dump = json::parse(files::read(options.file));
  // The provider in the key comes from the dump, while `--provider` only picks the bucket, so the
  // two may differ.
  const std::string key = state::scan_key_for(scan_provider(dump));
  // The backend gets the file's path, not the parsed `dump`, which serves only as a check and as
  // the source of the key's provider.
  state::backend_for_location(*location)->push(options.file, key);
  const std::string name = std::filesystem::path(options.file).filename().string();
  term::print_success(context.out, "pushed " + context.out.styled(name, term::BOLD) + " → " +
                                       without_trailing_slashes(location->uri) + "/" + key);
  return EXIT_OK;
}

int run_pull(const SyncOptions& options, CommandContext& context) {
  const auto provider = resolve_sync_provider(options.provider, context);
  if (!provider) return EXIT_USAGE;
  const auto location = locate_bucket(*provider, context);
  if (!location) return EXIT_FAILED;
  const auto backend = state::backend_for_location(*location);
  std::string key;
  // A key given by the user is used as it is, without listing the bucket first.
  if (options.key) {
    key = *options.key;
  } else {
    const auto keys = backend->list_keys();
    // Must precede `back()`, which is undefined on an empty list. Having nothing to pull is a
    // failure here, whereas run_list reports an empty bucket with EXIT_OK.
    if (keys.empty()) {
      context.err.print(context.err.styled("bucket has no scans yet.", term::YELLOW));
      return EXIT_FAILED;
    }
    // Picking the newest scan relies on list_keys returning ascending order: the keys begin with
    // the UTC time, so the last one is the latest.
    key = keys.back();
  }
  backend->pull(key, options.output);
  term::print_success(context.out, "pulled " + context.out.styled(key, term::BOLD) + " → " + options.output);
  return EXIT_OK;
}

int run_list(const SyncOptions& options, CommandContext& context) {
  const auto provider = resolve_sync_provider(options.provider, context);
  if (!provider) return EXIT_USAGE;
  const auto location = locate_bucket(*provider, context);
  if (!location) return EXIT_FAILED;
  const auto keys = state::backend_for_location(*location)->list_keys();
  if (keys.empty()) {
    context.out.print(context.out.styled("no scans in " + location->uri, term::DIM));
    return EXIT_OK;
  }
  term::Table table("Scans in " + location->uri,
                    {{"#", term::Align::Right, term::Overflow::Keep}, {"key", term::Align::Left, term::Overflow::Wrap}});
  // Rows are numbered from 1 in the order of list_keys, so the highest number is the scan that a
  // pull without `--key` takes.
  for (std::size_t i = 0; i < keys.size(); ++i) table.add_row({std::to_string(i + 1), keys[i]});
  context.out.write(table.render(context.out));
  return EXIT_OK;
}

// CLI11 keeps a reference to `options.provider` and writes to it during parsing, so `options` must
// outlive this call.
CLI::Option* add_provider_option(CLI::App& command, SyncOptions& options, const char* help) {
  return command.add_option("--provider,-p", options.provider, help)->required();
}

}  // namespace

void add_sync_command(CLI::App& app, CommandContext& context) {
  auto* sync = app.add_subcommand("sync", SYNC_HELP);
  sync->footer(SYNC_DETAILS);
  // Exactly one subcommand is required; `kelvora sync` alone is a usage error.
  sync->require_subcommand(1);

  // Parsing happens after this function has returned, so the options live on the heap and the
  // callback's copy of the shared_ptr keeps them alive. `context` is captured by reference and has
  // to outlive the parse. The other two subcommands follow the same pattern.
  auto push_options = std::make_shared<SyncOptions>();
  auto* push = sync->add_subcommand("push", "Upload a scan dump to your state bucket.");
  add_readable_file_checks(
      push->add_option("file", push_options->file, "Path to a JSON scan dump produced by `kelvora scan --json …`.")->required());
  add_provider_option(*push, *push_options, "Which cloud's state bucket to push to (aws, azure, or gcp).");
  push->callback([push_options, &context] { context.exit_status = run_push(*push_options, context); });

  auto pull_options = std::make_shared<SyncOptions>();
  auto* pull = sync->add_subcommand("pull", "Download a scan from your state bucket.");
  add_provider_option(*pull, *pull_options, "Which cloud's state bucket to pull from.");
  // The optional stays empty unless the flag is given, which is how run_pull knows to look for the
  // latest key.
  pull->add_option("--key", pull_options->key, "Specific bucket key to pull. Defaults to the most recent scan.");
  // capture_default_str copies the present value of `output` into the help text, so the default
  // must already be set at this point.
  pull->add_option("--output,-o", pull_options->output, "Where to write the downloaded scan JSON.")
      ->type_name("FILE")
      ->capture_default_str();
  pull->callback([pull_options, &context] { context.exit_status = run_pull(*pull_options, context); });

  auto list_options = std::make_shared<SyncOptions>();
  auto* list = sync->add_subcommand("list", "List the scans stored in your state bucket.");
  add_provider_option(*list, *list_options, "Which cloud's state bucket to list.");
  list->callback([list_options, &context] { context.exit_status = run_list(*list_options, context); });
}

}  // namespace kelvora::cli
