#pragma once
// AWS Signature Version 4, header form.

#include <string>

#include "kelvora/cloud/aws/sdk/credentials.hpp"
#include "kelvora/core/time.hpp"
#include "kelvora/platform/http.hpp"

namespace kelvora::cloud::aws::sdk {

/// Hash of an empty payload, the body hash of every GET.
inline constexpr const char* EMPTY_PAYLOAD_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

enum class PathMode {
  Normalize,  ///< every service but S3: dot segments and repeated "/" removed, then encoded again
  AsIs,       ///< S3: the path exactly as sent
};

enum class ContentHashHeader {
  Omit,  ///< most services
  Send,  ///< S3 wants the payload hash in x-amz-content-sha256
};

struct SigningScope {
  std::string region;
  std::string service;  ///< the signing name: "ec2", "monitoring", "pricing", "s3", …
  Instant time;
  PathMode path_mode = PathMode::Normalize;
  ContentHashHeader content_hash = ContentHashHeader::Omit;
};

/// What a signature is computed over.
struct CanonicalInput {
  std::string method;
  std::string path;   ///< as sent on the wire (already percent-encoded)
  std::string query;  ///< as sent, without "?"
  platform::Headers headers;
  std::string payload_hash;  ///< lower-case hex SHA-256 of the body
};

/// Intermediate texts of one signature (tests compare them with the AWS test suite).
struct SignatureParts {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;
  std::string signature;
  std::string authorization;  ///< the Authorization header value
};

/// Computes the signature of `input` as it stands: every header is signed except
/// Authorization, User-Agent, Expect and X-Amzn-Trace-Id.
SignatureParts compute_signature(const CanonicalInput& input, const Credentials& credentials, const SigningScope& scope);

/// Signs `request` in place: adds Host, X-Amz-Date, X-Amz-Security-Token (temporary
/// credentials), x-amz-content-sha256 (S3) and Authorization, replacing earlier values.
void sign_request(platform::HttpRequest& request, const Credentials& credentials, const SigningScope& scope);

/// "20150830T123600Z"
std::string amz_date(Instant time);

}  // namespace kelvora::cloud::aws::sdk
