// Discovery across an AWS estate: input shapes, the organisation's account listing, roles
// assumed per account (and assumed again before they expire), and whole estates against
// moto with one member account whose role is refused.

#include "kelvora/cloud/aws/estate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "cloud/aws/sdk/aws_test_support.hpp"
#include "cloud/aws/sdk/peer_server.hpp"
#include "kelvora/cloud/aws/sdk/errors.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/scan_coverage.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/platform/process.hpp"
#include "platform/test_support.hpp"
#include "support/peers.hpp"

namespace kelvora::cloud::aws {
namespace {

using namespace std::chrono_literals;

TEST(EstateInput, AccountIdsAreTwelveDigits) {
  const std::pair<const char*, bool> cases[] = {{"123456789012", true},  {"000000000000", true},
                                                {"12345678901", false},  {"1234567890123", false},
                                                {"12345678901a", false}, {"", false},
                                                {" 23456789012", false}, {"١٢٣٤٥٦٧٨٩٠١٢", false}};
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_account_id(text), valid) << text;
}

TEST(EstateInput, RegionCodesHaveTheAwsShape) {
  const std::pair<const char*, bool> cases[] = {{"eu-west-1", true},      {"us-gov-east-1", true},
                                                {"ap-southeast-4", true}, {"cn-northwest-1", true},
                                                {"il-central-1", true},   {"EU-WEST-1", false},
                                                {"eu-west", false},       {"westeurope", false},
                                                {"eu-west-1a", false},    {"", false},
                                                {"eu--west-1", false},    {"eu-west-1,", false}};
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_region_code(text), valid) << text;
}

TEST(EstateInput, PartitionComesFromTheArn) {
  const std::pair<const char*, const char*> cases[] = {
      {"arn:aws:sts::123456789012:assumed-role/Admin/me", "aws"},
      {"arn:aws-cn:iam::123456789012:user/me", "aws-cn"},
      {"arn:aws-us-gov:sts::123456789012:assumed-role/x/y", "aws-us-gov"},
      {"", "aws"},
      {"arn::iam::1:user/x", "aws"},
  };
  for (const auto& [arn, partition] : cases) EXPECT_EQ(partition_of(arn), partition) << arn;
  EXPECT_EQ(role_arn("aws-cn", "123456789012", "Audit"), "arn:aws-cn:iam::123456789012:role/Audit");
}

/// Answers ListAccounts from a queue of pages, or with a service error.
class FakeOrganizations final : public sdk::OrganizationsClient {
 public:
  std::deque<Value> pages;
  std::optional<sdk::AwsError> refusal;
  std::vector<std::optional<std::string>> tokens_sent;

  Value list_accounts(const std::optional<std::string>& next_token) override {
    tokens_sent.push_back(next_token);
    if (refusal) throw *refusal;
    Value page = pages.front();
    pages.pop_front();
    return page;
  }
};

Value account(const std::string& id, const std::string& name, const char* status_key = "Status",
              const std::string& status = "ACTIVE") {
  return Value{{"Id", id}, {"Name", name}, {status_key, status}};
}

TEST(OrganizationListing, FollowsEveryPageEvenAnEmptyOneAndKeepsActiveAccounts) {
  FakeOrganizations organizations;
  organizations.pages = {
      Value{{"Accounts", Value::array({account("111111111111", "prod"),
                                       account("222222222222", "gone", "Status", "SUSPENDED")})},
            {"NextToken", "a"}},
      Value{{"Accounts", Value::array()}, {"NextToken", "b"}},
      Value{{"Accounts",
             Value::array({account("333333333333", "dev", "State"),
                           account("444444444444", "leaving", "State", "PENDING_CLOSURE")})}},
  };
  const auto accounts = list_active_accounts(organizations);
  EXPECT_EQ(accounts, (std::vector<AwsAccount>{{"111111111111", "prod"}, {"333333333333", "dev"}}));
  EXPECT_EQ(organizations.tokens_sent,
            (std::vector<std::optional<std::string>>{std::nullopt, "a", "b"}));
}

