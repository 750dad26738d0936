// The AWS probe through the real client against moto with its IAM authentication on: the
// caller, the account alias, a principal not allowed to read the alias, a refused key.

#include <gtest/gtest.h>

#include "cloud/aws/sdk/peer_server.hpp"
#include "identity/identity_test_support.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/identity/aws.hpp"
#include "kelvora/platform/process.hpp"
#include "support/peers.hpp"

namespace kelvora::identity {
namespace {

using kelvora::testing::leaks_none;
using kelvora::testing::PeerServer;

// The first three calls go through unauthenticated and make an administrator; with its key
// the account gets an alias and a second user who may only ask who it is.
constexpr const char* MOTO_SETUP = R"(
import sys, json, boto3
url = sys.argv[1]
def iam_as(key, secret):
    return boto3.client("iam", endpoint_url=url, region_name="us-east-1",
                        aws_access_key_id=key, aws_secret_access_key=secret)
iam = iam_as("setup", "setup")
iam.create_user(UserName="admin")
iam.put_user_policy(UserName="admin", PolicyName="all", PolicyDocument=json.dumps(
    {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}))
admin = iam.create_access_key(UserName="admin")["AccessKey"]
iam = iam_as(admin["AccessKeyId"], admin["SecretAccessKey"])
iam.create_account_alias(AccountAlias="contoso-prod")
iam.create_user(UserName="auditor")
iam.put_user_policy(UserName="auditor", PolicyName="whoami", PolicyDocument=json.dumps(
    {"Version": "2012-10-17",
     "Statement": [{"Effect": "Allow", "Action": "sts:GetCallerIdentity", "Resource": "*"}]}))
auditor = iam.create_access_key(UserName="auditor")["AccessKey"]
print(admin["AccessKeyId"], admin["SecretAccessKey"], auditor["AccessKeyId"], auditor["SecretAccessKey"])
)";

// One moto for the suite (ctest runs the suite as one test): starting and seeding it is most
// of the cases' time, and they only read from it.
class AwsProbeMotoTest : public kelvora::testing::IdentityEnvTest {
 protected:
  static void SetUpTestSuite() {
    KELVORA_REQUIRE_PEER(kelvora::testing::Peer::Moto);
    const int port = kelvora::testing::free_loopback_port();
    {
      kelvora::testing::ScopedEnv server_env;
      server_env.set("INITIAL_NO_AUTH_ACTION_COUNT", "3");
      server_ = std::make_unique<PeerServer>(
          std::vector<std::string>{"python3", "-m", "moto.server", "-H", "127.0.0.1", "-p", std::to_string(port)},
          port);
    }
    const auto setup = platform::default_process_runner()->run({"python3", "-c", MOTO_SETUP, server_->url()},
                                                               std::chrono::seconds(120));
    ASSERT_EQ(setup.exit_code, 0) << setup.stderr_text;
    keys_ = split(std::string(trim(setup.stdout_text)), ' ');
  }
  static void TearDownTestSuite() {
    server_.reset();
    keys_.clear();
  }

  void SetUp() override {
    // moto runs in the machine's own Python, wherever the search path finds it.
    const char* path = std::getenv("PATH");
    const std::string machine_path = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    IdentityEnvTest::SetUp();
    env.set("PATH", machine_path);
    KELVORA_REQUIRE_PEER(kelvora::testing::Peer::Moto);
    ASSERT_TRUE(server_) << "moto did not start (see the suite's set-up)";
    ASSERT_EQ(keys_.size(), 4u) << "moto was not seeded (see the suite's set-up)";
    env.set("AWS_REGION", "eu-west-1").set("AWS_ENDPOINT_URL", server_->url());
  }

  void sign_in_as(std::size_t user) {
    env.set("AWS_ACCESS_KEY_ID", keys_[2 * user]).set("AWS_SECRET_ACCESS_KEY", keys_[2 * user + 1]);
  }

