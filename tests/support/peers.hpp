#pragma once
// The real programs peer tests run on loopback. A test whose peer is missing skips with a
// message naming it (never passes without it); scripts/test fails on any such skip.
//
//   TEST(MotoTest, ...) { KELVORA_REQUIRE_PEER(Peer::Moto); ... }
//   static void SetUpTestSuite() { KELVORA_REQUIRE_PEER(Peer::Gcloud); ... }  // the whole suite

#include <gtest/gtest.h>

#include <string>

namespace kelvora::testing {

enum class Peer {
  Python3,   ///< python3 on the search path
  Moto,      ///< python3 with moto's server and boto3
  S3rver,    ///< node and s3rver under .test-peers (scripts/install-test-peers)
  Azurite,   ///< node and azurite under .test-peers
  Az,        ///< the Azure CLI, `az`, on the search path
  Gcloud,    ///< the Google Cloud CLI, `gcloud`, on the search path
  Chromium,  ///< /usr/bin/chromium
};

/// Empty when `peer` is installed; otherwise "peer missing: <what>, <how to install>". The
/// answer is worked out once per process.
std::string missing_peer(Peer peer);

}  // namespace kelvora::testing

/// Skips the test (or, in SetUpTestSuite, the suite) with the missing peer's name.
#define KELVORA_REQUIRE_PEER(peer)                                                                   \
  if (const std::string kelvora_missing_peer = ::kelvora::testing::missing_peer(peer);             \
      !kelvora_missing_peer.empty())                                                                 \
  GTEST_SKIP() << kelvora_missing_peer