TEST(OrganizationListing, ARepeatedTokenFailsTheListing) {
  FakeOrganizations organizations;
  for (int i = 0; i < 3; ++i)
    organizations.pages.push_back(Value{
        {"Accounts", Value::array({account("111111111111", "prod")})}, {"NextToken", "same"}});
  EXPECT_THROW(list_active_accounts(organizations), Error);
  EXPECT_EQ(organizations.tokens_sent.size(), 2u);
}

const Value SIGNED_IN = {{"Account", "222222222222"},
                         {"Arn", "arn:aws-us-gov:sts::222222222222:assumed-role/Ops/me"}};

TEST(OrganizationPlan, SignedInAccountComesFirstThenTheListedOrder) {
  struct Case {
    std::vector<std::string> wanted;
    std::vector<AwsAccount> expected;
  };
  const Case cases[] = {
      {{}, {{"222222222222", "ops"}, {"111111111111", "prod"}, {"333333333333", "dev"}}},
      {{"333333333333", "999999999999", "222222222222", "333333333333"},
       {{"222222222222", "ops"}, {"333333333333", "dev"}, {"999999999999", ""}}},
      {{"111111111111"}, {{"111111111111", "prod"}}},
  };
  for (const auto& c : cases) {
    FakeOrganizations organizations;
    organizations.pages = {Value{
        {"Accounts", Value::array({account("111111111111", "prod"), account("222222222222", "ops"),
                                   account("333333333333", "dev")})}}};
    const auto plan = plan_organization(SIGNED_IN, organizations, c.wanted);
    EXPECT_EQ(plan.partition, "aws-us-gov");
    EXPECT_EQ(plan.signed_in_account, "222222222222");
    EXPECT_EQ(plan.accounts, c.expected) << join(c.wanted, ",");
  }
}

TEST(OrganizationPlan, AMemberAccountMayNameItsAccountsButNotListThem) {
  for (const char* code : {"AWSOrganizationsNotInUseException", "AccessDeniedException"}) {
    FakeOrganizations organizations;
    organizations.refusal.emplace(code, "You don't have permissions to access this resource.", 400);
    try {
      plan_organization(SIGNED_IN, organizations, {});
      ADD_FAILURE() << code << " was not raised";
    } catch (const std::exception& error) {
      EXPECT_TRUE(is_organization_refusal(error)) << code;
    }
    const auto plan = plan_organization(SIGNED_IN, organizations, {"111111111111", "222222222222"});
    EXPECT_EQ(plan.accounts, (std::vector<AwsAccount>{{"222222222222", ""}, {"111111111111", ""}}))
        << code;
  }
  FakeOrganizations broken;
  broken.refusal.emplace("ServiceException", "try later", 500);
  EXPECT_THROW(plan_organization(SIGNED_IN, broken, {"111111111111"}), sdk::AwsError);
}

// A loopback STS that hands out one-hour credentials, numbered by call.
class AssumedRoleTest : public kelvora::testing::AwsEnvTest {
 protected:
  void SetUp() override {
    AwsEnvTest::SetUp();
    sts.server.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      requests.push_back(req.params);
      res.set_content(
          fmt::format(R"(<AssumeRoleResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
<AssumeRoleResult><Credentials><AccessKeyId>ASIAFAKE{0}</AccessKeyId><SecretAccessKey>assumed-secret-{0}</SecretAccessKey>
<SessionToken>assumed-token-{0}</SessionToken><Expiration>{1}</Expiration></Credentials></AssumeRoleResult>
</AssumeRoleResponse>)",
                      requests.size(), format_iso(clock.now() + 1h)),
          "text/xml");
    });
    sts.start();
    env.set("AWS_ACCESS_KEY_ID", kelvora::testing::TEST_ACCESS_KEY)
        .set("AWS_SECRET_ACCESS_KEY", kelvora::testing::TEST_SECRET_KEY)
        .set("AWS_ENDPOINT_URL_STS", sts.url());
  }

  std::size_t served() {
    std::lock_guard lock(mutex);
    return requests.size();
  }

  kelvora::testing::LoopbackServer sts;
  FixedClock clock{parse_iso("2025-05-01T09:00:00Z")};
  std::mutex mutex;
  std::vector<httplib::Params> requests;
};

