// State-bucket discovery: the SSM tier, the local configuration file and key naming.

#include "kelvora/state/discovery.hpp"

#include <gtest/gtest.h>

#include "kelvora/core/files.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/state/naming.hpp"
#include "platform/test_support.hpp"
#include "state/state_test_support.hpp"

namespace kelvora::state {
namespace {

using kelvora::testing::FakeSsm;
using kelvora::testing::ScopedEnv;
using kelvora::testing::TempDir;

// Fixture for bucket discovery. HOME points into a fresh temporary directory and
// KELVORA_CONFIG_HOME is unset, so a lookup of the default path cannot reach the real settings of
// whoever runs the tests. A test normally writes a config file, wraps its path and an SSM fake
// with with(), and checks the result of discover_state_bucket.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", (dir / "home").string()).unset("KELVORA_CONFIG_HOME");
  }
  // The file name is fixed, so a second call in the same test replaces the first text, which the
  // table-driven test relies on.
  std::filesystem::path write_config(const std::string& text) {
    const auto path = dir / "config.toml";
    files::write_atomic(path, text);
    return path;
  }
  // Without an explicit fake this makes a FakeSsm with no script, which throws ParameterNotFound.
  // The SSM tier then yields nothing and only the file at config can decide the outcome.
  DiscoveryOptions with(const std::filesystem::path& config, std::shared_ptr<FakeSsm> ssm = nullptr) {
    if (!ssm) ssm = std::make_shared<FakeSsm>();
    ssm_ = ssm;
    return {config, ssm};
  }

  // Declared before env and so destroyed after it: the directory that HOME points into outlives
  // the environment guard.
  TempDir dir;
  ScopedEnv env;
  std::shared_ptr<FakeSsm> ssm_;
};

TEST_F(DiscoveryTest, SsmParameterIsTrimmedAndWinsOverTheLocalFile) {
  // Both sources hold a bucket, so the result shows which one wins. The blanks and the newline
  // around the SSM text must be gone from the uri.
  const auto config = write_config("[bucket]\naws = \"s3://local/\"\n");
  const auto found = discover_state_bucket("aws", with(config, FakeSsm::holding("  s3://from-ssm/team \n")));
  EXPECT_EQ(found, (BucketLocation{"aws", "s3://from-ssm/team", "ssm"}));
}

TEST_F(DiscoveryTest, SsmValueThatIsNotS3IsLoggedAndTheLocalEntryServes) {
  const auto config = write_config("[bucket]\naws = \" s3://local/ \"\n");
  log::Capture capture;
  const auto found = discover_state_bucket("aws", with(config, FakeSsm::holding("gs://not-s3")));
  EXPECT_EQ(found, (BucketLocation{"aws", "s3://local/", "local-config"}));
  // ASSERT stops the test here if the event was not logged, since the field checks below would
  // then have nothing to look at.
  ASSERT_NE(capture.find("ssm_state_bucket_invalid_scheme"), nullptr);
  EXPECT_EQ(capture.field("ssm_state_bucket_invalid_scheme", "parameter"), "/kelvora/state-bucket");
  EXPECT_EQ(capture.field("ssm_state_bucket_invalid_scheme", "value"), "gs://not-s3");
}

TEST_F(DiscoveryTest, SsmFailureAndOddAnswersYieldNothing) {
  // In order: the call throws, the answer has no Parameter, Value is a number, Value is only
  // blanks, and Parameter is a string where an object is expected. Each must count as "no bucket
  // in SSM" and not escape as an error of its own.
  const std::vector<std::function<Value(const std::string&)>> answers = {
      [](const std::string&) -> Value { throw cloud::aws::sdk::AwsError("AccessDeniedException", "denied", 400); },
      [](const std::string&) { return Value::object(); },
      [](const std::string&) { return Value{{"Parameter", {{"Value", 7}}}}; },
      [](const std::string&) { return Value{{"Parameter", {{"Value", "   "}}}}; },
      [](const std::string&) { return Value{{"Parameter", "s3://x"}}; },
  };
  for (std::size_t i = 0; i < answers.size(); ++i) {
    auto ssm = std::make_shared<FakeSsm>();
    ssm->on_get = answers[i];
    log::Capture capture;
    // The config path does not exist, so once SSM yields nothing the search ends in
    // BucketNotFoundError. The index i tells which answer failed.
    EXPECT_THROW(discover_state_bucket("aws", with(dir / "missing.toml", ssm)), BucketNotFoundError) << i;
    // Exactly one request: neither a failure nor an odd answer is retried.
    EXPECT_EQ(ssm->get_calls, 1);
    // Only the first answer throws. The logged field carries the error's message, "denied", and
    // not its code, AccessDeniedException.
    if (i == 0) {
      EXPECT_EQ(capture.field("ssm_state_bucket_lookup_failed", "error"), "denied");
    }
  }
}

