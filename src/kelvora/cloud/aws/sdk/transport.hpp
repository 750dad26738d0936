#pragma once
// Sends one AWS API request: endpoint, signature, retries, and error answers turned into
// `AwsError`s.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvora/cloud/aws/sdk/errors.hpp"
#include "kelvora/cloud/aws/sdk/session.hpp"
#include "kelvora/cloud/aws/sdk/sigv4.hpp"

namespace kelvora::cloud::aws::sdk {

/// How a service writes its error answers.
enum class ErrorFormat {
  QueryXml,  ///< <ErrorResponse><Error><Code/><Message/></Error></ErrorResponse> (STS, IAM, CloudWatch)
  Ec2Xml,    ///< <Response><Errors><Error><Code/><Message/></Error></Errors></Response>
  Json,      ///< {"__type": "…#Code", "message": "…"} (SSM, Price List, SSO portal)
  RestXml,   ///< <Error><Code/><Message/></Error> (S3)
};

struct AwsRequest {
  std::string method = "POST";
  std::string host_prefix;  ///< prepended to the endpoint's host (S3 virtual-hosted "bucket.")
  std::string path = "/";   ///< already percent-encoded
  std::vector<std::pair<std::string, std::string>> query;  ///< plain text; encoded when sent
  platform::Headers headers;
  std::string body;
  /// Bound of a buffered answer; an object download raises it.
  std::size_t max_response_bytes = platform::MAX_BUFFERED_RESPONSE_BYTES;
};

/// Credentials for each attempt; an empty function sends the request unsigned.
using CredentialSource = std::function<Credentials()>;

struct TransportConfig {
  std::shared_ptr<SessionContext> context;
  ServiceInfo service;
  std::optional<std::string> region;  ///< the configured region, nothing when none was
  std::string signing_region;
  Url endpoint;
  bool endpoint_overridden = false;
  ErrorFormat errors = ErrorFormat::QueryXml;
  CredentialSource credentials;
  std::chrono::milliseconds timeout = API_CALL_TIMEOUT;
  PathMode path_mode = PathMode::Normalize;
  ContentHashHeader content_hash = ContentHashHeader::Omit;
};

/// Resolves region and endpoint of `service` for a client. A regional service without a
/// region and without an endpoint override throws `NoRegionError`; STS and S3 then use
/// their global endpoints, IAM always does.
TransportConfig make_transport_config(std::shared_ptr<SessionContext> context, const ServiceInfo& service,
                                      const std::optional<std::string>& region,
                                      const std::optional<std::string>& endpoint_url, ErrorFormat errors,
                                      CredentialSource credentials);
/// The same from client options: the options' session (or a new default one) signs.
TransportConfig make_transport_config(const ClientOptions& options, const ServiceInfo& service, ErrorFormat errors);

/// The error an error answer stands for.
AwsError parse_error(const platform::HttpResponse& response, ErrorFormat format);

class Transport {
 public:
  explicit Transport(TransportConfig config);
  /// Sends `request` (up to the configured attempts; throttling while this client's
  /// throttling budget lasts, unless one attempt is configured) and returns the 2xx answer. Throws
  /// `AwsError` for an error answer, `platform::HttpError` for a transport failure, and
  /// whatever the credential source throws.
  platform::HttpResponse send(std::string_view operation, const AwsRequest& request);
  /// Like `send`, with a success body handed to `on_chunk` as it arrives.
  platform::HttpResponse stream(std::string_view operation, const AwsRequest& request,
                                const std::function<void(std::string_view)>& on_chunk);
  const TransportConfig& config() const { return config_; }

 private:
  platform::HttpResponse perform(std::string_view operation, const AwsRequest& request,
                                 const std::function<void(std::string_view)>* on_chunk);
  TransportConfig config_;
  RetryQuota quota_;
  /// A client serves one region of one account: the scope whose throttled calls share it.
  platform::RetryBudget throttling_budget_;
};

}  // namespace kelvora::cloud::aws::sdk