TEST_F(AssumedRoleTest, TheRoleIsAssumedOnceAndAgainShortlyBeforeItExpires) {
  auto source = std::make_shared<sdk::Session>(session_options());
  sdk::SessionOptions member = session_options();
  member.clock = &clock;
  member.credentials =
      assumed_role_credentials(source, {.role_arn = "arn:aws:iam::111122223333:role/Audit",
                                        .role_session_name = ESTATE_ROLE_SESSION_NAME,
                                        .external_id = "shared-external-id",
                                        .duration_seconds = std::nullopt});
  sdk::Session session(member);

  EXPECT_EQ(session.credentials().access_key_id, "ASIAFAKE1");
  clock.advance(40min);  // twenty minutes left: still good
  EXPECT_EQ(session.credentials().access_key_id, "ASIAFAKE1");
  EXPECT_EQ(served(), 1u);
  clock.advance(10min);  // ten minutes left: assumed again
  EXPECT_EQ(session.credentials().access_key_id, "ASIAFAKE2");
  ASSERT_EQ(served(), 2u);

  const auto& sent = requests.front();
  const auto param = [&](const char* name) {
    const auto it = sent.find(name);
    return it == sent.end() ? std::string("(absent)") : it->second;
  };
  EXPECT_EQ(param("Action"), "AssumeRole");
  EXPECT_EQ(param("RoleArn"), "arn:aws:iam::111122223333:role/Audit");
  EXPECT_EQ(param("RoleSessionName"), "kelvora-scan");
  EXPECT_EQ(param("ExternalId"), "shared-external-id");
}

// ---------------------------------------------------------------------------------------
// Against moto: an organisation of three accounts; the management account and member-one
// each run one instance in eu-west-1, member-two refuses the role.

constexpr const char* ESTATE_SEED = R"(
import sys, datetime, boto3
url = sys.argv[1]
now = datetime.datetime.now(datetime.timezone.utc)
keys = dict(aws_access_key_id=sys.argv[2], aws_secret_access_key=sys.argv[3])
org = boto3.client("organizations", endpoint_url=url, region_name="us-east-1", **keys)
org.create_organization(FeatureSet="ALL")
members = [org.create_account(AccountName=name, Email=name + "@example.com")["CreateAccountStatus"]["AccountId"]
           for name in ("member-one", "member-two")]
sts = boto3.client("sts", endpoint_url=url, region_name="us-east-1", **keys)
def seed(kind, credentials):
    ec2 = boto3.client("ec2", endpoint_url=url, region_name="eu-west-1", **credentials)
    cw = boto3.client("cloudwatch", endpoint_url=url, region_name="eu-west-1", **credentials)
    image = ec2.describe_images()["Images"][0]["ImageId"]
    instance = ec2.run_instances(ImageId=image, MinCount=1, MaxCount=1, InstanceType=kind)["Instances"][0]["InstanceId"]
    cw.put_metric_data(Namespace="AWS/EC2", MetricData=[
        {"MetricName": "CPUUtilization", "Dimensions": [{"Name": "InstanceId", "Value": instance}],
         "Timestamp": now - datetime.timedelta(minutes=5 * (k + 1)), "Value": 20.0 + k, "Unit": "Percent"}
        for k in range(6)])
    return instance
management = seed("m5.large", keys)
assumed = sts.assume_role(RoleArn="arn:aws:iam::%s:role/Audit" % members[0], RoleSessionName="seed")["Credentials"]
member = seed("t3.small", dict(aws_access_key_id=assumed["AccessKeyId"], aws_secret_access_key=assumed["SecretAccessKey"],
                               aws_session_token=assumed["SessionToken"]))
print(members[0], members[1], management, member)
)";

