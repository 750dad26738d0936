#include "kelvora/cloud/aws/estate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <utility>

#include "kelvora/cloud/aws/sdk/ec2_regions.hpp"
#include "kelvora/cloud/aws/sdk/errors.hpp"
#include "kelvora/cloud/aws/sdk/paging.hpp"
#include "kelvora/cloud/aws/sdk/protocols.hpp"
#include "kelvora/cloud/aws/sdk/transport.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/scan_coverage.hpp"
#include "kelvora/platform/request_budget.hpp"

namespace kelvora::cloud::aws {

namespace {

const log::Logger logger{"kelvora.cloud.aws.estate"};

/// What Organizations answers an account that may not list the organisation.
constexpr std::string_view ORGANIZATION_REFUSALS[] = {"AWSOrganizationsNotInUseException",
                                                      "AccessDeniedException", "AccessDenied"};
/// Where DescribeRegions is asked when the session names no region.
constexpr const char* REGION_LISTING_FALLBACK = "us-east-1";

const Value* member(const Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

sdk::ClientOptions on(std::shared_ptr<sdk::Session> session,
                      std::optional<std::string> region = std::nullopt) {
  sdk::ClientOptions options;
  options.session = std::move(session);
  options.region = std::move(region);
  return options;
}

std::string text_of(const Value* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : "";
}

class AssumedRoleProvider final : public sdk::CredentialProvider {
 public:
  AssumedRoleProvider(std::shared_ptr<sdk::Session> source, sdk::AssumeRoleRequest request)
      : source_(std::move(source)), request_(std::move(request)) {}

  std::optional<sdk::Credentials> load() override {
    const auto source = source_;
    sdk::Transport sts(sdk::make_transport_config(
        source->shared_context(), sdk::sts_service(), std::nullopt, std::nullopt,
        sdk::ErrorFormat::QueryXml, [source] { return source->credentials(); }));
    return sdk::assume_role(sts, request_);
  }

  std::string name() const override { return "assume-role"; }

 private:
  std::shared_ptr<sdk::Session> source_;
  sdk::AssumeRoleRequest request_;
};

/// One account (or profile) of the estate, before it is read.
struct Scope {
  std::string account{};  ///< known up front for organisation accounts
  std::string label{};    ///< what a failure names while the account is unknown
  Value account_name{};   ///< text or null
  std::optional<std::string> profile{};
  std::shared_ptr<sdk::Session> session{};  ///< the signed-in session, shared; else made when read
  std::optional<sdk::AssumeRoleRequest> role{};
  std::shared_ptr<sdk::Session> role_source{};  ///< whose credentials assume `role`
};

struct ScopeRead {
  std::shared_ptr<sdk::Session> session;
  std::string account;  ///< as the session's identity names it; empty when unknown
  Records records;
  std::vector<std::string> regions;
  ScopeOutcome outcome;
  std::exception_ptr failure;
  std::vector<log::Event> events;
  StageReport report;
};

sdk::SessionOptions session_options(const AwsEstateOptions& options,
                                    const std::optional<std::string>& profile) {
  sdk::SessionOptions made = options.session;
  if (profile) made.profile = profile;
  return made;
}

std::set<std::string> regions_of(const AwsEstateOptions& options,
                                 const std::shared_ptr<sdk::Session>& session) {
  if (options.scope.regions == AwsRegionScope::Configured) return options.discovery.regions;
  const auto region = session->context().region().value_or(REGION_LISTING_FALLBACK);
  const auto listed = sdk::describe_enabled_regions(on(session, region));
  return {listed.begin(), listed.end()};
}

void fail_scope(ScopeRead& read, const std::exception& error) {
  read.failure = std::current_exception();
  read.outcome.error = error_kind(error);
  logger.warning("aws_account_failed", {{"account", read.outcome.id}, {"error", short_error(error)}});
}

// Signs in to the scope's account and learns its id, before anything is discovered, so
// that scopes reaching one account are seen as one.
ScopeRead sign_in(const AwsEstateOptions& options, const Scope& scope) {
  ScopeRead read;
  log::ThreadBuffer buffer;
  read.outcome.id = scope.account.empty() ? scope.label : scope.account;
  read.outcome.name = scope.account_name.is_string() ? scope.account_name.get<std::string>() : "";
  try {
    auto session = scope.session;
    if (!session) {
      auto made = session_options(options, scope.profile);
      if (scope.role) made.credentials = assumed_role_credentials(scope.role_source, *scope.role);
      session = std::make_shared<sdk::Session>(std::move(made));
    }
    // The role is assumed before anything else, so a refusal names the role, not a region.
    session->credentials();
    read.account = scope.account;
    if (read.account.empty())
      read.account =
          text_of(member(sdk::make_sts_client(on(session))->get_caller_identity(), "Account"));
    read.outcome.id = read.account.empty() ? scope.label : read.account;
    read.session = std::move(session);
  } catch (const std::exception& error) {
    fail_scope(read, error);
  }
  read.events = buffer.take();
  return read;
}

void read_scope(const AwsEstateOptions& options, const Scope& scope, ScopeRead& read) {
  log::ThreadBuffer buffer;
  try {
    const std::string& account = read.account;
    const auto& session = read.session;
    AwsDiscoveryOptions discovery = options.discovery;
    discovery.session = session;
    discovery.ec2_client = nullptr;
    discovery.cw_client = nullptr;
    discovery.regions = regions_of(options, session);
    // CloudWatch's rate is counted per account and region.
    discovery.metric_data_rate =
        std::make_shared<platform::RateLimits>(platform::CLOUDWATCH_METRIC_DATA_RATE);
    std::set<std::string> failed_regions;
    read.records = discover_aws_workloads(discovery, read.report, &failed_regions);
    // Coverage names the regions read: an opt-in region that answered AuthFailure was not.
    for (const auto& region : discovery.regions)
      if (failed_regions.count(region) == 0) read.regions.push_back(region);
    if (options.scope.names_accounts()) {
      for (auto& record : read.records) {
        record["account"] = account.empty() ? Value(nullptr) : Value(account);
        record["account_name"] = scope.account_name;
      }
    }
  } catch (const std::exception& error) {
    fail_scope(read, error);
  }
  for (auto& event : buffer.take()) read.events.push_back(std::move(event));
}

// Marks the scopes whose account an earlier scope already reaches (a profile given under
// two names, a role profile of the signed-in account): one account is scanned once, by the
// first scope that reaches it.
std::vector<bool> repeated_accounts(const std::vector<ScopeRead>& reads) {
  std::vector<bool> repeated(reads.size(), false);
  std::set<std::string> seen;
  for (std::size_t i = 0; i < reads.size(); ++i)
    repeated[i] = !reads[i].failure && !reads[i].account.empty() && !seen.insert(reads[i].account).second;
  return repeated;
}

}  // namespace

bool is_account_id(std::string_view text) {
  return text.size() == ACCOUNT_ID_DIGITS &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_region_code(std::string_view text) {
  static const std::regex shape("[a-z]{2}(-[a-z]+)+-[0-9]{1,2}");
  return std::regex_match(text.begin(), text.end(), shape);
}

std::string partition_of(std::string_view arn) {
  constexpr std::string_view prefix = "arn:";
  if (!arn.starts_with(prefix)) return "aws";
  arn.remove_prefix(prefix.size());
  const auto end = arn.find(':');
  if (end == std::string_view::npos || end == 0) return "aws";
  return std::string(arn.substr(0, end));
}

std::string role_arn(const std::string& partition, const std::string& account,
                     const std::string& role) {
  return fmt::format("arn:{}:iam::{}:role/{}", partition, account, role);
}

std::vector<AwsAccount> list_active_accounts(sdk::OrganizationsClient& organizations) {
  std::vector<AwsAccount> accounts;
  sdk::PageTokens tokens("ListAccounts");
  std::optional<std::string> token;
  do {
    const Value page = organizations.list_accounts(token);
    const std::string next = text_of(member(page, "NextToken"));
    token = tokens.next(next.empty() ? std::nullopt : std::optional(next));
    const Value* listed = member(page, "Accounts");
    if (listed == nullptr || !listed->is_array()) continue;
    for (const auto& account : *listed) {
      // Status is being replaced by State; either says whether the account is open.
      std::string status = text_of(member(account, "Status"));
      if (status.empty()) status = text_of(member(account, "State"));
      const std::string id = text_of(member(account, "Id"));
      if (status != "ACTIVE" || id.empty()) continue;
      accounts.push_back({id, text_of(member(account, "Name"))});
    }
  } while (token);
  if (tokens.state() == sdk::PageWalk::Repeated)
    throw Error("ListAccounts " + tokens.stop_reason(), "PagingError");
  return accounts;
}

bool is_organization_refusal(const std::exception& error) {
  const std::string kind = error_kind(error);
  return std::find(std::begin(ORGANIZATION_REFUSALS), std::end(ORGANIZATION_REFUSALS), kind) !=
         std::end(ORGANIZATION_REFUSALS);
}

OrganizationPlan plan_organization(const Value& identity, sdk::OrganizationsClient& organizations,
                                   const std::vector<std::string>& wanted) {
  OrganizationPlan plan;
  plan.partition = partition_of(text_of(member(identity, "Arn")));
  plan.signed_in_account = text_of(member(identity, "Account"));

  std::vector<AwsAccount> listed;
  try {
    listed = list_active_accounts(organizations);
  } catch (const std::exception& error) {
    if (wanted.empty() || !is_organization_refusal(error)) throw;
    logger.info("aws_organization_unlisted", {{"error", short_error(error)}});
  }

  std::vector<AwsAccount> chosen;
  if (wanted.empty()) {
    chosen = std::move(listed);
  } else {
    std::set<std::string> seen;
    for (const auto& id : wanted) {
      if (!seen.insert(id).second) continue;
      const auto known = std::find_if(listed.begin(), listed.end(),
                                      [&](const AwsAccount& a) { return a.id == id; });
      chosen.push_back(known != listed.end() ? *known : AwsAccount{id, ""});
    }
  }
  const auto signed_in = std::find_if(chosen.begin(), chosen.end(), [&](const AwsAccount& a) {
    return a.id == plan.signed_in_account;
  });
  if (signed_in != chosen.end()) std::rotate(chosen.begin(), signed_in, std::next(signed_in));
  plan.accounts = std::move(chosen);
  return plan;
}

OrganizationPlan plan_organization(const std::shared_ptr<sdk::Session>& session,
                                   const std::vector<std::string>& wanted) {
  // The identity's partition picks the Organizations endpoint.
  const Value identity = sdk::make_sts_client(on(session))->get_caller_identity();
  const auto organizations = sdk::make_organizations_client(
      on(session, sdk::organizations_region(partition_of(text_of(member(identity, "Arn"))))));
  return plan_organization(identity, *organizations, wanted);
}

std::shared_ptr<sdk::CredentialProvider> assumed_role_credentials(
    std::shared_ptr<sdk::Session> source, sdk::AssumeRoleRequest request) {
  return std::make_shared<AssumedRoleProvider>(std::move(source), std::move(request));
}

namespace {

std::vector<Scope> scopes_of(const AwsEstateOptions& options) {
  const AwsEstateScope& estate = options.scope;
  std::vector<Scope> scopes;
  if (estate.org_role.empty()) {
    for (const auto& profile : estate.profiles)
      scopes.push_back({.label = profile, .account_name = profile, .profile = profile});
    if (scopes.empty()) scopes.push_back({.label = "signed-in session", .account_name = nullptr});
    return scopes;
  }
  if (estate.profiles.size() > 1)
    throw InvalidArgumentError("an organisation role signs in through one profile at most");
  const std::optional<std::string> profile =
      estate.profiles.empty() ? std::nullopt : std::optional(estate.profiles.front());
  const auto signed_in = std::make_shared<sdk::Session>(session_options(options, profile));
  const OrganizationPlan plan =
      estate.organization ? *estate.organization : plan_organization(signed_in, estate.account_ids);
  for (const auto& account : plan.accounts) {
    Scope scope{.account = account.id, .label = account.id};
    if (!account.name.empty())
      scope.account_name = account.name;
    else if (profile && account.id == plan.signed_in_account)
      scope.account_name = *profile;
    else
      scope.account_name = nullptr;
    if (account.id == plan.signed_in_account) {
      scope.session = signed_in;
    } else {
      scope.profile = profile;
      scope.role_source = signed_in;
      scope.role =
          sdk::AssumeRoleRequest{.role_arn = role_arn(plan.partition, account.id, estate.org_role),
                                 .role_session_name = ESTATE_ROLE_SESSION_NAME,
                                 .external_id = estate.external_id,
                                 .duration_seconds = std::nullopt};
    }
    scopes.push_back(std::move(scope));
  }
  return scopes;
}

}  // namespace

Records discover_aws_estate(const AwsEstateOptions& options, StageReport& report) {
  const std::vector<Scope> scopes = scopes_of(options);
  std::vector<ScopeRead> reads(scopes.size());
  const int in_flight = platform::requests_in_flight(options.discovery.requests_in_flight);
  platform::run_bounded(scopes.size(), in_flight,
                        [&](std::size_t index) { reads[index] = sign_in(options, scopes[index]); });
  const std::vector<bool> repeated = repeated_accounts(reads);
  platform::run_bounded(scopes.size(), in_flight, [&](std::size_t index) {
    if (!reads[index].failure && !repeated[index]) read_scope(options, scopes[index], reads[index]);
  });

  Records records;
  CloudCoverage coverage{.cloud = "aws"};
  std::set<std::string> regions;
  std::exception_ptr first_failure;
  for (std::size_t index = 0; index < reads.size(); ++index) {
    ScopeRead& read = reads[index];
    log::replay(std::move(read.events));
    if (repeated[index]) {
      logger.info("aws_account_repeated",
                  {{"account", read.account},
                   {"scope", scopes[index].label},
                   {"reason", "an earlier profile or role reaches this account; it is read once"}});
      continue;
    }
    coverage.scopes.push_back(read.outcome);
    report.append(std::move(read.report));
    if (read.failure) {
      if (!first_failure) first_failure = read.failure;
      continue;
    }
    regions.insert(read.regions.begin(), read.regions.end());
    std::move(read.records.begin(), read.records.end(), std::back_inserter(records));
  }
  coverage.regions.assign(regions.begin(), regions.end());
  report.cover(std::move(coverage));
  const auto failed = std::count_if(reads.begin(), reads.end(),
                                    [](const ScopeRead& read) { return read.failure != nullptr; });
  if (!reads.empty() && static_cast<std::size_t>(failed) == reads.size())
    std::rethrow_exception(first_failure);
  logger.info("aws_estate_complete", {{"accounts", scopes.size()}, {"total", records.size()}});
  return records;
}

}  // namespace kelvora::cloud::aws
