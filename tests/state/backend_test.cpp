// Storage backends: URI rules, command lines, error texts and the safe pull, with a
// scripted runner standing in for the tools. The real services are in the peer tests.

#include "kelvora/state/backend.hpp"

#include <gtest/gtest.h>

#include "kelvora/core/files.hpp"
#include "kelvora/core/log.hpp"
#include "state/state_test_support.hpp"
#include "support/temp_dir.hpp"

namespace kelvora::state {
namespace {

using kelvora::testing::ScriptedRunner;
using kelvora::testing::TempDir;
using Args = std::vector<std::string>;

TEST(BackendUriTest, S3AndGcsBucketAndPrefix) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"b", "b", ""},           {"b/", "b", ""},           {"b/team", "b", "team/"},
      {"b/team/x/", "b", "team/x/"}, {"b//team", "b", "team/"}, {"b/team?x=1#frag", "b", "team/"},
      {"b?q", "b", ""},
  };
  for (const auto& [rest, bucket, prefix] : cases) {
    const auto s3 = S3Backend::from_uri(std::string("s3://") + rest);
    EXPECT_EQ(s3->bucket(), bucket) << rest;
    EXPECT_EQ(s3->prefix(), prefix) << rest;
    const auto gcs = GcsBackend::from_uri(std::string("gs://") + rest);
    EXPECT_EQ(gcs->bucket(), bucket) << rest;
    EXPECT_EQ(gcs->prefix(), prefix) << rest;
  }
}

// S3 continuation tokens in a circle: the listing fails after the first one it had seen
// rather than asking for ever (a partial list could make `sync pull` pick an older scan).
/// An S3 whose key listing hands out continuation tokens in a circle.
class CirclingS3 final : public cloud::aws::sdk::S3Client {
 public:
  using Owner = cloud::aws::sdk::ExpectedOwner;
  void head_bucket(const std::string&, const Owner&) override {}
  void create_bucket(const std::string&, const std::optional<std::string>&) override {}
  void put_public_access_block(const std::string&, const cloud::aws::sdk::PublicAccessBlock&, const Owner&) override {}
  void put_bucket_encryption(const std::string&, const std::string&, const Owner&) override {}
  void put_bucket_versioning(const std::string&, const std::string&, const Owner&) override {}
  Value put_object(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return Value::object();
  }
  cloud::aws::sdk::S3Object get_object(const std::string&, const std::string&) override { return {}; }
  Value list_objects_v2(const cloud::aws::sdk::ListObjectsV2Request&) override {
    const int n = calls++;
    Value page = {{"Contents", Value::array({{{"Key", "team/scans/s" + std::to_string(n) + ".json"}}})},
                  {"IsTruncated", n < 50}};  // bounds a listing that never stops
    if (n < 50) page["NextContinuationToken"] = n % 2 == 0 ? "A" : "B";
    return page;
  }
  std::optional<std::string> region() const override { return "eu-west-1"; }
  int calls = 0;
};

TEST(S3Listing, AContinuationTokenSeenBeforeFailsTheListing) {
  auto s3 = std::make_shared<CirclingS3>();
  const int& calls = s3->calls;
  S3Backend backend("bucket", "team/", s3);
  try {
    backend.list_keys();
    ADD_FAILURE() << "a listing going round in circles was followed " << calls << " times";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), "PaginationError");
    EXPECT_EQ(std::string(error.what()),
              "S3 ListObjectsV2 of 'bucket' returned a continuation token it had returned before, after 3 pages");
  }
  EXPECT_EQ(calls, 3);
}

TEST(BackendUriTest, AzureAccountContainerAndPrefix) {
  const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
      {"https://acct.blob.core.windows.net/scans", "acct", "scans", ""},
      {"https://acct.blob.core.windows.net/scans/", "acct", "scans", ""},
      {"https://acct.blob.core.windows.net//scans/team", "acct", "scans", "team/"},
      {"https://acct.blob.core.windows.net/scans/team/x/", "acct", "scans", "team/x/"},
      {"https://acct.blob.core.windows.net", "acct", "", ""},
      {"https://acct.blob.core.windows.net/c?sv=1", "acct", "c", ""},
  };
  for (const auto& [uri, account, container, prefix] : cases) {
    const auto azure = AzureBlobBackend::from_uri(uri);
    EXPECT_EQ(azure->account(), account) << uri;
    EXPECT_EQ(azure->container(), container) << uri;
    EXPECT_EQ(azure->prefix(), prefix) << uri;
  }
}

