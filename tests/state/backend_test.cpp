// Storage backends: URI rules, command lines, error texts and the safe pull, with a
// scripted runner standing in for the tools. The real services are in the peer tests.

#include "kelvora/state/backend.hpp"

#include <gtest/gtest.h>

#include "kelvora/cloud/aws/sdk/crypto.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/log.hpp"
#include "state/state_test_support.hpp"
#include "support/temp_dir.hpp"

namespace kelvora::state {
namespace {

using kelvora::testing::ScriptedRunner;
using kelvora::testing::TempDir;
using Args = std::vector<std::string>;

// The same remainders are tried under both schemes, so S3 and GCS must split them alike. A prefix
// that is not empty ends in one slash ("b/team" gives "team/"), which lets a key be appended to it
// directly. Extra slashes after the bucket are dropped, and a query or fragment is cut off even
// when no slash comes before it, as in "b?q".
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
  // The request is ignored, so the token sent back changes nothing: calls 0, 1 and 2 answer with
  // tokens A, B and A. The third page is therefore the first to repeat a token.
  Value list_objects_v2(const cloud::aws::sdk::ListObjectsV2Request&) override {
    const int n = calls++;
    Value page = {{"Contents", Value::array({{{"Key", "team/scans/s" + std::to_string(n) + ".json"}}})},
                  {"IsTruncated", n < 50}};  // bounds a listing that never stops
    // Page 50 carries no token, in step with IsTruncated, so a listing that fails to notice the
    // circle still ends and the test reports it instead of hanging.
    if (n < 50) page["NextContinuationToken"] = n % 2 == 0 ? "A" : "B";
    return page;
  }
  std::optional<std::string> region() const override { return "eu-west-1"; }
  // Pages handed out so far. It also numbers the key and picks the token of the next page, so a
  // new listing needs a new object.
  int calls = 0;
};

TEST(S3Listing, AContinuationTokenSeenBeforeFailsTheListing) {
  auto s3 = std::make_shared<CirclingS3>();
  // A reference, not a copy: the backend shares this client, and the count is read after the
  // listing has run.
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
  // The listing has to stop as soon as A comes back, without asking for a fourth page.
  EXPECT_EQ(calls, 3);
}

// The first path segment is the container and the rest is the prefix, with the same closing slash
// as for the other clouds. A URI without a path is accepted here and leaves the container empty. A
// doubled slash before the container is skipped, and the query never reaches a name.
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
  // Catches InvalidArgumentError alone, so an error of another type escapes and fails the test.
  // The text "no error" stands for a call that returned, and matches none of the expected
  // messages.
  const auto message = [](const auto& make) -> std::string {
    try {
      make();
    } catch (const InvalidArgumentError& error) {
      return error.what();
    }
    return "no error";
  };
  EXPECT_EQ(message([] { S3Backend::from_uri("gs://b"); }), "expected s3:// URI, got 'gs://b'");
  // The scheme is compared with its case, so an upper-case S3 is refused.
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
  // The provider picks the backend, and that backend then checks the scheme. A URI that belongs to
  // another cloud is an error and does not switch the backend.
  EXPECT_EQ(message([] { backend_for_location({"aws", "gs://b", "ssm"}); }), "expected s3:// URI, got 'gs://b'");
}

// The temporary backend lives until the end of its full expression, and the cast pointer is only
// compared with null, so nothing dangling is used.
TEST(BackendUriTest, LocationPicksTheCloudsBackend) {
  EXPECT_NE(dynamic_cast<S3Backend*>(backend_for_location({"aws", "s3://b/", "ssm"}).get()), nullptr);
  EXPECT_NE(dynamic_cast<AzureBlobBackend*>(
                backend_for_location({"azure", "https://a.blob.core.windows.net/c", "local-config"}).get()),
            nullptr);
  EXPECT_NE(dynamic_cast<GcsBackend*>(backend_for_location({"gcp", "gs://b", "local-config"}).get()), nullptr);
}

class ToolBackendTest : public ::testing::Test {
 protected:
  // Shared with the backend under test: a test loads the steps before the calls and reads the
  // recorded command lines afterwards. A step pairs the process result (exit code, standard
  // output, standard error and, where given, a signal) with the text the tool writes to its file.
  // Steps are used up in call order, so their order must follow the backend's calls.
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  // GoogleTest builds a new fixture for each test, so the folder starts empty. The tests that
  // count its entries rely on that.
  TempDir dir;
};

