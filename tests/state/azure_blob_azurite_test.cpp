// The Azure Blob backend through the real `az` tool against azurite on loopback. `az`
// finds the emulator through AZURE_STORAGE_CONNECTION_STRING, which it reads itself; the
// backend puts no key or connection string on any command line.

#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <thread>

#include "cloud/aws/sdk/peer_server.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/platform/process.hpp"
#include "kelvora/state/backend.hpp"
#include "platform/test_support.hpp"
#include "support/peers.hpp"

namespace kelvora::state {
namespace {

using kelvora::testing::PeerServer;
using kelvora::testing::ScopedEnv;
using kelvora::testing::TempDir;

const std::filesystem::path AZURITE =
    std::filesystem::path(KELVORA_SOURCE_DIR) / ".test-peers/node_modules/azurite/dist/src/blob/main.js";
// azurite's published development account.
constexpr const char* ACCOUNT = "devstoreaccount1";
constexpr const char* ACCOUNT_KEY =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
constexpr const char* CONTAINER = "kelvora-state";
// More than the 5,000 blobs `az storage blob list` returns unless told otherwise.
constexpr int MANY_BLOBS = 5'003;
constexpr int UPLOAD_CONNECTIONS = 8;

class AzuriteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    KELVORA_REQUIRE_PEER(kelvora::testing::Peer::Azurite);
    KELVORA_REQUIRE_PEER(kelvora::testing::Peer::Az);
    data_ = new TempDir;
    port_ = kelvora::testing::free_loopback_port();
    azurite_ = new PeerServer({"node", AZURITE.string(), "--blobHost", "127.0.0.1", "--blobPort", std::to_string(port_),
                               "--location", ((*data_) / "blob").string(), "--silent", "--skipApiVersionCheck",
                               "--loose"},
                              port_);
    env_ = new ScopedEnv;
    env_->set("AZURE_CONFIG_DIR", ((*data_) / "az").string())
        .set("AZURE_CORE_COLLECT_TELEMETRY", "false")
        .set("AZURE_STORAGE_CONNECTION_STRING",
             fmt::format("DefaultEndpointsProtocol=http;AccountName={};AccountKey={};BlobEndpoint=http://127.0.0.1:{}/{};",
                         ACCOUNT, ACCOUNT_KEY, port_, ACCOUNT));
    const auto made = platform::default_process_runner()->run(
        {"az", "storage", "container", "create", "--name", CONTAINER, "-o", "none"});
    ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
  }
  // A skip in the suite's set-up does not stop its cases: each checks again.
  void SetUp() override {
    KELVORA_REQUIRE_PEER(kelvora::testing::Peer::Azurite);
    KELVORA_REQUIRE_PEER(kelvora::testing::Peer::Az);
  }
  static void TearDownTestSuite() {
    delete env_;
    delete azurite_;
    delete data_;
  }

  static std::unique_ptr<AzureBlobBackend> backend(const std::string& path) {
    return AzureBlobBackend::from_uri(fmt::format("https://{}.blob.core.windows.net/{}", ACCOUNT, path));
  }

  static inline TempDir* data_ = nullptr;
  static inline PeerServer* azurite_ = nullptr;
  static inline ScopedEnv* env_ = nullptr;
  static inline int port_ = 0;
  TempDir dir;
};

TEST_F(AzuriteTest, PushListPullUnderAPrefix) {
  auto team = backend(std::string(CONTAINER) + "/team");
  files::write_atomic(dir / "a.json", "{\"provider\": \"aws\"}");
  files::write_atomic(dir / "b.json", "{\"provider\": \"gcp\"}");
  team->push(dir / "b.json", "scans/2026-01-02T00:00:00Z-gcp.json");
  team->push(dir / "a.json", "scans/2026-01-01T00:00:00Z-aws.json");
  // Outside the prefix: never listed.
  backend(CONTAINER)->push(dir / "a.json", "scans/2025-01-01T00:00:00Z-aws.json");

  EXPECT_EQ(team->list_keys(),
            (std::vector<std::string>{"scans/2026-01-01T00:00:00Z-aws.json", "scans/2026-01-02T00:00:00Z-gcp.json"}));
  team->pull("scans/2026-01-02T00:00:00Z-gcp.json", dir / "pulled" / "scan.json");
  EXPECT_EQ(files::read(dir / "pulled" / "scan.json"), "{\"provider\": \"gcp\"}");

  // A missing blob fails with az's own words and leaves the earlier download alone.
  try {
    team->pull("scans/missing.json", dir / "pulled" / "scan.json");
    FAIL() << "a missing blob was pulled";
  } catch (const Error& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("az blob download failed: ")) << error.what();
    EXPECT_NE(std::string(error.what()).find("does not exist"), std::string::npos) << error.what();
  }
  EXPECT_EQ(files::read(dir / "pulled" / "scan.json"), "{\"provider\": \"gcp\"}");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "pulled"), {}), 1);
}