TEST(BackendUriTest, WrongFormsAreInvalidArguments) {
  const auto message = [](const auto& make) -> std::string {
    try {
      make();
    } catch (const InvalidArgumentError& error) {
      return error.what();
    }
    return "no error";
  };
  EXPECT_EQ(message([] { S3Backend::from_uri("gs://b"); }), "expected s3:// URI, got 'gs://b'");
  EXPECT_EQ(message([] { S3Backend::from_uri("S3://b"); }), "expected s3:// URI, got 'S3://b'");
  EXPECT_EQ(message([] { GcsBackend::from_uri("s3://b"); }), "expected gs:// URI, got 's3://b'");
  EXPECT_EQ(message([] { AzureBlobBackend::from_uri("http://a.blob.core.windows.net/c"); }),
            "expected https:// blob URI, got 'http://a.blob.core.windows.net/c'");
  // The suffix elsewhere in the URI, or inside the host but not at its end, is not enough.
  EXPECT_EQ(message([] { AzureBlobBackend::from_uri("https://evil.example/a.blob.core.windows.net/c"); }),
            "expected *.blob.core.windows.net host, got 'evil.example'");
  EXPECT_EQ(message([] { AzureBlobBackend::from_uri("https://a.blob.core.windows.net.evil.example/c"); }),
            "expected *.blob.core.windows.net host, got 'a.blob.core.windows.net.evil.example'");
  EXPECT_EQ(message([] { backend_for_location({"oracle", "s3://b", "ssm"}); }),
            "unknown provider 'oracle' in BucketLocation");
  EXPECT_EQ(message([] { backend_for_location({"aws", "gs://b", "ssm"}); }), "expected s3:// URI, got 'gs://b'");
}

TEST(BackendUriTest, LocationPicksTheCloudsBackend) {
  EXPECT_NE(dynamic_cast<S3Backend*>(backend_for_location({"aws", "s3://b/", "ssm"}).get()), nullptr);
  EXPECT_NE(dynamic_cast<AzureBlobBackend*>(
                backend_for_location({"azure", "https://a.blob.core.windows.net/c", "local-config"}).get()),
            nullptr);
  EXPECT_NE(dynamic_cast<GcsBackend*>(backend_for_location({"gcp", "gs://b", "local-config"}).get()), nullptr);
}

class ToolBackendTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  TempDir dir;
};

TEST_F(ToolBackendTest, AzureCommandLinesCarryNoKeyAndListEverything) {
  AzureBlobBackend backend("acct", "cont", "team/", runner);
  runner->steps = {{{0, "", ""}, ""},
                   {{0, R"([{"name":"team/scans/b.json"},{"name":"team/scans/a.json"},{"name":""},{"x":1}])", ""}, ""}};
  log::Capture capture;
  backend.push("/tmp/f.json", "scans/k.json");
  EXPECT_EQ(backend.list_keys(), (std::vector<std::string>{"scans/a.json", "scans/b.json"}));
  ASSERT_EQ(runner->calls.size(), 2u);
  EXPECT_EQ(runner->calls[0], (Args{"az", "storage", "blob", "upload", "--account-name", "acct", "--container-name",
                                    "cont", "--name", "team/scans/k.json", "--file", "/tmp/f.json", "--overwrite",
                                    "true", "-o", "none"}));
  EXPECT_EQ(runner->calls[1], (Args{"az", "storage", "blob", "list", "--account-name", "acct", "--container-name",
                                    "cont", "--prefix", "team/scans/", "--num-results", "*", "-o", "json"}));
  EXPECT_EQ(capture.field("azure_blob_push_ok", "key"), "team/scans/k.json");
  EXPECT_EQ(capture.field("azure_blob_push_ok", "account"), "acct");
}

TEST_F(ToolBackendTest, AzureFailuresQuoteTrimmedStderr) {
  AzureBlobBackend backend("acct", "", "", runner);
  const std::string long_error(300, 'e');
  runner->steps = {{{1, "", "  ERROR: The specified container does not exist.\n"}, ""},
                   {{2, "", ""}, ""},
                   {{0, "not json", ""}, ""},
                   {{0, "{\"name\": \"x\"}", ""}, ""},
                   {{0, "", ""}, ""}};
  const auto message = [&](const auto& call) -> std::string {
    try {
      call();
    } catch (const Error& error) {
      return error.what();
    }
    return "no error";
  };
  EXPECT_EQ(message([&] { backend.list_keys(); }), "az blob list failed: ERROR: The specified container does not exist.");
  EXPECT_EQ(message([&] { backend.push("f", "k"); }), "az blob upload failed: ");
  EXPECT_TRUE(message([&] { backend.list_keys(); }).starts_with("unparseable az output: "));
  EXPECT_TRUE(message([&] { backend.list_keys(); }).starts_with("unparseable az output: "));
  EXPECT_TRUE(backend.list_keys().empty());
}

