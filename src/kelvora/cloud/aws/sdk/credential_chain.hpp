#pragma once
// The standard AWS credential chain.
//
// Sources, first hit wins:
//  1. environment: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN
//  2. web identity: AWS_WEB_IDENTITY_TOKEN_FILE + AWS_ROLE_ARN (+ AWS_ROLE_SESSION_NAME),
//     through STS AssumeRoleWithWebIdentity
//  3. the active profile of the shared files (AWS_PROFILE, else "default"), in this order:
//     `role_arn` with `web_identity_token_file`, `source_profile` or `credential_source`
//     (STS AssumeRole); IAM Identity Center (`sso_session` or `sso_start_url`, with
//     `sso_account_id` and `sso_role_name`: the token cached by `aws sso login`, then
//     GetRoleCredentials); static keys of the `credentials` file; `credential_process`;
//     static keys of the `config` file
//  4. container credentials: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI, with
//     AWS_CONTAINER_AUTHORIZATION_TOKEN(_FILE)
//  5. EC2 instance metadata, IMDSv2 (AWS_EC2_METADATA_DISABLED=true skips it;
//     AWS_EC2_METADATA_SERVICE_ENDPOINT moves it)
// A source that is configured but fails raises its error; nothing found at all gives
// nothing (the credential cache turns that into `NoCredentialsError`). Credentials'
// `source` names the source: "env", "assume-role-with-web-identity", "assume-role",
// "sso", "shared-credentials-file", "custom-process", "config-file", "container-role",
// "iam-role".

#include <memory>

#include "kelvora/cloud/aws/sdk/credentials.hpp"
#include "kelvora/cloud/aws/sdk/session.hpp"

namespace kelvora::cloud::aws::sdk {

/// Time a `credential_process` may take.
inline constexpr std::chrono::seconds CREDENTIAL_PROCESS_TIMEOUT{300};
/// Time-out of one call to the container credential endpoint, and its attempts.
inline constexpr std::chrono::seconds CONTAINER_TIMEOUT{2};
inline constexpr int CONTAINER_ATTEMPTS = 3;
/// Time-out of one call to the instance metadata service.
inline constexpr std::chrono::seconds IMDS_TIMEOUT{1};
inline constexpr const char* IMDS_DEFAULT_ENDPOINT = "http://169.254.169.254";
inline constexpr const char* IMDS_IPV6_ENDPOINT = "http://[fd00:ec2::254]";
inline constexpr const char* CONTAINER_DEFAULT_HOST = "http://169.254.170.2";

std::shared_ptr<CredentialProvider> default_credential_chain(std::shared_ptr<SessionContext> context);

/// Splits a `credential_process` command line the way a POSIX shell splits words (quotes
/// and backslashes), without running a shell.
std::vector<std::string> split_command_line(const std::string& command);

}  // namespace kelvora::cloud::aws::sdk
