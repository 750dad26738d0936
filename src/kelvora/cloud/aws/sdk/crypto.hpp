#pragma once
// Hashes and encodings of the signing and checksum code (OpenSSL underneath).

#include <string>
#include <string_view>

namespace kelvora::cloud::aws::sdk {

/// Raw 32-byte SHA-256 digest.
std::string sha256(std::string_view data);
/// Lower-case hexadecimal SHA-256 digest.
std::string sha256_hex(std::string_view data);
/// Raw 32-byte HMAC-SHA256.
std::string hmac_sha256(std::string_view key, std::string_view data);
/// Lower-case hexadecimal SHA-1 digest (names of the SSO token cache files).
std::string sha1_hex(std::string_view data);
/// Base64 of the raw MD5 digest (the Content-MD5 header).
std::string md5_base64(std::string_view data);
std::string hex_encode(std::string_view bytes);
std::string base64_encode(std::string_view bytes);

}  // namespace kelvora::cloud::aws::sdk
