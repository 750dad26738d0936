#pragma once
// AWS Organizations: the accounts of the caller's organisation, one page per call.

#include <memory>
#include <optional>
#include <string>

#include "kelvora/cloud/aws/sdk/session.hpp"
#include "kelvora/core/value.hpp"

namespace kelvora::cloud::aws::sdk {

/// The target prefix of the Organizations JSON protocol.
inline constexpr const char* ORGANIZATIONS_TARGET_PREFIX = "AWSOrganizationsV20161128";

class OrganizationsClient {
 public:
  virtual ~OrganizationsClient() = default;
  /// One page of ListAccounts from `next_token` on:
  ///   {"Accounts": [{"Id", "Arn", "Email", "Name", "Status", …}], "NextToken" (when more follow)}
  /// A page may be empty and still carry a NextToken.
  virtual Value list_accounts(const std::optional<std::string>& next_token = std::nullopt) = 0;
};

/// Organizations has one endpoint per partition: the client talks to the partition's home
/// region (`region` of the options is taken as that region when given).
std::shared_ptr<OrganizationsClient> make_organizations_client(const ClientOptions& options = {});

/// The home region of Organizations in a partition ("aws" → "us-east-1").
std::string organizations_region(const std::string& partition);

}  // namespace kelvora::cloud::aws::sdk
