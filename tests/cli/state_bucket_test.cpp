// `bootstrap` and `sync` through the built binary: the AWS run against moto (STS, SSM, S3)
// on loopback, reached through AWS_ENDPOINT_URL, and the usage errors.

#include <gtest/gtest.h>

#include "cli/cli_support.hpp"
#include "cloud/aws/sdk/peer_server.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/text.hpp"
#include "support/peers.hpp"

namespace kelvora::cli {
namespace {

using kelvora::testing::Captured;
using kelvora::testing::KelvoraRunner;
using kelvora::testing::PeerServer;

constexpr const char* MOTO_ACCOUNT = "123456789012";

// moto's answers for an S3 bucket of another account: HeadBucket with our account as the
// expected owner is refused, and the name is taken.
constexpr const char* FOREIGN_BUCKET_S3 = R"(
import sys, http.server
class H(http.server.BaseHTTPRequestHandler):
    def reply(self, code, body=b""):
        self.send_response(code)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD": self.wfile.write(body)
    def do_HEAD(self):
        owner = self.headers.get("x-amz-expected-bucket-owner")
        self.reply(200 if owner is None else 403)
    def do_PUT(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if "?" in self.path:
            self.reply(403, b"<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>")
        else:
            self.reply(409, b"<Error><Code>BucketAlreadyExists</Code><Message>The requested bucket name is not available.</Message></Error>")
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)";

// Stands between the tool and moto: everything passes unchanged except an object's body,
// which is cut in half and sent without a length on a connection that then closes
// cleanly ("cut"), or sent whole with one byte changed ("flip").
constexpr const char* BODY_MANGLING_PROXY = R"(
import sys, http.server, http.client
upstream, mode = sys.argv[2], sys.argv[3]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def forward(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        conn = http.client.HTTPConnection(upstream)
        conn.request(self.command, self.path, body=body, headers=dict(self.headers.items()))
        answer = conn.getresponse()
        data = answer.read()
        is_object = self.command == "GET" and answer.status == 200 and "?" not in self.path and self.path.count("/") >= 2
        if is_object and mode == "cut":
            data = data[: len(data) // 2]
        if is_object and mode == "flip":
            data = data[:10] + (b"A" if data[10:11] != b"A" else b"B") + data[11:]
        self.send_response(answer.status)
        for name, value in answer.getheaders():
            if name.lower() not in ("content-length", "transfer-encoding", "connection"):
                self.send_header(name, value)
        if not (is_object and mode == "cut"):
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
    do_GET = do_PUT = do_POST = do_HEAD = do_DELETE = forward
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)";

class StateBucketCliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    KELVORA_REQUIRE_PEER(kelvora::testing::Peer::Moto);
    const int port = kelvora::testing::free_loopback_port();
    moto_ = new PeerServer({"python3", "-m", "moto.server", "-H", "127.0.0.1", "-p", std::to_string(port)}, port);
  }
  // A skip in the suite's set-up does not stop its cases: each checks again.
  void SetUp() override { KELVORA_REQUIRE_PEER(kelvora::testing::Peer::Moto); }
  static void TearDownTestSuite() {
    delete moto_;
    moto_ = nullptr;
  }

  std::map<std::string, std::string> aws_env() const {
    return {{"AWS_ACCESS_KEY_ID", "AKIDKELVORATEST00001"},
            {"AWS_SECRET_ACCESS_KEY", "kelvora-test-secret"},
            {"AWS_REGION", "eu-west-1"},
            {"AWS_ENDPOINT_URL", moto_->url()},
            {"AWS_CONFIG_FILE", (kelvora.dir() / "aws-config").string()},
            {"AWS_SHARED_CREDENTIALS_FILE", (kelvora.dir() / "aws-credentials").string()}};
  }
  Captured run(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) const {
    auto env = aws_env();
    for (auto& [k, v] : extra) env[k] = v;
    return kelvora.run(std::move(args), env);
  }
  void write_dump(const std::string& name, const std::string& provider) const {
    files::write_atomic(kelvora.dir() / name,
                        "{\n  \"provider\": " + provider + ",\n  \"workloads\": [],\n  \"score\": NaN\n}");
  }

  static PeerServer* moto_;
  KelvoraRunner kelvora;
};

PeerServer* StateBucketCliTest::moto_ = nullptr;

std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
  std::vector<std::string> found;
  for (const auto& line : split(text, '\n')) {
    if (line.find(needle) != std::string::npos) found.push_back(std::string(trim(line)));
  }
  return found;
}

