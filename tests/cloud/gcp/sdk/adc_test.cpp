/*
 * Tests how default Google credentials are found and how the project id that goes with them is
 * chosen. The fixture holds a fake environment, temporary folders and a fake HTTP client, and
 * adc() turns the environment into lookup options. A test writes credential files, sets variables,
 * calls find_default_credentials and compares the source, file, type and project it returns. Files
 * and variables must be in place before the lookup, and the metadata server is asked only by tests
 * that first unset NO_GCE_CHECK.
 */
#include "kelvora/cloud/gcp/sdk/adc.hpp"

#include <gtest/gtest.h>

#include "cloud/gcp/sdk/gcp_test_support.hpp"
#include "kelvora/cloud/gcp/sdk/errors.hpp"
#include "kelvora/core/files.hpp"

namespace kelvora::cloud::gcp::sdk {
namespace {

using namespace testing;

/// Every test starts from an environment of its own with an empty HOME and no Google
/// variables, and never reaches a real metadata server: the lookup is either told to skip
/// it or given a fake HTTP client.
class AdcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", home.path().string());
    // Without this, a lookup that finds no file would go on to probe the metadata server through
    // the fake client.
    env.set("NO_GCE_CHECK", "true");
  }

  /// Lookup options that read `environment`.
  static AdcOptions adc(const FakeEnvironment& environment) {
    AdcOptions options;
    // Tests call adc() after their last change to the variables, so nothing here depends on
    // whether a reader made earlier would see later changes.
    options.environment = environment.reader();
    return options;
  }
  // Uses the fixture's own environment; the overload above lets the project test pass a changed
  // copy instead.
  AdcOptions adc() const { return adc(env); }

  // Spelled out by hand instead of calling gcloud_config_dir, so that the last test can compare
  // that function with an independent value. It holds only while CLOUDSDK_CONFIG is unset.
  std::filesystem::path gcloud_dir() const { return home.path() / ".config" / "gcloud"; }
  // Nothing here creates the folders first, so this relies on write_atomic making missing parents
  // below the empty home.
  void write_well_known(const Value& info) {
    files::write_atomic(gcloud_dir() / "application_default_credentials.json", json::write(info));
  }
  // Writes outside HOME, so the lookup can reach the file only through the returned path, once a
  // variable names it.
  std::filesystem::path write_key(const Value& info, const std::string& name = "key.json") {
    const auto path = keys / name;
    files::write_atomic(path, json::write(info));
    return path;
  }

  FakeEnvironment env;
  TempDir home;
  // The last test also uses this as an empty gcloud folder.
  TempDir keys;
  // Has no scripted replies; tests that use it expect the lookup to send nothing, since reading a
  // file needs no token request.
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
};

TEST_F(AdcTest, EnvironmentFileComesFirst) {
  // A decoy of another type: if the gcloud file won, the source, path and type checks below would
  // all fail.
  write_well_known(authorized_user_info());
  const auto key = write_key(service_account_info());
  env.set("GOOGLE_APPLICATION_CREDENTIALS", key.string());
  const auto found = find_default_credentials(http, adc());
  EXPECT_EQ(found.source, CredentialSource::EnvironmentFile);
  EXPECT_EQ(found.file, key);
  EXPECT_EQ(found.credentials->type(), CredentialType::ServiceAccount);
  EXPECT_EQ(found.project_id, "demo-project");
  EXPECT_EQ(found.project_source, "credentials");
  EXPECT_TRUE(http->requests.empty());
}

TEST_F(AdcTest, GcloudWellKnownFileUnderHomeOrCloudsdkConfig) {
  write_well_known(authorized_user_info());
  auto found = find_default_credentials(http, adc());
  EXPECT_EQ(found.source, CredentialSource::GcloudFile);
  EXPECT_EQ(found.file, gcloud_dir() / "application_default_credentials.json");
  EXPECT_EQ(found.credentials->type(), CredentialType::AuthorizedUser);

  // The user file under HOME stays in place, so the new path and the service-account type show
  // that CLOUDSDK_CONFIG takes precedence over HOME.
  TempDir other;
  files::write_atomic(other / "application_default_credentials.json",
                      json::write(service_account_info()));
  env.set("CLOUDSDK_CONFIG", other.path().string());
  found = find_default_credentials(http, adc());
  EXPECT_EQ(found.file, other / "application_default_credentials.json");
  EXPECT_EQ(found.credentials->type(), CredentialType::ServiceAccount);
}

