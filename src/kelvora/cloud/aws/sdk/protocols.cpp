#include "kelvora/cloud/aws/sdk/protocols.hpp"

#include <cmath>

#include "kelvora/cloud/aws/sdk/uri.hpp"
#include "kelvora/cloud/aws/sdk/xml.hpp"
#include "kelvora/core/json_io.hpp"

namespace kelvora::cloud::aws::sdk {

QueryAnswer query_call(Transport& transport, const std::string& action, const QueryParams& params) {
  const ServiceInfo& service = transport.config().service;
  QueryParams all{{"Action", action}, {"Version", service.api_version}};
  all.insert(all.end(), params.begin(), params.end());
  AwsRequest request;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  request.body = form_encode(all);
  const auto response = transport.send(action, request);
  QueryAnswer answer;
  answer.document = parse_xml(response.body, service.id + " " + action);
  const auto root = answer.document->document_element();
  answer.result = service.id == "EC2" ? root : child(root, action + "Result");
  if (!answer.result) {
    throw ResponseParseError("the " + service.id + " " + action + " answer has no <" + action + "Result> element");
  }
  return answer;
}

Value json_call(Transport& transport, const std::string& operation, const Value& body) {
  const ServiceInfo& service = transport.config().service;
  AwsRequest request;
  request.headers = {{"Content-Type", "application/x-amz-json-1.1"},
                     {"X-Amz-Target", service.target_prefix + "." + operation}};
  request.body = json::write(body.is_null() ? Value::object() : body, {json::Escape::Ascii, -1});
  const auto response = transport.send(operation, request);
  Value answer;
  try {
    answer = json::parse(response.body.empty() ? std::string_view("{}") : std::string_view(response.body));
  } catch (const Error& error) {
    throw ResponseParseError("malformed JSON in the " + service.id + " " + operation + " answer: " + error.what());
  }
  if (!answer.is_object()) throw ResponseParseError("the " + service.id + " " + operation + " answer is not a JSON object");
  return answer;
}

std::string query_timestamp(Instant time) {
  std::string text = format_iso(time);
  return text.substr(0, text.size() - 6) + "Z";  // "+00:00" → "Z"
}

Value json_timestamp(Instant time) {
  const auto micros = time.time_since_epoch().count();
  if (micros % 1000000 == 0) return Value(micros / 1000000);
  return Value(static_cast<double>(micros) / 1e6);
}

std::string iso_from_epoch_seconds(double seconds) {
  const auto micros = static_cast<long long>(std::llround(seconds * 1e6));
  return format_iso(Instant(std::chrono::microseconds(micros)));
}

}  // namespace kelvora::cloud::aws::sdk
