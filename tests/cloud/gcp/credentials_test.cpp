// Service-account key checks and the credential test, on a fake HTTP client standing in
// for the token endpoint and Compute Engine.

#include "kelvora/cloud/gcp/credentials.hpp"

#include <gtest/gtest.h>

#include "cloud/gcp/sdk/gcp_test_support.hpp"

namespace kelvora::cloud::gcp {
namespace {

using sdk::testing::FakeHttpClient;
using sdk::testing::service_account_info;

std::string failure_of(const Value& key) {
  try {
    parse_service_account_json(key);
  } catch (const GcpCredentialError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(ParseServiceAccountJson, Messages) {
  Value wrong_type = {{"type", "authorized_user"}};
  Value missing = service_account_info();
  missing["private_key"] = "";
  missing.erase("token_uri");
  Value null_project = service_account_info();
  null_project["project_id"] = nullptr;
  Value no_type = service_account_info();
  no_type.erase("type");

  EXPECT_EQ(failure_of(Value("[1, 2]")), "Service account JSON must be a JSON object");
  EXPECT_EQ(failure_of(Value::array({1, 2})), "Service account JSON must be a JSON object");
  EXPECT_TRUE(failure_of(Value("{\"type\": ")).starts_with("Service account JSON is not valid JSON: "));
  EXPECT_EQ(failure_of(wrong_type), "Service account JSON must have type='service_account'");
  EXPECT_EQ(failure_of(no_type), "Service account JSON must have type='service_account'");
  EXPECT_EQ(failure_of(missing), "Service account JSON is missing required fields: private_key, token_uri");
  EXPECT_EQ(failure_of(null_project), "Service account JSON is missing required fields: project_id");

  // Text or map, the checked key comes back whole.
  const Value key = service_account_info();
  EXPECT_EQ(parse_service_account_json(key), key);
  EXPECT_EQ(parse_service_account_json(Value(key.dump())), key);
}

TEST(ParseServiceAccountJson, ErrorsNeverQuoteTheKey) {
  Value key = service_account_info();
  key.erase("client_email");
  std::string text = key.dump();
  sdk::testing::expect_no_secret(failure_of(key));
  sdk::testing::expect_no_secret(failure_of(Value(text.substr(0, text.size() - 1))));
}

TEST(BuildCredentials, CloudPlatformScopeOnly) {
  const auto credentials = build_credentials(service_account_info());
  EXPECT_EQ(credentials->scopes(), std::vector<std::string>{"https://www.googleapis.com/auth/cloud-platform"});
  EXPECT_EQ(credentials->project_id(), "demo-project");
}

class CredentialTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
  CredentialTestOptions options() {
    CredentialTestOptions o;
    o.credentials.http = http;
    return o;
  }
};

TEST_F(CredentialTest, ListsEveryRegionOfTheKeysProject) {
  http->reply(200, sdk::testing::token_answer());
  http->reply(200, R"({"items": [{"name": "europe-west1"}], "nextPageToken": "t2"})");
  http->reply(200, R"({"nextPageToken": ""})");
  const auto result = test_gcp_credentials(service_account_info(), options());
  EXPECT_EQ(result, (Value{{"status", "ok"}, {"project", "demo-project"},
                           {"service_account", "scanner@demo-project.iam.gserviceaccount.com"}}));
  ASSERT_EQ(http->requests.size(), 3u);
  EXPECT_EQ(http->requests[1].url,
            "https://compute.googleapis.com/compute/v1/projects/demo-project/regions");
  EXPECT_EQ(http->requests[2].url,
            "https://compute.googleapis.com/compute/v1/projects/demo-project/regions?pageToken=t2");
  EXPECT_EQ(sdk::testing::header_of(http->requests[1], "Authorization"), "Bearer SECRET-access-token");
}

TEST_F(CredentialTest, RefusedListingOrTokenBecomesOneCredentialError) {
  http->reply(200, sdk::testing::token_answer());
  http->reply(403, R"({"error": {"code": 403, "status": "PERMISSION_DENIED",
      "message": "Compute Engine API has not been used in project 1 before or it is disabled.",
      "errors": [{"reason": "accessNotConfigured"}]}})");
  http->reply(400, R"({"error": "invalid_grant", "error_description": "Invalid JWT Signature."})");
  for (int round = 0; round < 2; ++round) {
    try {
      test_gcp_credentials(service_account_info(), options());
      ADD_FAILURE() << "expected a failure";
    } catch (const GcpCredentialError& e) {
      const std::string message = e.what();
      EXPECT_TRUE(message.starts_with("GCP credential test failed: ")) << message;
      EXPECT_NE(message.find(round == 0 ? "disabled" : "Invalid JWT Signature"), std::string::npos)
          << message;
      sdk::testing::expect_no_secret(message);
    }
  }
}

TEST_F(CredentialTest, BadKeyFailsBeforeAnyRequest) {
  Value key = service_account_info();
  key["private_key"] = "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n";
  EXPECT_THROW(test_gcp_credentials(Value("{}"), options()), GcpCredentialError);
  EXPECT_THROW(test_gcp_credentials(key, options()), GcpCredentialError);
  EXPECT_TRUE(http->requests.empty());
}

}  // namespace
}  // namespace kelvora::cloud::gcp
