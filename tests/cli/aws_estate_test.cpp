// `kelvora scan` over an AWS estate: bad estate options stop the scan before any cloud is
// asked, a member account is told how to list its organisation, and an organisation of two
// accounts is scanned end to end against moto.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "cli/cli_support.hpp"
#include "cloud/aws/sdk/peer_server.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/text.hpp"
#include "platform/test_support.hpp"
#include "support/peers.hpp"

namespace kelvora {
namespace {

constexpr const char* ACCESS_KEY = "AKIDESTATETESTKEY001";
constexpr const char* SECRET_KEY = "estate/Secret+Key+0123456789abcdefghijkl";

TEST(AwsEstateOptions, BadInputStopsTheScanBeforeAnyCloudIsAsked) {
  struct Case {
    std::vector<std::string> options;
    std::string message;
  };
  const Case cases[] = {
      {{"--aws-profile", "known", "--aws-profile", "missing"},
       "error: --aws-profile: unknown AWS profile 'missing' (not in "},
      {{"--aws-org-role", "Audit", "--aws-accounts", "123456789012,12345"},
       "error: --aws-accounts: '12345' is not an AWS account id (twelve digits)"},
      {{"--aws-org-role", "Audit", "--aws-accounts", "1234567890ab"},
       "error: --aws-accounts: '1234567890ab' is not an AWS account id (twelve digits)"},
      {{"--aws-regions", "eu-west-1,mars-north"},
       "error: --aws-regions: 'mars-north' is not an AWS region code"},
      {{"--aws-accounts", "123456789012"}, "error: --aws-accounts needs --aws-org-role"},
      {{"--aws-external-id", "x"}, "error: --aws-external-id needs --aws-org-role"},
      {{"--aws-org-role", "Audit", "--aws-profile", "known", "--aws-profile", "other"},
       "error: --aws-org-role signs in through one --aws-profile at most"},
  };
  testing::KelvoraRunner kelvora;
  files::write_atomic(kelvora.dir() / "home" / ".aws" / "config",
                      "[profile known]\nregion = eu-west-1\n[profile other]\nregion = eu-west-2\n");
  for (const auto& c : cases) {
    std::vector<std::string> args = {"scan", "-p", "aws", "--no-interactive"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto run = kelvora.run(args);
    const std::string shown = join(c.options, " ");
    EXPECT_EQ(run.status, 2) << shown << "\n" << run.err;
    const auto errors = testing::error_lines(run.err);
    ASSERT_EQ(errors.size(), 1u) << shown << "\n" << run.err;
    EXPECT_EQ(errors[0].rfind(c.message, 0), 0u) << errors[0];
    EXPECT_EQ(run.out.find("Checking cloud credentials"), std::string::npos) << shown;
  }
  EXPECT_TRUE(kelvora.refused().empty());
}

// An AWS endpoint for the signed-in account 210987654321: Organizations ListAccounts is
// answered by `list_accounts`, every other call with the caller's identity.
void serve_account(testing::LoopbackServer& aws, std::function<void(httplib::Response&)> list_accounts) {
  aws.server.Post("/", [list_accounts = std::move(list_accounts)](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-Amz-Target") == "AWSOrganizationsV20161128.ListAccounts") {
      list_accounts(res);
      return;
    }
    res.set_content(
        R"(<GetCallerIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><GetCallerIdentityResult>
<Arn>arn:aws:iam::210987654321:user/ops</Arn><UserId>AIDAEXAMPLE</UserId><Account>210987654321</Account>
</GetCallerIdentityResult></GetCallerIdentityResponse>)",
        "text/xml");
  });
  aws.start();
}

// A signed-in account that is no organisation's management account.
TEST(AwsEstateOptions, AMemberAccountIsToldHowToListItsOrganisation) {
  testing::LoopbackServer aws;
  std::atomic<int> listings = 0;
  serve_account(aws, [&](httplib::Response& res) {
    ++listings;
    res.status = 400;
    res.set_content(
        R"({"__type":"AWSOrganizationsNotInUseException","message":"Your account is not a member of an organization."})",
        "application/x-amz-json-1.1");
  });
  testing::KelvoraRunner kelvora;
  const auto run = kelvora.run({"scan", "-p", "aws", "--no-interactive", "--aws-org-role", "Audit"},
                               {{"AWS_ACCESS_KEY_ID", ACCESS_KEY},
                                {"AWS_SECRET_ACCESS_KEY", SECRET_KEY},
                                {"AWS_ENDPOINT_URL_STS", aws.url()},
                                {"AWS_ENDPOINT_URL_ORGANIZATIONS", aws.url()}});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(listings.load(), 1);
  const auto errors = testing::error_lines(run.err);
  ASSERT_EQ(errors.size(), 1u) << run.err;
  EXPECT_EQ(errors[0],
            "error: --aws-org-role: this account may not list its organisation's accounts "
            "(AWSOrganizationsNotInUseException: Your account is not a member of an "
            "organization.); run from the "
            "management account or a delegated administrator, or name the accounts with "
            "--aws-accounts ID,ID");
  EXPECT_EQ(run.out.find("scanning"), std::string::npos);
  for (const std::string& output : {run.out, run.err}) {
    EXPECT_EQ(output.find(SECRET_KEY), std::string::npos);
    EXPECT_EQ(output.find(ACCESS_KEY), std::string::npos);
  }
}

// The pre-flight's listing is the scan's: ListAccounts is walked once. A listing that goes
// round in circles is AWS's failure alone: a note, the scan goes on and writes its dump.
TEST(AwsEstateOptions, TheOrganisationIsListedOnceAndALoopingListingStopsOnlyAws) {
  for (const bool looping : {false, true}) {
    SCOPED_TRACE(looping ? "looping" : "listed");
    testing::LoopbackServer aws;
    std::atomic<int> listings = 0;
    serve_account(aws, [&](httplib::Response& res) {
      ++listings;
      res.set_content(looping ? R"({"Accounts": [], "NextToken": "again"})"
                              : R"({"Accounts": [{"Id": "210987654321", "Name": "ops", "Status": "ACTIVE"}]})",
                      "application/x-amz-json-1.1");
    });
    testing::KelvoraRunner kelvora;
    const auto run = kelvora.run({"scan", "-p", "aws", "--no-interactive", "--aws-org-role", "Audit", "--aws-regions",
                                  "eu-west-1", "--json", "out.json"},
                                 {{"AWS_ACCESS_KEY_ID", ACCESS_KEY},
                                  {"AWS_SECRET_ACCESS_KEY", SECRET_KEY},
                                  {"AWS_ENDPOINT_URL", aws.url()},
                                  {"XDG_CACHE_HOME", (kelvora.dir() / "cache").string()}});
    EXPECT_TRUE(std::filesystem::exists(kelvora.dir() / "out.json")) << run.err;
    if (looping) {
      EXPECT_NE(run.err.find("note: --aws-org-role: cannot list the organisation's accounts (PagingError: "),
                std::string::npos)
          << run.err;
    } else {
      EXPECT_EQ(listings.load(), 1) << run.err;
    }
  }
}

constexpr const char* ORGANISATION_SEED = R"(
import sys, datetime, boto3
url, key, secret = sys.argv[1:4]
now = datetime.datetime.now(datetime.timezone.utc)
keys = dict(aws_access_key_id=key, aws_secret_access_key=secret)
org = boto3.client("organizations", endpoint_url=url, region_name="us-east-1", **keys)
org.create_organization(FeatureSet="ALL")
member = org.create_account(AccountName="research", Email="research@example.com")["CreateAccountStatus"]["AccountId"]
assumed = boto3.client("sts", endpoint_url=url, region_name="us-east-1", **keys).assume_role(
    RoleArn="arn:aws:iam::%s:role/Audit" % member, RoleSessionName="seed")["Credentials"]
for kind, credentials in (("m5.large", keys), ("t3.small", dict(aws_access_key_id=assumed["AccessKeyId"],
        aws_secret_access_key=assumed["SecretAccessKey"], aws_session_token=assumed["SessionToken"]))):
    ec2 = boto3.client("ec2", endpoint_url=url, region_name="eu-west-1", **credentials)
    cw = boto3.client("cloudwatch", endpoint_url=url, region_name="eu-west-1", **credentials)
    image = ec2.describe_images()["Images"][0]["ImageId"]
    instance = ec2.run_instances(ImageId=image, MinCount=1, MaxCount=1, InstanceType=kind)["Instances"][0]["InstanceId"]
    cw.put_metric_data(Namespace="AWS/EC2", MetricData=[
        {"MetricName": "CPUUtilization", "Dimensions": [{"Name": "InstanceId", "Value": instance}],
         "Timestamp": now - datetime.timedelta(minutes=5 * (k + 1)), "Value": 30.0 + k, "Unit": "Percent"}
        for k in range(6)])
print(member)
)";