/// STS in front of moto that refuses AssumeRole into one account and remembers every
/// secret it hands out, so a test can look for them where they must not be.
class GuardedSts {
 public:
  // The forwarding client is built here, before the server's workers start: cpp-httplib sets up
  // a shared static on first use, which ThreadSanitizer cannot see it guard inside the
  // uninstrumented library.
  GuardedSts(const std::string& moto_url, std::string denied_account)
      : moto_(moto_url), denied_(std::move(denied_account)) {
    server.server.Post(
        "/", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    server.start();
  }
  std::string url() const { return server.url(); }
  std::vector<std::string> secrets() {
    std::lock_guard lock(mutex_);
    return secrets_;
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    const auto role = req.params.find("RoleArn");
    if (role != req.params.end() && role->second.find(":" + denied_ + ":") != std::string::npos) {
      res.status = 403;
      res.set_content(
          R"(<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><Error><Type>Sender</Type>
<Code>AccessDenied</Code><Message>User: arn:aws:iam::123456789012:user/moto is not authorized to perform: sts:AssumeRole
on resource: )" +
              role->second + R"(</Message></Error><RequestId>denied-1</RequestId></ErrorResponse>)",
          "text/xml");
      return;
    }
    httplib::Headers headers;
    for (const char* name : {"Authorization", "X-Amz-Date", "X-Amz-Security-Token"})
      if (req.has_header(name)) headers.emplace(name, req.get_header_value(name));
    std::lock_guard lock(mutex_);
    const auto forwarded =
        moto_.Post("/", headers, req.body, req.get_header_value("Content-Type"));
    if (!forwarded) {
      res.status = 502;
      return;
    }
    for (const char* tag : {"SecretAccessKey", "SessionToken"}) {
      const auto open = forwarded->body.find(std::string("<") + tag + ">");
      const auto close = forwarded->body.find(std::string("</") + tag + ">");
      if (open != std::string::npos && close != std::string::npos) {
        const auto start = open + std::string(tag).size() + 2;
        secrets_.push_back(forwarded->body.substr(start, close - start));
      }
    }
    res.status = forwarded->status;
    res.set_content(forwarded->body, forwarded->get_header_value("Content-Type"));
  }

  httplib::Client moto_;
  std::string denied_;
  std::mutex mutex_;
  std::vector<std::string> secrets_;

 public:
  kelvora::testing::LoopbackServer server;
};

// One moto and one organisation for the suite: the cases only read it.
class MotoEstateTest : public kelvora::testing::AwsEnvTest {
 protected:
  static void SetUpTestSuite() {
    if (!kelvora::testing::missing_peer(kelvora::testing::Peer::Moto).empty()) return;
    const int port = kelvora::testing::free_loopback_port();
    moto_ = std::make_unique<kelvora::testing::PeerServer>(
        std::vector<std::string>{"python3", "-m", "moto.server", "-H", "127.0.0.1", "-p",
                                 std::to_string(port)},
        port);
    const auto seed = platform::default_process_runner()->run(
        {"python3", "-c", ESTATE_SEED, moto_->url(), kelvora::testing::TEST_ACCESS_KEY,
         kelvora::testing::TEST_SECRET_KEY},
        std::chrono::seconds(120));
    seed_failure_ = seed.exit_code == 0 ? "" : seed.stderr_text;
    const auto words = split(std::string(trim(seed.stdout_text)), ' ');
    if (seed_failure_.empty() && words.size() != 4)
      seed_failure_ = "unexpected seed output: " + seed.stdout_text;
    if (!seed_failure_.empty()) return;
    member_one = words[0];
    member_two = words[1];
    management_instance = words[2];
    member_instance = words[3];
    sts_ = std::make_unique<GuardedSts>(moto_->url(), member_two);
  }
  static void TearDownTestSuite() {
    sts_.reset();
    moto_.reset();
  }

