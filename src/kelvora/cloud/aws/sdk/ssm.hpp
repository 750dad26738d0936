#pragma once
// AWS Systems Manager Parameter Store: GetParameter, PutParameter.

#include <memory>
#include <optional>
#include <string>

#include "kelvora/cloud/aws/sdk/session.hpp"
#include "kelvora/core/value.hpp"

namespace kelvora::cloud::aws::sdk {

enum class Overwrite { No, Yes };

struct PutParameterRequest {
  std::string name;
  std::string value;
  std::string type = "String";
  std::optional<std::string> description;
  Overwrite overwrite = Overwrite::No;
};

class SsmClient {
 public:
  virtual ~SsmClient() = default;
  /// {"Parameter": {"Name", "Type", "Value", "Version": int, "LastModifiedDate" (ISO 8601
  /// with "+00:00"), "ARN", "DataType"}}. A missing parameter throws `AwsError` of kind
  /// "ParameterNotFound".
  virtual Value get_parameter(const std::string& name) = 0;
  /// {"Version": int, "Tier": text}
  virtual Value put_parameter(const PutParameterRequest& request) = 0;
  virtual std::optional<std::string> region() const = 0;
};

std::shared_ptr<SsmClient> make_ssm_client(const ClientOptions& options = {});

}  // namespace kelvora::cloud::aws::sdk
