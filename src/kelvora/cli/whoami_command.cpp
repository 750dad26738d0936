#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "kelvora/cli/command.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/identity/whoami.hpp"
#include "kelvora/state/discovery.hpp"
#include "kelvora/term/table.hpp"

namespace kelvora::cli {

namespace {

constexpr const char* WHOAMI_HELP = "Show which cloud tenants the local SDK sessions are pointing at.";

using Cell = std::vector<term::Span>;

term::Style with_row(term::Style style, bool dim_row) {
  style.dim = style.dim || dim_row;
  return style;
}

Cell text_cell(const std::optional<std::string>& text, bool dim_row) {
  return {term::Span{text.value_or(""), with_row({}, dim_row)}};
}

// A cloud nobody is signed in to is never asked where its bucket is.
Cell bucket_cell(const identity::CloudIdentity& cloud, bool show_bucket) {
  if (!cloud.ok() || !show_bucket) return {term::Span{term::EMPTY_CELL, term::DIM}};
  try {
    const state::BucketLocation location = state::discover_state_bucket(cloud.provider);
    return {term::Span{location.uri + " ", {}}, term::Span{"(" + location.source + ")", term::DIM}};
  } catch (const state::BucketNotFoundError&) {
    return {term::Span{"not configured", term::YELLOW}};
  } catch (const std::exception& error) {
    return {term::Span{std::string("error: ") + error.what(), term::RED}};
  }
}

void print_sign_in_hints(term::Console& err) {
  err.print();
  err.print(err.styled("No cloud sessions detected.", term::YELLOW) + " Authenticate first:");
  for (const char* command : {"aws sso login", "az login", "gcloud auth application-default login"})
    err.print(std::string("  • ") + command);
}

int run_whoami(bool show_bucket, CommandContext& context) {
  const identity::TenantSummary summary = identity::whoami();
  // Error texts in the tenant column may wrap; tenant IDs are never cut.
  std::size_t longest_tenant = 0;
  for (const auto& cloud : summary.as_list())
    if (cloud.tenant_id) longest_tenant = std::max(longest_tenant, display_width(*cloud.tenant_id));
  term::Table table("Cloud sessions", {{"provider", term::Align::Left, term::Overflow::Keep},
                                       {"tenant", term::Align::Left, term::Overflow::Wrap, longest_tenant},
                                       {"name"},
                                       {"principal"},
                                       {"state bucket"}});
  for (const auto& cloud : summary.as_list()) {
    const bool dim_row = !cloud.ok();
    Cell tenant = cloud.tenant_id && !cloud.tenant_id->empty()
                      ? text_cell(cloud.tenant_id, dim_row)
                      : Cell{term::Span{cloud.error.value_or(""), with_row(term::RED, dim_row)}};
    table.add_styled_row({text_cell(cloud.provider, dim_row), std::move(tenant), text_cell(cloud.display_name, dim_row),
                          text_cell(cloud.principal, dim_row), bucket_cell(cloud, show_bucket)});
  }
  context.out.write(table.render(context.out));
  context.out.flush();
  if (summary.any_ok()) return EXIT_OK;
  print_sign_in_hints(context.err);
  return EXIT_FAILED;
}

}  // namespace

void add_whoami_command(CLI::App& app, CommandContext& context) {
  auto show_bucket = std::make_shared<bool>(true);
  auto* command = app.add_subcommand("whoami", WHOAMI_HELP);
  add_flag_pair(*command, "--show-bucket", "--no-show-bucket", *show_bucket,
                "Also probe state-bucket discovery for each cloud.");
  command->callback([show_bucket, &context] { context.exit_status = run_whoami(*show_bucket, context); });
}

}  // namespace kelvora::cli
