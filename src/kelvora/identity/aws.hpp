#pragma once
// Which AWS account and caller the default credential chain points at.

#include <memory>
#include <string>

#include "kelvora/cloud/aws/sdk/sts.hpp"
#include "kelvora/identity/types.hpp"

namespace kelvora::identity {

/// STS GetCallerIdentity through `sts` (one on the default chain when null), the first IAM
/// account alias as display name (IAM client always on the default chain; a refused alias
/// lookup leaves the account ID), the STS client's region as home region. Never throws:
/// a failure becomes the identity's `error`, in the short forms an operator acts on.
CloudIdentity identify_aws(std::shared_ptr<cloud::aws::sdk::StsClient> sts = nullptr);

/// The same for a named profile of the shared config files, as if `AWS_PROFILE` named it:
/// the STS and IAM calls both go through that profile's session.
CloudIdentity identify_aws_profile(const std::string& profile);

}  // namespace kelvora::identity