TEST(AwsEstateScan, AnOrganisationOfTwoAccountsIsScannedThroughItsRole) {
  KELVORA_REQUIRE_PEER(testing::Peer::Moto);
  const int port = testing::free_loopback_port();
  testing::PeerServer moto(
      {"python3", "-m", "moto.server", "-H", "127.0.0.1", "-p", std::to_string(port)}, port);
  const auto seeded = testing::run_program(
      {"python3", "-c", ORGANISATION_SEED, moto.url(), ACCESS_KEY, SECRET_KEY});
  ASSERT_EQ(seeded.status, 0) << seeded.err;
  const std::string member(trim(seeded.out));

  testing::KelvoraRunner kelvora;
  const std::map<std::string, std::string> env = {
      {"AWS_ACCESS_KEY_ID", ACCESS_KEY},
      {"AWS_SECRET_ACCESS_KEY", SECRET_KEY},
      {"AWS_ENDPOINT_URL", moto.url()},
      {"XDG_CACHE_HOME", (kelvora.dir() / "cache").string()}};
  const auto scan = kelvora.run({"scan", "-p", "aws", "--no-interactive", "--aws-org-role", "Audit",
                                 "--aws-regions", "eu-west-1", "--json", "estate.json"},
                                env);
  ASSERT_EQ(scan.status, 0) << scan.out << scan.err;
  const Value dump = json::parse(files::read(kelvora.dir() / "estate.json"));
  ASSERT_EQ(dump["raw_workloads"].size(), 2u) << scan.err;
  EXPECT_EQ(dump["raw_workloads"][0]["account"], "123456789012");
  EXPECT_EQ(dump["raw_workloads"][0]["account_name"], "master");
  EXPECT_EQ(dump["raw_workloads"][0]["instance_type"], "m5.large");
  EXPECT_EQ(dump["raw_workloads"][1]["account"], member);
  EXPECT_EQ(dump["raw_workloads"][1]["account_name"], "research");
  EXPECT_EQ(dump["raw_workloads"][1]["instance_type"], "t3.small");
  EXPECT_EQ(scan.err.find("aws_account_failed"), std::string::npos) << scan.err;
  const std::string text = files::read(kelvora.dir() / "estate.json");
  for (const std::string& output : {scan.out, scan.err, text}) {
    EXPECT_EQ(output.find(SECRET_KEY), std::string::npos);
    EXPECT_EQ(output.find(ACCESS_KEY), std::string::npos);
  }

  // Without the estate options the same signed-in account is scanned as before, unnamed.
  const auto plain =
      kelvora.run({"scan", "-p", "aws", "--no-interactive", "--json", "plain.json"}, env);
  ASSERT_EQ(plain.status, 0) << plain.err;
  const Value plain_dump = json::parse(files::read(kelvora.dir() / "plain.json"));
  ASSERT_EQ(plain_dump["raw_workloads"].size(), 1u);
  EXPECT_FALSE(plain_dump["raw_workloads"][0].contains("account"));
  EXPECT_FALSE(plain_dump["raw_workloads"][0].contains("account_name"));

  // Regions named alone: the same account, still unnamed, and the summary says what was read.
  const auto listed = kelvora.run(
      {"scan", "-p", "aws", "--no-interactive", "--aws-regions", "eu-west-1", "--json", "listed.json"}, env);
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("AWS: 1 of 1 accounts, 1 region each"), std::string::npos) << listed.out;
  const Value listed_dump = json::parse(files::read(kelvora.dir() / "listed.json"));
  ASSERT_EQ(listed_dump["raw_workloads"].size(), 1u);
  EXPECT_FALSE(listed_dump["raw_workloads"][0].contains("account"));
  EXPECT_EQ(listed_dump["coverage"][0]["regions"], Value::array({"eu-west-1"}));
}

}  // namespace
}  // namespace kelvora
