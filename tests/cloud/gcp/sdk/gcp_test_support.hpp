#pragma once
// Fakes and fixtures for the Google client tests: the shared scripted HTTP client, throwaway RSA
// keys made by OpenSSL at run time, JWT verification with the public half, and a helper
// that checks a text for secrets.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelvora/cloud/gcp/sdk/credentials.hpp"
#include "kelvora/cloud/gcp/sdk/jwt.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/time.hpp"
#include "kelvora/core/value.hpp"
#include "kelvora/platform/http.hpp"
#include "platform/test_support.hpp"
#include "support/fake_environment.hpp"
#include "support/fake_http.hpp"
#include "support/recording_sleeper.hpp"

namespace kelvora::cloud::gcp::sdk::testing {

using kelvora::testing::FakeEnvironment;
using kelvora::testing::LoopbackServer;
using kelvora::testing::RecordingSleeper;
using kelvora::testing::ScopedEnv;
using kelvora::testing::TempDir;

using kelvora::testing::answer;
using kelvora::testing::FakeHttpClient;
using kelvora::testing::header_of;

/// Decodes an application/x-www-form-urlencoded body (no "+" for spaces, as we send it).
inline std::map<std::string, std::string> form_fields(std::string_view body) {
  auto decode = [](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> fields;
  std::size_t start = 0;
  while (start <= body.size()) {
    auto end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    const auto pair = body.substr(start, end - start);
    const auto eq = pair.find('=');
    if (!pair.empty())
      fields[decode(pair.substr(0, eq))] =
          eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
    start = end + 1;
  }
  return fields;
}

/// A throwaway RSA key pair generated for one test run; never written anywhere but temp
/// folders the test removes.
struct TestKeyPair {
  std::string private_pem;
  std::string public_pem;
};

inline TestKeyPair generate_rsa_key(unsigned bits = 2048) {
  EVP_PKEY* key = EVP_RSA_gen(bits);
  if (key == nullptr) throw std::runtime_error("RSA key generation failed");
  auto to_text = [](BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
  };
  BIO* priv = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
  BIO* pub = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(pub, key);
  EVP_PKEY_free(key);
  return {to_text(priv), to_text(pub)};
}

/// One key pair per test program: 2048-bit generation takes a noticeable moment.
inline const TestKeyPair& test_key() {
  static const TestKeyPair key = generate_rsa_key();
  return key;
}

/// Whether `signature` is a valid RS256 signature of `data` under the public key.
inline bool verify_rs256(const std::string& public_pem, std::string_view data,
                         std::string_view signature) {
  BIO* bio = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

struct DecodedJwt {
  Value header;
  Value claims;
  bool signature_valid = false;
};

/// Splits a compact JWT, decodes its parts and checks its signature with `public_pem`.
inline DecodedJwt decode_jwt(const std::string& jwt, const std::string& public_pem) {
  const auto first = jwt.find('.');
  const auto second = jwt.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos)
    throw std::runtime_error("not a compact JWT");
  DecodedJwt decoded;
  decoded.header = json::parse(base64url_decode(jwt.substr(0, first)));
  decoded.claims = json::parse(base64url_decode(jwt.substr(first + 1, second - first - 1)));
  decoded.signature_valid = verify_rs256(public_pem, std::string_view(jwt).substr(0, second),
                                         base64url_decode(jwt.substr(second + 1)));
  return decoded;
}

/// A service-account key document around the test key. The e-mail and ids are made up.
inline Value service_account_info(
    const std::string& token_uri = "https://oauth2.googleapis.com/token",
    const std::string& project = "demo-project") {
  Value info = Value::object();
  info["type"] = "service_account";
  info["project_id"] = project;
  info["private_key_id"] = "test-key-id-0001";
  info["private_key"] = test_key().private_pem;
  info["client_email"] = "scanner@demo-project.iam.gserviceaccount.com";
  info["client_id"] = "100000000000000000001";
  info["token_uri"] = token_uri;
  return info;
}

/// A user-credentials document as gcloud writes it; the secrets are recognisable markers.
inline Value authorized_user_info(const std::string& quota_project = "") {
  Value info = Value::object();
  info["type"] = "authorized_user";
  info["client_id"] = "764086051850-test.apps.googleusercontent.com";
  info["client_secret"] = "SECRET-client-secret-7781";
  info["refresh_token"] = "SECRET-refresh-token-1x//0gAbCdEf";
  if (!quota_project.empty()) info["quota_project_id"] = quota_project;
  return info;
}

/// Text that must never leave the client: secrets of the documents above.
inline std::vector<std::string> known_secrets() {
  // A line from the middle of the private key stands for all of it.
  const auto& pem = test_key().private_pem;
  const auto line_start = pem.find('\n', pem.find('\n') + 1) + 1;
  return {"SECRET-client-secret-7781", "SECRET-refresh-token-1x//0gAbCdEf", "SECRET-access-token",
          pem.substr(line_start, 40), "PRIVATE KEY"};
}

/// Fails the test when `text` holds any of `secrets` (or any JWT-looking assertion).
inline void expect_no_secret(std::string_view text,
                             const std::vector<std::string>& secrets = known_secrets()) {
  for (const auto& secret : secrets)
    EXPECT_EQ(text.find(secret), std::string_view::npos) << "secret leaked: " << text;
  EXPECT_EQ(text.find("eyJ"), std::string_view::npos) << "assertion leaked: " << text;
}

/// Every rendered log line of a capture, for the same check.
inline std::string all_log_text(const log::Capture& capture) {
  std::string text;
  for (const auto& event : capture.events()) text += log::render_text(event) + "\n";
  return text;
}

/// Credential options that send through `http` and read time from `clock`.
inline CredentialOptions options_with(std::shared_ptr<platform::HttpClient> http,
                                      const Clock* clock = nullptr) {
  CredentialOptions options;
  options.http = std::move(http);
  options.clock = clock;
  return options;
}

inline std::string token_answer(const std::string& token = "SECRET-access-token",
                                int expires_in = 3599) {
  return R"({"access_token": ")" + token + R"(", "expires_in": )" + std::to_string(expires_in) +
         R"(, "token_type": "Bearer"})";
}

}  // namespace kelvora::cloud::gcp::sdk::testing
