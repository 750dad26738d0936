// The real HTTP client against loopback servers standing in for Google's token endpoint,
// the Compute Engine API and the metadata server.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "cloud/gcp/sdk/gcp_test_support.hpp"
#include "support/gate.hpp"
#include "kelvora/cloud/gcp/sdk/adc.hpp"
#include "kelvora/cloud/gcp/sdk/compute.hpp"
#include "kelvora/cloud/gcp/sdk/errors.hpp"
#include "kelvora/core/files.hpp"

namespace kelvora::cloud::gcp::sdk {
namespace {

using namespace testing;

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy configured on the developer's machine would otherwise see these requests.
    for (const char* name :
         {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
          "GOOGLE_CLOUD_PROJECT", "GCLOUD_PROJECT", "CLOUDSDK_CORE_PROJECT",
          "GOOGLE_APPLICATION_CREDENTIALS", "GCE_METADATA_IP"})
      env.unset(name);
    env.set("HOME", home.path().string()).set("CLOUDSDK_CONFIG", (home / "gcloud").string());
    env.set("NO_GCE_CHECK", "true");

    // Token endpoint: accepts a JWT-bearer assertion only if it verifies with the public
    // key and is addressed to this endpoint; accepts one refresh token.
    server.server.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      ++token_requests;
      const auto form = form_fields(req.body);
      bool accepted = false;
      if (form.count("assertion") != 0) {
        const auto jwt = decode_jwt(form.at("assertion"), test_key().public_pem);
        accepted = jwt.signature_valid && jwt.claims["aud"] == server.url("/token") &&
                   form.at("grant_type") == "urn:ietf:params:oauth:grant-type:jwt-bearer";
      } else if (form.count("refresh_token") != 0) {
        accepted = form.at("refresh_token") == "SECRET-refresh-token-1x//0gAbCdEf";
      }
      if (accepted) {
        res.set_content(token_answer("SECRET-access-token", 3600), "application/json");
      } else {
        res.status = 400;
        res.set_content(
            R"({"error": "invalid_grant", "error_description": "Invalid JWT Signature."})",
            "application/json");
      }
    });
    // Compute Engine zones in three pages, only for the token handed out above.
    server.server.Get(R"(/compute/v1/projects/([^/]+)/zones)", [](const httplib::Request& req,
                                                                  httplib::Response& res) {
      if (req.get_header_value("Authorization") != "Bearer SECRET-access-token") {
        res.status = 401;
        res.set_content(
            R"({"error": {"code": 401, "message": "Request had invalid authentication credentials.",)"
            R"( "status": "UNAUTHENTICATED"}})",
            "application/json");
        return;
      }
      if (req.matches[1] == "forbidden") {
        res.status = 403;
        res.set_content(
            R"({"error": {"code": 403, "message": "Required 'compute.zones.list' permission for )"
            R"('projects/forbidden'", "status": "PERMISSION_DENIED"}})",
            "application/json");
        return;
      }
      const std::string token = req.has_param("pageToken") ? req.get_param_value("pageToken") : "";
      if (token.empty()) {
        res.set_content(R"({"items": [{"name": "europe-west1-b"}], "nextPageToken": "p 2"})",
                        "application/json");
      } else if (token == "p 2") {
        res.set_content(R"({"items": [{"name": "europe-west1-c"}], "nextPageToken": "p3"})",
                        "application/json");
      } else {
        res.set_content(R"({"items": [{"name": "europe-west4-a"}]})", "application/json");
      }
    });
    server.server.Get("/slow/projects/p/zones",
                      [hold = late.holder()](const httplib::Request&, httplib::Response& res) {
                        hold();
                        res.set_content(R"({"items": []})", "application/json");
                      });
    server.start();
  }

  ClientOptions api(const std::string& path = "/compute/v1") const {
    ClientOptions options;
    options.endpoint = server.url(path);
    return options;
  }

  ScopedEnv env;
  TempDir home;
  LoopbackServer server;
  kelvora::testing::Gate late;  // the slow endpoint answers only once the client has given up
  std::atomic<int> token_requests{0};
};

std::vector<std::string> names_of(Pager pager) {
  std::vector<std::string> names;
  for (const Value& item : pager) names.push_back(item["name"].get<std::string>());
  return names;
}

TEST_F(LoopbackTest, ServiceAccountKeyFromTheEnvironmentListsEveryPage) {
  files::write_atomic(home / "key.json", json::write(service_account_info(server.url("/token"))));
  env.set("GOOGLE_APPLICATION_CREDENTIALS", (home / "key.json").string());
  const auto found = find_default_credentials();
  EXPECT_EQ(found.project_id, "demo-project");
  auto zones = make_zones_client(found.credentials, nullptr, api());
  EXPECT_EQ(names_of(zones->list("demo-project")),
            (std::vector<std::string>{"europe-west1-b", "europe-west1-c", "europe-west4-a"}));
  EXPECT_EQ(names_of(zones->list("demo-project")).size(), 3u);
  EXPECT_EQ(token_requests.load(), 1) << "the token is cached across listings";
}

