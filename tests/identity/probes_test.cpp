// The three identity probes: the short failure texts, the fields read on success, and the
// promise never to throw or to show a secret.

#include <gtest/gtest.h>

#include "cloud/aws/sdk/aws_test_support.hpp"
#include "identity/identity_test_support.hpp"
#include "kelvora/cloud/aws/sdk/errors.hpp"
#include "kelvora/cloud/gcp/sdk/errors.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/identity/aws.hpp"
#include "kelvora/identity/azure.hpp"
#include "kelvora/identity/gcp.hpp"
#include "kelvora/identity/whoami.hpp"

namespace kelvora::identity {
namespace {

using kelvora::testing::AZ_ACCOUNT_JSON;
using kelvora::testing::AZ_NOT_LOGGED_IN;
using kelvora::testing::IdentityEnvTest;

constexpr const char* AWS_NO_CREDENTIALS = "no AWS credentials found (run `aws sso login` or `aws configure`)";
constexpr const char* AWS_EXPIRED = "AWS credentials expired (run `aws sso login`)";
constexpr const char* AZ_SIGNED_OUT = "not logged in to Azure (run `az login`)";
constexpr const char* GCP_NO_CREDENTIALS = "no GCP credentials found (run `gcloud auth application-default login`)";

class ThrowingSts final : public cloud::aws::sdk::StsClient {
 public:
  explicit ThrowingSts(std::function<void()> fail) : fail_(std::move(fail)) {}
  Value get_caller_identity() override {
    fail_();
    return Value::object();
  }
  std::optional<std::string> region() const override { return "eu-west-1"; }

 private:
  std::function<void()> fail_;
};

class AnsweringSts final : public cloud::aws::sdk::StsClient {
 public:
  explicit AnsweringSts(Value answer) : answer_(std::move(answer)) {}
  Value get_caller_identity() override { return answer_; }
  std::optional<std::string> region() const override { throw Error("region unreadable"); }