// The names come back unsorted and with the backend's prefix: "team/scans/b.json" must turn into
// "scans/b.json" and sort after a.json. An entry with an empty name or with no name at all is
// skipped without failing the listing.
TEST_F(ToolBackendTest, AzureCommandLinesCarryNoKeyAndListEverything) {
  AzureBlobBackend backend("acct", "cont", "team/", runner);
  runner->steps = {{{0, "", ""}, ""},
                   {{0, R"([{"name":"team/scans/b.json"},{"name":"team/scans/a.json"},{"name":""},{"x":1}])", ""}, ""}};
  log::Capture capture;
  backend.push("/tmp/f.json", "scans/k.json");
  EXPECT_EQ(backend.list_keys(), (std::vector<std::string>{"scans/a.json", "scans/b.json"}));
  // Fatal on a mismatch, because the checks below index both calls.
  ASSERT_EQ(runner->calls.size(), 2u);
  EXPECT_EQ(runner->calls[0], (Args{"az", "storage", "blob", "upload", "--account-name", "acct", "--container-name",
                                    "cont", "--name", "team/scans/k.json", "--file", "/tmp/f.json", "--overwrite",
                                    "true", "-o", "none"}));
  // The prefix asked for is the backend's own plus "scans/", so blobs elsewhere in the container
  // are not listed. The star lifts the tool's default limit on results, which would otherwise cut
  // a long listing short.
  EXPECT_EQ(runner->calls[1], (Args{"az", "storage", "blob", "list", "--account-name", "acct", "--container-name",
                                    "cont", "--prefix", "team/scans/", "--num-results", "*", "-o", "json"}));
  // The Azure event logs the full blob name, prefix included.
  EXPECT_EQ(capture.field("azure_blob_push_ok", "key"), "team/scans/k.json");
  EXPECT_EQ(capture.field("azure_blob_push_ok", "account"), "acct");
}

TEST_F(ToolBackendTest, AzureFailuresQuoteTrimmedStderr) {
  AzureBlobBackend backend("acct", "", "", runner);
  const std::string long_error(300, 'e');
  // One step for each call below, in order: a failure with text, a silent failure, output that is
  // not JSON, JSON that is not an array, and success with no output.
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
  // Nothing on standard error: the exit status is the only clue, so it is quoted.
  EXPECT_EQ(message([&] { backend.push("f", "k"); }), "az blob upload failed: exit status 2");
  EXPECT_TRUE(message([&] { backend.list_keys(); }).starts_with("unparseable az output: "));
  // An object parses as JSON, but a listing has to be an array, so it gets the same error as text
  // that does not parse.
  EXPECT_TRUE(message([&] { backend.list_keys(); }).starts_with("unparseable az output: "));
  // Exit 0 with nothing printed counts as an empty listing, not as unparseable output.
  EXPECT_TRUE(backend.list_keys().empty());
}

TEST_F(ToolBackendTest, FailedPullsLeaveTheOldFileAndNoTemporaryFile) {
  const auto target = dir / "out" / "kelvora-scan.json";
  files::write_atomic(target, "good old scan");
  AzureBlobBackend azure("acct", "cont", "", runner);
  GcsBackend gcs("b", "", runner);
  // Each tool writes half a file and then fails, as a dropped connection would leave it.
  // Each pull lists its key first (nothing listed: no size to check against).
  runner->steps = {{{0, "[]", ""}, ""},
                   {{1, "", "ERROR: connection reset"}, "{\"trunc"},
                   {{0, "", ""}, ""},
                   {{1, "", "ERROR: connection reset"}, "{\"trunc"}};
  EXPECT_THROW(azure.pull("scans/k.json", target), Error);
  EXPECT_THROW(gcs.pull("scans/k.json", target), Error);
  EXPECT_EQ(files::read(target), "good old scan");
  // Only the target is left in the folder, so both half-written temporary files were removed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out"), {}), 1);
  // The tools were handed a temporary file beside the target, never the target itself.
  for (const auto& call : {runner->calls[1], runner->calls[3]}) {
    const auto handed = ScriptedRunner::file_argument(call);
    EXPECT_NE(handed, target.string());
    // The same folder also means the same file system, where a rename can put the finished file in
    // place in one step.
    EXPECT_EQ(std::filesystem::path(handed).parent_path(), target.parent_path());
  }

  // A successful pull replaces the file and creates missing folders.
  runner->steps = {{{0, "[]", ""}, ""}, {{0, "", ""}, "{\"scan\": 1}"}, {{0, "", ""}, ""}, {{0, "", ""}, "{\"scan\": 2}"}};
  azure.pull("scans/k.json", target);
  EXPECT_EQ(files::read(target), "{\"scan\": 1}");
  gcs.pull("scans/k.json", dir / "deep" / "er" / "x.json");
  EXPECT_EQ(files::read(dir / "deep" / "er" / "x.json"), "{\"scan\": 2}");
}

