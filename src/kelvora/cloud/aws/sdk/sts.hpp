#pragma once
// AWS STS: the caller's identity, and the role calls of the credential chain.

#include <memory>
#include <optional>
#include <string>

#include "kelvora/cloud/aws/sdk/credentials.hpp"
#include "kelvora/cloud/aws/sdk/session.hpp"
#include "kelvora/cloud/aws/sdk/transport.hpp"
#include "kelvora/core/value.hpp"

namespace kelvora::cloud::aws::sdk {

class StsClient {
 public:
  virtual ~StsClient() = default;
  /// GetCallerIdentity: {"UserId": text, "Account": text, "Arn": text} (keys the answer has).
  virtual Value get_caller_identity() = 0;
  /// The region the client was configured with; nothing when none was (it then talks to
  /// the global endpoint).
  virtual std::optional<std::string> region() const = 0;
};

/// A client on the options' session (default chain) and region.
std::shared_ptr<StsClient> make_sts_client(const ClientOptions& options = {});

struct AssumeRoleRequest {
  std::string role_arn;
  std::string role_session_name;
  std::optional<std::string> external_id;
  std::optional<int> duration_seconds;
};

/// STS AssumeRole on `transport` (signed with the source credentials); the result's
/// `source` is "assume-role".
Credentials assume_role(Transport& transport, const AssumeRoleRequest& request);

/// STS AssumeRoleWithWebIdentity on `transport` (sent unsigned), with the token read from
/// the token file.
Credentials assume_role_with_web_identity(Transport& transport, const std::string& role_arn,
                                          const std::string& role_session_name, const std::string& token);

}  // namespace kelvora::cloud::aws::sdk
