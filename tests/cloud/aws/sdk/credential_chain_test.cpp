#include "kelvora/cloud/aws/sdk/credential_chain.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "cloud/aws/sdk/aws_test_support.hpp"
#include "support/fake_process.hpp"
#include "kelvora/cloud/aws/sdk/crypto.hpp"
#include "kelvora/cloud/aws/sdk/errors.hpp"
#include "kelvora/cloud/aws/sdk/session.hpp"
#include "kelvora/cloud/aws/sdk/sts.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora::cloud::aws::sdk {
namespace {

using kelvora::testing::AwsEnvTest;
using kelvora::testing::leaks_none;
using kelvora::testing::LoopbackServer;
using kelvora::testing::RecordingSleeper;
using kelvora::testing::TEST_ACCESS_KEY;
using kelvora::testing::TEST_SECRET_KEY;

constexpr const char* ROLE_SECRET = "role/secret+value+0123456789";
constexpr const char* ROLE_TOKEN = "role-session-token-FwoGZXIvYXdzEXAMPLE";
constexpr const char* SSO_ACCESS_TOKEN = "sso-bearer-token-aoaAAAAAGExample";
constexpr const char* CONTAINER_TOKEN = "container-auth-token-Example";
constexpr const char* WEB_IDENTITY_TOKEN = "eyJhbGciOiJSUzI1NiJ9.web-identity.sig";

struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
  std::string authorization;
};

std::string iso_in(std::chrono::minutes from_now) {
  return format_iso_compact_z(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()) +
                              from_now);
}

/// One loopback server standing in for STS, the SSO portal, the container credential
/// endpoint and the instance metadata service.
class FakeAws {
 public:
  FakeAws() {
    auto& server = loopback.server;
    server.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::string prefix;
      if (req.body.find("Action=AssumeRoleWithWebIdentity") != std::string::npos) {
        if (req.has_header("Authorization") || req.body.find(WEB_IDENTITY_TOKEN) == std::string::npos) {
          res.status = 400;
          res.set_content(error_xml("InvalidIdentityToken", "bad web identity call"), "text/xml");
          return;
        }
        prefix = "AssumeRoleWithWebIdentity";
      } else if (req.body.find("Action=AssumeRole&") != std::string::npos) {
        if (assume_role_denied) {
          res.status = 403;
          res.set_content(error_xml("AccessDenied", "User is not authorized to perform: sts:AssumeRole"), "text/xml");
          return;
        }
        prefix = "AssumeRole";
      } else {
        res.status = 400;
        res.set_content(error_xml("InvalidAction", "unexpected"), "text/xml");
        return;
      }
      res.set_content("<" + prefix + "Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><" + prefix +
                          "Result><Credentials><AccessKeyId>ASIA" + prefix.substr(0, 10) +
                          "</AccessKeyId><SecretAccessKey>" + ROLE_SECRET + "</SecretAccessKey><SessionToken>" +
                          ROLE_TOKEN + "</SessionToken><Expiration>" + iso_in(std::chrono::minutes(60)) +
                          "</Expiration></Credentials></" + prefix + "Result></" + prefix + "Response>",
                      "text/xml");
    });
    server.Get("/federation/credentials", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      if (req.get_header_value("x-amz-sso_bearer_token") != SSO_ACCESS_TOKEN ||
          req.get_param_value("account_id") != "111122223333" || req.get_param_value("role_name") != "ReadOnly") {
        res.status = 401;
        res.set_content(R"({"message":"Session token not found or invalid"})", "application/json");
        return;
      }
      res.set_content(R"({"roleCredentials":{"accessKeyId":"ASIASSO","secretAccessKey":")" + std::string(ROLE_SECRET) +
                          R"(","sessionToken":")" + ROLE_TOKEN + R"(","expiration":4102444800000}})",
                      "application/json");
    });
    server.Get("/container", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      if (container_status != 200 || req.get_header_value("Authorization") != CONTAINER_TOKEN) {
        res.status = container_status != 200 ? container_status : 401;
        return;
      }
      res.set_content(metadata_json("ASIACONTAINER"), "application/json");
    });
    server.Put("/latest/api/token", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      if (req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds").empty()) {
        res.status = 400;
        return;
      }
      res.set_content("imds-session-token", "text/plain");
    });
    server.Get("/latest/meta-data/iam/security-credentials/", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      if (req.get_header_value("X-aws-ec2-metadata-token") != "imds-session-token") {
        res.status = 401;
        return;
      }
      res.set_content("kelvora-instance-role", "text/plain");
    });
    server.Get("/latest/meta-data/iam/security-credentials/kelvora-instance-role",
               [this](const httplib::Request& req, httplib::Response& res) {
                 record(req);
                 if (req.get_header_value("X-aws-ec2-metadata-token") != "imds-session-token") {
                   res.status = 401;
                   return;
                 }
                 res.set_content(R"({"Code":"Success",)" + metadata_json("ASIAINSTANCE").substr(1), "application/json");
               });
    loopback.start();
  }

  std::vector<SeenRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  LoopbackServer loopback;
  bool assume_role_denied = false;
  int container_status = 200;

 private:
  static std::string error_xml(const std::string& code, const std::string& message) {
    return "<ErrorResponse><Error><Type>Sender</Type><Code>" + code + "</Code><Message>" + message +
           "</Message></Error><RequestId>req-1</RequestId></ErrorResponse>";
  }
  static std::string metadata_json(const std::string& key) {
    return R"({"AccessKeyId":")" + key + R"(","SecretAccessKey":")" + ROLE_SECRET + R"(","Token":")" + ROLE_TOKEN +
           R"(","Expiration":")" + iso_in(std::chrono::minutes(60)) + R"("})";
  }
  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    requests_.push_back({req.method, req.path, req.body, req.get_header_value("Authorization")});
  }
  std::mutex mutex_;
  std::vector<SeenRequest> requests_;
};

