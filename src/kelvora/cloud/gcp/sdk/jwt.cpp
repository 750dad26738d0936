/*
 * Builds RS256-signed tokens on top of OpenSSL and converts between raw bytes and unpadded
 * base64url text. A signer parses its PEM key once, in the constructor, and reuses it for each
 * signature. Token assembly serialises header and claims, encodes both, signs the joined text and
 * appends the encoded signature. Failures while loading the key or signing surface as
 * GcpCredentialError, with OpenSSL's error queue emptied first where OpenSSL calls may have filled
 * it.
 */
#include "kelvora/cloud/gcp/sdk/jwt.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <limits>

#include "kelvora/cloud/gcp/sdk/errors.hpp"
#include "kelvora/core/json_io.hpp"

namespace kelvora::cloud::gcp::sdk {

namespace {

// A character's position is its 6-bit value, so the encoder indexes this string and the decoder
// searches it; the order must not change.
constexpr std::string_view BASE64URL_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

/// Refuses every pass phrase request, so an encrypted key fails instead of OpenSSL asking
/// for a pass phrase on the terminal.
int refuse_pass_phrase(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*userdata*/) {
  return 0;
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string compact_json(const Value& value) {
  return json::write(value, {json::Escape::Ascii, -1});
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of four, an upper bound: 4 bytes reserve 8 characters but produce 6.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[at]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += BASE64URL_ALPHABET[(n >> 18) & 63];
    out += BASE64URL_ALPHABET[(n >> 12) & 63];
    out += BASE64URL_ALPHABET[(n >> 6) & 63];
    out += BASE64URL_ALPHABET[n & 63];
  }
  // One or two bytes may remain; they are padded with zero bits and give two or three characters.
  // The single byte "M" (77) gives indices 19 and 16, hence "TQ".
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const unsigned n = byte(i) << 16;
    out += BASE64URL_ALPHABET[(n >> 18) & 63];
    out += BASE64URL_ALPHABET[(n >> 12) & 63];
  } else if (rest == 2) {
    const unsigned n = (byte(i) << 16) | (byte(i + 1) << 8);
    out += BASE64URL_ALPHABET[(n >> 18) & 63];
    out += BASE64URL_ALPHABET[(n >> 12) & 63];
    out += BASE64URL_ALPHABET[(n >> 6) & 63];
  }
  return out;
}

std::string base64url_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A lone character left over from the groups of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) throw InvalidArgumentError("base64url text has an impossible length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const auto pos = BASE64URL_ALPHABET.find(c);
    if (pos == std::string_view::npos)
      throw InvalidArgumentError("base64url text holds a character outside its alphabet");
    // Older bits may shift out of the top, which does no harm because only the lowest `bits` are
    // still unread. For "TQ" the buffer reaches 19 * 64 + 16 = 1232 with 12 bits; shifting right
    // by 4 yields 77, "M", and the last 4 bits are dropped.
    buffer = (buffer << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

// Owns the OpenSSL key. Since key_ is already constructed when the RsaSigner constructor body
// throws, this destructor still runs then; EVP_PKEY_free accepts null.
struct RsaSigner::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

RsaSigner::RsaSigner(std::string_view pem) : key_(std::make_unique<Key>()) {
  // BIO_new_mem_buf takes an int length and treats a negative one as "read up to the terminating
  // NUL", so the size must fit before the cast.
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw GcpCredentialError("the private key is too large");
  // The BIO reads straight from `pem` without copying, so it must not outlive this call.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw GcpCredentialError("could not allocate memory to read the private key");
  key_->pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_pass_phrase, nullptr);
  // OpenSSL's queued reasons say nothing useful to an operator; drop them so they do not
  // surface in a later, unrelated error.
  ERR_clear_error();
  if (key_->pkey == nullptr)
    throw GcpCredentialError("the private key is not a readable, unencrypted PEM private key");
  // PEM can also hold other key types, such as EC, which parse well but cannot make an RS256
  // signature.
  if (EVP_PKEY_is_a(key_->pkey, "RSA") != 1)
    throw GcpCredentialError("the private key is not an RSA key");
}

RsaSigner::~RsaSigner() = default;
// Moving leaves the source without a key, so sign() must not be called on it afterwards.
RsaSigner::RsaSigner(RsaSigner&&) noexcept = default;
RsaSigner& RsaSigner::operator=(RsaSigner&&) noexcept = default;

std::string RsaSigner::sign(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::size_t length = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // With a null output buffer, EVP_DigestSign only reports the largest size the signature can
  // take.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_->pkey) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, bytes, data.size()) != 1) {
    ERR_clear_error();
    throw GcpCredentialError("signing with the private key failed");
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes,
                     data.size()) != 1) {
    ERR_clear_error();
    throw GcpCredentialError("signing with the private key failed");
  }
  // The second call stores the number of bytes written in `length`, which may be below the size
  // first reported.
  signature.resize(length);
  return signature;
}

// The signature covers the encoded text including the first dot, so the string signed must be the
// very one sent; serialising the JSON again could change its bytes.
std::string make_jwt(const Value& header, const Value& claims, const RsaSigner& signer) {
  std::string signing_input = base64url_encode(compact_json(header));
  signing_input += '.';
  signing_input += base64url_encode(compact_json(claims));
  const std::string signature = signer.sign(signing_input);
  signing_input += '.';
  signing_input += base64url_encode(signature);
  return signing_input;
}

}  // namespace kelvora::cloud::gcp::sdk
