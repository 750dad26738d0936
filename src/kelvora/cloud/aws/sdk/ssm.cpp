#include "kelvora/cloud/aws/sdk/ssm.hpp"

#include "kelvora/cloud/aws/sdk/protocols.hpp"

namespace kelvora::cloud::aws::sdk {

namespace {

class JsonSsmClient final : public SsmClient {
 public:
  explicit JsonSsmClient(TransportConfig config) : transport_(std::move(config)) {}

  Value get_parameter(const std::string& name) override {
    Value answer = json_call(transport_, "GetParameter", Value{{"Name", name}});
    if (answer.contains("Parameter") && answer["Parameter"].is_object()) {
      Value& parameter = answer["Parameter"];
      if (parameter.contains("LastModifiedDate") && parameter["LastModifiedDate"].is_number()) {
        parameter["LastModifiedDate"] = iso_from_epoch_seconds(parameter["LastModifiedDate"].get<double>());
      }
    }
    return answer;
  }

  Value put_parameter(const PutParameterRequest& request) override {
    Value body = Value::object();
    body["Name"] = request.name;
    if (request.description) body["Description"] = *request.description;
    body["Value"] = request.value;
    body["Type"] = request.type;
    body["Overwrite"] = request.overwrite == Overwrite::Yes;
    return json_call(transport_, "PutParameter", body);
  }

  std::optional<std::string> region() const override { return transport_.config().region; }

 private:
  Transport transport_;
};

}  // namespace

std::shared_ptr<SsmClient> make_ssm_client(const ClientOptions& options) {
  return std::make_shared<JsonSsmClient>(make_transport_config(options, ssm_service(), ErrorFormat::Json));
}

}  // namespace kelvora::cloud::aws::sdk