class CredentialChainTest : public AwsEnvTest {
 public:
  Credentials resolve(std::optional<std::string> profile = std::nullopt) {
    SessionOptions options = session_options();
    options.sleeper = sleeper;
    options.profile = std::move(profile);
    Session session(options);
    return session.credentials();
  }

  /// The error text of a resolution that must fail, checked for leaks.
  template <class ErrorType>
  std::string failure() {
    try {
      resolve();
    } catch (const ErrorType& error) {
      EXPECT_TRUE(leaks_none(error.what(), secrets())) << error.what();
      return error.what();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "unexpected " << error_kind(error) << ": " << error.what();
      return {};
    }
    ADD_FAILURE() << "credentials were found";
    return {};
  }

  static std::vector<std::string> secrets() {
    return {TEST_SECRET_KEY, ROLE_SECRET, ROLE_TOKEN, SSO_ACCESS_TOKEN, CONTAINER_TOKEN, WEB_IDENTITY_TOKEN};
  }

  void enable_env_keys() {
    env.set("AWS_ACCESS_KEY_ID", "AKIDENVIRONMENT").set("AWS_SECRET_ACCESS_KEY", TEST_SECRET_KEY);
  }
  void enable_web_identity() {
    files::write_atomic(home / "web-token", std::string(WEB_IDENTITY_TOKEN) + "\n");
    env.set("AWS_WEB_IDENTITY_TOKEN_FILE", (home / "web-token").string())
        .set("AWS_ROLE_ARN", "arn:aws:iam::111122223333:role/web");
  }
  void enable_profile_keys() {
    write_credentials("[default]\naws_access_key_id = AKIDPROFILE\naws_secret_access_key = " +
                      std::string(TEST_SECRET_KEY) + "\n");
  }
  void enable_container() {
    env.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", fake.loopback.url("/container"))
        .set("AWS_CONTAINER_AUTHORIZATION_TOKEN", CONTAINER_TOKEN);
  }
  void enable_imds() {
    env.set("AWS_EC2_METADATA_DISABLED", "false").set("AWS_EC2_METADATA_SERVICE_ENDPOINT", fake.loopback.url());
  }
  void write_sso_token(const std::string& cache_key, std::chrono::minutes expires_in) {
    files::write_atomic(home / ".aws/sso/cache" / (sha1_hex(cache_key) + ".json"),
                        R"({"startUrl":"https://example.awsapps.com/start","region":"eu-west-1","accessToken":")" +
                            std::string(SSO_ACCESS_TOKEN) + R"(","expiresAt":")" + iso_in(expires_in) + R"("})");
  }

  void SetUp() override {
    AwsEnvTest::SetUp();
    env.set("AWS_ENDPOINT_URL_STS", fake.loopback.url()).set("AWS_ENDPOINT_URL_SSO", fake.loopback.url());
  }

  FakeAws fake;
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
};

