#include "kelvora/cli/aws_estate_options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "kelvora/cloud/aws/estate.hpp"
#include "kelvora/cloud/aws/sdk/config_file.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/platform/environment.hpp"

namespace kelvora::cli {

namespace {

constexpr const char* ALL = "all";
constexpr const char* EUROPE = "eu";

// "a, b,c" → {"a", "b", "c"}; an empty item is kept so it can be refused.
std::vector<std::string> list_items(const std::string& list) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    const auto comma = list.find(',', start);
    items.push_back(std::string(trim(std::string_view(list).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start))));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

std::optional<std::string> unknown_profile(const std::vector<std::string>& profiles) {
  const auto environment = platform::process_environment();
  const auto config = cloud::aws::sdk::load_shared_config(environment);
  for (const auto& profile : profiles) {
    if (config.has_profile(profile)) continue;
    return fmt::format("--aws-profile: unknown AWS profile {} (not in {} or {})",
                       kelvora::quoted(profile),
                       cloud::aws::sdk::config_file_path(environment).string(),
                       cloud::aws::sdk::credentials_file_path(environment).string());
  }
  return std::nullopt;
}

}  // namespace

void add_aws_estate_options(CLI::App& command, AwsEstateArguments& arguments) {
  command
      .add_option("--aws-profile", arguments.profiles,
                  "Scan the AWS account of this named profile of ~/.aws/config; repeat for several "
                  "accounts.")
      ->type_name("NAME")
      ->allow_extra_args(false);
  command
      .add_option(
          "--aws-org-role", arguments.org_role,
          "Scan the accounts of your AWS organisation through this role, assumed in each account "
          "(the signed-in account is scanned with its own session).")
      ->type_name("ROLE");
  command
      .add_option(
          "--aws-accounts", arguments.accounts,
          "With --aws-org-role: all (the default) or the account ids to scan, separated by commas.")
      ->type_name("all|ID,…");
  command
      .add_option("--aws-external-id", arguments.external_id,
                  "With --aws-org-role: the ExternalId the role asks for.")
      ->type_name("ID");
  command
      .add_option(
          "--aws-regions", arguments.regions,
          "AWS regions to scan: eu (the European regions), all (every region enabled for each "
          "account) or region codes separated by commas.")
      ->type_name("eu|all|LIST")
      ->capture_default_str();
}

std::optional<engine::EngineFields> with_aws_estate(engine::EngineFields fields,
                                                    const AwsEstateArguments& arguments,
                                                    CommandContext& context) {
  const auto refuse = [&](const std::string& message) {
    term::print_error(context.err, message);
    return std::nullopt;
  };
  engine::AwsEstateFields& estate = fields.aws_estate;

  if (equals_icase(arguments.regions, ALL)) {
    estate.all_regions = true;
  } else if (!equals_icase(arguments.regions, EUROPE)) {
    engine::RegionSet regions;
    for (const auto& code : list_items(arguments.regions)) {
      if (!cloud::aws::is_region_code(code))
        return refuse(fmt::format(
            "--aws-regions: {} is not an AWS region code (expected eu, all, or codes such as "
            "eu-west-1 separated by commas)",
            kelvora::quoted(code)));
      regions.insert(code);
    }
    fields.aws_eu_region_codes = std::move(regions);
    estate.listed_regions = true;
  }

  if (!arguments.org_role) {
    if (arguments.accounts) return refuse("--aws-accounts needs --aws-org-role");
    if (arguments.external_id) return refuse("--aws-external-id needs --aws-org-role");
  } else {
    if (arguments.org_role->empty()) return refuse("--aws-org-role: the role name is empty");
    if (arguments.profiles.size() > 1)
      return refuse(
          "--aws-org-role signs in through one --aws-profile at most (it reaches the other "
          "accounts itself)");
    estate.org_role = *arguments.org_role;
    estate.external_id = arguments.external_id;
    const std::string accounts = arguments.accounts.value_or(ALL);
    if (!equals_icase(accounts, ALL)) {
      for (const auto& id : list_items(accounts)) {
        if (!cloud::aws::is_account_id(id))
          return refuse(fmt::format("--aws-accounts: {} is not an AWS account id (twelve digits)",
                                    kelvora::quoted(id)));
        estate.account_ids.push_back(id);
      }
    }
  }

  if (auto unknown = unknown_profile(arguments.profiles)) return refuse(*unknown);
  // A profile given twice is one account: it is read once.
  for (const auto& profile : arguments.profiles)
    if (std::find(estate.profiles.begin(), estate.profiles.end(), profile) == estate.profiles.end())
      estate.profiles.push_back(profile);
  if (!estate.profiles.empty() && platform::process_environment()("AWS_ACCESS_KEY_ID"))
    term::print_note(context.err,
                     "--aws-profile reads each named profile's own credentials; the exported "
                     "AWS_ACCESS_KEY_ID is not used for them");
  return fields;
}

bool check_aws_organization(engine::EngineFields& fields, CommandContext& context) {
  engine::AwsEstateFields& estate = fields.aws_estate;
  if (estate.org_role.empty()) return true;
  try {
    cloud::aws::sdk::SessionOptions signed_in;
    if (!estate.profiles.empty()) signed_in.profile = estate.profiles.front();
    const cloud::aws::OrganizationPlan plan = cloud::aws::plan_organization(
        std::make_shared<cloud::aws::sdk::Session>(signed_in), estate.account_ids);
    // The scan takes the accounts from here rather than walking ListAccounts again.
    engine::ListedOrganization listed{.partition = plan.partition, .signed_in_account = plan.signed_in_account,
                                      .accounts = {}};
    for (const auto& account : plan.accounts) listed.accounts.emplace_back(account.id, account.name);
    estate.organization = std::move(listed);
    return true;
  } catch (const std::exception& error) {
    if (cloud::aws::is_organization_refusal(error)) {
      term::print_error(
          context.err,
          fmt::format(
              "--aws-org-role: this account may not list its organisation's accounts ({}); run "
              "from the management account or a delegated administrator, or name the accounts "
              "with --aws-accounts ID,ID",
              short_error(error)));
      return false;
    }
    // Anything else (a listing that went round in circles, a network failure) is AWS's
    // trouble alone: the scan goes on, AWS reports it, and the other clouds are read.
    term::print_note(context.err,
                     fmt::format("--aws-org-role: cannot list the organisation's accounts ({}); AWS is "
                                 "reported as failed and the other clouds are scanned",
                                 short_error(error)));
    return true;
  }
}

}  // namespace kelvora::cli
