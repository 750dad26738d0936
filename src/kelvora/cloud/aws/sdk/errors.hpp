#pragma once
// Errors raised by the AWS client. Every kind name is the one the AWS SDKs use, so callers
// can match on `kind()` (an AWS error answer's kind is its AWS error code).

#include <string>

#include "kelvora/core/errors.hpp"

namespace kelvora::cloud::aws::sdk {

/// An error answer of an AWS service: `kind()` is the AWS error code ("AccessDenied",
/// "ThrottlingException", "NoSuchKey", …) and `what()` the AWS message.
class AwsError : public Error {
 public:
  AwsError(const std::string& code, const std::string& message, int status, std::string request_id = {})
      : Error(message, code), status_(status), request_id_(std::move(request_id)) {}
  const std::string& code() const noexcept { return kind(); }
  int status() const noexcept { return status_; }
  const std::string& request_id() const noexcept { return request_id_; }

 private:
  int status_;
  std::string request_id_;
};

/// No source of the credential chain yielded credentials.
class NoCredentialsError : public Error {
 public:
  NoCredentialsError() : Error("Unable to locate credentials", "NoCredentialsError") {}
};

/// A configured credential source failed (bad file, process failure, STS refusal wrapped
/// with context, unreachable metadata service).
class CredentialRetrievalError : public Error {
 public:
  explicit CredentialRetrievalError(const std::string& message) : Error(message, "CredentialRetrievalError") {}
};

/// The cached IAM Identity Center token is missing, unreadable or expired.
class SsoTokenError : public Error {
 public:
  explicit SsoTokenError(const std::string& message) : Error(message, "UnauthorizedSSOTokenError") {}
};

/// An access key without its secret (or the reverse).
class PartialCredentialsError : public Error {
 public:
  explicit PartialCredentialsError(const std::string& message) : Error(message, "PartialCredentialsError") {}
};

/// `AWS_PROFILE` (or an explicit profile) names a profile that no file defines.
class ProfileNotFoundError : public Error {
 public:
  explicit ProfileNotFoundError(const std::string& profile)
      : Error("The config profile (" + profile + ") could not be found", "ProfileNotFound") {}
};

/// A client for a regional service was made without any region configured.
class NoRegionError : public Error {
 public:
  NoRegionError() : Error("You must specify a region.", "NoRegionError") {}
};

/// A service answer that is not the XML or JSON the operation returns.
class ResponseParseError : public Error {
 public:
  explicit ResponseParseError(const std::string& message) : Error(message, "ResponseParserError") {}
};

}  // namespace kelvora::cloud::aws::sdk
