#pragma once
// What the client needs to know about each AWS service it talks to.

#include <string>

namespace kelvora::cloud::aws::sdk {

enum class EndpointScope {
  Regional,  ///< https://{prefix}.{region}.{dns suffix}
  Global,    ///< https://{prefix}.{dns suffix}, signed for us-east-1 (IAM)
};

struct ServiceInfo {
  std::string id;               ///< the service id as the SDKs name it ("EC2", "CloudWatch", …)
  std::string env_suffix;       ///< AWS_ENDPOINT_URL_<env_suffix>
  std::string config_key;       ///< key of a `[services …]` section
  std::string endpoint_prefix;  ///< host name prefix
  std::string signing_name;     ///< SigV4 service name
  EndpointScope scope = EndpointScope::Regional;
  std::string api_version;      ///< query protocol Version
  std::string target_prefix;    ///< JSON protocol X-Amz-Target prefix
};

inline ServiceInfo ec2_service() { return {"EC2", "EC2", "ec2", "ec2", "ec2", EndpointScope::Regional, "2016-11-15", ""}; }
inline ServiceInfo cloudwatch_service() {
  return {"CloudWatch", "CLOUDWATCH", "cloudwatch", "monitoring", "monitoring", EndpointScope::Regional, "2010-08-01", ""};
}
inline ServiceInfo pricing_service() {
  return {"Pricing", "PRICING", "pricing", "api.pricing", "pricing", EndpointScope::Regional, "", "AWSPriceListService"};
}
inline ServiceInfo sts_service() { return {"STS", "STS", "sts", "sts", "sts", EndpointScope::Regional, "2011-06-15", ""}; }
inline ServiceInfo iam_service() { return {"IAM", "IAM", "iam", "iam", "iam", EndpointScope::Global, "2010-05-08", ""}; }
inline ServiceInfo ssm_service() { return {"SSM", "SSM", "ssm", "ssm", "ssm", EndpointScope::Regional, "", "AmazonSSM"}; }
inline ServiceInfo s3_service() { return {"S3", "S3", "s3", "s3", "s3", EndpointScope::Regional, "", ""}; }
inline ServiceInfo sso_service() {
  return {"SSO", "SSO", "sso", "portal.sso", "awsssoportal", EndpointScope::Regional, "", ""};
}

}  // namespace kelvora::cloud::aws::sdk
