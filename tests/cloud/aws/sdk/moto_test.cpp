// The query, JSON 1.1 and REST-XML clients against moto, an AWS emulator that checks
// SigV4 signatures once its IAM authentication is on.

#include <gtest/gtest.h>

#include "cloud/aws/sdk/aws_test_support.hpp"
#include "cloud/aws/sdk/peer_server.hpp"
#include "kelvora/cloud/aws/sdk/cloudwatch.hpp"
#include "kelvora/cloud/aws/sdk/ec2.hpp"
#include "kelvora/cloud/aws/sdk/errors.hpp"
#include "kelvora/cloud/aws/sdk/iam.hpp"
#include "kelvora/cloud/aws/sdk/s3.hpp"
#include "kelvora/cloud/aws/sdk/ssm.hpp"
#include "kelvora/cloud/aws/sdk/sts.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/platform/process.hpp"
#include "support/peers.hpp"

namespace kelvora::cloud::aws::sdk {
namespace {

using kelvora::testing::AwsEnvTest;
using kelvora::testing::leaks_none;
using kelvora::testing::PeerServer;

// Creates an administrator and its access key with the three calls moto lets through
// unauthenticated; every later request must be signed with that key.
constexpr const char* MOTO_SETUP = R"(
import sys, json, boto3
iam = boto3.client("iam", endpoint_url=sys.argv[1], region_name="us-east-1",
                   aws_access_key_id="setup", aws_secret_access_key="setup")
iam.create_user(UserName="kelvora")
iam.put_user_policy(UserName="kelvora", PolicyName="all", PolicyDocument=json.dumps(
    {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}))
key = iam.create_access_key(UserName="kelvora")["AccessKey"]
print(key["AccessKeyId"], key["SecretAccessKey"])
)";

// One moto for the suite (ctest runs the suite as one test): starting and seeding it is most
// of the cases' time, and they only add to what the seed made.
class MotoTest : public AwsEnvTest {
 protected:
  static void SetUpTestSuite() {
    KELVORA_REQUIRE_PEER(kelvora::testing::Peer::Moto);
    kelvora::testing::ScopedEnv setup_env;
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"})
      setup_env.unset(name);
    const int port = kelvora::testing::free_loopback_port();
    {
      kelvora::testing::ScopedEnv server_env;
      server_env.set("INITIAL_NO_AUTH_ACTION_COUNT", "3");
      server_ = std::make_unique<PeerServer>(
          std::vector<std::string>{"python3", "-m", "moto.server", "-H", "127.0.0.1", "-p", std::to_string(port)}, port);
    }
    const auto setup = platform::default_process_runner()->run({"python3", "-c", MOTO_SETUP, server_->url()},
                                                               std::chrono::seconds(120));
    ASSERT_EQ(setup.exit_code, 0) << setup.stderr_text;
    const auto words = split(std::string(trim(setup.stdout_text)), ' ');
    ASSERT_EQ(words.size(), 2u);
    key_id_ = words[0];
    secret_ = words[1];
  }
  static void TearDownTestSuite() {
    server_.reset();
    key_id_.clear();
    secret_.clear();
  }

  void SetUp() override {
    AwsEnvTest::SetUp();
    KELVORA_REQUIRE_PEER(kelvora::testing::Peer::Moto);
    ASSERT_TRUE(server_ && !secret_.empty()) << "moto did not start or was not seeded (see the suite's set-up)";
    env.set("AWS_ACCESS_KEY_ID", key_id_)
        .set("AWS_SECRET_ACCESS_KEY", secret_)
        .set("AWS_REGION", "eu-west-1")
        .set("AWS_ENDPOINT_URL", server_->url());
  }

  static inline std::unique_ptr<PeerServer> server_;
  static inline std::string key_id_;
  static inline std::string secret_;
};

TEST_F(MotoTest, SignedCallsOfEveryProtocolAreAccepted) {
  const Value identity = make_sts_client(client_options())->get_caller_identity();
  EXPECT_EQ(identity["Arn"], "arn:aws:iam::123456789012:user/kelvora");
  EXPECT_EQ(identity["Account"], "123456789012");
  EXPECT_EQ(make_iam_client(client_options())->list_account_aliases()["AccountAliases"], Value::array());

  auto ssm = make_ssm_client(client_options());
  PutParameterRequest put;
  put.name = "/kelvora/state-bucket";
  put.value = "s3://kelvora-state-123456789012/";
  put.description = "Kelvora state bucket URI (managed by `kelvora bootstrap`)";
  put.overwrite = Overwrite::Yes;
  EXPECT_EQ(ssm->put_parameter(put)["Version"], 1);
  EXPECT_EQ(ssm->get_parameter("/kelvora/state-bucket")["Parameter"]["Value"], "s3://kelvora-state-123456789012/");
  try {
    ssm->get_parameter("/kelvora/missing");
    ADD_FAILURE() << "a missing parameter was found";
  } catch (const AwsError& error) {
    EXPECT_EQ(error.kind(), "ParameterNotFound");
  }

  EXPECT_TRUE(make_ec2_client(client_options())->describe_instances()["Reservations"].is_array());
  GetMetricStatisticsRequest metrics;
  metrics.metric_namespace = "AWS/EC2";
  metrics.metric_name = "CPUUtilization";
  metrics.dimensions = {{"InstanceId", "i-0abc"}};
  metrics.end_time = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  metrics.start_time = metrics.end_time - std::chrono::hours(24);
  metrics.statistics = {"Average", "Maximum", "Minimum"};
  metrics.unit = "Percent";
  EXPECT_TRUE(make_cloudwatch_client(client_options())->get_metric_statistics(metrics)["Datapoints"].is_array());

  auto s3 = make_s3_client(client_options());
  const std::string bucket = "kelvora-state-123456789012";
  s3->create_bucket(bucket, std::string("eu-west-1"));
  s3->head_bucket(bucket);
  s3->put_public_access_block(bucket, PublicAccessBlock{});
  s3->put_bucket_encryption(bucket, "AES256");
  s3->put_bucket_versioning(bucket, "Enabled");
  // moto rebuilds the canonical path of some object keys differently from S3 (it refuses
  // botocore's own signature for a key with ":"); s3rver covers such keys, this one is plain.
  s3->put_object(bucket, "scans/latest.json", "{\"a\": 1}", "application/json");
  EXPECT_EQ(s3->get_object(bucket, "scans/latest.json").body, "{\"a\": 1}");
}

TEST_F(MotoTest, AWrongSecretIsRefusedAndNeverShown) {
  const std::string secret = secret_;
  env.set("AWS_SECRET_ACCESS_KEY", "not-the-" + secret);
  const std::vector<std::function<void()>> calls = {
      [this] { make_sts_client(client_options())->get_caller_identity(); },
      [this] { make_s3_client(client_options())->head_bucket("kelvora-any"); },
  };
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "a request signed with the wrong secret was accepted";
    } catch (const AwsError& error) {
      EXPECT_TRUE(error.status() == 403) << error.kind() << ": " << error.what();
      EXPECT_TRUE(leaks_none(error.what(), {secret}));
    }
  }
}

}  // namespace
}  // namespace kelvora::cloud::aws::sdk
