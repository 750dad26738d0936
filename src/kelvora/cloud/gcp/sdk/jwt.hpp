#pragma once
// RS256-signed JSON Web Tokens, the assertions of the OAuth2 JWT-bearer grant.

#include <memory>
#include <string>
#include <string_view>

#include "kelvora/core/value.hpp"

namespace kelvora::cloud::gcp::sdk {

/// Base64 with the URL alphabet and no padding (RFC 7515).
std::string base64url_encode(std::string_view bytes);
/// The inverse; padding is optional. Throws `InvalidArgumentError` on a character outside
/// the alphabet or an impossible length.
std::string base64url_decode(std::string_view text);

/// An RSA private key held by OpenSSL. The PEM text it was read from is not kept, and the
/// key never appears in any text this class produces.
class RsaSigner {
 public:
  /// Reads an unencrypted PEM RSA private key (PKCS#8 or PKCS#1). Throws
  /// `GcpCredentialError` when the text is not one; the message never quotes the text.
  explicit RsaSigner(std::string_view pem);
  ~RsaSigner();
  RsaSigner(RsaSigner&&) noexcept;
  RsaSigner& operator=(RsaSigner&&) noexcept;
  RsaSigner(const RsaSigner&) = delete;
  RsaSigner& operator=(const RsaSigner&) = delete;

  /// RSASSA-PKCS1-v1_5 signature of SHA-256(`data`), as raw bytes.
  std::string sign(std::string_view data) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};

/// "base64url(header).base64url(claims).base64url(signature)" with an RS256 signature.
/// `header` should carry "alg": "RS256".
std::string make_jwt(const Value& header, const Value& claims, const RsaSigner& signer);

}  // namespace kelvora::cloud::gcp::sdk