TEST_F(LoopbackTest, UserCredentialsFromGcloudRefreshThroughTheOverriddenEndpoint) {
  files::write_atomic(home / "gcloud" / "application_default_credentials.json",
                      json::write(authorized_user_info("quota-project")));
  AdcOptions options;
  options.credentials.token_uri = server.url("/token");
  const auto found = find_default_credentials(nullptr, options);
  EXPECT_EQ(found.source, CredentialSource::GcloudFile);
  EXPECT_EQ(found.project_id, "quota-project");
  EXPECT_EQ(names_of(make_zones_client(found.credentials, nullptr, api())->list("p")).size(), 3u);
}

TEST_F(LoopbackTest, RefusalsAndTimeOutsGiveOneClearErrorWithoutSecrets) {
  log::Capture capture;
  // A key the token endpoint does not know: signed with another private key.
  const auto stranger = generate_rsa_key(1024);
  Value info = service_account_info(server.url("/token"));
  info["private_key"] = stranger.private_pem;
  auto unknown_key = ServiceAccountCredentials::from_info(info);
  try {
    make_zones_client(unknown_key, nullptr, api())->list("p");
    ADD_FAILURE();
  } catch (const RefreshError& e) {
    EXPECT_NE(std::string(e.what()).find("was refused: invalid_grant: Invalid JWT Signature."),
              std::string::npos)
        << e.what();
    expect_no_secret(e.what());
    EXPECT_EQ(std::string(e.what()).find(stranger.private_pem.substr(40, 30)), std::string::npos);
  }

  auto good = ServiceAccountCredentials::from_info(service_account_info(server.url("/token")));
  try {
    make_zones_client(good, nullptr, api())->list("forbidden");
    ADD_FAILURE();
  } catch (const GoogleApiError& e) {
    EXPECT_EQ(e.kind(), "PERMISSION_DENIED");
    EXPECT_STREQ(e.what(), "Required 'compute.zones.list' permission for 'projects/forbidden'");
    EXPECT_EQ(e.http_status(), 403);
  }

  ClientOptions slow = api("/slow");
  slow.timeout = std::chrono::milliseconds(300);
  auto sleeper = std::make_shared<RecordingSleeper>();
  slow.retry = kelvora::testing::recorded_retries(sleeper);
  try {
    make_zones_client(good, nullptr, slow)->list("p");
    ADD_FAILURE();
  } catch (const platform::HttpError& e) {
    EXPECT_TRUE(e.timed_out());
    EXPECT_EQ(e.kind(), "TimeoutError");
    EXPECT_TRUE(std::string(e.what()).starts_with("Compute Engine zones.list: ")) << e.what();
    expect_no_secret(e.what());
  }
  EXPECT_EQ(sleeper->delays().size(), static_cast<std::size_t>(platform::DEFAULT_MAX_ATTEMPTS - 1));
  expect_no_secret(all_log_text(capture));
}

TEST_F(LoopbackTest, MetadataServerGivesCredentialsProjectAndTokens) {
  LoopbackServer metadata;
  std::atomic<int> unflavoured{0};
  metadata.server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Metadata-Flavor") != "Google") {
      ++unflavoured;
      res.status = 403;
      return httplib::Server::HandlerResponse::Handled;
    }
    res.set_header("Metadata-Flavor", "Google");
    return httplib::Server::HandlerResponse::Unhandled;
  });
  metadata.server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "text/plain");
  });
  metadata.server.Get("/computeMetadata/v1/project/project-id",
                      [](const httplib::Request&, httplib::Response& res) {
                        res.set_content("vm-project", "text/plain");
                      });
  metadata.server.Get("/computeMetadata/v1/instance/service-accounts/default/email",
                      [](const httplib::Request&, httplib::Response& res) {
                        res.set_content("vm@vm-project.iam.gserviceaccount.com", "text/plain");
                      });
  metadata.server.Get("/computeMetadata/v1/instance/service-accounts/default/token",
                      [](const httplib::Request&, httplib::Response& res) {
                        res.set_content(token_answer("SECRET-access-token", 3500),
                                        "application/json");
                      });
  metadata.start();
  env.unset("NO_GCE_CHECK")
      .set("GCE_METADATA_HOST", "127.0.0.1:" + std::to_string(metadata.port()));

  const auto found = find_default_credentials();
  EXPECT_EQ(found.source, CredentialSource::MetadataServer);
  EXPECT_EQ(found.project_id, "vm-project");
  EXPECT_EQ(found.credentials->service_account_email(), "vm@vm-project.iam.gserviceaccount.com");
  EXPECT_EQ(
      names_of(make_zones_client(found.credentials, nullptr, api())->list("vm-project")).size(),
      3u);
  EXPECT_EQ(unflavoured.load(), 0);
}

}  // namespace
}  // namespace kelvora::cloud::gcp::sdk
