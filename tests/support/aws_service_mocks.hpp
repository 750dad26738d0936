/*
 * Lets a test stand in for each AWS service client, so that code taking a client by its interface
 * runs without sending a request. Every mocked method overrides one of the SDK interface, so a
 * changed signature there stops compiling here until the double follows. Expectations have to be
 * set before the code under test makes the call. A call with no expectation fails under
 * StrictMock; otherwise gmock returns a default-built value where the type allows it.
 */
#pragma once
// gmock doubles of the AWS service clients, for code above the SDK (the AWS adapter,
// identity, state) that must be tested without a peer:
//
//   auto ec2 = std::make_shared<::testing::StrictMock<kelvora::testing::MockEc2Client>>();
//   EXPECT_CALL(*ec2, describe_instances(::testing::Eq(std::nullopt)))
//       .WillOnce(::testing::Return(kelvora::json::parse(R"({"Reservations": []})")));

#include <gmock/gmock.h>

#include <optional>
#include <string>

#include "kelvora/cloud/aws/sdk/cloudwatch.hpp"
#include "kelvora/cloud/aws/sdk/ec2.hpp"
#include "kelvora/cloud/aws/sdk/iam.hpp"
#include "kelvora/cloud/aws/sdk/pricing.hpp"
#include "kelvora/cloud/aws/sdk/s3.hpp"
#include "kelvora/cloud/aws/sdk/ssm.hpp"
#include "kelvora/cloud/aws/sdk/sts.hpp"

namespace kelvora::testing {

namespace aws = kelvora::cloud::aws::sdk;

// Unless a test sets it, region() gives std::nullopt, as it does in the other doubles that have
// it, so code that needs a region must be given one.
class MockEc2Client : public aws::Ec2Client {
 public:
  // The token tells pages apart: expect std::nullopt for the first page and the previous answer's
  // token for each later one.
  MOCK_METHOD(Value, describe_instances, (const std::optional<std::string>& next_token), (override));
  MOCK_METHOD(std::optional<std::string>, region, (), (const, override));
};

class MockCloudWatchClient : public aws::CloudWatchClient {
 public:
  MOCK_METHOD(Value, get_metric_statistics, (const aws::GetMetricStatisticsRequest& request), (override));
  MOCK_METHOD(std::optional<std::string>, region, (), (const, override));
};

class MockPricingClient : public aws::PricingClient {
 public:
  MOCK_METHOD(Value, list_price_lists, (const aws::ListPriceListsRequest& request), (override));
  MOCK_METHOD(Value, get_price_list_file_url, (const std::string& price_list_arn, const std::string& file_format),
              (override));
  MOCK_METHOD(Value, get_products, (const aws::GetProductsRequest& request), (override));
  MOCK_METHOD(std::optional<std::string>, region, (), (const, override));
};

// The void methods do nothing by default, so these steps succeed unless a test gives them an
// action that throws. gmock does not check the order of calls unless the test asks for it, for
// example with InSequence.
class MockS3Client : public aws::S3Client {
 public:
  MOCK_METHOD(void, head_bucket, (const std::string& bucket), (override));
  MOCK_METHOD(void, create_bucket, (const std::string& bucket, const std::optional<std::string>& location_constraint),
              (override));
  MOCK_METHOD(void, put_public_access_block, (const std::string& bucket, const aws::PublicAccessBlock& settings),
              (override));
  MOCK_METHOD(void, put_bucket_encryption, (const std::string& bucket, const std::string& sse_algorithm), (override));
  MOCK_METHOD(void, put_bucket_versioning, (const std::string& bucket, const std::string& status), (override));
  MOCK_METHOD(Value, put_object,
              (const std::string& bucket, const std::string& key, const std::string& body,
               const std::string& content_type),
              (override));
  MOCK_METHOD(aws::S3Object, get_object, (const std::string& bucket, const std::string& key), (override));
  MOCK_METHOD(Value, list_objects_v2, (const aws::ListObjectsV2Request& request), (override));
  MOCK_METHOD(std::optional<std::string>, region, (), (const, override));
};

// Suits tests that check the arguments of a request.
class MockSsmClient : public aws::SsmClient {
 public:
  MOCK_METHOD(Value, get_parameter, (const std::string& name), (override));
  MOCK_METHOD(Value, put_parameter, (const aws::PutParameterRequest& request), (override));
  MOCK_METHOD(std::optional<std::string>, region, (), (const, override));
};

class MockStsClient : public aws::StsClient {
 public:
  MOCK_METHOD(Value, get_caller_identity, (), (override));
  MOCK_METHOD(std::optional<std::string>, region, (), (const, override));
};

// The only double here without region().
class MockIamClient : public aws::IamClient {
 public:
  MOCK_METHOD(Value, list_account_aliases, (), (override));
};

}  // namespace kelvora::testing
