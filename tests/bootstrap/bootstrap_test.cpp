// Bootstrap: the AWS steps against scripted clients, and the local-config registration.

#include <gtest/gtest.h>

#include <map>

#include "kelvora/bootstrap/aws.hpp"
#include "kelvora/bootstrap/local_config.hpp"
#include "kelvora/bootstrap/registration.hpp"
#include "kelvora/cloud/aws/sdk/errors.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/state/discovery.hpp"
#include "platform/test_support.hpp"

namespace kelvora::bootstrap {
namespace {

namespace sdk = cloud::aws::sdk;
using kelvora::testing::ScopedEnv;
using kelvora::testing::TempDir;

// FakeSts reports this account unless a test supplies another identity. It shows up again in the
// default bucket name and as the expected owner of bucket calls.
constexpr const char* ACCOUNT = "111122223333";

/// Records every call as "Operation bucket owner=…" and fails the ones named in `refuse`.
struct Recorder {
  // The three fakes write to this one list, so a test can assert the order of calls across S3, SSM
  // and STS.
  std::vector<std::string> calls;
  std::map<std::string, std::string> refuse;  ///< operation -> AWS error code
  void call(const std::string& operation, const std::string& detail) {
    // The call is logged before it may be refused, so a refused operation still appears in the
    // list.
    calls.push_back(operation + " " + detail);
    // The HTTP status is 403 for any scripted code. A test that scripts "404" changes the error
    // code and not the status.
    if (auto it = refuse.find(operation); it != refuse.end()) throw sdk::AwsError(it->second, "refused " + operation, 403);
  }
};

// Turns bucket calls into log lines and returns fixed empty values for object calls, which leave
// no trace in the log. It keeps a reference to the recorder, so the recorder has to outlive it.
class FakeS3 final : public sdk::S3Client {
 public:
  // The region plays the part of the one configured on the client, which matters when the options
  // name none.
  explicit FakeS3(Recorder& r, std::optional<std::string> region) : r_(r), region_(std::move(region)) {}
  void head_bucket(const std::string& b, const sdk::ExpectedOwner& o) override { r_.call("HeadBucket", b + owner(o)); }
  // The " in region" suffix appears when a location constraint is passed, so leaving it out is
  // visible in the log.
  void create_bucket(const std::string& b, const std::optional<std::string>& c) override {
    r_.call("CreateBucket", b + (c ? " in " + *c : ""));
  }
  void put_public_access_block(const std::string& b, const sdk::PublicAccessBlock& s,
                               const sdk::ExpectedOwner& o) override {
    // One missing flag turns the entry into "partial", which then fails the exact comparison in
    // the tests.
    const bool all = s.block_public_acls && s.ignore_public_acls && s.block_public_policy && s.restrict_public_buckets;
    r_.call("PutPublicAccessBlock", b + (all ? " all" : " partial") + owner(o));
  }
  void put_bucket_encryption(const std::string& b, const std::string& a, const sdk::ExpectedOwner& o) override {
    r_.call("PutBucketEncryption", b + " " + a + owner(o));
  }
  void put_bucket_versioning(const std::string& b, const std::string& s, const sdk::ExpectedOwner& o) override {
    r_.call("PutBucketVersioning", b + " " + s + owner(o));
  }
  Value put_object(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  sdk::S3Object get_object(const std::string&, const std::string&) override { return {}; }
  Value list_objects_v2(const sdk::ListObjectsV2Request&) override { return Value::object(); }
  std::optional<std::string> region() const override { return region_; }

 private:
  // A call made without an expected owner is logged as "owner=none", so forgetting it cannot go
  // unnoticed.
  static std::string owner(const sdk::ExpectedOwner& o) { return " owner=" + o.value_or("none"); }
  Recorder& r_;
  std::optional<std::string> region_;
};

// Logs parameter writes with name, value, type, overwrite flag and description in one string, so a
// single comparison covers the request. Reads return an empty value and are not logged.
class FakeSsm final : public sdk::SsmClient {
 public:
  explicit FakeSsm(Recorder& r) : r_(r) {}
  Value get_parameter(const std::string&) override { return {}; }
  Value put_parameter(const sdk::PutParameterRequest& q) override {
    r_.call("PutParameter", q.name + "=" + q.value + " " + q.type + (q.overwrite == sdk::Overwrite::Yes ? " overwrite" : "") +
                                " [" + q.description.value_or("") + "]");
    return Value::object();
  }
  std::optional<std::string> region() const override { return std::nullopt; }

