#pragma once
// Discovery across an AWS estate: several named profiles, or the accounts of an
// organisation reached through one role, each read in its own regions.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/cloud/aws/discovery.hpp"
#include "kelvora/cloud/aws/sdk/credentials.hpp"
#include "kelvora/cloud/aws/sdk/organizations.hpp"
#include "kelvora/cloud/aws/sdk/session.hpp"
#include "kelvora/cloud/aws/sdk/sts.hpp"
#include "kelvora/core/value.hpp"

namespace kelvora::cloud::aws {

struct AwsAccount {
  std::string id;    ///< twelve digits
  std::string name;  ///< the organisation's name for it; empty when unknown

  bool operator==(const AwsAccount&) const = default;
};

/// The accounts an organisation role reaches, worked out from the signed-in session.
struct OrganizationPlan {
  std::string partition = "aws";  ///< of the signed-in identity's ARN
  std::string signed_in_account;
  /// In scan order: the signed-in account first (when it is among them), then as listed.
  std::vector<AwsAccount> accounts;

  bool operator==(const OrganizationPlan&) const = default;
};

enum class AwsRegionScope {
  Configured,  ///< the configuration's region set
  AllEnabled,  ///< every region enabled for each account (EC2 DescribeRegions)
};

struct AwsEstateScope {
  /// One scope per named profile of the shared config files.
  std::vector<std::string> profiles{};
  /// Role assumed in each organisation account other than the signed-in one; empty: none.
  std::string org_role{};
  /// Organisation accounts to read; empty: every ACTIVE one.
  std::vector<std::string> account_ids{};
  /// Sent with every AssumeRole; never logged.
  std::optional<std::string> external_id{};
  AwsRegionScope regions = AwsRegionScope::Configured;
  /// Set when the accounts were already listed; else the discovery lists them.
  std::optional<OrganizationPlan> organization{};

  /// Anything but the signed-in account's configured regions.
  bool active() const {
    return !profiles.empty() || !org_role.empty() || regions == AwsRegionScope::AllEnabled;
  }
  /// Workloads then say which account they belong to.
  bool names_accounts() const { return !profiles.empty() || !org_role.empty(); }

  bool operator==(const AwsEstateScope&) const = default;
};

/// The session name of every role kelvora assumes, as CloudTrail shows it.
inline constexpr const char* ESTATE_ROLE_SESSION_NAME = "kelvora-scan";
inline constexpr std::size_t ACCOUNT_ID_DIGITS = 12;

/// Twelve decimal digits.
bool is_account_id(std::string_view text);
/// The shape of a region code: "eu-west-1", "us-gov-east-1", "ap-southeast-4".
bool is_region_code(std::string_view text);
/// The partition of an ARN ("arn:aws-cn:sts::…" → "aws-cn"); "aws" when it cannot be read.
std::string partition_of(std::string_view arn);
/// "arn:{partition}:iam::{account}:role/{role}"
std::string role_arn(const std::string& partition, const std::string& account,
                     const std::string& role);

/// Every ACTIVE account of the organisation, in listing order, all pages (an empty page may
/// still carry a NextToken).
std::vector<AwsAccount> list_active_accounts(sdk::OrganizationsClient& organizations);

/// Whether `error` says the signed-in account may not list the organisation's accounts
/// (it is a member account, or not in an organisation at all).
bool is_organization_refusal(const std::exception& error);

/// The accounts to read from the signed-in identity (a GetCallerIdentity answer) and the
/// organisation's listing.
/// `wanted` empty: every ACTIVE account; otherwise those ids in that order, named from the
/// listing when it can be read (a refused listing then only costs the names). The
/// signed-in account comes first whenever it is among them.
OrganizationPlan plan_organization(const Value& identity, sdk::OrganizationsClient& organizations,
                                   const std::vector<std::string>& wanted);
/// The same on `session`'s credentials.
OrganizationPlan plan_organization(const std::shared_ptr<sdk::Session>& session,
                                   const std::vector<std::string>& wanted);

/// Credentials of `request`'s role, assumed with `source`'s credentials each time they are
/// asked for; a session's credential cache asks again before they expire.
std::shared_ptr<sdk::CredentialProvider> assumed_role_credentials(
    std::shared_ptr<sdk::Session> source, sdk::AssumeRoleRequest request);

struct AwsEstateOptions {
  /// The discovery of each account: regions (for `AwsRegionScope::Configured`), window,
  /// thresholds and requests in flight. Its clients and session are not used.
  AwsDiscoveryOptions discovery;
  AwsEstateScope scope;
  /// The template of every session made (HTTP client, environment, clock); its profile is
  /// replaced by each scope's.
  sdk::SessionOptions session;
};

/// The raw workloads of every account in scope: accounts in scope order, each with its
/// regions ascending; accounts are read side by side (each with its own metric rate
/// limits) and their log events told one account after another. With profiles or an
/// organisation role each record gets `account` and `account_name`. An account that
/// cannot be read is logged (`aws_account_failed`) and left out; when none can be read,
/// the first failure is thrown. The AWS coverage, and each account's warnings in account
/// order, go to `report`.
Records discover_aws_estate(const AwsEstateOptions& options, StageReport& report);

}  // namespace kelvora::cloud::aws