TEST_F(CredentialChainTest, SourcesAreTriedInTheStandardOrder) {
  struct Case {
    const char* name;
    std::vector<void (CredentialChainTest::*)()> enable;
    std::string source;
    std::string access_key;
  };
  const std::vector<Case> cases = {
      {"all sources", {&CredentialChainTest::enable_env_keys, &CredentialChainTest::enable_web_identity,
                       &CredentialChainTest::enable_profile_keys, &CredentialChainTest::enable_container,
                       &CredentialChainTest::enable_imds},
       "env", "AKIDENVIRONMENT"},
      {"no env keys", {&CredentialChainTest::enable_web_identity, &CredentialChainTest::enable_profile_keys,
                       &CredentialChainTest::enable_container, &CredentialChainTest::enable_imds},
       "assume-role-with-web-identity", "ASIAAssumeRole"},
      {"profile first", {&CredentialChainTest::enable_profile_keys, &CredentialChainTest::enable_container,
                         &CredentialChainTest::enable_imds},
       "shared-credentials-file", "AKIDPROFILE"},
      {"container before imds", {&CredentialChainTest::enable_container, &CredentialChainTest::enable_imds},
       "container-role", "ASIACONTAINER"},
      {"imds last", {&CredentialChainTest::enable_imds}, "iam-role", "ASIAINSTANCE"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    env.unset("AWS_ACCESS_KEY_ID").unset("AWS_SECRET_ACCESS_KEY").unset("AWS_WEB_IDENTITY_TOKEN_FILE").unset("AWS_ROLE_ARN");
    env.unset("AWS_CONTAINER_CREDENTIALS_FULL_URI").unset("AWS_CONTAINER_AUTHORIZATION_TOKEN");
    env.set("AWS_EC2_METADATA_DISABLED", "true").unset("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    std::filesystem::remove(home / "aws-credentials");
    for (auto enable : test_case.enable) (this->*enable)();
    const Credentials credentials = resolve();
    EXPECT_EQ(credentials.source, test_case.source);
    EXPECT_EQ(credentials.access_key_id.substr(0, test_case.access_key.size()), test_case.access_key);
  }
}

// A profile the caller names (kelvora's --aws-profile) is read for its own credentials, as
// the AWS tools do: exported keys stand in for it no more. AWS_PROFILE changes nothing there.
TEST_F(CredentialChainTest, AProfileNamedByTheCallerIsReadEvenWithKeysExported) {
  enable_env_keys();
  write_credentials("[named]\naws_access_key_id = AKIDNAMED\naws_secret_access_key = " + std::string(TEST_SECRET_KEY) +
                    "\n");
  EXPECT_EQ(resolve("named").access_key_id, "AKIDNAMED");
  env.set("AWS_PROFILE", "named");
  EXPECT_EQ(resolve().access_key_id, "AKIDENVIRONMENT");
}

TEST_F(CredentialChainTest, EnvironmentKeysCarryTheSessionToken) {
  enable_env_keys();
  env.set("AWS_SESSION_TOKEN", "env-session-token");
  const auto credentials = resolve();
  EXPECT_EQ(credentials.access_key_id, "AKIDENVIRONMENT");
  EXPECT_EQ(credentials.secret_access_key, TEST_SECRET_KEY);
  EXPECT_EQ(credentials.session_token, "env-session-token");
  EXPECT_FALSE(credentials.expiration.has_value());
}

TEST_F(CredentialChainTest, ProfileSourcesResolveFromFixtureFiles) {
  const std::string script = (home / "creds helper.sh").string();
  files::write_atomic(script, std::string("#!/bin/sh\n[ \"$1\" = \"--role name\" ] || exit 9\n") +
                                  "echo '{\"Version\": 1, \"AccessKeyId\": \"AKIDPROCESS\", \"SecretAccessKey\": \"" +
                                  ROLE_SECRET + "\", \"SessionToken\": \"process-token\", \"Expiration\": \"" +
                                  iso_in(std::chrono::minutes(60)) + "\"}'\n");
  ::chmod(script.c_str(), 0755);
  write_sso_token("kelvora-sso", std::chrono::minutes(30));
  write_sso_token("https://legacy.awsapps.com/start", std::chrono::minutes(30));
  write_config(
      "[profile static-config]\naws_access_key_id = AKIDCONFIGFILE\naws_secret_access_key = x\nregion = eu-west-1\n\n"
      "[profile process]\ncredential_process = \"" + script + "\" \"--role name\"\n\n"
      "[profile both]\ncredential_process = /bin/false\n\n"
      "[profile role]\nrole_arn = arn:aws:iam::111122223333:role/admin\nsource_profile = base\nexternal_id = ext-1\n\n"
      "[profile chained]\nrole_arn = arn:aws:iam::111122223333:role/second\nsource_profile = role\n\n"
      "[profile container-role]\nrole_arn = arn:aws:iam::111122223333:role/ecs\ncredential_source = EcsContainer\n\n"
      "[profile web]\nrole_arn = arn:aws:iam::111122223333:role/web\nweb_identity_token_file = " +
      (home / "web-token").string() +
      "\n\n"
      "[sso-session kelvora-sso]\nsso_start_url = https://example.awsapps.com/start\nsso_region = eu-west-1\n\n"
      "[profile sso]\nsso_session = kelvora-sso\nsso_account_id = 111122223333\nsso_role_name = ReadOnly\n\n"
      "[profile legacy-sso]\nsso_start_url = https://legacy.awsapps.com/start\nsso_region = eu-west-1\n"
      "sso_account_id = 111122223333\nsso_role_name = ReadOnly\n");
  write_credentials("[session]\naws_access_key_id = AKIDSESSION\naws_secret_access_key = " + std::string(TEST_SECRET_KEY) +
                    "\naws_session_token = file-session-token\n\n[base]\naws_access_key_id = AKIDBASE\n"
                    "aws_secret_access_key = base-secret\n\n[both]\naws_access_key_id = AKIDBOTH\n"
                    "aws_secret_access_key = both-secret\n");
  files::write_atomic(home / "web-token", WEB_IDENTITY_TOKEN);
  enable_container();

  struct Case {
    const char* profile;
    const char* source;
    const char* access_key;
    const char* session_token;
  };
  const Case cases[] = {
      {"session", "shared-credentials-file", "AKIDSESSION", "file-session-token"},
      {"static-config", "config-file", "AKIDCONFIGFILE", ""},
      {"process", "custom-process", "AKIDPROCESS", "process-token"},
      {"both", "shared-credentials-file", "AKIDBOTH", ""},  // static keys before credential_process
      {"role", "assume-role", "ASIAAssumeRole", ROLE_TOKEN},
      {"chained", "assume-role", "ASIAAssumeRole", ROLE_TOKEN},
      {"container-role", "assume-role", "ASIAAssumeRole", ROLE_TOKEN},
      {"web", "assume-role-with-web-identity", "ASIAAssumeRole", ROLE_TOKEN},
      {"sso", "sso", "ASIASSO", ROLE_TOKEN},
      {"legacy-sso", "sso", "ASIASSO", ROLE_TOKEN},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.profile);
    env.set("AWS_PROFILE", test_case.profile);
    const auto credentials = resolve();
    EXPECT_EQ(credentials.source, test_case.source);
    EXPECT_EQ(credentials.access_key_id, test_case.access_key);
    EXPECT_EQ(credentials.session_token, test_case.session_token);
  }

  // The role profile's AssumeRole was signed with the source profile's key and carried
  // the role and external id; a chained role was signed with the first role's key.
  std::vector<SeenRequest> assume_calls;
  for (const auto& request : fake.requests()) {
    if (request.body.find("Action=AssumeRole&") != std::string::npos) assume_calls.push_back(request);
  }
  ASSERT_EQ(assume_calls.size(), 4u);
  EXPECT_NE(assume_calls[0].authorization.find("Credential=AKIDBASE/"), std::string::npos);
  EXPECT_NE(assume_calls[0].body.find("RoleArn=arn%3Aaws%3Aiam%3A%3A111122223333%3Arole%2Fadmin"), std::string::npos);
  EXPECT_NE(assume_calls[0].body.find("ExternalId=ext-1"), std::string::npos);
  EXPECT_NE(assume_calls[2].authorization.find("Credential=ASIAAssumeRole/"), std::string::npos);
  EXPECT_NE(assume_calls[3].authorization.find("Credential=ASIACONTAINER/"), std::string::npos);
}

TEST_F(CredentialChainTest, NothingFoundIsNoCredentialsError) {
  const auto text = failure<NoCredentialsError>();
  EXPECT_NE(text.find("Unable to locate credentials"), std::string::npos);
  // The same through a client call, with the documented kind.
  SessionOptions options = session_options();
  options.sleeper = sleeper;
  ClientOptions client_options;
  client_options.session = std::make_shared<Session>(options);
  try {
    make_sts_client(client_options)->get_caller_identity();
    FAIL() << "expected NoCredentialsError";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), "NoCredentialsError");
  }
}