  void SetUp() override {
    AwsEnvTest::SetUp();
    KELVORA_REQUIRE_PEER(kelvora::testing::Peer::Moto);
    ASSERT_TRUE(seed_failure_.empty()) << seed_failure_;
    ASSERT_TRUE(sts_);
    env.set("AWS_ACCESS_KEY_ID", kelvora::testing::TEST_ACCESS_KEY)
        .set("AWS_SECRET_ACCESS_KEY", kelvora::testing::TEST_SECRET_KEY)
        .set("AWS_ENDPOINT_URL", moto_->url())
        .set("AWS_ENDPOINT_URL_STS", sts_->url());
  }

  AwsEstateOptions estate(AwsEstateScope scope) const {
    AwsEstateOptions options;
    options.discovery.regions = {"eu-west-1"};
    options.scope = std::move(scope);
    options.session = session_options();
    return options;
  }

  /// No credential, static or assumed, in any event.
  void expect_no_secret(const log::Capture& events) {
    std::vector<std::string> secrets = sts_->secrets();
    secrets.push_back(kelvora::testing::TEST_SECRET_KEY);
    secrets.push_back(kelvora::testing::TEST_ACCESS_KEY);
    ASSERT_GT(secrets.size(), 2u);  // the member's role was assumed
    for (const auto& event : events.events()) {
      const std::string line = log::render_text(event);
      for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }

  static inline std::unique_ptr<kelvora::testing::PeerServer> moto_;
  static inline std::unique_ptr<GuardedSts> sts_;
  static inline std::string seed_failure_;
  static inline std::string member_one, member_two, management_instance, member_instance;
  StageReport report;
};

const std::string MANAGEMENT = "123456789012";  // moto's account for unknown keys

TEST_F(MotoEstateTest, OrganisationAccountsAreReadThroughTheRoleAndARefusedOneIsReported) {
  log::Capture events;
  const Records records = discover_aws_estate(estate({.org_role = "Audit"}), report);

  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["instance_id"], management_instance);
  EXPECT_EQ(records[0]["account"], MANAGEMENT);
  EXPECT_EQ(records[0]["account_name"], "master");
  EXPECT_EQ(records[1]["instance_id"], member_instance);
  EXPECT_EQ(records[1]["account"], member_one);
  EXPECT_EQ(records[1]["account_name"], "member-one");
  // The owner comes after every key a record had before.
  const auto last = std::prev(records[1].end(), 2);
  EXPECT_EQ(last.key(), "account");
  EXPECT_EQ(std::next(last).key(), "account_name");

  const log::Event* failed = events.find("aws_account_failed");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(events.field("aws_account_failed", "account"), member_two);
  EXPECT_EQ(events.field("aws_account_failed", "error")
                .get<std::string>()
                .rfind("AccessDenied: User: ", 0),
            0u);
  expect_no_secret(events);

  // Each account's events come together, in account order.
  std::vector<std::string> regions_of_accounts;
  for (const auto& event : events.events())
    if (event.name == "aws_discovery_complete" || event.name == "aws_account_failed")
      regions_of_accounts.push_back(event.name);
  EXPECT_EQ(regions_of_accounts,
            (std::vector<std::string>{"aws_discovery_complete", "aws_discovery_complete",
                                      "aws_account_failed"}));

  const auto coverage = report.take_coverage();
  ASSERT_EQ(coverage.size(), 1u);
  EXPECT_EQ(coverage[0].cloud, "aws");
  EXPECT_EQ(coverage[0].regions, std::vector<std::string>{"eu-west-1"});
  EXPECT_EQ(coverage[0].scopes,
            (std::vector<ScopeOutcome>{{MANAGEMENT, "master", ""},
                                       {member_one, "member-one", ""},
                                       {member_two, "member-two", "AccessDenied"}}));
}