TEST_F(StateBucketCliTest, BootstrapThenPushListPullAndRerun) {
  const std::string bucket = std::string("kelvora-state-") + MOTO_ACCOUNT;

  // Nothing is set up yet: sync has no bucket to talk to.
  auto before = run({"sync", "list", "-p", "aws"});
  EXPECT_EQ(before.status, 1) << before.err;
  EXPECT_NE(before.err.find("error: no Kelvora state bucket found for aws. Run `kelvora bootstrap`"), std::string::npos)
      << before.err;

  auto first = run({"bootstrap", "-p", "aws"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("kelvora bootstrap — provider=aws\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("bootstrap → s3://" + bucket + "/"), std::string::npos) << first.out;
  EXPECT_EQ(lines_with(first.out, "create-bucket").size(), 1u);
  EXPECT_NE(first.out.find("created s3://" + bucket + " in eu-west-1"), std::string::npos) << first.out;
  for (const char* step : {"block-public-access", "enable-encryption", "enable-versioning", "ssm-put-parameter"}) {
    const auto row = lines_with(first.out, step);
    ASSERT_EQ(row.size(), 1u) << step << "\n" << first.out;
    EXPECT_NE(row[0].find(" ok "), std::string::npos) << row[0];
  }

  // whoami finds the bucket through the parameter bootstrap wrote.
  auto who = run({"whoami"}, {{"PATH", (kelvora.dir() / "empty-bin").string()}});
  EXPECT_EQ(who.status, 0) << who.out << who.err;
  EXPECT_NE(who.out.find("(ssm)"), std::string::npos) << who.out;

  // Two dumps; the key names the scan's provider, not the bucket's cloud.
  write_dump("first.json", "\"aws\"");
  write_dump("second.json", "\"gcp\"");
  auto push1 = run({"sync", "push", "first.json", "-p", "AWS"});
  ASSERT_EQ(push1.status, 0) << push1.err;
  EXPECT_TRUE(push1.out.starts_with("✓ pushed first.json → s3://" + bucket + "/scans/")) << push1.out;
  EXPECT_NE(push1.out.find("-aws.json\n"), std::string::npos) << push1.out;
  auto push2 = run({"sync", "push", "second.json", "-p", "aws"});
  ASSERT_EQ(push2.status, 0) << push2.err;
  EXPECT_NE(push2.out.find("-gcp.json\n"), std::string::npos) << push2.out;

  auto list = run({"sync", "list", "-p", "aws"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("Scans in s3://" + bucket + "/"), std::string::npos) << list.out;
  const auto rows = lines_with(list.out, "scans/");
  ASSERT_EQ(rows.size(), 2u) << list.out;
  EXPECT_TRUE(rows[0].starts_with("│ 1 │ scans/")) << rows[0];
  EXPECT_TRUE(rows[1].starts_with("│ 2 │ scans/")) << rows[1];
  EXPECT_NE(rows[1].find("-gcp.json"), std::string::npos);

  auto pull = run({"sync", "pull", "-p", "aws"});
  ASSERT_EQ(pull.status, 0) << pull.err;
  EXPECT_TRUE(pull.out.starts_with("✓ pulled scans/")) << pull.out;
  EXPECT_NE(pull.out.find("-gcp.json → kelvora-scan.json"), std::string::npos) << pull.out;
  EXPECT_EQ(files::read(kelvora.dir() / "kelvora-scan.json"), files::read(kelvora.dir() / "second.json"));

  // A named key, into a folder that does not exist yet.
  const std::string first_key = rows[0].substr(rows[0].find("scans/"), rows[0].find(".json") + 5 - rows[0].find("scans/"));
  auto named = run({"sync", "pull", "-p", "aws", "--key", first_key, "-o", "out/first-again.json"});
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(files::read(kelvora.dir() / "out" / "first-again.json"), files::read(kelvora.dir() / "first.json"));

  // A missing key fails and leaves the file it was to replace.
  auto missing = run({"sync", "pull", "-p", "aws", "--key", "scans/none.json"});
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.err.find("NoSuchKey"), std::string::npos) << missing.err;
  EXPECT_EQ(files::read(kelvora.dir() / "kelvora-scan.json"), files::read(kelvora.dir() / "second.json"));

  // A second run adopts our own bucket and re-applies every setting.
  auto again = run({"bootstrap", "-p", "aws"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("skipped"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("s3://" + bucket + " already exists"), std::string::npos) << again.out;
  EXPECT_EQ(lines_with(again.out, " ok ").size(), 4u) << again.out;

  // A dry run with another name changes nothing: the parameter still names our bucket.
  auto dry = run({"bootstrap", "-p", "aws", "--dry-run", "--bucket", "kelvora-other"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("provider=aws (dry-run)"), std::string::npos) << dry.out;
  EXPECT_EQ(lines_with(dry.out, "planned").size(), 3u) << dry.out;
  EXPECT_NE(dry.out.find("nothing was changed — drop --dry-run to apply."), std::string::npos);
  auto after = run({"sync", "list", "-p", "aws"});
  EXPECT_NE(after.out.find("Scans in s3://" + bucket + "/"), std::string::npos) << after.out;
  EXPECT_EQ(lines_with(after.out, "scans/").size(), 2u);
}

TEST_F(StateBucketCliTest, ForeignBucketOfTheDefaultNameIsNotAdopted) {
  const int port = kelvora::testing::free_loopback_port();
  PeerServer foreign({"python3", "-c", FOREIGN_BUCKET_S3, std::to_string(port)}, port);
  // S3 goes to the foreign owner's bucket; STS and SSM stay on moto.
  auto result = run({"bootstrap", "-p", "aws", "--bucket", "kelvora-foreign"},
                    {{"AWS_ENDPOINT_URL_S3", foreign.url()}});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  const auto create = lines_with(result.out, "create-bucket");
  ASSERT_EQ(create.size(), 1u) << result.out;
  EXPECT_NE(create[0].find("failed"), std::string::npos);
  EXPECT_NE(create[0].find("BucketAlreadyExists"), std::string::npos);
  EXPECT_TRUE(lines_with(result.out, "ssm-put-parameter").empty()) << result.out;
  EXPECT_TRUE(lines_with(result.out, "block-public-access").empty()) << result.out;
}

TEST_F(StateBucketCliTest, UsageErrorsOfSyncAndBootstrap) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  files::write_atomic(kelvora.dir() / "scan.json", "{}");
  std::filesystem::create_directories(kelvora.dir() / "folder.json");
  const std::vector<Case> cases = {
      {{"sync", "list", "-p", "oracle"}, 2, "error: sync provider must be one of aws/azure/gcp, got 'oracle'\n"},
      {{"sync", "push", "scan.json", "-p", "all"}, 2, "error: sync provider must be one of aws/azure/gcp, got 'all'\n"},
      {{"sync", "push", "missing.json", "-p", "aws"}, 2, ""},
      {{"sync", "push", "folder.json", "-p", "aws"}, 2, ""},
      {{"sync", "pull"}, 2, ""},
      {{"sync"}, 2, ""},
      {{"bootstrap", "-p", "oracle"}, 2, "error: unknown provider 'oracle' (expected one of: aws, azure, gcp)\n"},
      {{"bootstrap", "-p", "azure"}, 2,
       "error: azure bootstrap requires --uri https://<acct>.blob.core.windows.net/<container>\n"},
      {{"bootstrap", "-p", " GCP "}, 2, "error: gcp bootstrap requires --uri gs://<bucket>\n"},
      {{"bootstrap", "-p", "gcp", "--uri", "s3://x"}, 2, "error: gcp --uri must start with gs:// (got 's3://x')\n"},
  };
  for (const auto& c : cases) {
    const auto result = kelvora.run(c.args);
    EXPECT_EQ(result.status, c.status) << join(c.args, " ") << "\n" << result.err;
    if (!c.err.empty()) {
      EXPECT_EQ(result.err, c.err) << join(c.args, " ");
    }
  }
  EXPECT_EQ(kelvora.run({"sync", "list", "-p", "oracle"}).out, "");
}

TEST_F(StateBucketCliTest, BootstrapWithoutAnySessionSaysSoAndPointsToTheOption) {
  // No AWS keys, no az, no Google credentials on an empty PATH.
  const auto result = kelvora.run({"bootstrap", "--dry-run"}, {{"PATH", (kelvora.dir() / "empty-bin").string()}});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  // The probes log why each cloud is out; the error is the last line.
  EXPECT_TRUE(result.err.ends_with("\nerror: no cloud is signed in, so there is no provider to bootstrap: pick one "
                                   "with -p aws, -p azure or -p gcp\n"))
      << result.err;
}

TEST_F(StateBucketCliTest, RegionComesFromTheOptionThenTheSessionThenUsEast1) {
  const std::map<std::string, std::string> no_region = {{"AWS_REGION", ""}, {"AWS_DEFAULT_REGION", ""}};
  const std::string bucket = std::string("kelvora-state-") + MOTO_ACCOUNT;

  auto dry = run({"bootstrap", "-p", "aws", "--region", "eu-west-3", "--dry-run"}, no_region);
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("would create s3://" + bucket + " in eu-west-3"), std::string::npos) << dry.out;
  auto defaulted = run({"bootstrap", "-p", "aws", "--dry-run"}, no_region);
  EXPECT_EQ(defaulted.status, 0) << defaulted.err;
  EXPECT_NE(defaulted.out.find("would create s3://" + bucket + " in us-east-1"), std::string::npos) << defaulted.out;
  auto from_session = run({"bootstrap", "-p", "aws", "--dry-run"}, {{"AWS_REGION", "ap-south-1"}});
  EXPECT_NE(from_session.out.find(" in ap-south-1"), std::string::npos) << from_session.out;

  // A real run without a session region: bucket and parameter go to the named region,
  // where sync finds them once the session names it too.
  auto made = run({"bootstrap", "-p", "aws", "--region", "eu-west-3", "--bucket", "kelvora-regional"}, no_region);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  EXPECT_NE(made.out.find("created s3://kelvora-regional in eu-west-3"), std::string::npos) << made.out;
  auto found = run({"sync", "list", "-p", "aws"}, {{"AWS_REGION", "eu-west-3"}});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find("no scans in s3://kelvora-regional/"), std::string::npos) << found.out;

  // Without a region sync cannot read the parameter, and says that, not "bootstrap".
  // (An endpoint override stands in for a region, so this run goes without one.)
  auto unplaced = no_region;
  unplaced["AWS_ENDPOINT_URL"] = "";
  for (const char* command : {"list", "pull"}) {
    auto lost = run({"sync", command, "-p", "aws"}, unplaced);
    EXPECT_EQ(lost.status, 1) << command;
    EXPECT_TRUE(lost.err.ends_with(
        "\nerror: no Kelvora state bucket found for aws: no AWS region is configured, so the SSM parameter "
        "/kelvora/state-bucket could not be read. Set AWS_REGION (or a region with `aws configure`), or set "
        "[bucket].aws in " + (kelvora.dir() / "config" / "config.toml").string() + "\n"))
        << command << "\n" << lost.err;
  }
}

TEST_F(StateBucketCliTest, PullThroughAMangledS3AnswerKeepsTheOldFile) {
  ASSERT_EQ(run({"bootstrap", "-p", "aws", "--bucket", "kelvora-mangled"}).status, 0);
  // A dump of some size, so that half of it is a plausible download.
  std::string workloads;
  for (int i = 0; i < 400; ++i) {
    workloads += std::string(i == 0 ? "" : ",") + "\n    {\"instance_id\": \"i-" + std::to_string(100000 + i) +
                 "\", \"cpu_mean\": 12.5, \"cpu_p95\": NaN}";
  }
  files::write_atomic(kelvora.dir() / "big.json", "{\n  \"provider\": \"aws\",\n  \"workloads\": [" + workloads + "\n  ]\n}");
  ASSERT_EQ(run({"sync", "push", "big.json", "-p", "aws"}).status, 0);
  ASSERT_EQ(run({"sync", "pull", "-p", "aws", "-o", "kept.json"}).status, 0);
  const std::string good = files::read(kelvora.dir() / "kept.json");
  ASSERT_EQ(good, files::read(kelvora.dir() / "big.json"));
  const auto size = std::to_string(good.size());

  for (const auto& [mode, reason] : std::vector<std::pair<std::string, std::string>>{
           {"cut", "is incomplete (" + std::to_string(good.size() / 2) + " of the " + size + " bytes listed)"},
           {"flip", "is damaged (its MD5 differs from the ETag "}}) {
    const int port = kelvora::testing::free_loopback_port();
    const std::string moto_address = moto_->url().substr(moto_->url().find("//") + 2);
    PeerServer proxy({"python3", "-c", BODY_MANGLING_PROXY, std::to_string(port), moto_address, mode}, port);
    auto pulled = run({"sync", "pull", "-p", "aws", "-o", "kept.json"}, {{"AWS_ENDPOINT_URL_S3", proxy.url()}});
    EXPECT_EQ(pulled.status, 1) << mode << "\n" << pulled.out << pulled.err;
    EXPECT_EQ(pulled.out, "") << mode;
    EXPECT_NE(pulled.err.find("\nerror: DownloadError: download of 'scans/"), std::string::npos) << pulled.err;
    EXPECT_NE(pulled.err.find(reason), std::string::npos) << pulled.err;
    EXPECT_TRUE(pulled.err.ends_with("; 'kept.json' was not replaced\n")) << pulled.err;
    EXPECT_EQ(files::read(kelvora.dir() / "kept.json"), good) << mode;
  }
  for (const auto& entry : std::filesystem::directory_iterator(kelvora.dir().path())) {
    EXPECT_EQ(entry.path().filename().string().find(".part-"), std::string::npos) << entry.path();
  }
}

/// Fake `az` and `gcloud` on PATH: each answers by its arguments from a shell `case`.
class FakeToolSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(kelvora.dir() / "config");
    files::write_atomic(kelvora.dir() / "config" / "config.toml",
                        "[bucket]\nazure = \"https://acct.blob.core.windows.net/cont\"\ngcp = \"gs://bkt\"\n");
  }
  void tool(const std::string& name, const std::string& cases) const {
    std::filesystem::create_directories(kelvora.dir() / "bin");
    const auto path = kelvora.dir() / "bin" / name;
    // The file to write is the value after --file (az), else the last argument (gcloud cp).
    files::write_atomic(path, "#!/bin/sh\nfile=\nlast=\nprev=\nfor a in \"$@\"; do\n"
                              "  [ \"$prev\" = --file ] && file=$a\n  prev=$a\n  last=$a\ndone\n"
                              "[ -z \"$file\" ] && file=$last\ncase \"$*\" in\n" + cases + "\nesac\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  Captured run(std::vector<std::string> args) const {
    return kelvora.run(std::move(args), {{"PATH", (kelvora.dir() / "bin").string() + ":/usr/bin:/bin"}});
  }

  KelvoraRunner kelvora;
};

constexpr const char* SCAN = R"({"provider": "azure", "workloads": [], "note": "padding padding padding"})";

TEST_F(FakeToolSyncTest, ToolsThatEndWellAfterAHalfWriteReplaceNothing) {
  const std::string size = std::to_string(std::string(SCAN).size());
  const std::string half = std::string(SCAN).substr(0, std::string(SCAN).size() / 2);
  tool("az", "*'blob list'*) echo '[{\"name\": \"scans/2026-01-01T00:00:00Z-azure.json\", \"properties\": "
             "{\"contentLength\": " + size + "}}]' ;;\n"
             "*'blob download'*) printf '%s' '" + half + "' > \"$file\"; exit 0 ;;");
  tool("gcloud", "*'storage ls'*) echo '  " + size + "  2026-01-01T00:00:00Z  gs://bkt/scans/2026-01-01T00:00:00Z-gcp.json' ;;\n"
                 "*'storage cp'*) printf '%s' '" + half + "' > \"$file\"; exit 0 ;;");
  for (const char* cloud : {"azure", "gcp"}) {
    files::write_atomic(kelvora.dir() / "kelvora-scan.json", "{\"old\": 1}");
    const auto pulled = run({"sync", "pull", "-p", cloud});
    EXPECT_EQ(pulled.status, 1) << cloud << pulled.out << pulled.err;
    EXPECT_EQ(pulled.out, "") << cloud;
    EXPECT_EQ(pulled.err, std::string("error: DownloadError: download of 'scans/2026-01-01T00:00:00Z-") + cloud +
                              ".json' is incomplete (" + std::to_string(half.size()) + " of the " + size +
                              " bytes listed); 'kelvora-scan.json' was not replaced\n")
        << cloud;
    EXPECT_EQ(files::read(kelvora.dir() / "kelvora-scan.json"), "{\"old\": 1}") << cloud;
  }
}

TEST_F(FakeToolSyncTest, SignedOutAzStopsAtOnceAndAKilledToolIsNamed) {
  // az's answer when nobody is signed in: a long warning, the reason, then retries.
  tool("az", "*'blob list'*) printf 'WARNING: \\nThere are no credentials provided in your command and environment.\\n' >&2\n"
             "  printf 'WARNING: \\nSkip querying account key due to failure: Please run '\"'\"'az login'\"'\"' to setup "
             "account.\\n' >&2\n  sleep 20; echo 'ERROR: retries exhausted' >&2; exit 1 ;;");
  tool("gcloud", "*'storage ls'*) exit 0 ;;\n*'storage cp'*) kill -KILL $$ ;;");
  for (const char* command : {"list", "pull"}) {
    const auto result = run({"sync", command, "-p", "azure"});
    EXPECT_EQ(result.status, 1) << command;
    EXPECT_EQ(result.err, "error: RuntimeError: az blob list failed: not signed in to Azure: Skip querying account key "
                          "due to failure: Please run 'az login' to setup account.\n")
        << command;
  }
  const auto killed = run({"sync", "pull", "-p", "gcp", "--key", "scans/k.json"});
  EXPECT_EQ(killed.status, 1);
  EXPECT_EQ(killed.err, "error: RuntimeError: gcloud storage cp failed: killed by signal 9 (SIGKILL)\n");
}

TEST_F(StateBucketCliTest, GcpRegistrationFeedsSyncAndRefusesBrokenConfig) {
  auto dry = kelvora.run({"bootstrap", "-p", "gcp", "--uri", " gs://team-bucket/scans-root ", "--bucket", "ignored",
                          "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("would write [bucket].gcp = 'gs://team-bucket/scans-root'"), std::string::npos) << dry.out;
  EXPECT_FALSE(std::filesystem::exists(kelvora.dir() / "config" / "config.toml"));

  auto wrote = kelvora.run({"bootstrap", "-p", "gcp", "--uri", "gs://team-bucket/scans-root"});
  EXPECT_EQ(wrote.status, 0) << wrote.err;
  EXPECT_EQ(files::read(kelvora.dir() / "config" / "config.toml"), "[bucket]\ngcp = \"gs://team-bucket/scans-root\"\n");

  const std::string broken = "[bucket]\naws = 7\ngcp = \"gs://old\"\n";
  files::write_atomic(kelvora.dir() / "config" / "config.toml", broken);
  auto refused = kelvora.run({"bootstrap", "-p", "gcp", "--uri", "gs://x"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("failed"), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("local config key [bucket].aws must be a string, got integer"), std::string::npos)
      << refused.out;
  EXPECT_EQ(files::read(kelvora.dir() / "config" / "config.toml"), broken);
}

TEST_F(StateBucketCliTest, PushOfAFileThatIsNotJsonUploadsNothing) {
  ASSERT_EQ(run({"bootstrap", "-p", "aws", "--bucket", "kelvora-notjson"}).status, 0);
  files::write_atomic(kelvora.dir() / "bad.json", "{\"provider\": \"aws\", ");
  auto push = run({"sync", "push", "bad.json", "-p", "aws"});
  EXPECT_EQ(push.status, 1) << push.err;
  EXPECT_NE(push.err.find("JSONDecodeError"), std::string::npos) << push.err;

  // Odd provider texts never reach the key.
  write_dump("odd.json", "\"../../x\"");
  auto odd = run({"sync", "push", "odd.json", "-p", "aws"});
  EXPECT_EQ(odd.status, 0) << odd.err;
  EXPECT_NE(odd.out.find("-all.json\n"), std::string::npos) << odd.out;
  write_dump("escape.json", "\"\\u001b[31mred\"");
  auto escape = run({"sync", "push", "escape.json", "-p", "aws"});
  EXPECT_EQ(escape.status, 0) << escape.err;
  EXPECT_EQ(escape.out.find('\x1b'), std::string::npos);
  auto list = run({"sync", "list", "-p", "aws"});
  const auto rows = lines_with(list.out, "scans/");
  // Pushed within one second the two share a key; either way every key ends in "-all".
  ASSERT_GE(rows.size(), 1u) << list.out;
  ASSERT_LE(rows.size(), 2u) << list.out;
  for (const auto& row : rows) EXPECT_NE(row.find("-all.json"), std::string::npos) << row;
}

}  // namespace
}  // namespace kelvora::cli
