// The S3 backend against s3rver (an S3 server that checks SigV4 signatures) on loopback:
// listings over several pages, prefixes, and keys with the ":" of scan timestamps.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cloud/aws/sdk/aws_test_support.hpp"
#include "cloud/aws/sdk/peer_server.hpp"
#include "kelvora/cloud/aws/sdk/errors.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/state/backend.hpp"
#include "support/peers.hpp"

namespace kelvora::state {
namespace {

using kelvora::testing::AwsProcessEnvTest;
using kelvora::testing::PeerServer;
using kelvora::testing::TempDir;

// The server script is looked up under the source tree, so the result does not depend on the
// directory the tests start in.
const std::filesystem::path S3RVER =
    std::filesystem::path(KELVORA_SOURCE_DIR) / ".test-peers/node_modules/s3rver/bin/s3rver.js";
// Used as both the access key id and the secret key in the credentials file that SetUp writes.
constexpr const char* S3RVER_KEY = "S3RVER";
// More than the 1,000 keys of one ListObjectsV2 page.
constexpr int PAGED_OBJECTS = 1'003;

// Starts a fresh s3rver for each test, with an empty data folder and one bucket, kelvora-state.
class S3BackendTest : public AwsProcessEnvTest {
 protected:
  void SetUp() override {
    AwsProcessEnvTest::SetUp();
    KELVORA_REQUIRE_PEER(kelvora::testing::Peer::S3rver);
    // The same port goes into the server's command line and to PeerServer, so both must use this
    // one value.
    const int port = kelvora::testing::free_loopback_port();
    server_ = std::make_unique<PeerServer>(
        std::vector<std::string>{"node", "--openssl-legacy-provider", S3RVER.string(), "-d", data_.path().string(), "-a",
                                 "127.0.0.1", "-p", std::to_string(port), "--silent"},
        port);
    write_credentials(std::string("[default]\naws_access_key_id = ") + S3RVER_KEY +
                      "\naws_secret_access_key = " + S3RVER_KEY + "\n");
    // Must come before any client is made: from_uri receives only a bucket address, so region and
    // endpoint have to come from the environment.
    env.set("AWS_REGION", "eu-west-1").set("AWS_ENDPOINT_URL", server_->url());
    cloud::aws::sdk::make_s3_client()->create_bucket("kelvora-state", std::string("eu-west-1"));
  }

  TempDir data_;
  TempDir work_;
  // Declared last and so destroyed first, before the data folder it serves from is removed.
  std::unique_ptr<PeerServer> server_;
};

TEST_F(S3BackendTest, PrefixedRoundTripWithTimestampKeys) {
  auto team = S3Backend::from_uri("s3://kelvora-state/team");
  // NaN is not valid JSON, so the round trip succeeds only if the bytes are copied without being
  // parsed.
  files::write_atomic(work_ / "scan.json", "{\"provider\": \"aws\", \"x\": NaN}");
  log::Capture capture;
  team->push(work_ / "scan.json", "scans/2026-04-09T10:11:12Z-aws.json");
  EXPECT_EQ(capture.field("s3_push_ok", "key"), "team/scans/2026-04-09T10:11:12Z-aws.json");
  EXPECT_EQ(capture.field("s3_push_ok", "bytes"), files::read(work_ / "scan.json").size());
  // Shares the bucket but lies outside "team/", so each of the two listings below must show only
  // its own object.
  S3Backend::from_uri("s3://kelvora-state")->push(work_ / "scan.json", "scans/outside-the-prefix.json");

  EXPECT_EQ(team->list_keys(), (std::vector<std::string>{"scans/2026-04-09T10:11:12Z-aws.json"}));
  EXPECT_EQ(S3Backend::from_uri("s3://kelvora-state/")->list_keys(),
            (std::vector<std::string>{"scans/outside-the-prefix.json"}));
  team->pull("scans/2026-04-09T10:11:12Z-aws.json", work_ / "a" / "b" / "pulled.json");
  EXPECT_EQ(files::read(work_ / "a" / "b" / "pulled.json"), files::read(work_ / "scan.json"));

  // A missing key raises the client's error and keeps the earlier download.
  try {
    team->pull("scans/missing.json", work_ / "a" / "b" / "pulled.json");
    FAIL();
  } catch (const cloud::aws::sdk::AwsError& error) {
    EXPECT_EQ(error.kind(), "NoSuchKey");
  }
  EXPECT_EQ(files::read(work_ / "a" / "b" / "pulled.json"), files::read(work_ / "scan.json"));
  // The failed pull must leave no partial file next to the earlier download.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work_ / "a" / "b"), {}), 1);
}

TEST_F(S3BackendTest, ListingFollowsEveryPage) {
  auto s3 = cloud::aws::sdk::make_s3_client();
  std::vector<std::string> expected;
  // Uploads run from the highest number down, and inserting at the front leaves expected in
  // ascending order. Zero padding keeps text order equal to number order, with 00999 before 01000.
  // The 1,003 keys fill one page of 1,000 and leave 3 for a second, which a listing that stops
  // early would miss.
  for (int i = PAGED_OBJECTS - 1; i >= 0; --i) {
    const std::string key = fmt::format("scans/2025-{:05d}-gcp.json", i);
    s3->put_object("kelvora-state", key, "{}", "application/json");
    expected.insert(expected.begin(), key);
  }
  const auto keys = S3Backend::from_uri("s3://kelvora-state")->list_keys();
  EXPECT_EQ(keys, expected);
}

}  // namespace
}  // namespace kelvora::state
