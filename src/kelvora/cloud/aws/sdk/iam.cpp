#include "kelvora/cloud/aws/sdk/iam.hpp"

#include "kelvora/cloud/aws/sdk/protocols.hpp"
#include "kelvora/cloud/aws/sdk/xml.hpp"

namespace kelvora::cloud::aws::sdk {

namespace {

class QueryIamClient final : public IamClient {
 public:
  explicit QueryIamClient(TransportConfig config) : transport_(std::move(config)) {}

  Value list_account_aliases() override {
    const auto answer = query_call(transport_, "ListAccountAliases", {});
    Value aliases = Value::array();
    for (const auto& member : child(answer.result, "AccountAliases").children()) {
      if (member.type() == pugi::node_element) aliases.push_back(std::string(member.text().get()));
    }
    Value out = Value::object();
    out["AccountAliases"] = aliases;
    copy_bool(out, "IsTruncated", answer.result, "IsTruncated");
    copy_text(out, "Marker", answer.result, "Marker");
    return out;
  }

 private:
  Transport transport_;
};

}  // namespace

std::shared_ptr<IamClient> make_iam_client(const ClientOptions& options) {
  return std::make_shared<QueryIamClient>(make_transport_config(options, iam_service(), ErrorFormat::QueryXml));
}

}  // namespace kelvora::cloud::aws::sdk