TEST_F(MotoEstateTest, NamedProfilesAreOneAccountEach) {
  write_credentials(fmt::format("[alpha]\naws_access_key_id = {}\naws_secret_access_key = {}\n",
                                kelvora::testing::TEST_ACCESS_KEY,
                                kelvora::testing::TEST_SECRET_KEY));
  write_config(
      fmt::format("[profile beta]\nrole_arn = arn:aws:iam::{}:role/Audit\nsource_profile = alpha\n",
                  member_one));
  env.unset("AWS_ACCESS_KEY_ID").unset("AWS_SECRET_ACCESS_KEY");
  log::Capture events;
  const Records records = discover_aws_estate(estate({.profiles = {"beta", "alpha"}}), report);

  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["instance_id"], member_instance);
  EXPECT_EQ(records[0]["account"], member_one);
  EXPECT_EQ(records[0]["account_name"], "beta");
  EXPECT_EQ(records[1]["instance_id"], management_instance);
  EXPECT_EQ(records[1]["account"], MANAGEMENT);
  EXPECT_EQ(records[1]["account_name"], "alpha");
  EXPECT_EQ(events.find("aws_account_failed"), nullptr);
  const auto coverage = report.take_coverage();
  ASSERT_EQ(coverage.size(), 1u);
  EXPECT_EQ(coverage[0].scopes,
            (std::vector<ScopeOutcome>{{member_one, "beta", ""}, {MANAGEMENT, "alpha", ""}}));
}

// Exported keys do not stand in for a named profile (the role profile is read through its
// role), and profiles that reach one account, or one profile named twice, scan it once.
TEST_F(MotoEstateTest, ProfilesReadTheirOwnCredentialsAndOneAccountIsScannedOnce) {
  const std::string keys = fmt::format("aws_access_key_id = {}\naws_secret_access_key = {}\n",
                                       kelvora::testing::TEST_ACCESS_KEY, kelvora::testing::TEST_SECRET_KEY);
  write_credentials("[alpha]\n" + keys + "[gamma]\n" + keys);
  write_config(
      fmt::format("[profile beta]\nrole_arn = arn:aws:iam::{}:role/Audit\nsource_profile = alpha\n",
                  member_one));
  log::Capture events;
  const Records records = discover_aws_estate(estate({.profiles = {"beta", "alpha", "gamma", "alpha"}}), report);

  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["account"], member_one) << "the exported keys would have read the management account";
  EXPECT_EQ(records[1]["account"], MANAGEMENT);
  std::vector<std::string> repeated;
  for (const auto& event : events.events())
    if (event.name == "aws_account_repeated") repeated.push_back(event.fields.at(1).second.get<std::string>());
  EXPECT_EQ(repeated, (std::vector<std::string>{"gamma", "alpha"}));
  const auto coverage = report.take_coverage();
  ASSERT_EQ(coverage.size(), 1u);
  EXPECT_EQ(coverage[0].scopes,
            (std::vector<ScopeOutcome>{{member_one, "beta", ""}, {MANAGEMENT, "alpha", ""}}));
}

TEST_F(MotoEstateTest, AllRegionsAreTheOnesEc2SaysAreEnabledAndRecordsStayUnnamed) {
  log::Capture events;
  AwsEstateScope scope;
  scope.regions = AwsRegionScope::AllEnabled;
  const Records records = discover_aws_estate(estate(scope), report);

  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["instance_id"], management_instance);
  // Only profiles or an organisation role say whose a workload is.
  EXPECT_FALSE(records[0].contains("account"));
  EXPECT_FALSE(records[0].contains("account_name"));
  const auto coverage = report.take_coverage();
  ASSERT_EQ(coverage.size(), 1u);
  const auto& regions = coverage[0].regions;
  EXPECT_GT(regions.size(), 8u);
  for (const char* region : {"eu-west-1", "us-east-1", "ap-southeast-2"})
    EXPECT_NE(std::find(regions.begin(), regions.end(), region), regions.end()) << region;
  // moto marks ap-east-1 as an opt-in region the account has not enabled.
  EXPECT_EQ(std::find(regions.begin(), regions.end(), "ap-east-1"), regions.end());
  EXPECT_TRUE(std::is_sorted(regions.begin(), regions.end()));
  EXPECT_EQ(coverage[0].scopes, (std::vector<ScopeOutcome>{{MANAGEMENT, "", ""}}));
}

}  // namespace
}  // namespace kelvora::cloud::aws