 private:
  Recorder& r_;
};

// Returns the identity the test scripted, unless the recorder refuses the call first by throwing.
class FakeSts final : public sdk::StsClient {
 public:
  explicit FakeSts(Recorder& r, Value answer) : r_(r), answer_(std::move(answer)) {}
  Value get_caller_identity() override {
    // The log entry ends in a space because there is no detail. Exact comparisons of the calls
    // must include that space.
    r_.call("GetCallerIdentity", "");
    return answer_;
  }
  std::optional<std::string> region() const override { return std::nullopt; }

 private:
  Recorder& r_;
  Value answer_;
};

// Runs the AWS bootstrap against the three fakes and keeps their shared recorder. Refusals have to
// be scripted before run() is called, and the log is read afterwards.
class AwsBootstrapTest : public ::testing::Test {
 protected:
  // Builds new fakes for each run but reuses the recorder, so a second run in one test adds to the
  // log unless the recorder is reset.
  BootstrapResult run(AwsBootstrapOptions options, std::optional<std::string> s3_region = std::nullopt,
                      Value identity = Value{{"Account", ACCOUNT}}) {
    options.s3 = std::make_shared<FakeS3>(recorder, std::move(s3_region));
    options.ssm = std::make_shared<FakeSsm>(recorder);
    options.sts = std::make_shared<FakeSts>(recorder, std::move(identity));
    return bootstrap_aws(options);
  }
  // Cuts each entry at its first space, which call() puts right after the operation name.
  std::vector<std::string> operations() const {
    std::vector<std::string> names;
    for (const auto& call : recorder.calls) names.push_back(call.substr(0, call.find(' ')));
    return names;
  }
  Recorder recorder;
};

TEST_F(AwsBootstrapTest, DryRunPlansThreeStepsAndOnlyReadsTheAccount) {
  const auto result = run({.region = "eu-west-1", .dry_run = true});
  EXPECT_TRUE(result.dry_run);
  EXPECT_TRUE(result.ok());
  // No bucket name is given, so it is built from the account: "kelvora-state-" plus 111122223333.
  EXPECT_EQ(result.bucket_uri, "s3://kelvora-state-111122223333/");
  EXPECT_EQ(result.steps,
            (std::vector<BootstrapStep>{
                {"create-bucket", "planned", "would create s3://kelvora-state-111122223333 in eu-west-1"},
                {"harden-bucket", "planned", "would enable public-access block, SSE-S3, versioning"},
                {"ssm-put-parameter", "planned", "would set /kelvora/state-bucket = s3://kelvora-state-111122223333/"}}));
  // Even a dry run needs the identity, since the planned bucket name contains the account.
  EXPECT_EQ(operations(), (std::vector<std::string>{"GetCallerIdentity"}));
}

TEST_F(AwsBootstrapTest, NewBucketIsCreatedHardenedAndRecordedWithTheOwnerOnEveryBucketCall) {
  // The code "404" from HeadBucket means that the bucket does not exist, which leads to
  // CreateBucket.
  recorder.refuse["HeadBucket"] = "404";
  const auto result = run({.bucket_name = "team-state", .region = "eu-west-1"});
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(result.bucket_uri, "s3://team-state/");
  EXPECT_EQ(result.steps, (std::vector<BootstrapStep>{
                              {"create-bucket", "ok", "created s3://team-state in eu-west-1"},
                              {"block-public-access", "ok", ""},
                              {"enable-encryption", "ok", "SSE-S3"},
                              {"enable-versioning", "ok", ""},
                              {"ssm-put-parameter", "ok", "/kelvora/state-bucket = s3://team-state/"}}));
  // The identity comes first because its account is the owner sent with the bucket calls, also
  // when the bucket name is given. CreateBucket carries no owner, and the parameter is written
  // last, after the bucket is set up.
  EXPECT_EQ(recorder.calls,
            (std::vector<std::string>{
                "GetCallerIdentity ", "HeadBucket team-state owner=111122223333", "CreateBucket team-state in eu-west-1",
                "PutPublicAccessBlock team-state all owner=111122223333",
                "PutBucketEncryption team-state AES256 owner=111122223333",
                "PutBucketVersioning team-state Enabled owner=111122223333",
                "PutParameter /kelvora/state-bucket=s3://team-state/ String overwrite [Kelvora state bucket URI "
                "(managed by `kelvora bootstrap`)]"}));
}

TEST_F(AwsBootstrapTest, LocationConstraintOnlyOutsideUsEast1) {
  struct Case {
    std::optional<std::string> option;
    std::optional<std::string> configured;
    std::string create;
  };
  // The option beats the client's region: "us-east-1" wins over "eu-west-1". With neither set, no
  // constraint is sent. S3 does not accept us-east-1 as a location constraint, so that region has
  // to be expressed by leaving it out.
  const Case cases[] = {
      {"us-east-1", "eu-west-1", "CreateBucket kelvora-state-111122223333"},
      {std::nullopt, std::nullopt, "CreateBucket kelvora-state-111122223333"},
      {std::nullopt, "eu-central-1", "CreateBucket kelvora-state-111122223333 in eu-central-1"},
      {"", "ap-south-1", "CreateBucket kelvora-state-111122223333 in ap-south-1"},
      {"eu-west-1", std::nullopt, "CreateBucket kelvora-state-111122223333 in eu-west-1"},
  };
  for (const auto& c : cases) {
    // Clears the log and the refusals of the previous case, otherwise index 2 below would still
    // point into the first run.
    recorder = {};
    recorder.refuse["HeadBucket"] = "404";
    run({.region = c.option}, c.configured);
    // Stops before an out-of-range index. Entries 0 and 1 are GetCallerIdentity and HeadBucket,
    // and entry 2 is the creation.
    ASSERT_GE(recorder.calls.size(), 3u);
    EXPECT_EQ(recorder.calls[2], c.create);
  }
}

TEST_F(AwsBootstrapTest, ExistingBucketIsSkippedAndSettingsReapplied) {
  // Nothing is refused, so HeadBucket succeeds and the bucket counts as existing.
  const auto result = run({});
  EXPECT_EQ(result.steps.front(),
            (BootstrapStep{"create-bucket", "skipped", "s3://kelvora-state-111122223333 already exists"}));
  EXPECT_EQ(result.steps.size(), 5u);
  EXPECT_EQ(operations(), (std::vector<std::string>{"GetCallerIdentity", "HeadBucket", "PutPublicAccessBlock",
                                                    "PutBucketEncryption", "PutBucketVersioning", "PutParameter"}));
}

TEST_F(AwsBootstrapTest, RefusedCreateEndsTheRunWithOneFailedStep) {
  // Another account's bucket of the guessed name: HeadBucket with our owner is refused,
  // CreateBucket says the name is taken, and nothing is recorded.
  recorder.refuse = {{"HeadBucket", "403"}, {"CreateBucket", "BucketAlreadyExists"}};
  // A 403 from HeadBucket does not end the run by itself. Creation is still tried, and its error
  // supplies the detail of the failed step.
  const auto result = run({});
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.steps, (std::vector<BootstrapStep>{
                              {"create-bucket", "failed", "BucketAlreadyExists: refused CreateBucket"}}));
  // After a failed creation no setting is applied and no parameter is written, so nothing points
  // at a bucket this account does not hold.
  EXPECT_EQ(operations(), (std::vector<std::string>{"GetCallerIdentity", "HeadBucket", "CreateBucket"}));
}

TEST_F(AwsBootstrapTest, OneRefusedHardeningStepDoesNotStopTheOthers) {
  recorder.refuse["PutBucketEncryption"] = "AccessDenied";
  const auto result = run({});
  EXPECT_FALSE(result.ok());
  ASSERT_EQ(result.steps.size(), 5u);
  // Index 0 is the skipped creation and index 1 the public-access block, so 2 is encryption.
  // Versioning and the parameter write at 3 and 4 still succeed, while the run as a whole is not
  // ok.
  EXPECT_EQ(result.steps[2], (BootstrapStep{"enable-encryption", "failed", "AccessDenied: refused PutBucketEncryption"}));
  EXPECT_EQ(result.steps[3].status, "ok");
  EXPECT_EQ(result.steps[4].status, "ok");
}

TEST_F(AwsBootstrapTest, MissingAccountIdRaises) {
  // Without an account there is neither a default bucket name nor an owner, so the run throws
  // instead of returning a failed step. This holds for a dry run too.
  for (const Value& identity : {Value::object(), Value{{"Account", ""}}, Value{{"Account", nullptr}}}) {
    recorder = {};
    try {
      run({.dry_run = true}, std::nullopt, identity);
      FAIL();
    } catch (const Error& error) {
      EXPECT_STREQ(error.what(), "STS GetCallerIdentity returned no account ID");
    }
  }
}

TEST(ShortStepErrorTest, FirstLineCutTo200OrTheKindAlone) {
  // The limit covers the kind as well: "AccessDenied: " takes 14 characters, so 186 of the 300 x's
  // remain.
  EXPECT_EQ(short_step_error(sdk::AwsError("AccessDenied", std::string(300, 'x'), 403)).size(), 200u);
  // Leading blanks go first, then the text is cut at the line break. A message of nothing but
  // whitespace leaves the kind without its colon.
  EXPECT_EQ(short_step_error(sdk::AwsError("AccessDenied", "  first\nsecond", 403)), "AccessDenied: first");
  EXPECT_EQ(short_step_error(sdk::AwsError("AccessDenied", "  \n ", 403)), "AccessDenied");
}

// Registers bucket URIs in a config file inside a temporary folder. Most tests pass an explicit
// path through write(), and the last one relies on the environment set up here.
class RegistrationTest : public ::testing::Test {
 protected:
  // HOME points into the temporary folder and the override is unset, so a default path cannot lead
  // to the developer's real config.
  void SetUp() override { env.set("HOME", (dir / "home").string()).unset("KELVORA_CONFIG_HOME"); }
  std::filesystem::path config() const { return dir / "cfg" / "config.toml"; }
  // The first field is the dry-run switch, so false means that the file is really written.
  RegistrationOptions write() const { return {false, config()}; }

