#include "kelvora/cloud/aws/sdk/transport.hpp"

#include <fmt/format.h>

#include "kelvora/cloud/aws/sdk/xml.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora::cloud::aws::sdk {

namespace {

const log::Logger logger{"kelvora.cloud.aws.sdk.transport"};
constexpr const char* USER_AGENT = "kelvora/1.0 aws-client/1.0";
constexpr const char* GLOBAL_REGION = "us-east-1";
constexpr int MIN_ERROR_STATUS = 300;

std::string status_text(int status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "HTTP status " + std::to_string(status);
  }
}

std::string request_id(const platform::HttpResponse& response) {
  for (const char* name : {"x-amzn-RequestId", "x-amz-request-id", "x-amzn-request-id"}) {
    if (auto id = response.header(name)) return *id;
  }
  return {};
}

AwsError parse_xml_error(const platform::HttpResponse& response, ErrorFormat format) {
  const auto document = parse_xml(response.body, "error");
  const auto root = document->document_element();
  pugi::xml_node error = root;
  if (format != ErrorFormat::RestXml || std::string_view(root.name()) != "Error") error = descendant(root, "Error");
  if (!error) throw ResponseParseError("error answer without an <Error> element (HTTP " + std::to_string(response.status) + ")");
  std::string id = child_text(root, "RequestId").value_or(child_text(root, "RequestID").value_or(""));
  if (id.empty()) id = child_text(error, "RequestId").value_or(request_id(response));
  const std::string code = child_text(error, "Code").value_or(std::to_string(response.status));
  return AwsError(code, child_text(error, "Message").value_or(""), response.status, id);
}

AwsError parse_json_error(const platform::HttpResponse& response) {
  Value body;
  try {
    body = json::parse(response.body);
  } catch (const Error& error) {
    throw ResponseParseError(std::string("malformed JSON in the error answer: ") + error.what());
  }
  std::string code;
  if (auto header = response.header("x-amzn-ErrorType")) code = header->substr(0, header->find(':'));
  if (code.empty() && body.is_object()) {
    for (const char* key : {"__type", "code", "Code"}) {
      if (body.contains(key) && body[key].is_string()) {
        code = body[key].get<std::string>();
        break;
      }
    }
  }
  // "com.amazonaws.ssm#ParameterNotFound" and "…:http://internal.amazon.com/…" name the same code.
  if (const auto hash = code.rfind('#'); hash != std::string::npos) code = code.substr(hash + 1);
  code = code.substr(0, code.find(':'));
  if (code.empty()) code = std::to_string(response.status);
  std::string message;
  if (body.is_object()) {
    for (const char* key : {"message", "Message", "errorMessage"}) {
      if (body.contains(key) && body[key].is_string()) {
        message = body[key].get<std::string>();
        break;
      }
    }
  }
  return AwsError(code, message, response.status, request_id(response));
}

std::string query_string(const std::vector<std::pair<std::string, std::string>>& query) {
  std::string out;
  for (const auto& [key, value] : query) {
    if (!out.empty()) out.push_back('&');
    out += uri_encode(key);
    if (!value.empty() || key.empty()) out += "=" + uri_encode(value);
  }
  return out;
}

}  // namespace

AwsError parse_error(const platform::HttpResponse& response, ErrorFormat format) {
  if (trim(response.body).empty()) {
    return AwsError(std::to_string(response.status), status_text(response.status), response.status, request_id(response));
  }
  try {
    if (format == ErrorFormat::Json) return parse_json_error(response);
    return parse_xml_error(response, format);
  } catch (const ResponseParseError&) {
    // A proxy or load balancer answered instead of the service: the status is all we know.
    return AwsError(std::to_string(response.status), status_text(response.status), response.status,
                    request_id(response));
  }
}

std::string dns_suffix(const std::string& region) {
  return region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
}

TransportConfig make_transport_config(std::shared_ptr<SessionContext> context, const ServiceInfo& service,
                                      const std::optional<std::string>& region,
                                      const std::optional<std::string>& endpoint_url, ErrorFormat errors,
                                      CredentialSource credentials) {
  TransportConfig config;
  config.service = service;
  config.errors = errors;
  config.credentials = std::move(credentials);
  config.region = region ? region : context->region();
  const auto endpoint = endpoint_url ? endpoint_url : context->endpoint_override(service);
  const bool global_fallback = service.id == "STS" || service.id == "S3";
  if (endpoint) {
    config.endpoint = parse_url(*endpoint);
    config.endpoint_overridden = true;
    config.signing_region = config.region.value_or(GLOBAL_REGION);
  } else if (service.scope == EndpointScope::Global) {
    config.signing_region = GLOBAL_REGION;
    config.endpoint = parse_url("https://" + service.endpoint_prefix + "." + dns_suffix(config.region.value_or("")));
  } else if (config.region) {
    config.signing_region = *config.region;
    config.endpoint =
        parse_url("https://" + service.endpoint_prefix + "." + *config.region + "." + dns_suffix(*config.region));
  } else if (global_fallback) {
    config.signing_region = GLOBAL_REGION;
    config.endpoint = parse_url("https://" + service.endpoint_prefix + ".amazonaws.com");
  } else {
    throw NoRegionError();
  }
  if (service.id == "IAM") config.signing_region = GLOBAL_REGION;
  if (service.id == "S3") {
    config.path_mode = PathMode::AsIs;
    config.content_hash = ContentHashHeader::Send;
  }
  config.context = std::move(context);
  return config;
}

