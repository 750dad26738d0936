#pragma once
// The scan options that reach AWS accounts and regions beyond the signed-in account's
// configured ones: named profiles, an organisation role, every enabled region.

#include <optional>
#include <string>
#include <vector>

#include "kelvora/cli/command.hpp"
#include "kelvora/engine/config.hpp"

namespace kelvora::cli {

struct AwsEstateArguments {
  std::vector<std::string> profiles;
  std::optional<std::string> org_role;
  std::optional<std::string> accounts;  ///< "all" when absent
  std::optional<std::string> external_id;
  std::string regions = "eu";
};

void add_aws_estate_options(CLI::App& command, AwsEstateArguments& arguments);

/// The AWS part of a scan's fields from the arguments, checked without contacting AWS:
/// region codes, account ids, and that every named profile is in the shared config files.
/// Bad input prints one error line and gives nothing (exit status 2).
std::optional<engine::EngineFields> with_aws_estate(engine::EngineFields fields,
                                                    const AwsEstateArguments& arguments,
                                                    CommandContext& context);

/// Lists the organisation's accounts before the scan when an organisation role is asked
/// for, so a member account is told what to do instead of scanning nothing. False (after
/// one error line; exit status 1) when the listing is refused; any other failure is a note,
/// and the scan goes on with AWS reported as failed.
/// On success the listed accounts are kept in `fields`, so the scan lists them no more.
bool check_aws_organization(engine::EngineFields& fields, CommandContext& context);

}  // namespace kelvora::cli
