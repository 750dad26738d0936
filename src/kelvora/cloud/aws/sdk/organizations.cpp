#include "kelvora/cloud/aws/sdk/organizations.hpp"

#include "kelvora/cloud/aws/sdk/protocols.hpp"

namespace kelvora::cloud::aws::sdk {

namespace {

ServiceInfo organizations_service() {
  return {"Organizations",
          "ORGANIZATIONS",
          "organizations",
          "organizations",
          "organizations",
          EndpointScope::Regional,
          "",
          ORGANIZATIONS_TARGET_PREFIX};
}

class JsonOrganizationsClient final : public OrganizationsClient {
 public:
  explicit JsonOrganizationsClient(TransportConfig config) : transport_(std::move(config)) {}

  Value list_accounts(const std::optional<std::string>& next_token) override {
    Value body = Value::object();
    if (next_token) body["NextToken"] = *next_token;
    return json_call(transport_, "ListAccounts", body);
  }

 private:
  Transport transport_;
};

}  // namespace

std::string organizations_region(const std::string& partition) {
  if (partition == "aws-cn") return "cn-northwest-1";
  if (partition == "aws-us-gov") return "us-gov-west-1";
  return "us-east-1";
}

std::shared_ptr<OrganizationsClient> make_organizations_client(const ClientOptions& options) {
  ClientOptions home = options;
  if (!home.region) home.region = organizations_region("aws");
  return std::make_shared<JsonOrganizationsClient>(
      make_transport_config(home, organizations_service(), ErrorFormat::Json));
}

}  // namespace kelvora::cloud::aws::sdk