TEST_F(DiscoveryTest, AzureAndGcpNeverAskTheCloud) {
  // The unrelated table placed before [bucket] shows that the entry is found by table name and not
  // by position.
  const auto config = write_config("[other]\nx = \"y\"\n\n[bucket]\nazure = \"https://a.blob.core.windows.net/c\"\n"
                                   "gcp = \"gs://g/\"\n");
  // This fake would answer if asked. Both lookups share it, so the zero count at the end covers
  // azure and gcp together.
  auto ssm = FakeSsm::holding("s3://never");
  EXPECT_EQ(discover_state_bucket("azure", with(config, ssm)).uri, "https://a.blob.core.windows.net/c");
  EXPECT_EQ(discover_state_bucket("gcp", with(config, ssm)),
            (BucketLocation{"gcp", "gs://g/", "local-config"}));
  EXPECT_EQ(ssm->get_calls, 0);
}

TEST_F(DiscoveryTest, LocalEntriesThatNameNoBucket) {
  struct Case {
    const char* name;
    const char* text;
  };
  // Valid TOML throughout, but with no usable text at bucket.gcp. "[bucket.gcp]" makes the entry
  // itself a table, and "bucket = ..." makes the parent a string, so the lookup has to check the
  // type at both levels.
  const Case cases[] = {
      {"bucket is a string", "bucket = \"s3://x\"\n"},
      {"entry of spaces", "[bucket]\ngcp = \"   \"\n"},
      {"entry is a number", "[bucket]\ngcp = 5\n"},
      {"entry is a table", "[bucket.gcp]\nuri = \"gs://x\"\n"},
      {"empty bucket table", "[bucket]\n"},
      {"no bucket table", "[other]\ngcp = \"gs://x\"\n"},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    const auto config = write_config(c.text);
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(discover_state_bucket("gcp", with(config)), BucketNotFoundError) << c.name;
    // Silence is part of the rule: a file that parses but names no bucket gives no warning, unlike
    // the unreadable file in the next test. Reading the captured text also ends the capture, so
    // every case starts its own.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
  }
}

TEST_F(DiscoveryTest, UnreadableConfigWarnsOnceAndIsLeftAlone) {
  // The table header lacks its closing bracket, so the whole file fails to parse.
  const std::string broken = "[bucket\naws = \"s3://x\"\n";
  const auto config = write_config(broken);
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(discover_state_bucket("gcp", with(config)), BucketNotFoundError);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("warning: failed to read " + config.string() + ": ")) << err;
  // One newline means one warning line, so the parser's message must not spread over several
  // lines.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // Discovery only reads: the broken file must keep its exact bytes so that the user can repair
  // it.
  EXPECT_EQ(files::read(config), broken);

  // A folder where the file should be reads as unreadable, not as a crash.
  std::filesystem::create_directories(dir / "folder.toml");
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(discover_state_bucket("gcp", with(dir / "folder.toml")), BucketNotFoundError);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("warning: failed to read"), std::string::npos);
}

TEST_F(DiscoveryTest, NotFoundNamesTheProviderAndTheDefaultPath) {
  // Makes the default path differ from the missing.toml passed below, so the message can be seen
  // to name the default path and not the one that was searched.
  env.set("KELVORA_CONFIG_HOME", (dir / "cfg").string());
  try {
    discover_state_bucket("aws", with(dir / "missing.toml"));
    FAIL() << "nothing should be found";
  } catch (const BucketNotFoundError& error) {
    EXPECT_EQ(std::string(error.what()),
              "no Kelvora state bucket found for aws. Run `kelvora bootstrap` to create and tag one, or set "
              "[bucket].aws in " +
                  (dir / "cfg" / "config.toml").string());
    EXPECT_EQ(error.kind(), "BucketNotFoundError");
  }
}

