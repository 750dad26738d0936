#pragma once
// Failures of the Google Cloud client. Every text here is safe to show: none carries a
// token, a refresh token, a private key or a signed assertion.

#include <cstddef>
#include <string>
#include <utility>

#include "kelvora/core/errors.hpp"

namespace kelvora::cloud::gcp::sdk {

/// No application-default credentials could be found, or the credentials file named by the
/// environment or gcloud is unreadable or of an unsupported kind.
class DefaultCredentialsError : public Error {
 public:
  explicit DefaultCredentialsError(const std::string& message)
      : Error(message, "DefaultCredentialsError") {}
};

/// A service-account key (or other credentials info) that is malformed or cannot be used.
class GcpCredentialError : public Error {
 public:
  explicit GcpCredentialError(const std::string& message) : Error(message, "GcpCredentialError") {}
};

/// The token endpoint or the metadata server refused or failed to issue an access token.
class RefreshError : public Error {
 public:
  explicit RefreshError(const std::string& message) : Error(message, "RefreshError") {}
};

/// A Google API answered with an error. The kind is Google's status name
/// ("PERMISSION_DENIED", "NOT_FOUND", …) and the text is Google's message.
class GoogleApiError : public Error {
 public:
  GoogleApiError(const std::string& message, std::string status, int http_status,
                 std::string reason)
      : Error(message, status),
        status_(std::move(status)),
        http_status_(http_status),
        reason_(std::move(reason)) {}
  /// Google's status name, e.g. "PERMISSION_DENIED".
  const std::string& status() const { return status_; }
  /// The HTTP status code of the answer.
  int http_status() const { return http_status_; }
  /// The first `reason` of the error's detail list (e.g. "forbidden", "accessNotConfigured"),
  /// empty when Google gave none.
  const std::string& reason() const { return reason_; }

 private:
  std::string status_;
  int http_status_;
  std::string reason_;
};

/// A successful answer whose body is not the JSON the API documents.
class MalformedResponseError : public Error {
 public:
  explicit MalformedResponseError(const std::string& message)
      : Error(message, "MalformedResponseError") {}
};

/// Google's canonical status name for an HTTP status code, used when an error answer does
/// not name its status itself ("UNKNOWN" for codes without one).
std::string status_for_http_code(int http_status);

/// A listing handed back a page token it had given before in the same walk: following it
/// would go round in circles, so the walk stops. The items read before stay with the caller.
class RepeatedPageTokenError : public MalformedResponseError {
 public:
  RepeatedPageTokenError(const std::string& message, std::string operation, std::size_t pages)
      : MalformedResponseError(message), operation_(std::move(operation)), pages_(pages) {}
  /// The listing's name, e.g. "Compute Engine instances.list".
  const std::string& operation() const { return operation_; }
  /// Pages read before the refused token.
  std::size_t pages() const { return pages_; }

 private:
  std::string operation_;
  std::size_t pages_;
};

}  // namespace kelvora::cloud::gcp::sdk