TEST_F(ToolBackendTest, FailedPullsLeaveTheOldFileAndNoTemporaryFile) {
  const auto target = dir / "out" / "kelvora-scan.json";
  files::write_atomic(target, "good old scan");
  AzureBlobBackend azure("acct", "cont", "", runner);
  GcsBackend gcs("b", "", runner);
  // Each tool writes half a file and then fails, as a dropped connection would leave it.
  runner->steps = {{{1, "", "ERROR: connection reset"}, "{\"trunc"}, {{1, "", "ERROR: connection reset"}, "{\"trunc"}};
  EXPECT_THROW(azure.pull("scans/k.json", target), Error);
  EXPECT_THROW(gcs.pull("scans/k.json", target), Error);
  EXPECT_EQ(files::read(target), "good old scan");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out"), {}), 1);
  // The tools were handed a temporary file beside the target, never the target itself.
  for (const auto& call : runner->calls) {
    const auto handed = ScriptedRunner::file_argument(call);
    EXPECT_NE(handed, target.string());
    EXPECT_EQ(std::filesystem::path(handed).parent_path(), target.parent_path());
  }

  // A successful pull replaces the file and creates missing folders.
  runner->steps = {{{0, "", ""}, "new scan"}, {{0, "", ""}, "newer scan"}};
  azure.pull("scans/k.json", target);
  EXPECT_EQ(files::read(target), "new scan");
  gcs.pull("scans/k.json", dir / "deep" / "er" / "x.json");
  EXPECT_EQ(files::read(dir / "deep" / "er" / "x.json"), "newer scan");
}

TEST_F(ToolBackendTest, PullOntoAFolderFailsAndKeepsTheFolder) {
  std::filesystem::create_directories(dir / "taken" / "inside");
  GcsBackend gcs("b", "", runner);
  runner->steps = {{{0, "", ""}, "scan"}};
  EXPECT_THROW(gcs.pull("scans/k.json", dir / "taken"), Error);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "taken" / "inside"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(ToolBackendTest, GcsCommandLinesAndListing) {
  GcsBackend backend("bkt", "team/", runner);
  runner->steps = {{{0, "", ""}, ""},
                   {{0, "gs://bkt/team/scans/b.json\n  gs://bkt/team/scans/a.json  \ngs://other/team/scans/c.json\n\n",
                     ""},
                    ""}};
  log::Capture capture;
  backend.push("/tmp/f.json", "scans/k.json");
  EXPECT_EQ(backend.list_keys(), (std::vector<std::string>{"scans/a.json", "scans/b.json"}));
  EXPECT_EQ(runner->calls[0], (Args{"gcloud", "storage", "cp", "/tmp/f.json", "gs://bkt/team/scans/k.json"}));
  EXPECT_EQ(runner->calls[1], (Args{"gcloud", "storage", "ls", "--recursive", "gs://bkt/team/scans/**"}));
  EXPECT_EQ(capture.field("gcs_push_ok", "key"), "scans/k.json");
}

TEST_F(ToolBackendTest, GcsListingOfNothingIsEmptyOtherFailuresRaise) {
  GcsBackend backend("bkt", "", runner);
  runner->steps = {{{1, "", "ERROR: (gcloud.storage.ls) One or more URLs matched no objects.\n"}, ""},
                   {{1, "", "ERROR: (gcloud.storage.ls) gs://bkt not found: 404.\n"}, ""},
                   {{1, "", "ERROR: (gcloud.storage.ls) HTTPError 403: denied\n"}, ""},
                   {{1, "", "ERROR: (gcloud.storage.cp) [Errno 2] No such file\n"}, ""}};
  EXPECT_TRUE(backend.list_keys().empty());
  EXPECT_TRUE(backend.list_keys().empty());
  try {
    backend.list_keys();
    FAIL();
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "gcloud storage ls failed: ERROR: (gcloud.storage.ls) HTTPError 403: denied");
  }
  try {
    backend.push("f", "k");
    FAIL();
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "gcloud storage cp failed: ERROR: (gcloud.storage.cp) [Errno 2] No such file");
  }
}

}  // namespace
}  // namespace kelvora::state
