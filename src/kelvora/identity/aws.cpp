#include "kelvora/identity/aws.hpp"

#include <exception>
#include <utility>

#include "kelvora/cloud/aws/sdk/iam.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora::identity {

namespace {

const log::Logger logger{"kelvora.identity.aws"};

constexpr const char* NO_CREDENTIALS = "no AWS credentials found (run `aws sso login` or `aws configure`)";
constexpr const char* EXPIRED = "AWS credentials expired (run `aws sso login`)";

std::string short_error(const std::string& kind, std::string_view text) {
  const std::string message{first_line(trim(text))};
  if (message.find("Unable to locate credentials") != std::string::npos ||
      kind.find("NoCredentialsError") != std::string::npos)
    return NO_CREDENTIALS;
  if (kind.find("ExpiredToken") != std::string::npos || to_lower(message).find("expired") != std::string::npos)
    return EXPIRED;
  return kelvora::short_error(kind, message);
}

std::string text_of(const Value& answer, const char* key) {
  const auto it = answer.is_object() ? answer.find(key) : answer.end();
  if (it == answer.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<std::string> region_of(const cloud::aws::sdk::StsClient& sts) {
  try {
    auto region = sts.region();
    if (region && region->empty()) return std::nullopt;
    return region;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// An alias is a nicety: any failure (no iam:ListAccountAliases right, network) leaves none.
std::optional<std::string> account_alias(const cloud::aws::sdk::ClientOptions& options) {
  try {
    const Value answer = cloud::aws::sdk::make_iam_client(options)->list_account_aliases();
    const auto it = answer.find("AccountAliases");
    if (it == answer.end() || !it->is_array() || it->empty() || !it->front().is_string()) return std::nullopt;
    return non_empty(it->front().get<std::string>());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

CloudIdentity failed(const std::string& kind, std::string_view text) {
  logger.info("aws_identify_failed", {{"error", std::string(text)}});
  return CloudIdentity::failure("aws", short_error(kind, text));
}

// `clients` names the session both calls use; empty options mean the default chain.
CloudIdentity identify_through(std::shared_ptr<cloud::aws::sdk::StsClient> sts,
                               const cloud::aws::sdk::ClientOptions& clients) {
  Value answer;
  try {
    if (!sts) sts = cloud::aws::sdk::make_sts_client(clients);
    answer = sts->get_caller_identity();
  } catch (const std::exception& error) {
    return failed(error_kind(error), error.what());
  } catch (...) {
    return failed("UnknownError", "");
  }
  const std::string account = text_of(answer, "Account");
  const std::string arn = text_of(answer, "Arn");
  if (account.empty()) return CloudIdentity::failure("aws", "STS returned no account ID");

  CloudIdentity identity;
  identity.provider = "aws";
  identity.home_region = region_of(*sts);
  identity.tenant_id = account;
  identity.display_name = account_alias(clients).value_or(account);
  identity.principal = non_empty(arn);
  return identity;
}

}  // namespace

CloudIdentity identify_aws(std::shared_ptr<cloud::aws::sdk::StsClient> sts) {
  return identify_through(std::move(sts), {});
}

CloudIdentity identify_aws_profile(const std::string& profile) {
  cloud::aws::sdk::ClientOptions clients;
  try {
    cloud::aws::sdk::SessionOptions named;
    named.profile = profile;
    clients.session = std::make_shared<cloud::aws::sdk::Session>(std::move(named));
  } catch (const std::exception& error) {
    return failed(error_kind(error), error.what());
  }
  return identify_through(nullptr, clients);
}

}  // namespace kelvora::identity
