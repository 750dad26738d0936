#pragma once
// Fakes shared by the state tests: an SSM client that answers from a script.

#include <functional>
#include <string>

#include "kelvora/cloud/aws/sdk/errors.hpp"
#include "kelvora/cloud/aws/sdk/ssm.hpp"

namespace kelvora::testing {

class FakeSsm final : public cloud::aws::sdk::SsmClient {
 public:
  std::function<Value(const std::string&)> on_get;
  int get_calls = 0;

  Value get_parameter(const std::string& name) override {
    ++get_calls;
    if (!on_get) throw cloud::aws::sdk::AwsError("ParameterNotFound", "Parameter " + name + " not found.", 400);
    return on_get(name);
  }
  Value put_parameter(const cloud::aws::sdk::PutParameterRequest&) override { return Value::object(); }
  std::optional<std::string> region() const override { return "eu-west-1"; }

  static std::shared_ptr<FakeSsm> holding(const std::string& value) {
    auto ssm = std::make_shared<FakeSsm>();
    ssm->on_get = [value](const std::string&) { return Value{{"Parameter", {{"Value", value}}}}; };
    return ssm;
  }
};

}  // namespace kelvora::testing