TEST_F(AdcTest, ABadFileNamedByTheEnvironmentIsAnErrorNotAReasonToLookFurther) {
  // A usable fallback has to exist here; otherwise the lookup would fail anyway and the test would
  // not show that it stops at the named file.
  write_well_known(authorized_user_info());
  env.set("GOOGLE_APPLICATION_CREDENTIALS", (keys / "absent.json").string());
  try {
    find_default_credentials(http, adc());
    ADD_FAILURE();
  } catch (const DefaultCredentialsError& e) {
    EXPECT_EQ(e.kind(), "DefaultCredentialsError");
    EXPECT_NE(std::string(e.what()).find(
                  "absent.json' named by GOOGLE_APPLICATION_CREDENTIALS does not exist"),
              std::string::npos)
        << e.what();
  }
  Value bad = authorized_user_info();
  // This file exists and parses but lacks one field. The error must name that field without
  // quoting the secrets still in the document, such as the refresh token.
  bad.erase("client_secret");
  env.set("GOOGLE_APPLICATION_CREDENTIALS", write_key(bad).string());
  try {
    find_default_credentials(http, adc());
    ADD_FAILURE();
  } catch (const DefaultCredentialsError& e) {
    EXPECT_NE(std::string(e.what()).find("'client_secret'"), std::string::npos) << e.what();
    expect_no_secret(e.what());
  }
}