  static inline std::unique_ptr<PeerServer> server_;
  static inline std::vector<std::string> keys_;
};

TEST_F(AwsProbeMotoTest, CallerAliasRegionAndARefusedAliasLookup) {
  sign_in_as(0);
  auto identity = identify_aws();
  ASSERT_TRUE(identity.ok()) << identity.error.value_or("");
  EXPECT_EQ(identity.tenant_id, "123456789012");
  EXPECT_EQ(identity.display_name, "contoso-prod");
  EXPECT_EQ(identity.principal, "arn:aws:iam::123456789012:user/admin");
  EXPECT_EQ(identity.home_region, "eu-west-1");

  sign_in_as(1);
  log::Capture capture;
  identity = identify_aws();
  ASSERT_TRUE(identity.ok()) << identity.error.value_or("");
  EXPECT_EQ(identity.display_name, "123456789012") << "the auditor may not list aliases";
  EXPECT_EQ(identity.principal, "arn:aws:iam::123456789012:user/auditor");
  for (const auto& event : capture.events())
    EXPECT_EQ(event.logger.rfind("kelvora.identity", 0), std::string::npos) << "a refused alias lookup is silent";
}

TEST_F(AwsProbeMotoTest, ARefusedKeyIsShownByItsCodeWithoutTheSecret) {
  const std::string secret = "not-the-" + keys_[1];
  env.set("AWS_ACCESS_KEY_ID", keys_[0]).set("AWS_SECRET_ACCESS_KEY", secret);
  log::Capture capture;
  const auto identity = identify_aws();
  ASSERT_FALSE(identity.ok());
  EXPECT_TRUE(starts_with_icase(*identity.error, "SignatureDoesNotMatch") ||
              starts_with_icase(*identity.error, "InvalidClientTokenId"))
      << *identity.error;
  EXPECT_TRUE(leaks_none(*identity.error, {secret, keys_[1]}));
  for (const auto& event : capture.events())
    EXPECT_TRUE(leaks_none(log::render_text(event), {secret, keys_[1]}));
}

// A named profile is probed through its own session, for the caller and the alias alike: no
// credential is on the default chain here.
TEST_F(AwsProbeMotoTest, ANamedProfileIsProbedThroughItsOwnSession) {
  env.unset("AWS_ACCESS_KEY_ID").unset("AWS_SECRET_ACCESS_KEY");
  write_credentials("[admin]\naws_access_key_id = " + keys_[0] + "\naws_secret_access_key = " + keys_[1] +
                    "\n[auditor]\naws_access_key_id = " + keys_[2] + "\naws_secret_access_key = " + keys_[3] + "\n");
  EXPECT_FALSE(identify_aws().ok());

  auto identity = identify_aws_profile("admin");
  ASSERT_TRUE(identity.ok()) << identity.error.value_or("");
  EXPECT_EQ(identity.display_name, "contoso-prod");
  EXPECT_EQ(identity.principal, "arn:aws:iam::123456789012:user/admin");
  identity = identify_aws_profile("auditor");
  ASSERT_TRUE(identity.ok()) << identity.error.value_or("");
  EXPECT_EQ(identity.principal, "arn:aws:iam::123456789012:user/auditor");

  identity = identify_aws_profile("nowhere");
  ASSERT_FALSE(identity.ok());
  EXPECT_NE(identity.error->find("nowhere"), std::string::npos) << *identity.error;
}

TEST_F(AwsProbeMotoTest, AnUnreachableEndpointIsShownByItsKind) {
  env.set("AWS_ENDPOINT_URL", "http://127.0.0.1:" + std::to_string(kelvora::testing::free_loopback_port()));
  sign_in_as(0);
  const auto identity = identify_aws();
  EXPECT_FALSE(identity.ok());
  EXPECT_TRUE(starts_with_icase(*identity.error, "ConnectionError")) << *identity.error;
}

}  // namespace
}  // namespace kelvora::identity