TransportConfig make_transport_config(const ClientOptions& options, const ServiceInfo& service, ErrorFormat errors) {
  auto session = options.session ? options.session : std::make_shared<Session>();
  auto config = make_transport_config(session->shared_context(), service, options.region, options.endpoint_url, errors,
                                      [session] { return session->credentials(); });
  config.timeout = options.timeout;
  return config;
}

Transport::Transport(TransportConfig config) : config_(std::move(config)) {}

platform::HttpResponse Transport::send(std::string_view operation, const AwsRequest& request) {
  return perform(operation, request, nullptr);
}

platform::HttpResponse Transport::stream(std::string_view operation, const AwsRequest& request,
                                         const std::function<void(std::string_view)>& on_chunk) {
  return perform(operation, request, &on_chunk);
}

platform::HttpResponse Transport::perform(std::string_view operation, const AwsRequest& request,
                                          const std::function<void(std::string_view)>* on_chunk) {
  const SessionContext& context = *config_.context;
  const int max_attempts = std::max(1, context.max_attempts);
  const Url& endpoint = config_.endpoint;
  std::string base_path = endpoint.path;
  while (!base_path.empty() && base_path.back() == '/') base_path.pop_back();
  std::string url = endpoint.scheme + "://" + request.host_prefix + endpoint.authority() + base_path + request.path;
  const std::string query = query_string(request.query);
  if (!query.empty()) url += "?" + query;

  // Once part of a body reached the consumer, a second attempt would hand it over twice.
  bool delivered = false;
  std::function<void(std::string_view)> consumer;
  if (on_chunk != nullptr) {
    consumer = [&delivered, on_chunk](std::string_view chunk) {
      delivered = true;
      (*on_chunk)(chunk);
    };
  }

  for (int attempt = 1;; ++attempt) {
    platform::HttpRequest http;
    http.method = request.method;
    http.url = url;
    http.headers = request.headers;
    http.headers.emplace_back("User-Agent", USER_AGENT);
    http.body = request.body;
    http.timeout = config_.timeout;
    http.max_body_bytes = request.max_response_bytes;
    if (config_.credentials) {
      const Credentials credentials = config_.credentials();
      sign_request(http, credentials,
                   SigningScope{config_.signing_region, config_.service.signing_name, context.clock->now(),
                                config_.path_mode, config_.content_hash});
    }
    RetryReason reason = RetryReason::None;
    std::string failure;
    std::optional<AwsError> service_error;
    try {
      platform::HttpResponse response = on_chunk != nullptr ? context.http->stream(http, consumer) : context.http->send(http);
      if (response.status < MIN_ERROR_STATUS) {
        quota_.release(quota_.last_cost());
        return response;
      }
      service_error = parse_error(response, config_.errors);
      reason = classify_error(service_error->status(), service_error->code());
      failure = service_error->code();
      if (reason == RetryReason::None) throw *service_error;
      // Throttling first spends the client's budget, then gets the attempts of any failure.
      const bool budgeted = reason == RetryReason::Throttling && max_attempts > 1 && throttling_budget_.take();
      if (!budgeted && (attempt >= max_attempts || !quota_.acquire(reason))) throw *service_error;
    } catch (const platform::ResponseTooLargeError& error) {
      throw platform::ResponseTooLargeError(fmt::format("{} {}: {}", config_.service.id, operation, error.what()));
    } catch (const platform::HttpError& error) {
      reason = platform::classify_failure(error);
      failure = error.kind();
      if (attempt >= max_attempts || delivered || !quota_.acquire(reason)) {
        throw platform::HttpError(fmt::format("{} {}: {}", config_.service.id, operation, error.what()), error.timed_out());
      }
    }
    const auto delay = backoff_delay(attempt, context.random());
    logger.debug("aws_request_retry", {{"service", config_.service.id},
                                       {"operation", std::string(operation)},
                                       {"attempt", attempt},
                                       {"error", failure},
                                       {"delay_ms", delay.count()}});
    context.sleeper->sleep(delay);
  }
}

}  // namespace kelvora::cloud::aws::sdk
