#include "kelvora/cloud/gcp/sdk/jwt.hpp"

#include <gtest/gtest.h>

#include "cloud/gcp/sdk/gcp_test_support.hpp"
#include "kelvora/cloud/gcp/sdk/errors.hpp"

namespace kelvora::cloud::gcp::sdk {
namespace {

using namespace testing;

TEST(Base64Url, EncodesTheRfc4648VectorsWithoutPaddingInTheUrlAlphabet) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64url_encode(bytes), text) << text;
    EXPECT_EQ(base64url_decode(text), bytes) << text;
  }
  EXPECT_EQ(base64url_decode("Zm8="), "fo");
}

TEST(Base64Url, RejectsTextOutsideTheAlphabetOrOfImpossibleLength) {
  EXPECT_THROW(base64url_decode("Zm9v+g"), InvalidArgumentError);
  EXPECT_THROW(base64url_decode("Zm9vY"), InvalidArgumentError);
}

TEST(RsaSigner, SignatureVerifiesWithThePublicHalfAndNotWithAnotherKey) {
  const RsaSigner signer(test_key().private_pem);
  const std::string signature = signer.sign("header.claims");
  EXPECT_EQ(signature.size(), 256u);  // 2048-bit modulus
  EXPECT_TRUE(verify_rs256(test_key().public_pem, "header.claims", signature));
  EXPECT_FALSE(verify_rs256(test_key().public_pem, "header.claimz", signature));
  const auto other = generate_rsa_key(1024);
  EXPECT_FALSE(verify_rs256(other.public_pem, "header.claims", signature));
}

TEST(RsaSigner, RejectsUnusableKeysWithoutQuotingThem) {
  // An EC key, an encrypted RSA key (must fail, never prompt on the terminal), a cut key, noise.
  auto pem_of = [](EVP_PKEY* key, const EVP_CIPHER* cipher) {
    static const unsigned char pass[] = "pass phrase";
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, cipher, cipher ? pass : nullptr,
                             cipher ? sizeof pass - 1 : 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return text;
  };
  const std::string ec_pem = pem_of(EVP_EC_gen("P-256"), nullptr);
  const std::string encrypted_pem = pem_of(EVP_RSA_gen(1024), EVP_aes_128_cbc());

  const std::string& good = test_key().private_pem;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {ec_pem, "not an RSA key"},
      {encrypted_pem, "not a readable, unencrypted PEM"},
      {good.substr(0, good.size() / 2), "not a readable, unencrypted PEM"},
      {"-----BEGIN PRIVATE KEY-----\nbm9pc2U=\n-----END PRIVATE KEY-----\n",
       "not a readable, unencrypted PEM"},
  };
  for (const auto& [pem, expected] : cases) {
    try {
      RsaSigner signer(pem);
      ADD_FAILURE() << "accepted: " << expected;
    } catch (const GcpCredentialError& e) {
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("BEGIN"), std::string::npos) << e.what();
      EXPECT_EQ(e.kind(), "GcpCredentialError");
    }
  }
}

TEST(MakeJwt, ProducesThreeUrlSafePartsWhoseSignatureCoversHeaderAndClaims) {
  const RsaSigner signer(test_key().private_pem);
  Value header = {{"alg", "RS256"}, {"typ", "JWT"}};
  Value claims = {{"iss", "a@b"}, {"n", 1}, {"text", "é/+?"}};
  const std::string jwt = make_jwt(header, claims, signer);
  EXPECT_EQ(jwt.find_first_of("+/="), std::string::npos);
  const auto decoded = decode_jwt(jwt, test_key().public_pem);
  EXPECT_TRUE(decoded.signature_valid);
  EXPECT_EQ(decoded.header, header);
  EXPECT_EQ(decoded.claims, claims);

  // A changed claim no longer matches the signature.
  std::string tampered = jwt;
  const auto dot = tampered.find('.');
  tampered.replace(dot + 1, tampered.find('.', dot + 1) - dot - 1,
                   base64url_encode(R"({"iss":"evil"})"));
  EXPECT_FALSE(decode_jwt(tampered, test_key().public_pem).signature_valid);
}

}  // namespace
}  // namespace kelvora::cloud::gcp::sdk