// The download itself ends well and brings a valid object, so the failure can only come from
// putting a file where a folder stands. The folder is not empty, and its contents must survive.
// The final count shows that no temporary file stays beside it.
TEST_F(ToolBackendTest, PullOntoAFolderFailsAndKeepsTheFolder) {
  std::filesystem::create_directories(dir / "taken" / "inside");
  GcsBackend gcs("b", "", runner);
  runner->steps = {{{0, "", ""}, ""}, {{0, "", ""}, "{}"}};
  EXPECT_THROW(gcs.pull("scans/k.json", dir / "taken"), Error);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "taken" / "inside"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(ToolBackendTest, GcsCommandLinesAndListing) {
  GcsBackend backend("bkt", "team/", runner);
  // The listing mixes a line with size and time, a line with just a padded URL, a URL in another
  // bucket, the TOTAL line and a blank one. The first two yield keys; the rest are dropped.
  runner->steps = {{{0, "", ""}, ""},
                   {{0,
                     "        19  2026-01-02T00:00:00Z  gs://bkt/team/scans/b.json\n  gs://bkt/team/scans/a.json  \n"
                     "gs://other/team/scans/c.json\nTOTAL: 2 objects, 19 bytes (19B)\n\n",
                     ""},
                    ""}};
  log::Capture capture;
  backend.push("/tmp/f.json", "scans/k.json");
  EXPECT_EQ(backend.list_keys(), (std::vector<std::string>{"scans/a.json", "scans/b.json"}));
  EXPECT_EQ(runner->calls[0], (Args{"gcloud", "storage", "cp", "/tmp/f.json", "gs://bkt/team/scans/k.json"}));
  EXPECT_EQ(runner->calls[1], (Args{"gcloud", "storage", "ls", "--long", "--recursive", "gs://bkt/team/scans/**"}));
  // Unlike the Azure event, this one logs the key as the caller gave it, without the prefix.
  EXPECT_EQ(capture.field("gcs_push_ok", "key"), "scans/k.json");
}

// gcloud exits 1 both when nothing matches and when something is wrong, so the text on standard
// error decides. No match and a bucket that is not found count as empty. A 403 has to raise, or a
// refused listing would look like a store without scans.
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

// What az 2.45 writes when nobody is signed in and no storage key is set: a long warning,
// then the line that says why, then (a minute and a half later) a connection error.
constexpr const char* AZ_SIGNED_OUT =
    "WARNING: \nThere are no credentials provided in your command and environment, we will query for account key "
    "for your storage account.\nIt is recommended to provide --connection-string, --account-key or --sas-token in "
    "your command as credentials.\n\nIn addition, setting the corresponding environment variables can avoid inputting "
    "credentials in your command. Please use --help to get more information about environment variable usage.\n"
    "WARNING: \nSkip querying account key due to failure: Please run 'az login' to setup account.\n";

TEST_F(ToolBackendTest, AzureErrorsQuoteTheCauseNotTheLeadingWarning) {
  using namespace std::string_literals;
  struct Case {
    platform::ProcessResult answer;
    std::string message;
    bool stops;  ///< the runner is told to stop az at once
  };
  // A long run of one character in place of a signature. The expected message shows "***" where
  // "sig=" and the run stood, so neither may reach the error text.
  const std::string token(48, 'Q');
  // The quoted text starts at the ERROR line when there is one, drops the warning before it and
  // joins lines with spaces. Without an ERROR line the warning itself is kept, as in the SIGTERM
  // case. A signal is named instead of the exit code, which is 128 plus the signal: 137 for 9, 143
  // for 15. The s suffix on the last input keeps the text after the NUL byte, where a plain
  // literal would end; the message shows that byte as a backslash and a zero.
  const std::vector<Case> cases = {
      {{1, "", "WARNING: \nThere are no credentials provided.\nSee --help.\nERROR: The specified container does not "
               "exist.\nRequestId:abc\n"},
       "az blob list failed: ERROR: The specified container does not exist. RequestId:abc", false},
      {{1, "", AZ_SIGNED_OUT},
       "az blob list failed: not signed in to Azure: Skip querying account key due to failure: Please run 'az login' "
       "to setup account.",
       true},
      {{1, "", "ERROR: AADSTS70043: The refresh token has expired. To re-authenticate, please run:\naz login\n"},
       "az blob list failed: not signed in to Azure: AADSTS70043: The refresh token has expired. To re-authenticate, "
       "please run: az login",
       true},
      {{137, "", "", 9}, "az blob list failed: killed by signal 9 (SIGKILL)", false},
      {{143, "", "WARNING: slow\n", 15}, "az blob list failed: killed by signal 15 (SIGTERM): WARNING: slow", false},
      {{1, "", "ERROR: Server failed to authenticate the request. sig=" + token + "\n"},
       "az blob list failed: ERROR: Server failed to authenticate the request. ***", false},
      {{1, "", "ERROR: odd\0byte, then the cause\n"s}, "az blob list failed: ERROR: odd\\0byte, then the cause", false},
  };
  AzureBlobBackend backend("acct", "cont", "", runner);
  for (const auto& c : cases) {
    runner->steps = {{c.answer, ""}};
    // The runner serves all the cases, so the record is emptied to leave just this case's entry
    // for the checks below.
    runner->stop_held.clear();
    try {
      backend.list_keys();
      ADD_FAILURE() << "no error for " << c.answer.stderr_text;
    } catch (const Error& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    ASSERT_EQ(runner->stop_held.size(), 1u);
    // Only the two sign-in failures may stop az early. Stopping on other text would cut off an
    // error that az is still writing.
    EXPECT_EQ(runner->stop_held[0], c.stops) << c.message;
  }
}

TEST_F(ToolBackendTest, GcloudKilledBySignalIsNamed) {
  GcsBackend gcs("b", "", runner);
  // The push takes the first step; the pull takes the other two, an empty listing and then the
  // copy. That copy leaves half a file before signal 6 ends it (134 is 128 plus 6).
  runner->steps = {{{137, "", "", 9}, ""}, {{0, "", ""}, ""}, {{134, "", "Fatal Python error\n", 6}, "{\"half"}};
  for (const auto& [call, message] :
       std::vector<std::pair<std::function<void()>, std::string>>{
           {[&] { gcs.push(dir / "scan.json", "scans/k.json"); }, "gcloud storage cp failed: killed by signal 9 (SIGKILL)"},
           {[&] { gcs.pull("scans/k.json", dir / "out.json"); },
            "gcloud storage cp failed: killed by signal 6 (SIGABRT): Fatal Python error"}}) {
    try {
      call();
      ADD_FAILURE() << "no error: " << message;
    } catch (const Error& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
  // The half-written file must not appear under the target's name, even though there was no older
  // file to protect.
  EXPECT_FALSE(std::filesystem::exists(dir / "out.json"));
}

// Exit code 0 does not prove a whole download, so a pull checks the size from the listing first
// and the content after it. Both checks come before the old file is replaced.
TEST_F(ToolBackendTest, PullsThatEndWellButBringTooLittleReplaceNothing) {
  const std::string scan = "{\n  \"provider\": \"aws\",\n  \"workloads\": []\n}";
  const std::string half = scan.substr(0, scan.size() / 2);
  const std::string listed = std::to_string(scan.size());
  struct Case {
    std::string cloud;
    std::string listing;  ///< the listing's answer
    std::string written;  ///< what the tool writes before it exits 0
    std::string message;
  };
  // The scan is 42 bytes and half of it is 21, so the message reads "is incomplete (21 of the 42
  // bytes listed)".
  const std::string incomplete = "download of 'scans/k.json' is incomplete (" + std::to_string(half.size()) +
                                 " of the " + listed + " bytes listed); ";
  // The first two cases fail on size. The next two list no size, so the content decides: cut-off
  // JSON does not parse, and "[1, 2]" parses but is not an object. In the last case the 3 bytes
  // listed match "abc", so the size passes and parsing still refuses it.
  const std::vector<Case> cases = {
      {"azure", R"([{"name": "scans/k.json", "properties": {"contentLength": )" + listed + "}}]", half, incomplete},
      {"gcp", "  " + listed + "  2026-01-01T00:00:00Z  gs://b/scans/k.json\nTOTAL: 1 objects\n", half, incomplete},
      // Nothing listed: the cut-off JSON still gives it away.
      {"azure", "[]", half, "download of 'scans/k.json' is not a scan dump (JSONDecodeError: "},
      {"gcp", "", "[1, 2]", "download of 'scans/k.json' is not a scan dump (not a JSON object); "},
      {"gcp", "  3  2026-01-01T00:00:00Z  gs://b/scans/k.json\n", "abc",
       "download of 'scans/k.json' is not a scan dump (JSONDecodeError: "},
  };
  const auto target = dir / "kelvora-scan.json";
  for (const auto& c : cases) {
    files::write_atomic(target, "good old scan");
    std::unique_ptr<StorageBackend> backend;
    if (c.cloud == "azure") {
      backend = std::make_unique<AzureBlobBackend>("acct", "cont", "", runner);
    } else {
      backend = std::make_unique<GcsBackend>("b", "", runner);
    }
    // A pull on a fresh backend makes two calls: the listing that gives the size, then the
    // download.
    runner->steps = {{{0, c.listing, ""}, ""}, {{0, "", ""}, c.written}};
    try {
      backend->pull("scans/k.json", target);
      ADD_FAILURE() << "pulled " << c.written;
    } catch (const DownloadError& error) {
      // Start and end are compared separately because the JSON parser's own wording stands between
      // them in some cases.
      EXPECT_TRUE(std::string(error.what()).starts_with(c.message)) << error.what();
      EXPECT_TRUE(std::string(error.what()).ends_with("; '" + target.string() + "' was not replaced")) << error.what();
    }
    EXPECT_EQ(files::read(target), "good old scan") << c.cloud << " " << c.written;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << c.cloud;
  }

  // A listing made earlier by the same backend serves: no second listing for the pull.
  GcsBackend gcs("b", "", runner);
  // The runner still holds the calls of the cases above, which would spoil the count at the end.
  runner->calls.clear();
  runner->steps = {{{0, "  " + listed + "  2026-01-01T00:00:00Z  gs://b/scans/k.json\n", ""}, ""}, {{0, "", ""}, scan}};
  EXPECT_EQ(gcs.list_keys(), (std::vector<std::string>{"scans/k.json"}));
  gcs.pull("scans/k.json", target);
  EXPECT_EQ(files::read(target), scan);
  // One listing and one copy: the pull took the size that list_keys had already read.
  EXPECT_EQ(runner->calls.size(), 2u);
}

/// An S3 store of one object whose GET answer the test shapes.
class OneObjectS3 final : public cloud::aws::sdk::S3Client {
 public:
  std::string stored;                      ///< what the listing describes
  cloud::aws::sdk::S3Object answer;        ///< what GetObject returns
  void head_bucket(const std::string&, const cloud::aws::sdk::ExpectedOwner&) override {}
  void create_bucket(const std::string&, const std::optional<std::string>&) override {}
  void put_public_access_block(const std::string&, const cloud::aws::sdk::PublicAccessBlock&,
                               const cloud::aws::sdk::ExpectedOwner&) override {}
  void put_bucket_encryption(const std::string&, const std::string&, const cloud::aws::sdk::ExpectedOwner&) override {}
  void put_bucket_versioning(const std::string&, const std::string&, const cloud::aws::sdk::ExpectedOwner&) override {}
  Value put_object(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return Value::object();
  }
  cloud::aws::sdk::S3Object get_object(const std::string&, const std::string&) override { return answer; }
  // The size comes from the stored text and not from the answer, so a test can shorten the body
  // and leave the listing as it was.
  Value list_objects_v2(const cloud::aws::sdk::ListObjectsV2Request&) override {
    return {{"IsTruncated", false}, {"Contents", {{{"Key", "scans/k.json"}, {"Size", stored.size()}}}}};
  }
  std::optional<std::string> region() const override { return "eu-west-1"; }
};

// Builds the ETag that S3 gives a plain single-part upload: the MD5 in hex, inside double quotes.
// The digest helper returns base64, so the text is first decoded to raw bytes and then written as
// hex.
std::string etag_of(const std::string& body) {
  std::string raw;
  const std::string b64 = cloud::aws::sdk::md5_base64(body);
  // hex of the digest, as S3 writes it
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Holds the decoded bits, with count telling how many are not yet written out. For "TW" the
  // values 19 and 22 give 1238 with 12 bits; shifting right by 4 yields 77, the byte "M", and 4
  // bits stay for the next round. Bits already written move up and are masked off, and overflow of
  // an unsigned value is well defined.
  unsigned bits = 0;
  int count = 0;
  for (char ch : b64) {
    // Padding carries no data and is not in the alphabet, so looking it up would give npos instead
    // of a value.
    if (ch == '=') break;
    bits = (bits << 6) | static_cast<unsigned>(alphabet.find(ch));
    count += 6;
    if (count >= 8) {
      count -= 8;
      raw.push_back(static_cast<char>((bits >> count) & 0xFFu));
    }
  }
  return "\"" + cloud::aws::sdk::hex_encode(raw) + "\"";
}

TEST_F(ToolBackendTest, S3PullChecksLengthListingAndSinglePartEtag) {
  const std::string scan = R"({"provider": "aws", "workloads": []})";
  std::string damaged = scan;
  // Turns "provider" into "qrovider": the length is unchanged and the text is still a JSON object,
  // so only the MD5 can tell.
  damaged[2] = 'q';
  using Headers = platform::Headers;
  struct Case {
    std::string body;
    std::string etag;
    Headers headers;
    std::string failure;  ///< empty: the pull succeeds
  };
  const std::string size = std::to_string(scan.size());
  // The scan is 36 bytes. The announced length is checked before the listed one: the second case
  // breaks both and reports "announced". Header names match in either case. In the gzip case the
  // announced 7 bytes count the encoded body, so they are not held against the 36 decoded ones.
  const std::vector<Case> cases = {
      {scan, etag_of(scan), {{"Content-Length", size}}, ""},
      // Cut short on a connection that closed cleanly, the announced length still known.
      {scan.substr(0, 10), etag_of(scan), {{"content-length", size}}, "is incomplete (10 of the " + size + " bytes announced)"},
      // No length announced (chunked): the listing's size catches it.
      {scan.substr(0, 10), etag_of(scan), {}, "is incomplete (10 of the " + size + " bytes listed)"},
      {damaged, etag_of(scan), {}, "is damaged (its MD5 differs from the ETag " + etag_of(scan) + ")"},
      // Multipart and KMS ETags are no MD5 of the body; a decoded body is not what S3 hashed.
      {scan, "\"0123456789abcdef0123456789abcdef-2\"", {}, ""},
      {scan, "\"0123456789abcdef0123456789abcdef\"", {{"x-amz-server-side-encryption", "aws:kms"}}, ""},
      {scan, "\"0123456789abcdef0123456789abcdef\"", {{"Content-Encoding", "gzip"}, {"Content-Length", "7"}}, ""},
  };
  const auto target = dir / "pulled.json";
  for (const auto& c : cases) {
    // Written anew for each case, because a successful pull replaces it and a failed one must
    // leave "old" behind.
    files::write_atomic(target, "old");
    auto s3 = std::make_shared<OneObjectS3>();
    s3->stored = scan;
    s3->answer.body = c.body;
    s3->answer.etag = c.etag;
    s3->answer.headers = c.headers;
    S3Backend backend("bkt", "", s3);
    if (c.failure.empty()) {
      backend.pull("scans/k.json", target);
      EXPECT_EQ(files::read(target), c.body);
      continue;
    }
    try {
      backend.pull("scans/k.json", target);
      ADD_FAILURE() << "pulled " << c.body;
    } catch (const DownloadError& error) {
      EXPECT_EQ(std::string(error.what()),
                "download of 'scans/k.json' " + c.failure + "; '" + target.string() + "' was not replaced");
      // The short form puts the error's kind before its message; the prefix compared is 15
      // characters long.
      EXPECT_EQ(short_error(error).substr(0, 15), "DownloadError: ");
    }
    EXPECT_EQ(files::read(target), "old");
  }
}

}  // namespace
}  // namespace kelvora::state
