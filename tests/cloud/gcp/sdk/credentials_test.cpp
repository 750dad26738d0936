/*
 * Tests how service-account, user and metadata-server credentials get, cache and drop access
 * tokens, and how a JSON document or file becomes one of them. A test queues replies on a fake
 * HTTP client, builds credentials around it, calls access_token and inspects the recorded
 * requests. Building sends nothing, so replies need only be queued before the token is asked for.
 * A fixed clock makes assertion times and expiry exact. Failure tests also search error texts for
 * the marker secrets placed in the documents and replies.
 */
#include "kelvora/cloud/gcp/sdk/credentials.hpp"

#include <gtest/gtest.h>

#include "cloud/gcp/sdk/gcp_test_support.hpp"
#include "kelvora/cloud/gcp/sdk/errors.hpp"
#include "kelvora/core/files.hpp"

namespace kelvora::cloud::gcp::sdk {
namespace {

using namespace testing;
using std::chrono::seconds;

// Start time of every fixed clock below. Expected times are offsets from it, so results do not
// depend on when the tests run.
const Instant T0 = parse_iso("2025-05-01T09:00:00+00:00");

// Builds service-account credentials around one generated key, with a scripted client and a clock
// that tests can move.
class ServiceAccountTest : public ::testing::Test {
 protected:
  // Replaces the client and clock in the given options but keeps the rest, so a test can pass just
  // a token_uri. The clock is handed over as a plain pointer to a fixture member, so the
  // credentials must not be used after the fixture is gone.
  std::shared_ptr<ServiceAccountCredentials> make(CredentialOptions options = {}) {
    options.http = http;
    options.clock = &clock;
    return ServiceAccountCredentials::from_info(service_account_info(), std::move(options));
  }
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
  FixedClock clock{T0};
};

TEST_F(ServiceAccountTest, ExchangesASignedAssertionForAToken) {
  http->reply(200, token_answer());
  auto credentials = make();
  EXPECT_EQ(credentials->access_token(), "SECRET-access-token");

  // Stops the test here if nothing was sent, because the next line indexes the first request.
  ASSERT_EQ(http->requests.size(), 1u);
  const auto& request = http->requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://oauth2.googleapis.com/token");
  EXPECT_EQ(header_of(request, "Content-Type"), "application/x-www-form-urlencoded");
  const auto form = form_fields(request.body);
  EXPECT_EQ(form.at("grant_type"), "urn:ietf:params:oauth:grant-type:jwt-bearer");

  // Checking with the public half of the key shows that the assertion was signed with the private
  // key from the document.
  const auto jwt = decode_jwt(form.at("assertion"), test_key().public_pem);
  EXPECT_TRUE(jwt.signature_valid);
  // The kid comes from the document's private_key_id. Comparing whole objects also catches
  // unexpected extra fields, here and in the claims.
  EXPECT_EQ(jwt.header, (Value{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "test-key-id-0001"}}));
  // Issue time in whole seconds, taken from the fixed clock. The assertion runs 3600 seconds from
  // it, separate from the lifetime of the token received in exchange.
  const auto iat = std::chrono::duration_cast<seconds>(T0.time_since_epoch()).count();
  EXPECT_EQ(jwt.claims, (Value{{"iss", "scanner@demo-project.iam.gserviceaccount.com"},
                               {"scope", "https://www.googleapis.com/auth/cloud-platform"},
                               {"aud", "https://oauth2.googleapis.com/token"},
                               {"iat", iat},
                               {"exp", iat + 3600}}));
  // The default answer grants 3599 seconds, so a token fetched at 09:00:00 expires at 09:59:59.
  // The stored expiry is the full lifetime, without the safety margin.
  EXPECT_EQ(credentials->token_expiry(), T0 + seconds(3599));
}

TEST_F(ServiceAccountTest, ReadsIdentityAndProjectFromTheKey) {
  auto credentials = make();
  EXPECT_EQ(credentials->type(), CredentialType::ServiceAccount);
  EXPECT_EQ(credentials->service_account_email(), "scanner@demo-project.iam.gserviceaccount.com");
  EXPECT_EQ(credentials->signer_email(), "scanner@demo-project.iam.gserviceaccount.com");
  EXPECT_EQ(credentials->project_id(), "demo-project");
  // The key document has no quota project, which is reported as empty text; the scope list falls
  // back to the cloud platform scope.
  EXPECT_EQ(credentials->quota_project_id(), "");
  EXPECT_EQ(credentials->scopes(), std::vector<std::string>{std::string(CLOUD_PLATFORM_SCOPE)});
  EXPECT_TRUE(http->requests.empty()) << "reading the identity must not call out";
}

TEST_F(ServiceAccountTest, CachesTheTokenUntilShortlyBeforeItExpires) {
  // Two replies with different tokens, used in order, so the returned text shows whether a second
  // exchange took place.
  http->reply(200, token_answer("SECRET-access-token", 3600));
  http->reply(200, token_answer("second-token", 3600));
  auto credentials = make();
  EXPECT_EQ(credentials->access_token(), "SECRET-access-token");
  // The token now has the margin plus one second left, so it still comes from the cache and the
  // request count stays at one.
  clock.set(T0 + seconds(3600) - TOKEN_EXPIRY_MARGIN - seconds(1));
  EXPECT_EQ(credentials->access_token(), "SECRET-access-token");
  EXPECT_EQ(http->requests.size(), 1u);
  // Exactly the margin is left, and that already counts as expired: the boundary itself triggers a
  // new exchange.
  clock.set(T0 + seconds(3600) - TOKEN_EXPIRY_MARGIN);
  EXPECT_EQ(credentials->access_token(), "second-token");
  EXPECT_EQ(http->requests.size(), 2u);

  // Dropping the token clears its expiry too, so callers see nullopt until the next exchange.
  credentials->invalidate_token();
  EXPECT_EQ(credentials->token_expiry(), std::nullopt);
}

TEST_F(ServiceAccountTest, TokenEndpointOverrideAndScopesReachTheAssertion) {
  http->reply(200, token_answer());
  CredentialOptions options;
  // Takes the place of the endpoint in the key document. Plain HTTP is accepted here because the
  // host is loopback; the next test covers the refusals.
  options.token_uri = "http://127.0.0.1:9/token";
  // The credentials returned by with_scopes must keep the client, clock and endpoint override, or
  // the request below would not be recorded at this address.
  auto credentials = make(options)->with_scopes({"scope-a", "scope-b"});
  credentials->access_token();
  ASSERT_EQ(http->requests.size(), 1u);
  EXPECT_EQ(http->requests[0].url, "http://127.0.0.1:9/token");
  const auto jwt =
      decode_jwt(form_fields(http->requests[0].body).at("assertion"), test_key().public_pem);
  // The audience has to follow the override, since it names the endpoint that receives the
  // assertion. The scopes are joined by single spaces into one claim.
  EXPECT_EQ(jwt.claims["aud"], "http://127.0.0.1:9/token");
  EXPECT_EQ(jwt.claims["scope"], "scope-a scope-b");
}

TEST(CredentialOptionsTest, RefusesToSendCredentialsOverPlainHttpToAnotherHost) {
  // One URL fails for plain HTTP to a remote host, one for its scheme even though the host is
  // loopback, and one because it does not parse. An endpoint given as an option is refused while
  // the credentials are being built.
  for (const std::string uri :
       {"http://oauth2.example.com/token", "ftp://127.0.0.1/token", "not a url"}) {
    CredentialOptions options;
    options.token_uri = uri;
    EXPECT_THROW(ServiceAccountCredentials::from_info(service_account_info(), options),
                 InvalidArgumentError)
        << uri;
  }
  // The same rule holds for the endpoint a key file names.
  auto http = std::make_shared<FakeHttpClient>();
  // Unlike the option above, an endpoint named in the document does not stop the build; it is
  // refused on the first token request, before anything is sent.
  auto credentials = ServiceAccountCredentials::from_info(
      service_account_info("http://tokens.example.com/t"), options_with(http));
  EXPECT_THROW(credentials->access_token(), InvalidArgumentError);
  EXPECT_TRUE(http->requests.empty());
}

TEST(ServiceAccountInfo, NamesTheMissingFieldAndNeverTheKey) {
  struct Case {
    std::string drop;
    std::string expected;
  };
  for (const auto& [drop, expected] :
       std::vector<Case>{{"client_email", "'client_email'"}, {"private_key", "'private_key'"}}) {
    Value info = service_account_info();
    // Removes one required field at a time, so the error can be matched to the field that is
    // missing.
    info.erase(drop);
    try {
      ServiceAccountCredentials::from_info(info);
      ADD_FAILURE() << drop;
    } catch (const GcpCredentialError& e) {
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
  }
  Value broken = service_account_info();
  // The first 200 characters keep the PEM header and a few lines but no end marker, so the key
  // cannot be loaded. The fragment that known_secrets looks for starts after the header line and
  // one full line, near offset 93, and is 40 characters long, so it lies inside the kept part and
  // a quoted key would be caught.
  broken["private_key"] = test_key().private_pem.substr(0, 200);
  try {
    ServiceAccountCredentials::from_info(broken);
    ADD_FAILURE();
  } catch (const GcpCredentialError& e) {
    EXPECT_NE(std::string(e.what()).find("unusable"), std::string::npos) << e.what();
    expect_no_secret(e.what());
  }
  // An array has no fields to look up; it must give the same error type and not fail inside the
  // JSON access.
  EXPECT_THROW(ServiceAccountCredentials::from_info(Value::array()), GcpCredentialError);
}

TEST(AuthorizedUser, RefreshesWithTheRefreshTokenGrantAndCarriesTheQuotaProject) {
  auto http = std::make_shared<FakeHttpClient>();
  http->reply(200, token_answer());
  auto credentials = AuthorizedUserCredentials::from_info(authorized_user_info("billing-project"),
                                                          options_with(http));
  EXPECT_EQ(credentials->access_token(), "SECRET-access-token");
  ASSERT_EQ(http->requests.size(), 1u);
  // The user document names no endpoint, so the default one is used.
  EXPECT_EQ(http->requests[0].url, DEFAULT_TOKEN_URI);
  const auto form = form_fields(http->requests[0].body);
  // Compares the whole form, so a missing or an extra field fails. The slashes in the refresh
  // token also show that the value survives form encoding.
  EXPECT_EQ(form, (std::map<std::string, std::string>{
                      {"grant_type", "refresh_token"},
                      {"client_id", "764086051850-test.apps.googleusercontent.com"},
                      {"client_secret", "SECRET-client-secret-7781"},
                      {"refresh_token", "SECRET-refresh-token-1x//0gAbCdEf"}}));
  EXPECT_EQ(credentials->quota_project_id(), "billing-project");
  // User credentials carry no project or service account, and these are reported as empty text,
  // not as errors.
  EXPECT_EQ(credentials->project_id(), "");
  EXPECT_EQ(credentials->service_account_email(), "");
  EXPECT_EQ(credentials->signer_email(), "");

  Value incomplete = authorized_user_info();
  // A missing refresh token is reported while building, not later at the first token request.
  incomplete.erase("refresh_token");
  EXPECT_THROW(AuthorizedUserCredentials::from_info(incomplete), GcpCredentialError);
}

// Every way a token request can fail gives exactly one error of a clear kind, and neither
// its text nor any log line holds a secret.
TEST(TokenFailures, GiveOneClearErrorAndLeakNoSecret) {
  // One way to fail: script queues the bad reply or transport failure, kind is the expected error
  // kind, and expected is a piece of its message.
  struct Case {
    std::string name;
    std::function<void(FakeHttpClient&)> script;
    std::string kind;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"revoked refresh token",
       [](FakeHttpClient& h) {
         // The flat error form: a code and a description, which the message joins with a colon.
         h.reply(
             400,
             R"({"error": "invalid_grant", "error_description": "Token has been expired or revoked."})");
       },
       "RefreshError", "was refused: invalid_grant: Token has been expired or revoked."},
      {"google-style error",
       [](FakeHttpClient& h) {
         // The nested form: here error is an object, and the message uses its status and message
         // fields. The reader has to accept both shapes.
         h.reply(
             403,
             R"({"error": {"code": 403, "message": "Caller lacks permission", "status": "PERMISSION_DENIED"}})");
       },
       "RefreshError", "was refused: PERMISSION_DENIED: Caller lacks permission"},
      {"server error page",
       [](FakeHttpClient& h) { h.reply(503, "<html>SECRET-refresh-token-1x//0gAbCdEf</html>"); },
       "RefreshError", "failed with HTTP status 503"},
      {"malformed JSON holding the token",
       [](FakeHttpClient& h) { h.reply(200, R"({"access_token": "SECRET-access-token", )"); },
       "RefreshError", "answered with malformed JSON"},
      {"answer without token",
       [](FakeHttpClient& h) { h.reply(200, R"({"token_type": "Bearer"})"); }, "RefreshError",
       "answered without an access token"},
      {"array answer", [](FakeHttpClient& h) { h.reply(200, "[]"); }, "RefreshError",
       "not an object"},
      {"time-out",
       [](FakeHttpClient& h) {
         // The flag marks the failure as a time-out and decides the kind: true gives TimeoutError,
         // false in the next row gives ConnectionError.
         h.fail("POST https://oauth2.googleapis.com/token failed: timed out", true);
       },
       "TimeoutError", "the access-token request to https://oauth2.googleapis.com/token: POST"},
      {"refused connection",
       [](FakeHttpClient& h) {
         h.fail("POST https://oauth2.googleapis.com/token failed: refused", false);
       },
       "ConnectionError", "failed: refused"},
  };
  // Runs the whole table for both kinds of credentials, since they build different requests but
  // must report failures alike.
  for (const auto& kind_of_credentials : {"authorized_user", "service_account"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind_of_credentials) + ": " + c.name);
      // Has to exist before the credentials are built, so that log lines from building and from
      // the request are both searched.
      log::Capture capture;
      auto http = std::make_shared<FakeHttpClient>();
      c.script(*http);
      const Value info = std::string(kind_of_credentials) == "authorized_user"
                             ? authorized_user_info()
                             : service_account_info();
      auto credentials = credentials_from_info(info, options_with(http));
      try {
        credentials->access_token();
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        // The message must stay on one line so that it cannot break up a log.
        EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
        // Two of the scripted bodies, the 503 page and the cut-off JSON, hold marker secrets, so
        // an error that quoted the reply would fail here. The check also rejects text that looks
        // like a signed assertion.
        expect_no_secret(e.what());
        expect_no_secret(short_error(e));
      }
      expect_no_secret(all_log_text(capture));
      EXPECT_EQ(http->requests.size(), 1u) << "no retry of a token request";
      // A failed request must leave no expiry behind, or later calls could take it for a cached
      // token.
      EXPECT_EQ(credentials->token_expiry(), std::nullopt);
    }
  }
}