TEST_F(CredentialChainTest, ExpiredOrRejectedSsoTokensAreNamedAsExpired) {
  write_config(
      "[sso-session kelvora-sso]\nsso_start_url = https://example.awsapps.com/start\nsso_region = eu-west-1\n"
      "[profile sso]\nsso_session = kelvora-sso\nsso_account_id = 111122223333\nsso_role_name = ReadOnly\n"
      "[profile other-role]\nsso_session = kelvora-sso\nsso_account_id = 999999999999\nsso_role_name = ReadOnly\n");
  env.set("AWS_PROFILE", "sso");
  EXPECT_NE(failure<SsoTokenError>().find("does not exist"), std::string::npos);

  write_sso_token("kelvora-sso", std::chrono::minutes(-5));
  const auto expired = failure<SsoTokenError>();
  EXPECT_NE(to_lower(expired).find("expired"), std::string::npos) << expired;

  write_sso_token("kelvora-sso", std::chrono::minutes(30));
  env.set("AWS_PROFILE", "other-role");  // the portal refuses the token for this account
  EXPECT_NE(to_lower(failure<SsoTokenError>()).find("expired"), std::string::npos);
}

TEST_F(CredentialChainTest, BrokenSourcesRaiseOneClearErrorWithoutSecrets) {
  std::string chain;
  for (int i = 0; i < 20; ++i)
    chain += fmt::format("[profile deep-{}]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = deep-{}\n", i, i + 1);
  write_config(chain +
      "[profile failing-process]\ncredential_process = sh -c 'echo " + std::string(ROLE_SECRET) +
      "; echo helper broke >&2; exit 3'\n"
      "[profile bad-json]\ncredential_process = echo not-json\n"
      "[profile denied]\nrole_arn = arn:aws:iam::1:role/x\nsource_profile = base\n"
      "[profile loop-a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = loop-b\n"
      "[profile loop-b]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = loop-a\n"
      "[profile no-source]\nrole_arn = arn:aws:iam::1:role/x\n");
  write_credentials("[base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = " + std::string(TEST_SECRET_KEY) +
                    "\n[partial]\naws_access_key_id = AKIDPARTIAL\n");

  env.set("AWS_PROFILE", "failing-process");
  EXPECT_NE(failure<CredentialRetrievalError>().find("helper broke"), std::string::npos);
  env.set("AWS_PROFILE", "bad-json");
  EXPECT_NE(failure<CredentialRetrievalError>().find("malformed JSON"), std::string::npos);
  env.set("AWS_PROFILE", "loop-a");
  EXPECT_NE(failure<CredentialRetrievalError>().find("loop"), std::string::npos);
  // A long chain that never loops is not called a loop.
  env.set("AWS_PROFILE", "deep-0");
  EXPECT_NE(failure<CredentialRetrievalError>().find("longer than 16 profiles"), std::string::npos);
  env.set("AWS_PROFILE", "no-source");
  EXPECT_NE(failure<CredentialRetrievalError>().find("source_profile"), std::string::npos);
  env.set("AWS_PROFILE", "partial");
  EXPECT_NE(failure<PartialCredentialsError>().find("aws_secret_access_key"), std::string::npos);

  env.set("AWS_PROFILE", "denied");
  fake.assume_role_denied = true;
  try {
    resolve();
    FAIL() << "expected AccessDenied";
  } catch (const AwsError& error) {
    EXPECT_EQ(error.kind(), "AccessDenied");
    EXPECT_EQ(std::string(error.what()), "User is not authorized to perform: sts:AssumeRole");
    EXPECT_TRUE(leaks_none(error.what(), secrets()));
  }

  env.set("AWS_PROFILE", "not-defined-anywhere");
  try {
    resolve();
    FAIL() << "expected ProfileNotFound";
  } catch (const ProfileNotFoundError& error) {
    EXPECT_EQ(error.kind(), "ProfileNotFound");
  }

  env.unset("AWS_PROFILE").set("AWS_ACCESS_KEY_ID", "AKIDONLY");
  EXPECT_NE(failure<PartialCredentialsError>().find("AWS_SECRET_ACCESS_KEY"), std::string::npos);
  env.unset("AWS_ACCESS_KEY_ID");

  enable_container();
  fake.container_status = 500;
  EXPECT_NE(failure<CredentialRetrievalError>().find("HTTP 500"), std::string::npos);
  EXPECT_EQ(sleeper->delays().size(), static_cast<std::size_t>(CONTAINER_ATTEMPTS - 1));
  env.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://example.com/creds");
  EXPECT_NE(failure<CredentialRetrievalError>().find("unsupported host"), std::string::npos);
}

