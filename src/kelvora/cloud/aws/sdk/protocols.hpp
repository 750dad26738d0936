#pragma once
// The query protocol (form-encoded request, XML answer) and the JSON 1.1 protocol.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "kelvora/cloud/aws/sdk/transport.hpp"
#include "kelvora/core/time.hpp"
#include "kelvora/core/value.hpp"

namespace kelvora::cloud::aws::sdk {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

/// A parsed query answer; `result` is the <{Action}Result> element (the root for EC2).
struct QueryAnswer {
  std::unique_ptr<pugi::xml_document> document;
  pugi::xml_node result;
};

/// POSTs Action, Version and `params` form-encoded and parses the XML answer. Throws
/// `ResponseParseError` when the answer is not XML or lacks its result element.
QueryAnswer query_call(Transport& transport, const std::string& action, const QueryParams& params);

/// POSTs `body` as application/x-amz-json-1.1 with X-Amz-Target "{prefix}.{operation}" and
/// parses the answer. Throws `ResponseParseError` when the answer is not a JSON object.
Value json_call(Transport& transport, const std::string& operation, const Value& body);

/// A timestamp as the query protocol writes it: "2025-05-01T09:30:00Z".
std::string query_timestamp(Instant time);
/// A timestamp as JSON 1.1 writes it: seconds since the epoch.
Value json_timestamp(Instant time);
/// Epoch seconds (a JSON number) as ISO 8601 text with "+00:00".
std::string iso_from_epoch_seconds(double seconds);

}  // namespace kelvora::cloud::aws::sdk
