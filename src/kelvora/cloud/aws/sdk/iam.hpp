#pragma once
// AWS IAM: ListAccountAliases.

#include <memory>

#include "kelvora/cloud/aws/sdk/session.hpp"
#include "kelvora/core/value.hpp"

namespace kelvora::cloud::aws::sdk {

class IamClient {
 public:
  virtual ~IamClient() = default;
  /// {"AccountAliases": [text], "IsTruncated": bool, "Marker" (when truncated)}
  virtual Value list_account_aliases() = 0;
};

/// IAM is global: the client signs for us-east-1 whatever region is configured.
std::shared_ptr<IamClient> make_iam_client(const ClientOptions& options = {});

}  // namespace kelvora::cloud::aws::sdk