TEST(SplitCommandLine, SplitsLikeAShellWithoutRunningOne) {
  EXPECT_EQ(split_command_line(R"(/bin/helper --profile "a b" 'c d' e\ f "q\"x" $(id))"),
            (std::vector<std::string>{"/bin/helper", "--profile", "a b", "c d", "e f", "q\"x", "$(id)"}));
  EXPECT_THROW(split_command_line("helper 'unclosed"), CredentialRetrievalError);
}

class CountingProvider final : public CredentialProvider {
 public:
  explicit CountingProvider(const Clock& clock) : clock_(clock) {}
  std::string name() const override { return "counting"; }
  std::optional<Credentials> load() override {
    ++loads;
    if (fail) throw CredentialRetrievalError("source unavailable");
    return Credentials{"AKID" + std::to_string(loads), "s", "t", clock_.now() + std::chrono::minutes(60), "counting"};
  }
  int loads = 0;
  bool fail = false;

 private:
  const Clock& clock_;
};

TEST(CredentialCache, RenewsTemporaryCredentialsBeforeTheyExpire) {
  FixedClock clock(parse_iso("2025-05-01T00:00:00Z"));
  auto provider = std::make_shared<CountingProvider>(clock);
  CredentialCache cache(provider, clock);
  EXPECT_EQ(cache.get().access_key_id, "AKID1");
  clock.advance(std::chrono::minutes(40));  // 20 minutes left: still good
  EXPECT_EQ(cache.get().access_key_id, "AKID1");
  clock.advance(std::chrono::minutes(6));  // 14 minutes left: renewed
  EXPECT_EQ(cache.get().access_key_id, "AKID2");
  // Inside the advisory window a failed renewal keeps the credentials that still work…
  clock.advance(std::chrono::minutes(47));  // 13 minutes left
  provider->fail = true;
  EXPECT_EQ(cache.get().access_key_id, "AKID2");
  // …inside the mandatory window it is an error.
  clock.advance(std::chrono::minutes(4));  // 9 minutes left
  EXPECT_THROW(cache.get(), CredentialRetrievalError);
}