TEST_F(AzuriteTest, MissingContainerFailsWithTheToolsText) {
  try {
    backend("no-such-container")->list_keys();
    FAIL() << "listing a missing container succeeded";
  } catch (const Error& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("az blob list failed: ")) << error.what();
  }
  // No container at all in the URI: the first call fails the same way.
  EXPECT_THROW(AzureBlobBackend::from_uri("https://devstoreaccount1.blob.core.windows.net")->list_keys(), Error);
}

TEST_F(AzuriteTest, ListingSeesEveryBlobPastFiveThousand) {
  // Blobs are written straight to the emulator with a container SAS (the tool would take
  // minutes for five thousand uploads); the listing under test goes through `az`.
  const auto sas = platform::default_process_runner()->run({"az", "storage", "container", "generate-sas", "--name",
                                                            CONTAINER, "--permissions", "acwl", "--expiry",
                                                            "2099-01-01", "-o", "tsv"});
  ASSERT_EQ(sas.exit_code, 0) << sas.stderr_text;
  const std::string token(trim(sas.stdout_text));
  std::vector<std::string> expected;
  for (int i = 0; i < MANY_BLOBS; ++i) expected.push_back(fmt::format("scans/2024-{:05d}-aws.json", i));
  // A few connections at once, without Nagle's delay, keep the set-up to seconds.
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < UPLOAD_CONNECTIONS; ++w) {
    writers.emplace_back([&, w] {
      httplib::Client client("127.0.0.1", port_);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      for (std::size_t i = static_cast<std::size_t>(w); i < expected.size(); i += UPLOAD_CONNECTIONS) {
        const auto answer = client.Put(fmt::format("/{}/{}/many/{}?{}", ACCOUNT, CONTAINER, expected[i], token),
                                       httplib::Headers{{"x-ms-blob-type", "BlockBlob"}}, "{}", "application/json");
        if (!answer || answer->status != 201) ++failures;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  ASSERT_EQ(failures.load(), 0);
  const auto keys = backend(std::string(CONTAINER) + "/many")->list_keys();
  ASSERT_EQ(keys.size(), expected.size());
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(keys.back(), fmt::format("scans/2024-{:05d}-aws.json", MANY_BLOBS - 1));
}

TEST_F(AzuriteTest, NobodySignedInFailsAtOnceWithAzsOwnReason) {
  // No storage key and no sign-in: az says so, then would spend a minute and a half
  // retrying anonymous requests through the (refusing) proxy.
  TempDir signed_out;
  ScopedEnv env;
  env.set("AZURE_STORAGE_CONNECTION_STRING", "")
      .set("AZURE_CONFIG_DIR", signed_out.path().string())
      .set("HTTPS_PROXY", "http://127.0.0.1:9")
      .set("https_proxy", "http://127.0.0.1:9");
  files::write_atomic(dir / "kelvora-scan.json", "{\"old\": true}");
  auto container = backend(CONTAINER);
  for (const auto& [what, call] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"az blob list", [&] { container->list_keys(); }},
           {"az blob download", [&] { AzureBlobBackend("devstoreaccount1", CONTAINER, "").pull("scans/k.json", dir / "kelvora-scan.json"); }}}) {
    try {
      call();
      ADD_FAILURE() << what << " succeeded";
    } catch (const Error& error) {
      const std::string text = error.what();
      EXPECT_EQ(text, what + " failed: not signed in to Azure: Skip querying account key due to failure: Please run "
                             "'az login' to setup account.");
      // Stopped before the retries: their final error never came.
      EXPECT_EQ(text.find("Cannot connect to proxy"), std::string::npos) << text;
    }
  }
  EXPECT_EQ(files::read(dir / "kelvora-scan.json"), "{\"old\": true}");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace kelvora::state
