// The S3 client against s3rver, a real S3-compatible server, on loopback.

#include <gtest/gtest.h>

#include <algorithm>

#include "cloud/aws/sdk/aws_test_support.hpp"
#include "cloud/aws/sdk/peer_server.hpp"
#include "kelvora/cloud/aws/sdk/errors.hpp"
#include "kelvora/cloud/aws/sdk/s3.hpp"
#include "support/peers.hpp"

namespace kelvora::cloud::aws::sdk {
namespace {

using kelvora::testing::AwsEnvTest;
using kelvora::testing::PeerServer;
using kelvora::testing::TempDir;

const std::filesystem::path S3RVER =
    std::filesystem::path(KELVORA_SOURCE_DIR) / ".test-peers/node_modules/s3rver/bin/s3rver.js";
// The account s3rver knows; it refuses any other access key.
constexpr const char* S3RVER_KEY = "S3RVER";

class S3rverTest : public AwsEnvTest {
 protected:
  void SetUp() override {
    AwsEnvTest::SetUp();
    KELVORA_REQUIRE_PEER(kelvora::testing::Peer::S3rver);
    const int port = kelvora::testing::free_loopback_port();
    server_ = std::make_unique<PeerServer>(
        // s3rver makes its continuation tokens with a cipher that OpenSSL 3 only offers
        // through the legacy provider.
        std::vector<std::string>{"node", "--openssl-legacy-provider", S3RVER.string(), "-d", data_.path().string(),
                                 "-a", "127.0.0.1", "-p", std::to_string(port), "--silent"},
        port);
    // The real chain: a profile of the shared credentials file, the endpoint from the
    // standard variable.
    write_credentials(std::string("[s3rver]\naws_access_key_id = ") + S3RVER_KEY + "\naws_secret_access_key = " +
                      S3RVER_KEY + "\n");
    write_config("[profile s3rver]\nregion = eu-west-1\n");
    env.set("AWS_PROFILE", "s3rver").set("AWS_ENDPOINT_URL", server_->url());
  }

  TempDir data_;
  std::unique_ptr<PeerServer> server_;
};

TEST_F(S3rverTest, BucketAndObjectRoundTripWithPagedListing) {
  auto s3 = make_s3_client(client_options());
  EXPECT_EQ(s3->region(), "eu-west-1");
  const std::string bucket = "kelvora-state-111122223333";

  try {
    s3->head_bucket(bucket);
    FAIL() << "the bucket should not exist yet";
  } catch (const AwsError& error) {
    EXPECT_EQ(error.kind(), "404");
    EXPECT_EQ(error.status(), 404);
  }
  s3->create_bucket(bucket, std::string("eu-west-1"));
  EXPECT_NO_THROW(s3->head_bucket(bucket));

  std::vector<std::string> keys;
  for (int i = 0; i < 7; ++i) keys.push_back("scans/2026-01-0" + std::to_string(i + 1) + "T00:00:00Z-aws.json");
  keys.push_back("scans/with space & ünïcode+plus.json");
  for (const auto& key : keys) s3->put_object(bucket, key, R"({"key": ")" + key + "\"}", "application/json");
  s3->put_object(bucket, "other/ignored.json", "{}", "application/json");

  const auto object = s3->get_object(bucket, keys.back());
  EXPECT_EQ(object.body, R"({"key": ")" + keys.back() + "\"}");
  EXPECT_EQ(object.content_type, "application/json");
  EXPECT_FALSE(object.etag.empty());

  std::vector<std::string> listed;
  std::optional<std::string> token;
  int pages = 0;
  do {
    ListObjectsV2Request request{bucket, "scans/", token, 3};
    const Value page = s3->list_objects_v2(request);
    ++pages;
    for (const auto& entry : page.value("Contents", Value::array())) listed.push_back(entry["Key"].get<std::string>());
    token = page.contains("NextContinuationToken") ? std::optional(page["NextContinuationToken"].get<std::string>())
                                                   : std::nullopt;
    ASSERT_LT(pages, 10) << "paging does not end";
  } while (token);
  EXPECT_EQ(pages, 3);
  std::sort(keys.begin(), keys.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, keys);

  try {
    s3->get_object(bucket, "scans/missing.json");
    FAIL() << "a missing key should fail";
  } catch (const AwsError& error) {
    EXPECT_EQ(error.kind(), "NoSuchKey");
    EXPECT_EQ(error.status(), 404);
  }
}

TEST_F(S3rverTest, UnknownAccessKeyIsRefusedWithoutLeakingTheSecret) {
  write_credentials("[s3rver]\naws_access_key_id = AKIDUNKNOWN\naws_secret_access_key = " +
                    std::string(kelvora::testing::TEST_SECRET_KEY) + "\n");
  try {
    make_s3_client(client_options())->create_bucket("kelvora-refused", std::nullopt);
    FAIL() << "s3rver accepted an unknown key";
  } catch (const AwsError& error) {
    EXPECT_EQ(error.kind(), "InvalidAccessKeyId");
    EXPECT_EQ(error.status(), 403);
    EXPECT_TRUE(kelvora::testing::leaks_none(error.what(), {kelvora::testing::TEST_SECRET_KEY}));
  }
}

}  // namespace
}  // namespace kelvora::cloud::aws::sdk
