#pragma once
// Who a local cloud session is: the values every identity probe returns.

#include <optional>
#include <string>
#include <vector>

namespace kelvora::identity {

/// One cloud's session as a probe found it. On failure only `provider` and `error` are set.
struct CloudIdentity {
  std::string provider{};  ///< "aws", "azure" or "gcp"
  /// AWS account ID, Azure subscription ID or Google Cloud project ID.
  std::optional<std::string> tenant_id = std::nullopt;
  /// Account alias, subscription name or project ID.
  std::optional<std::string> display_name = std::nullopt;
  /// Caller ARN, signed-in user name or service-account e-mail.
  std::optional<std::string> principal = std::nullopt;
  /// The configured region; only AWS sets it.
  std::optional<std::string> home_region = std::nullopt;
  /// One-line user-facing failure text; never carries a secret.
  std::optional<std::string> error = std::nullopt;

  bool ok() const { return !error.has_value() && tenant_id.has_value(); }

  static CloudIdentity failure(std::string provider, std::string error);
};

/// The three probes' results.
struct TenantSummary {
  CloudIdentity aws;
  CloudIdentity azure;
  CloudIdentity gcp;

  /// aws, azure, gcp: the order every caller walks them in.
  std::vector<CloudIdentity> as_list() const { return {aws, azure, gcp}; }
  bool any_ok() const { return aws.ok() || azure.ok() || gcp.ok(); }
};

/// `text`, or nothing when it is empty.
std::optional<std::string> non_empty(std::string text);

}  // namespace kelvora::identity
