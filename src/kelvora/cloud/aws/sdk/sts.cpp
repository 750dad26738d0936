#include "kelvora/cloud/aws/sdk/sts.hpp"

#include "kelvora/cloud/aws/sdk/protocols.hpp"
#include "kelvora/cloud/aws/sdk/xml.hpp"

namespace kelvora::cloud::aws::sdk {

namespace {

Credentials credentials_from(const pugi::xml_node& result, const std::string& operation, std::string source) {
  const auto node = child(result, "Credentials");
  Credentials credentials;
  credentials.access_key_id = child_text(node, "AccessKeyId").value_or("");
  credentials.secret_access_key = child_text(node, "SecretAccessKey").value_or("");
  credentials.session_token = child_text(node, "SessionToken").value_or("");
  if (credentials.access_key_id.empty() || credentials.secret_access_key.empty()) {
    throw ResponseParseError("the STS " + operation + " answer carries no credentials");
  }
  if (auto expiration = child_text(node, "Expiration")) {
    try {
      credentials.expiration = parse_iso(*expiration);
    } catch (const Error&) {
      throw ResponseParseError("the STS " + operation + " answer has an unreadable Expiration");
    }
  }
  credentials.source = std::move(source);
  return credentials;
}

class QueryStsClient final : public StsClient {
 public:
  explicit QueryStsClient(TransportConfig config) : transport_(std::move(config)) {}

  Value get_caller_identity() override {
    const auto answer = query_call(transport_, "GetCallerIdentity", {});
    Value out = Value::object();
    copy_text(out, "UserId", answer.result, "UserId");
    copy_text(out, "Account", answer.result, "Account");
    copy_text(out, "Arn", answer.result, "Arn");
    return out;
  }

  std::optional<std::string> region() const override { return transport_.config().region; }

 private:
  Transport transport_;
};

}  // namespace

std::shared_ptr<StsClient> make_sts_client(const ClientOptions& options) {
  return std::make_shared<QueryStsClient>(make_transport_config(options, sts_service(), ErrorFormat::QueryXml));
}

Credentials assume_role(Transport& transport, const AssumeRoleRequest& request) {
  QueryParams params{{"RoleArn", request.role_arn}, {"RoleSessionName", request.role_session_name}};
  if (request.external_id) params.emplace_back("ExternalId", *request.external_id);
  if (request.duration_seconds) params.emplace_back("DurationSeconds", std::to_string(*request.duration_seconds));
  const auto answer = query_call(transport, "AssumeRole", params);
  return credentials_from(answer.result, "AssumeRole", "assume-role");
}

Credentials assume_role_with_web_identity(Transport& transport, const std::string& role_arn,
                                          const std::string& role_session_name, const std::string& token) {
  const auto answer = query_call(transport, "AssumeRoleWithWebIdentity",
                                 {{"RoleArn", role_arn}, {"RoleSessionName", role_session_name}, {"WebIdentityToken", token}});
  return credentials_from(answer.result, "AssumeRoleWithWebIdentity", "assume-role-with-web-identity");
}

}  // namespace kelvora::cloud::aws::sdk
