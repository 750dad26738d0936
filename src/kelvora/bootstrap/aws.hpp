#pragma once
// AWS bootstrap: create (or adopt our own) S3 state bucket, harden it, and record it in the
// SSM parameter that discovery reads first.

#include <memory>
#include <optional>
#include <string>

#include "kelvora/bootstrap/types.hpp"
#include "kelvora/cloud/aws/sdk/s3.hpp"
#include "kelvora/cloud/aws/sdk/ssm.hpp"
#include "kelvora/cloud/aws/sdk/sts.hpp"

namespace kelvora::bootstrap {

inline constexpr std::string_view SSE_ALGORITHM = "AES256";
inline constexpr std::string_view PARAMETER_DESCRIPTION = "Kelvora state bucket URI (managed by `kelvora bootstrap`)";

struct AwsBootstrapOptions {
  std::optional<std::string> bucket_name = std::nullopt;  ///< else "kelvora-state-<account id>"
  std::optional<std::string> region = std::nullopt;     ///< else the S3 client's, else us-east-1
  bool dry_run = false;
  std::shared_ptr<cloud::aws::sdk::S3Client> s3 = nullptr;    ///< each made from the default chain when null
  std::shared_ptr<cloud::aws::sdk::SsmClient> ssm = nullptr;
  std::shared_ptr<cloud::aws::sdk::StsClient> sts = nullptr;
};

/// Runs (or plans) the five steps. Every bucket call names the caller's account as the
/// expected owner, so a bucket of the same name in another account is never adopted.
/// Throws when the account ID cannot be read.
BootstrapResult bootstrap_aws(const AwsBootstrapOptions& options = {});

/// "kind: first line of the trimmed text", cut to 200 characters; the kind alone when empty.
std::string short_step_error(const std::exception& error);

}  // namespace kelvora::bootstrap