 private:
  Value answer_;
};

// ---------------------------------------------------------------- AWS

TEST_F(IdentityEnvTest, AwsFailuresBecomeTheirShortForms) {
  using cloud::aws::sdk::AwsError;
  const std::string long_line(300, 'x');
  struct Case {
    std::function<void()> fail;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {[] { throw cloud::aws::sdk::NoCredentialsError(); }, AWS_NO_CREDENTIALS},
      {[] { throw Error("  Unable to locate credentials. You can configure credentials by running aws configure.  ", "Other"); },
       AWS_NO_CREDENTIALS},
      {[] { throw AwsError("ExpiredTokenException", "The security token included in the request is expired", 400); },
       AWS_EXPIRED},
      {[] { throw cloud::aws::sdk::SsoTokenError("The SSO session associated with this profile has EXPIRED"); },
       AWS_EXPIRED},
      {[] { throw AwsError("AccessDenied", "User is not authorized\nsecond line\nthird", 403); },
       "AccessDenied: User is not authorized"},
      {[long_line] { throw AwsError("Throttling", "\n  " + long_line + "\nmore", 400); },
       ("Throttling: " + long_line).substr(0, 200)},
      {[] { throw AwsError("InternalFailure", "   \n ", 500); }, "InternalFailure"},
      {[] { throw std::runtime_error("boom"); }, "RuntimeError: boom"},
      {[] { throw 42; }, "UnknownError"},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    const auto identity = identify_aws(std::make_shared<ThrowingSts>(c.fail));
    EXPECT_EQ(identity.error, c.expected);
    EXPECT_EQ(identity.provider, "aws");
    EXPECT_FALSE(identity.ok());
    EXPECT_FALSE(identity.tenant_id || identity.display_name || identity.principal || identity.home_region);
    ASSERT_NE(capture.find("aws_identify_failed"), nullptr);
    EXPECT_EQ(capture.find("aws_identify_failed")->level, log::Level::Info);
  }
  EXPECT_EQ(utf8_length(identify_aws(std::make_shared<ThrowingSts>(cases[5].fail)).error.value()), 200u);
}

TEST_F(IdentityEnvTest, AwsAnswerWithoutAccountOrArn) {
  EXPECT_EQ(identify_aws(std::make_shared<AnsweringSts>(Value{{"Arn", "arn:x"}})).error, "STS returned no account ID");
  EXPECT_EQ(identify_aws(std::make_shared<AnsweringSts>(Value{{"Account", nullptr}})).error,
            "STS returned no account ID");
  // No credentials for the alias lookup either: display name falls back to the account.
  const auto identity = identify_aws(std::make_shared<AnsweringSts>(Value{{"Account", "111122223333"}, {"Arn", ""}}));
  EXPECT_TRUE(identity.ok());
  EXPECT_EQ(identity.tenant_id, "111122223333");
  EXPECT_EQ(identity.display_name, "111122223333");
  EXPECT_EQ(identity.principal, std::nullopt);
  EXPECT_EQ(identity.home_region, std::nullopt);
}

TEST_F(IdentityEnvTest, AwsWithoutAnyCredentialsOnTheRealChain) {
  log::Capture capture;
  const auto identity = identify_aws();
  EXPECT_EQ(identity.error, AWS_NO_CREDENTIALS);
  EXPECT_EQ(capture.field("aws_identify_failed", "error"), "Unable to locate credentials");
}

// ---------------------------------------------------------------- Azure

TEST_F(IdentityEnvTest, AzureOutcomesOfAccountShow) {
  const std::string jwt = "eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9.eyJhdWQiOiJodHRwczovL21hbmFnZW1lbnQuYXp1cmUuY29tLyJ9.c2lnbmF0dXJlLXNpZ25hdHVyZS1zaWduYXR1cmU";
  std::string long_text;
  for (int i = 0; i < 60; ++i) long_text += "word ";
  struct Case {
    std::string out, err;
    int status;
    std::string expected_error;  // empty: signed in
  };
  const std::vector<Case> cases = {
      {"", AZ_NOT_LOGGED_IN, 1, AZ_SIGNED_OUT},
      {"", "WARNING: A few things\nERROR: Please run 'az login' to setup account.\n", 1, AZ_SIGNED_OUT},
      {"", "  \n", 1, "az account show failed"},
      {"", "", 3, "az account show failed"},
      {"", "ERROR: (SubscriptionNotFound) The subscription could not be found.\nCode: SubscriptionNotFound\n", 1,
       "ERROR: (SubscriptionNotFound) The subscription could not be found."},
      {"", "ERROR: " + long_text + "\n", 1, ("ERROR: " + long_text).substr(0, 200)},
      {"", "ERROR: AADSTS700082: refresh token " + jwt + " has expired\n", 1,
       "ERROR: AADSTS700082: refresh token *** has expired"},
      {"not json", "", 0, "unparseable az output: invalid JSON: Invalid value at line 1, column 2 (char 1)"},
      {"", "", 0, "az returned no subscription id"},
      {R"({"id": "", "name": "x"})", "", 0, "az returned no subscription id"},
      {"[1, 2]", "", 0, "az returned no subscription id"},
      {AZ_ACCOUNT_JSON, "", 0, ""},
  };
  for (const auto& c : cases) {
    fake_az(c.out, c.err, c.status);
    log::Capture capture;
    const auto identity = identify_azure();
    SCOPED_TRACE(c.err + c.out);
    EXPECT_EQ(identity.provider, "azure");
    if (c.expected_error.empty()) {
      EXPECT_TRUE(identity.ok());
      EXPECT_EQ(identity.tenant_id, "0b1f6471-1bf0-4dda-aec3-cb9272f09590");
      EXPECT_EQ(identity.display_name, "Contoso Production");
      EXPECT_EQ(identity.principal, "ops@contoso.example");
      EXPECT_EQ(identity.home_region, std::nullopt);
    } else {
      EXPECT_EQ(identity.error, c.expected_error);
      EXPECT_FALSE(identity.ok());
      EXPECT_EQ(identity.error->find(jwt.substr(0, 20)), std::string::npos);
    }
    EXPECT_TRUE(capture.events().empty()) << "a non-zero exit is not a launch failure";
  }
}

TEST_F(IdentityEnvTest, AzureAccountWithoutUserOrNameStillSignsIn) {
  fake_az(R"({"id": "sub-1", "name": "", "user": null})", "", 0);
  auto identity = identify_azure();
  EXPECT_TRUE(identity.ok());
  EXPECT_EQ(identity.display_name, std::nullopt);
  EXPECT_EQ(identity.principal, std::nullopt);
  fake_az(R"({"id": "sub-2", "name": "Dev"})", "", 0);
  identity = identify_azure();
  EXPECT_TRUE(identity.ok());
  EXPECT_EQ(identity.tenant_id, "sub-2");
  EXPECT_EQ(identity.principal, std::nullopt);
}

TEST_F(IdentityEnvTest, AzureNotInstalledOnAnEmptySearchPath) {
  const auto identity = identify_azure();
  EXPECT_EQ(identity.error,
            "`az` CLI not installed (install: https://learn.microsoft.com/cli/azure/install-azure-cli)");
}

class FailingRunner final : public platform::ProcessRunner {
 public:
  platform::ProcessResult run(const std::vector<std::string>&, std::optional<std::chrono::seconds>) override {
    throw Error("cannot create a pipe: Too many open files", "OSError");
  }
  int run_interactive(const std::vector<std::string>&) override { return 1; }
  std::optional<std::string> which(const std::string&) override { return "/usr/bin/az"; }
};

TEST_F(IdentityEnvTest, AzureLaunchFailureIsReportedAndLogged) {
  log::Capture capture;
  const auto identity = identify_azure(std::make_shared<FailingRunner>());
  EXPECT_EQ(identity.error, "failed to run az: cannot create a pipe: Too many open files");
  EXPECT_EQ(capture.field("azure_identify_failed", "error"), "cannot create a pipe: Too many open files");
}

TEST_F(IdentityEnvTest, RealAzWithAnEmptyConfigFolderReadsAsSignedOut) {
  // The Debian package's az, the one the search path below finds (the fixture's own search
  // path holds only its fake tools, so the peer is looked for where it is used).
  if (::access("/usr/bin/az", X_OK) != 0)
    GTEST_SKIP() << "peer missing: the Azure CLI at /usr/bin/az (Debian azure-cli; scripts/install-deps --test)";
  env.set("PATH", "/usr/bin:/bin");
  const auto identity = identify_azure();
  EXPECT_EQ(identity.error, AZ_SIGNED_OUT);
}

// ---------------------------------------------------------------- Google Cloud

TEST_F(IdentityEnvTest, GcpFailuresBecomeTheirShortForms) {
  struct Case {
    std::function<GcpSession()> loader;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {[]() -> GcpSession { throw cloud::gcp::sdk::DefaultCredentialsError("file is bad"); }, GCP_NO_CREDENTIALS},
      {[]() -> GcpSession { throw Error("Could Not Automatically Determine credentials", "Other"); },
       GCP_NO_CREDENTIALS},
      {[]() -> GcpSession { throw cloud::gcp::sdk::RefreshError("invalid_grant\nBad Request"); },
       "RefreshError: invalid_grant"},
      {[]() -> GcpSession { throw Error(" ", "GcpCredentialError"); }, "GcpCredentialError"},
      {[]() -> GcpSession { return {}; },
       "no GCP project bound to ADC (run `gcloud auth application-default set-quota-project <project>`)"},
      {[]() -> GcpSession { return {nullptr, ""}; },
       "no GCP project bound to ADC (run `gcloud auth application-default set-quota-project <project>`)"},
  };
  for (const auto& c : cases) {
    const auto identity = identify_gcp(c.loader);
    EXPECT_EQ(identity.error, c.expected);
    EXPECT_EQ(identity.provider, "gcp");
    EXPECT_FALSE(identity.ok());
  }
}

TEST_F(IdentityEnvTest, GcpWithoutAnyCredentials) {
  log::Capture capture;
  EXPECT_EQ(identify_gcp().error, GCP_NO_CREDENTIALS);
  const auto logged = capture.field("gcp_identify_failed", "error");
  ASSERT_TRUE(logged.is_string());
  EXPECT_NE(logged.get<std::string>().find("Could not automatically determine credentials"), std::string::npos);
}

TEST_F(IdentityEnvTest, GcpCredentialsFileThatIsAFolder) {
  env.set("GOOGLE_APPLICATION_CREDENTIALS", home.path().string());
  EXPECT_EQ(identify_gcp().error, GCP_NO_CREDENTIALS);
}

TEST_F(IdentityEnvTest, GcpUserCredentialsHaveNoPrincipalAndMakeNoCall) {
  int token_requests = 0;
  kelvora::testing::LoopbackServer token_endpoint;
  token_endpoint.server.Post("/token", [&](const httplib::Request&, httplib::Response& response) {
    ++token_requests;
    response.set_content(R"({"access_token": "ya29.x", "expires_in": 3600})", "application/json");
  });
  token_endpoint.start();
  const Value user{{"type", "authorized_user"},
                   {"client_id", "1234.apps.googleusercontent.com"},
                   {"client_secret", "d-FL95Q19q7MQmFpd7hHD0Ty"},
                   {"refresh_token", "1//0refresh-token-secret"},
                   {"quota_project_id", "billing-project"},
                   {"token_uri", token_endpoint.url("/token")}};
  files::write_atomic(home / "gcloud" / "application_default_credentials.json", json::write(user));
  log::Capture capture;
  auto identity = identify_gcp();
  EXPECT_TRUE(identity.ok()) << identity.error.value_or("");
  EXPECT_EQ(identity.tenant_id, "billing-project");
  EXPECT_EQ(identity.display_name, "billing-project");
  EXPECT_EQ(identity.principal, std::nullopt);

  env.set("GOOGLE_CLOUD_PROJECT", "env-project");
  identity = identify_gcp();
  EXPECT_EQ(identity.tenant_id, "env-project");
  EXPECT_EQ(token_requests, 0) << "identifying needs no token";
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(IdentityEnvTest, GcpMetadataServerOnLoopbackGivesTheServiceAccount) {
  kelvora::testing::LoopbackServer metadata;
  const auto flavored = [](const std::string& body) {
    return [body](const httplib::Request& request, httplib::Response& response) {
      if (request.get_header_value("Metadata-Flavor") != "Google") {
        response.status = 403;
        return;
      }
      response.set_header("Metadata-Flavor", "Google");
      response.set_content(body, "text/plain");
    };
  };
  metadata.server.Get("/", flavored("computeMetadata/\n"));
  metadata.server.Get("/computeMetadata/v1/project/project-id", flavored("vm-project"));
  metadata.server.Get("/computeMetadata/v1/instance/service-accounts/default/email",
                      flavored("scanner@vm-project.iam.gserviceaccount.com"));
  metadata.start();
  env.unset("NO_GCE_CHECK").set("GCE_METADATA_HOST", "127.0.0.1:" + std::to_string(metadata.port()));
  const auto identity = identify_gcp();
  EXPECT_TRUE(identity.ok()) << identity.error.value_or("");
  EXPECT_EQ(identity.tenant_id, "vm-project");
  EXPECT_EQ(identity.principal, "scanner@vm-project.iam.gserviceaccount.com");
}

// ---------------------------------------------------------------- together

TEST(TenantSummaryTest, OrderAndAnyOk) {
  CloudIdentity aws{.provider = "aws", .tenant_id = "1"};
  CloudIdentity azure = CloudIdentity::failure("azure", "x");
  CloudIdentity gcp{.provider = "gcp", .tenant_id = "p", .error = "both"};
  EXPECT_TRUE(aws.ok());
  EXPECT_FALSE(gcp.ok()) << "an error wins over a tenant";
  EXPECT_FALSE(CloudIdentity{.provider = "gcp"}.ok());
  TenantSummary summary{aws, azure, gcp};
  const auto list = summary.as_list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].provider, "aws");
  EXPECT_EQ(list[1].provider, "azure");
  EXPECT_EQ(list[2].provider, "gcp");
  EXPECT_TRUE(summary.any_ok());
  summary.aws = CloudIdentity::failure("aws", "no");
  EXPECT_FALSE(summary.any_ok());
  summary.gcp = CloudIdentity{.provider = "gcp", .tenant_id = "p"};
  EXPECT_TRUE(summary.any_ok());
}

TEST_F(IdentityEnvTest, WhoamiOnAMachineWithNoSessionProbesAllThree) {
  const auto summary = whoami();
  EXPECT_FALSE(summary.any_ok());
  EXPECT_EQ(summary.aws.error, AWS_NO_CREDENTIALS);
  EXPECT_EQ(summary.azure.error,
            "`az` CLI not installed (install: https://learn.microsoft.com/cli/azure/install-azure-cli)");
  EXPECT_EQ(summary.gcp.error, GCP_NO_CREDENTIALS);
}

}  // namespace
}  // namespace kelvora::identity