TEST_F(DiscoveryTest, UnknownProviderLooksNothingUp) {
  auto ssm = FakeSsm::holding("s3://x");
  try {
    // Provider names are matched exactly here, so upper case is refused, whereas scan_key_for
    // below accepts "AWS" as "aws".
    discover_state_bucket("AWS", with(dir / "missing.toml", ssm));
    FAIL();
  } catch (const InvalidArgumentError& error) {
    EXPECT_STREQ(error.what(), "unknown provider 'AWS'; expected aws, azure, or gcp");
  }
  // A zero count shows that the name is checked before SSM is asked.
  EXPECT_EQ(ssm->get_calls, 0);
}

TEST_F(DiscoveryTest, DefaultPathFollowsTheVariableWithTildeExpansion) {
  const auto home = dir / "home";
  EXPECT_EQ(default_config_path(), home / ".kelvora" / "config.toml");
  env.set("KELVORA_CONFIG_HOME", "");
  EXPECT_EQ(default_config_path(), home / ".kelvora" / "config.toml");
  // A leading "~" is replaced by HOME, and config.toml goes straight into the named folder: the
  // ".kelvora" part belongs only to the fallback under HOME.
  env.set("KELVORA_CONFIG_HOME", "~/team/conf");
  EXPECT_EQ(default_config_path(), home / "team" / "conf" / "config.toml");
  env.set("KELVORA_CONFIG_HOME", "~");
  EXPECT_EQ(default_config_path(), home / "config.toml");
  env.set("KELVORA_CONFIG_HOME", "/etc/kv");
  EXPECT_EQ(default_config_path(), std::filesystem::path("/etc/kv/config.toml"));

  // Discovery without an explicit path reads the file the variable points at.
  env.set("KELVORA_CONFIG_HOME", "~/team");
  files::write_atomic(home / "team" / "config.toml", "[bucket]\ngcp = \"gs://team-bucket\"\n");
  auto ssm = std::make_shared<FakeSsm>();
  EXPECT_EQ(discover_state_bucket("gcp", {std::nullopt, ssm}).uri, "gs://team-bucket");
}

TEST(ScanKeyTest, FixedWidthUtcKeys) {
  using namespace std::chrono;
  // The fraction is one microsecond short of the next second, so the expected ":05Z" shows that it
  // is cut off and not rounded up to ":06Z".
  const Instant when = sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5} + microseconds{999999};
  EXPECT_EQ(scan_key_for("gcp", when), "scans/2026-01-02T03:04:05Z-gcp.json");
  EXPECT_EQ(scan_key_for("all", when), "scans/2026-01-02T03:04:05Z-all.json");
  // Fixed-width fields, largest unit first, make text order equal time order. The next check
  // repeats this across a year boundary.
  EXPECT_LT(scan_key_for("aws", when), scan_key_for("aws", when + seconds{1}));
  EXPECT_LT(scan_key_for("aws", sys_days{year{2025} / 12 / 31} + hours{23}), scan_key_for("aws", when));
}

TEST(ScanKeyTest, ProviderTextOutsideTheKnownNamesBecomesAll) {
  const Instant when{};
  // Known names are accepted in any letter case. Other text becomes "all" as a whole, so path
  // pieces and control characters do not reach the key, and " aws" shows that blanks are not
  // trimmed first.
  const std::pair<const char*, const char*> cases[] = {
      {"aws", "aws"}, {"AWS", "aws"},  {"Azure", "azure"}, {"GCP", "gcp"},      {"All", "all"},
      {"", "all"},    {"../../x", "all"}, {"aws/../x", "all"}, {"\x1b]0;pwned\x07", "all"}, {" aws", "all"},
      {"oracle", "all"},
  };
  for (const auto& [provider, expected] : cases) {
    EXPECT_EQ(scan_key_for(provider, when), std::string("scans/1970-01-01T00:00:00Z-") + expected + ".json")
        << provider;
  }
}

}  // namespace
}  // namespace kelvora::state