TEST_F(AdcTest, NothingFoundGivesTheStandardMessage) {
  // Must be created before the lookup so that any event logged during it is caught; the last check
  // expects none.
  log::Capture capture;
  try {
    find_default_credentials(http, adc());
    ADD_FAILURE();
  } catch (const DefaultCredentialsError& e) {
    const std::string text = e.what();
    EXPECT_TRUE(text.starts_with("Could not automatically determine credentials")) << text;
    EXPECT_NE(text.find(gcloud_dir().string()), std::string::npos) << text;
    EXPECT_NE(text.find("gcloud auth application-default login"), std::string::npos) << text;
  }
  EXPECT_TRUE(http->requests.empty()) << "NO_GCE_CHECK skips the metadata server";
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(AdcTest, MetadataServerWhenNoFileExists) {
  // Undoes the fixture's default so that the lookup goes past the missing files to the server.
  env.unset("NO_GCE_CHECK");
  env.set("GCE_METADATA_HOST", "127.0.0.1:8975");
  FakeHttpClient::Handler handler = [](const platform::HttpRequest& request) {
    // Refuses requests without the flavor header, so the lookup succeeds only if it sends the
    // header on its requests.
    if (header_of(request, "Metadata-Flavor") != "Google") return answer(403, "missing flavor");
    const std::string base = "http://127.0.0.1:8975";
    // The probe of the root path. The flavor header in the answer matters: the next test shows
    // that a 200 without it is not accepted.
    if (request.url == base + "/")
      return answer(200, "computeMetadata/\n", {{"Metadata-Flavor", "Google"}});
    if (request.url == base + "/computeMetadata/v1/project/project-id")
      return answer(200, "vm-project");
    // The trailing newline is deliberate; the address expected below has none, so the lookup has
    // to trim the body.
    if (request.url == base + "/computeMetadata/v1/instance/service-accounts/default/email")
      return answer(200, "vm-sa@vm-project.iam.gserviceaccount.com\n");
    return answer(404, "");
  };
  auto metadata = std::make_shared<FakeHttpClient>(handler);
  const auto found = find_default_credentials(metadata, adc());
  EXPECT_EQ(found.source, CredentialSource::MetadataServer);
  EXPECT_EQ(found.credentials->type(), CredentialType::ComputeEngine);
  EXPECT_EQ(found.credentials->service_account_email(), "vm-sa@vm-project.iam.gserviceaccount.com");
  EXPECT_EQ(found.project_id, "vm-project");
  EXPECT_EQ(found.file, std::filesystem::path{});
  // Covers the project and e-mail requests as well as the probe, so that none of them can hold up
  // the search longer than the probe limit.
  for (const auto& request : metadata->requests)
    EXPECT_LE(request.timeout, std::chrono::milliseconds(METADATA_PROBE_TIMEOUT)) << request.url;
}

TEST_F(AdcTest, NoMetadataServerWhenTheProbeFailsOrAnswersWithoutGoogleFlavor) {
  env.unset("NO_GCE_CHECK");
  // Names the server through GCE_METADATA_IP, where the previous test used GCE_METADATA_HOST, so
  // both variables are covered.
  env.set("GCE_METADATA_IP", "127.0.0.1:8976");
  const std::vector<std::function<void(FakeHttpClient&)>> probes = {
      [](FakeHttpClient& h) { h.fail("GET http://127.0.0.1:8976/ failed: timed out", true); },
      [](FakeHttpClient& h) { h.reply(200, "some other server"); },
  };
  for (const auto& probe : probes) {
    // A new client for each probe keeps the request count at zero before the lookup.
    auto client = std::make_shared<FakeHttpClient>();
    probe(*client);
    EXPECT_THROW(find_default_credentials(client, adc()), DefaultCredentialsError);
    // One request means no retry after a time-out and no further questions to a server that failed
    // the flavor check. ASSERT also guards the index below.
    ASSERT_EQ(client->requests.size(), 1u);
    EXPECT_EQ(client->requests[0].url, "http://127.0.0.1:8976/");
  }
}

TEST_F(AdcTest, ProjectComesFromVariablesThenCredentialsThenGcloud) {
  // One row of the precedence table. The setup function changes a copy of the environment and
  // fills the gcloud folder, and info becomes the credentials file. A project of nullopt goes with
  // an empty source.
  struct Case {
    std::string name;
    std::function<void(FakeEnvironment&, const std::filesystem::path& gcloud)> setup;
    Value info;
    std::optional<std::string> project;
    std::string source;
  };
  auto write = [](const std::filesystem::path& path, const std::string& text) {
    files::write_atomic(path, text);
  };
  const std::vector<Case> cases = {
      {"GOOGLE_CLOUD_PROJECT beats the key",
       [](FakeEnvironment& e, const auto&) {
         // Sets both variables, so the row also ranks GOOGLE_CLOUD_PROJECT above GCLOUD_PROJECT.
         e.set("GOOGLE_CLOUD_PROJECT", "env-project").set("GCLOUD_PROJECT", "legacy");
       },
       service_account_info(), "env-project", "GOOGLE_CLOUD_PROJECT"},
      {"GCLOUD_PROJECT", [](FakeEnvironment& e, const auto&) { e.set("GCLOUD_PROJECT", "legacy"); },
       service_account_info(), "legacy", "GCLOUD_PROJECT"},
      {"key project beats gcloud",
       [](FakeEnvironment& e, const auto&) { e.set("CLOUDSDK_CORE_PROJECT", "gcloud-env"); },
       service_account_info(), "demo-project", "credentials"},
      {"quota project of user credentials",
       [](FakeEnvironment& e, const auto&) { e.set("CLOUDSDK_CORE_PROJECT", "gcloud-env"); },
       authorized_user_info("quota-project"), "quota-project", "quota_project_id"},
      {"CLOUDSDK_CORE_PROJECT beats the configuration",
       [&](FakeEnvironment& e, const auto& g) {
         e.set("CLOUDSDK_CORE_PROJECT", "gcloud-env");
         write(g / "configurations" / "config_default", "[core]\nproject = from-config\n");
       },
       authorized_user_info(), "gcloud-env", "CLOUDSDK_CORE_PROJECT"},
      {"default configuration",
       [&](FakeEnvironment&, const auto& g) {
         // The project under [compute] and the comment line are traps: only the key inside [core]
         // counts, giving "from-config" and not "not-this".
         write(g / "configurations" / "config_default",
               "[compute]\nproject = not-this\n\n[core]\n# comment\naccount = "
               "me@example.com\nproject = from-config\n");
       },
       authorized_user_info(), "from-config", "gcloud configuration 'default'"},
      {"active configuration named by the folder",
       [&](FakeEnvironment&, const auto& g) {
         // The newline must be trimmed from the name, or config_work would not be found and the
         // source would not read 'work'.
         write(g / "active_config", "work\n");
         write(g / "configurations" / "config_default", "[core]\nproject = not-this\n");
         // Uses a colon where the other files use an equals sign; both separators must be read.
         write(g / "configurations" / "config_work", "[core]\nproject: work-project\n");
       },
       authorized_user_info(), "work-project", "gcloud configuration 'work'"},
      {"active configuration named by the environment",
       [&](FakeEnvironment& e, const auto& g) {
         write(g / "active_config", "work");
         e.set("CLOUDSDK_ACTIVE_CONFIG_NAME", "home");
         write(g / "configurations" / "config_home", "[core]\nproject = home-project\n");
       },
       authorized_user_info(), "home-project", "gcloud configuration 'home'"},
      {"legacy properties file",
       [&](FakeEnvironment&, const auto& g) { write(g / "properties", "[core]\nproject = old-style\n"); },
       authorized_user_info(), "old-style", "gcloud configuration 'default'"},
      {"configuration name that would leave the folder is ignored",
       [&](FakeEnvironment& e, const auto& g) {
         // Without the name check this would read <gcloud>/escape.
         std::filesystem::create_directories(g / "configurations" / "config_x");
         // The name is appended to "config_", giving configurations/config_x/../../escape. The two
         // parent steps lead from config_x to configurations and then to the gcloud folder, which
         // is why config_x has to exist for the path to resolve.
         e.set("CLOUDSDK_ACTIVE_CONFIG_NAME", "x/../../escape");
         write(g / "escape", "[core]\nproject = escaped\n");
       },
       authorized_user_info(), std::nullopt, ""},
      {"empty project value",
       [&](FakeEnvironment&, const auto& g) {
         // An empty value counts as no project, so the result is nullopt and not an empty string.
         write(g / "configurations" / "config_default", "[core]\nproject =\n");
       },
       authorized_user_info(), std::nullopt, ""},
      {"no project anywhere", [](FakeEnvironment&, const auto&) {}, authorized_user_info(), std::nullopt,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir config;
    // Works on a copy, so variables set by one row cannot reach the next; the folder is new for
    // each row too.
    FakeEnvironment scoped = env;
    // Moves both the credentials file and the configurations into this row's folder, away from
    // HOME.
    scoped.set("CLOUDSDK_CONFIG", config.path().string());
    files::write_atomic(config / "application_default_credentials.json", json::write(c.info));
    c.setup(scoped, config.path());
    const auto found = find_default_credentials(http, adc(scoped));
    EXPECT_EQ(found.project_id, c.project);
    EXPECT_EQ(found.project_source, c.source);
  }
}

TEST_F(AdcTest, GcloudHelpersFollowCloudsdkConfigAndHome) {
  EXPECT_EQ(gcloud_config_dir(env.reader()), gcloud_dir());
  EXPECT_EQ(gcloud_project(env.reader()), std::nullopt);
  // With no active_config file and no variable naming one, the configuration called default is
  // read.
  files::write_atomic(gcloud_dir() / "configurations" / "config_default", "[core]\nproject = p1\n");
  EXPECT_EQ(gcloud_project(env.reader()), "p1");
  // This folder is empty, so the project just written under HOME must no longer be found.
  env.set("CLOUDSDK_CONFIG", keys.path().string());
  EXPECT_EQ(gcloud_config_dir(env.reader()), keys.path());
  EXPECT_EQ(gcloud_project(env.reader()), std::nullopt);
  // With neither variable there is no base folder, and the result is an empty path, not an error.
  env.unset("CLOUDSDK_CONFIG").unset("HOME");
  EXPECT_EQ(gcloud_config_dir(env.reader()), std::filesystem::path{});
}

}  // namespace
}  // namespace kelvora::cloud::gcp::sdk