TEST(TokenLifetime, ReadsExpiresInAsNumberOrTextAndDefaultsWhenAbsent) {
  // A reply body and the lifetime it should give. A number and numeric text are both read, a
  // missing value takes the default, and a negative one becomes zero.
  struct Case {
    std::string body;
    seconds lifetime;
  };
  const std::vector<Case> cases = {
      {R"({"access_token": "t", "expires_in": 120})", seconds(120)},
      {R"({"access_token": "t", "expires_in": "1800"})", seconds(1800)},
      {R"({"access_token": "t"})", DEFAULT_TOKEN_LIFETIME},
      {R"({"access_token": "t", "expires_in": -5})", seconds(0)},
  };
  for (const auto& c : cases) {
    auto http = std::make_shared<FakeHttpClient>();
    http->reply(200, c.body);
    FixedClock clock{T0};
    auto credentials = credentials_from_info(authorized_user_info(), options_with(http, &clock));
    // Called only to store the expiry. It returns normally even for a lifetime of zero.
    credentials->access_token();
    // For example, 120 seconds gives 09:02:00, while -5 gives 09:00:00 and not a time before the
    // request.
    EXPECT_EQ(credentials->token_expiry(), T0 + c.lifetime) << c.body;
  }
}

TEST(ComputeEngine, FetchesTokensFromTheMetadataServer) {
  auto http = std::make_shared<FakeHttpClient>();
  http->reply(200, token_answer());
  FixedClock clock{T0};
  // Built directly from host, e-mail and project, without the probing that the default lookup
  // does, so the token request is the only one sent.
  ComputeEngineCredentials credentials(options_with(http, &clock), "127.0.0.1:8999",
                                       "vm-sa@demo.iam.gserviceaccount.com", "demo");
  EXPECT_EQ(credentials.access_token(), "SECRET-access-token");
  ASSERT_EQ(http->requests.size(), 1u);
  EXPECT_EQ(http->requests[0].method, "GET");
  EXPECT_EQ(http->requests[0].url,
            "http://127.0.0.1:8999/computeMetadata/v1/instance/service-accounts/default/token");
  EXPECT_EQ(header_of(http->requests[0], "Metadata-Flavor"), "Google");
  EXPECT_EQ(credentials.service_account_email(), "vm-sa@demo.iam.gserviceaccount.com");
  EXPECT_EQ(credentials.project_id(), "demo");

  http->reply(404, "not found");
  // Needed because the first token is still valid at the fixed time; without it the cached token
  // would be returned and the 404 never seen.
  credentials.invalidate_token();
  try {
    credentials.access_token();
    ADD_FAILURE();
  } catch (const RefreshError& e) {
    EXPECT_NE(
        std::string(e.what()).find("metadata server 127.0.0.1:8999 failed with HTTP status 404"),
        std::string::npos)
        << e.what();
  }
}