// The command line is split like a shell would split it, but no shell runs it; the
// process gets the documented time-out and a failure names the program, not its output.
TEST_F(AwsEnvTest, CredentialProcessRunsItsArgumentListWithoutAShell) {
  auto runner = std::make_shared<kelvora::testing::FakeProcessRunner>();
  const std::vector<std::string> argv = {"/opt/creds tool", "--role name", "$(id)", ";", "plain"};
  runner->on(argv, {0, R"({"Version": 1, "AccessKeyId": "AKIDFAKERUNNER", "SecretAccessKey": "s", "SessionToken": "t"})", ""});
  runner->on(argv, {3, "", "role not found\nsecond line"});
  write_config("[profile process]\ncredential_process = \"/opt/creds tool\" '--role name' $(id) ; plain\n");
  env.set("AWS_PROFILE", "process");
  SessionOptions options = session_options();
  options.runner = runner;
  EXPECT_EQ(Session(options).credentials().access_key_id, "AKIDFAKERUNNER");
  EXPECT_EQ(runner->calls(), std::vector<std::vector<std::string>>{argv});
  EXPECT_EQ(runner->timeouts().at(0), CREDENTIAL_PROCESS_TIMEOUT);
  try {
    Session(options).credentials();
    ADD_FAILURE() << "a failing credential_process gave credentials";
  } catch (const CredentialRetrievalError& error) {
    EXPECT_NE(std::string(error.what()).find("'/opt/creds tool' exited with 3: role not found"), std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace kelvora::cloud::aws::sdk
