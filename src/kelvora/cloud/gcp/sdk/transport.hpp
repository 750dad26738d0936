#pragma once
// Request building and answer reading shared by the credentials and the API clients.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvora/cloud/gcp/sdk/errors.hpp"
#include "kelvora/core/value.hpp"
#include "kelvora/platform/http.hpp"

namespace kelvora::cloud::gcp::sdk::detail {

using Query = std::vector<std::pair<std::string, std::string>>;

/// RFC 3986 percent-encoding: every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~).
std::string percent_encode(std::string_view text);
/// One path segment, encoded so that it cannot add a segment or climb out of its parent
/// ("." and ".." included).
std::string path_segment(std::string_view text);
/// "a=1&b=2" with every name and value percent-encoded (also the form body of token requests).
std::string form_encode(const Query& fields);
/// `base` with the query appended ("?" or "&" as needed); `base` unchanged for no fields.
std::string with_query(std::string base, const Query& fields);

/// The first header of that name, compared without letter case.
std::optional<std::string> find_header(const platform::Headers& headers, std::string_view name);

/// Whether credentials may be sent to `url`: https, or plain http to a loopback host
/// (127.0.0.0/8, ::1, localhost) as test servers use. Throws `InvalidArgumentError`
/// naming `what` otherwise.
void require_secure_endpoint(std::string_view url, std::string_view what);

/// Sends `request`; a transport failure is raised again as an `HttpError` of the same
/// kind whose text starts with `context`.
platform::HttpResponse send(platform::HttpClient& http, const platform::HttpRequest& request,
                            std::string_view context);

/// The JSON object of a successful answer; `MalformedResponseError` naming `context`
/// otherwise. The body text itself never enters the message.
Value parse_object(const std::string& body, std::string_view context);

/// The error of a failed API answer: Google's status and message when the body is a
/// Google error document, else the canonical status of the HTTP code and a generic text.
GoogleApiError api_error(const platform::HttpResponse& response, std::string_view context);

/// Text of a JSON string member, empty when absent or not a string.
std::string string_member(const Value& object, std::string_view key);

/// Removes a trailing "/" from a base URL so paths can be appended with one.
std::string trim_base(std::string_view base);

}  // namespace kelvora::cloud::gcp::sdk::detail
