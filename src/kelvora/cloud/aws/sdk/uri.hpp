#pragma once
// URL pieces and the percent-encoding rules of AWS requests.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvora::cloud::aws::sdk {

enum class Slash { Encode, Keep };

/// RFC 3986 encoding as SigV4 prescribes: every byte but A-Z a-z 0-9 - . _ ~ becomes %XX
/// (upper-case hex); "/" is kept when asked.
std::string uri_encode(std::string_view text, Slash slash = Slash::Encode);
/// %XX sequences decoded; anything malformed is kept as it is. "+" stays "+".
std::string percent_decode(std::string_view text);

/// "key=value&…" with both sides encoded, in the given order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& params);

struct Url {
  std::string scheme;  ///< "http" or "https", lower case
  std::string host;    ///< without brackets for IPv6
  std::optional<int> port;
  std::string path;   ///< as written, "" when absent
  std::string query;  ///< as written, without "?"

  /// host[:port], the port only when it is not the scheme's default (the Host header).
  std::string authority() const;
  /// scheme://authority
  std::string origin() const;
};

/// Parses an absolute http(s) URL. Throws `InvalidArgumentError` for anything else.
Url parse_url(std::string_view text);

}  // namespace kelvora::cloud::aws::sdk