  TempDir dir;
  ScopedEnv env;
};

TEST_F(RegistrationTest, NewFileAndTrimmedUris) {
  const auto result = bootstrap_azure("  https://acct.blob.core.windows.net/scans \n", write());
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(result.bucket_uri, "https://acct.blob.core.windows.net/scans");
  EXPECT_EQ(result.steps, (std::vector<BootstrapStep>{
                              {"register-local-config", "ok",
                               "wrote [bucket].azure = 'https://acct.blob.core.windows.net/scans' to " +
                                   config().string()}}));
  // A second provider is added to the same table after the first one. The trailing slash of the
  // URI is kept as given.
  bootstrap_gcp("gs://g/", write());
  EXPECT_EQ(files::read(config()), "[bucket]\nazure = \"https://acct.blob.core.windows.net/scans\"\ngcp = \"gs://g/\"\n");
}

TEST_F(RegistrationTest, DryRunWritesNothing) {
  const auto result = bootstrap_gcp("gs://b/team", {true, config()});
  EXPECT_TRUE(result.dry_run);
  EXPECT_EQ(result.steps, (std::vector<BootstrapStep>{
                              {"register-local-config", "planned", "would write [bucket].gcp = 'gs://b/team'"}}));
  // The planned step is reported without creating the file.
  EXPECT_FALSE(std::filesystem::exists(config()));
}

TEST_F(RegistrationTest, MalformedUrisRaiseAndWriteNothing) {
  // Turns the thrown message into a string to compare. Another exception type is not caught here
  // and would fail the test.
  const auto message = [&](const auto& call) -> std::string {
    try {
      call();
    } catch (const InvalidArgumentError& error) {
      return error.what();
    }
    return "no error";
  };
  // The message quotes the URI after trimming, so the blanks around the input are absent from it.
  EXPECT_EQ(message([&] { bootstrap_azure(" http://a.blob.core.windows.net/c ", write()); }),
            "azure --uri must look like https://<account>.blob.core.windows.net/<container> (got "
            "'http://a.blob.core.windows.net/c')");
  EXPECT_EQ(message([&] { bootstrap_azure("https://a.example.com/c", write()); }),
            "azure --uri must look like https://<account>.blob.core.windows.net/<container> (got "
            "'https://a.example.com/c')");
  EXPECT_EQ(message([&] { bootstrap_gcp(" s3://b ", write()); }), "gcp --uri must start with gs:// (got 's3://b')");
  EXPECT_FALSE(std::filesystem::exists(config()));
}

TEST_F(RegistrationTest, ExistingTablesAndEntriesKeepTheirPlaces) {
  files::write_atomic(config(), "# hand edited\n[bucket]\naws = \"s3://kelvora-state-1/\"\n\n[team]\nowner = \"ops\"\n");
  bootstrap_gcp("gs://g", write());
  // The new key goes to the end of its own table, ahead of [team]. The comment line is not carried
  // over, since the rewritten file holds just tables and entries.
  EXPECT_EQ(files::read(config()),
            "[bucket]\naws = \"s3://kelvora-state-1/\"\ngcp = \"gs://g\"\n\n[team]\nowner = \"ops\"\n");
  // Re-registering replaces the entry in place.
  bootstrap_azure("https://x.blob.core.windows.net/c", write());
  bootstrap_gcp("gs://h", write());
  // The gcp entry keeps its place between aws and azure although azure was added before the second
  // gcp registration.
  EXPECT_EQ(files::read(config()),
            "[bucket]\naws = \"s3://kelvora-state-1/\"\ngcp = \"gs://h\"\nazure = "
            "\"https://x.blob.core.windows.net/c\"\n\n[team]\nowner = \"ops\"\n");
  // A file without a bucket table gets it last.
  files::write_atomic(config(), "[team]\nowner = \"ops\"\n");
  bootstrap_gcp("gs://g", write());
  EXPECT_EQ(files::read(config()), "[team]\nowner = \"ops\"\n\n[bucket]\ngcp = \"gs://g\"\n");
}

TEST_F(RegistrationTest, FilesTheWriterCannotKeepAreRefusedByteForByte) {
  struct Case {
    const char* text;
    const char* detail;  ///< empty: "refusing to overwrite unparseable config at {path}"
  };
  // The first two texts do not parse. The others are valid TOML but hold something other than
  // tables of strings, and a bad value in an unrelated table such as [limits] is enough to refuse
  // the write.
  const Case cases[] = {
      {"[bucket\naws = 1\n", ""},
      {"not toml at all = = =\n", ""},
      {"name = \"top-level string\"\n[bucket]\naws = \"s3://x/\"\n", "local config section [name] must be a table"},
      {"[bucket]\naws = 5\n", "local config key [bucket].aws must be a string, got integer"},
      {"[bucket]\naws = \"s3://x/\"\n[limits]\nmax = 1.5\n", "local config key [limits].max must be a string, got floating"},
      {"bucket = \"gs://old\"\n", "local config section [bucket] must be a table"},
  };
  for (const auto& c : cases) {
    files::write_atomic(config(), c.text);
    const auto result = bootstrap_gcp("gs://g", write());
    EXPECT_FALSE(result.ok()) << c.text;
    ASSERT_EQ(result.steps.size(), 1u);
    const std::string expected =
        *c.detail ? c.detail : "refusing to overwrite unparseable config at " + config().string();
    EXPECT_EQ(result.steps[0], (BootstrapStep{"register-local-config", "failed", expected})) << c.text;
    EXPECT_EQ(files::read(config()), c.text);
    // One entry in the folder means that the refused write left no temporary file beside the
    // config.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config().parent_path()), {}), 1);
  }
}

TEST_F(RegistrationTest, QuotesAndControlCharactersRoundTripThroughDiscovery) {
  // The hex escape stops at "y" because that is no hex digit. A letter from a to f in its place
  // would become part of the escape.
  const std::string uri = "gs://b/we\"ird\\path\tx\x01y";
  bootstrap_gcp(uri, write());
  EXPECT_EQ(files::read(config()), "[bucket]\ngcp = \"gs://b/we\\\"ird\\\\path\\tx\\u0001y\"\n");
  // Reading back through discovery shows that the writer's escapes and the reader agree.
  EXPECT_EQ(state::discover_state_bucket("gcp", {config(), nullptr}).uri, uri);

  // Keys that are not bare are quoted the same way.
  files::write_atomic(config(), "[\"odd section\"]\n\"a key\" = \"v\"\n");
  bootstrap_gcp("gs://g", write());
  EXPECT_EQ(files::read(config()), "[\"odd section\"]\n\"a key\" = \"v\"\n\n[bucket]\ngcp = \"gs://g\"\n");
}

TEST_F(RegistrationTest, DefaultPathFollowsTheConfigHome) {
  // The tilde resolves against the HOME set in SetUp, which keeps the path inside the temporary
  // folder.
  env.set("KELVORA_CONFIG_HOME", "~/kv");
  EXPECT_EQ(default_config_path(), dir / "home" / "kv" / "config.toml");
  // The return value is the path that was written, here the default one because no path is passed.
  EXPECT_EQ(upsert_local_bucket_uri("gcp", " gs://x "), dir / "home" / "kv" / "config.toml");
  EXPECT_EQ(files::read(dir / "home" / "kv" / "config.toml"), "[bucket]\ngcp = \"gs://x\"\n");
  // An unknown provider is refused with an exception and not stored as a new key.
  EXPECT_THROW(upsert_local_bucket_uri("oracle", "x"), InvalidArgumentError);
}

}  // namespace
}  // namespace kelvora::bootstrap