TEST(CredentialsFromInfo, DispatchesOnTypeAndRejectsOthers) {
  EXPECT_EQ(credentials_from_info(authorized_user_info())->type(), CredentialType::AuthorizedUser);
  EXPECT_EQ(credentials_from_info(service_account_info())->type(), CredentialType::ServiceAccount);
  // A type name that is well formed but not handled; the message must repeat it so that the user
  // can tell what was rejected.
  Value external = {{"type", "external_account"}};
  try {
    credentials_from_info(external);
    ADD_FAILURE();
  } catch (const GcpCredentialError& e) {
    EXPECT_NE(std::string(e.what()).find("'external_account' are not supported"), std::string::npos)
        << e.what();
  }
  // An object without a type and a value that is no object at all are both refused with the same
  // error type.
  EXPECT_THROW(credentials_from_info(Value::object()), GcpCredentialError);
  EXPECT_THROW(credentials_from_info(Value(3)), GcpCredentialError);
}

TEST(CredentialsFromFile, ReportsUnusableFilesAsDefaultCredentialsErrorsNamingTheFile) {
  TempDir dir;
  const auto path = dir / "creds.json";
  struct Case {
    std::string content;
    std::string expected;
  };
  // Valid JSON with one field missing, so the failure comes from building the credentials and not
  // from parsing.
  Value incomplete = authorized_user_info();
  incomplete.erase("client_id");
  const std::vector<Case> cases = {
      {R"({"type": "authorized_user", "refresh_token": "SECRET-refresh-token-1x//0gAbCdEf",)",
       "is not valid JSON"},
      {json::write(incomplete),
       "is unusable: authorized_user credentials has no 'client_id' field"},
      {R"({"type": "impersonated_service_account"})", "is unusable"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, so the path expected in the message stays the same.
    files::write_atomic(path, c.content);
    try {
      credentials_from_file(path);
      ADD_FAILURE() << c.content;
    } catch (const DefaultCredentialsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
      // The broken JSON holds a refresh token, so a parse error that quoted its input would fail
      // here.
      expect_no_secret(e.what());
    }
  }
  EXPECT_THROW(credentials_from_file(dir / "missing.json"), DefaultCredentialsError);
  // Good content at the same path loads, which shows that the failures above came from the content
  // and not from the location.
  files::write_atomic(path, json::write(service_account_info()));
  EXPECT_EQ(credentials_from_file(path)->type(), CredentialType::ServiceAccount);
}

}  // namespace
}  // namespace kelvora::cloud::gcp::sdk
