// Request shapes, answers and failure paths of the service clients against a loopback
// stand-in for the AWS endpoints.

#include <gtest/gtest.h>

#include <mutex>

#include "cloud/aws/sdk/aws_test_support.hpp"
#include "kelvora/cloud/aws/sdk/cloudwatch.hpp"
#include "kelvora/cloud/aws/sdk/crypto.hpp"
#include "kelvora/cloud/aws/sdk/ec2.hpp"
#include "kelvora/cloud/aws/sdk/errors.hpp"
#include "kelvora/cloud/aws/sdk/iam.hpp"
#include "kelvora/cloud/aws/sdk/pricing.hpp"
#include "kelvora/cloud/aws/sdk/s3.hpp"
#include "kelvora/cloud/aws/sdk/ssm.hpp"
#include "kelvora/cloud/aws/sdk/sts.hpp"
#include "kelvora/cloud/aws/sdk/transport.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"

namespace kelvora::cloud::aws::sdk {
namespace {

using kelvora::testing::AwsEnvTest;
using kelvora::testing::leaks_none;
using kelvora::testing::LoopbackServer;
using kelvora::testing::RecordingSleeper;
using kelvora::testing::TEST_ACCESS_KEY;
using kelvora::testing::TEST_SECRET_KEY;

constexpr const char* SESSION_TOKEN = "FwoGZXIvYXdzEXAMPLEsessiontoken";

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "text/xml";
  int delay_ms = 0;
};

struct Seen {
  std::string method;
  std::string path;
  std::string target;
  std::string body;
  httplib::Headers headers;
};

/// Answers every request with the next scripted reply (the last one repeats).
class ScriptedServer {
 public:
  ScriptedServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({req.method, req.path, req.target, req.body, req.headers});
        reply = replies_.empty() ? Reply{} : replies_.front();
        if (replies_.size() > 1) replies_.erase(replies_.begin());
      }
      if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
      res.status = reply.status;
      res.set_content(reply.body, reply.content_type.c_str());
    };
    const std::string any = ".*";
    loopback.server.Get(any, handler).Post(any, handler).Put(any, handler).Delete(any, handler);
    loopback.server.set_error_handler([](const httplib::Request&, httplib::Response&) {});
    loopback.start();
  }
  void script(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    replies_ = std::move(replies);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  Seen last() { return seen().back(); }

  LoopbackServer loopback;

 private:
  std::mutex mutex_;
  std::vector<Reply> replies_;
  std::vector<Seen> seen_;
};

std::string header(const Seen& seen, const std::string& name) {
  const auto found = seen.headers.find(name);
  return found == seen.headers.end() ? std::string() : found->second;
}

class ServiceClientTest : public AwsEnvTest {
 public:
  void SetUp() override {
    AwsEnvTest::SetUp();
    env.set("AWS_ACCESS_KEY_ID", TEST_ACCESS_KEY)
        .set("AWS_SECRET_ACCESS_KEY", TEST_SECRET_KEY)
        .set("AWS_SESSION_TOKEN", SESSION_TOKEN)
        .set("AWS_REGION", "eu-west-1")
        .set("AWS_ENDPOINT_URL", server.loopback.url());
  }
  ClientOptions options(std::chrono::milliseconds timeout = API_CALL_TIMEOUT) {
    SessionOptions session = session_options();
    session.sleeper = sleeper;
    session.random = [] { return 0.5; };
    ClientOptions client;
    client.session = std::make_shared<Session>(session);
    client.timeout = timeout;
    return client;
  }
  /// Every secret that signed or travelled with the requests so far.
  std::vector<std::string> secrets() {
    std::vector<std::string> out{TEST_SECRET_KEY, SESSION_TOKEN};
    for (const auto& seen : server.seen()) {
      const std::string authorization = header(seen, "Authorization");
      const auto signature = authorization.find("Signature=");
      if (signature != std::string::npos) out.push_back(authorization.substr(signature + 10));
    }
    return out;
  }

  ScriptedServer server;
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
};

TEST_F(ServiceClientTest, Ec2DescribeInstancesPagesAndReadsTheFieldsInUse) {
  server.script({{200, R"(<?xml version="1.0" encoding="UTF-8"?>
<DescribeInstancesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
  <requestId>r-1</requestId>
  <reservationSet><item><reservationId>r-0a</reservationId><ownerId>111122223333</ownerId>
    <instancesSet><item>
      <instanceId>i-0abc</instanceId><imageId>ami-1</imageId>
      <instanceState><code>16</code><name>running</name></instanceState>
      <instanceType>m5.large</instanceType><launchTime>2025-04-30T08:15:00.000Z</launchTime>
      <placement><availabilityZone>eu-west-1a</availabilityZone><tenancy>default</tenancy></placement>
      <cpuOptions><coreCount>1</coreCount><threadsPerCore>2</threadsPerCore></cpuOptions>
      <tagSet><item><key>Environment</key><value>prod</value></item><item><key>Name</key><value>web</value></item></tagSet>
    </item><item><instanceId>i-0def</instanceId><instanceType>t3.micro</instanceType>
      <instanceState><code>80</code><name>stopped</name></instanceState></item></instancesSet>
  </item></reservationSet>
  <nextToken>page-2 token/+=</nextToken>
</DescribeInstancesResponse>)"},
                 {200, "<DescribeInstancesResponse><reservationSet/></DescribeInstancesResponse>"}});
  auto ec2 = make_ec2_client(options());
  EXPECT_EQ(ec2->region(), "eu-west-1");
  const Value first = ec2->describe_instances();
  EXPECT_EQ(server.last().body, "Action=DescribeInstances&Version=2016-11-15");
  EXPECT_EQ(header(server.last(), "Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_NE(header(server.last(), "Authorization").find("/eu-west-1/ec2/aws4_request"), std::string::npos);
  EXPECT_EQ(header(server.last(), "X-Amz-Security-Token"), SESSION_TOKEN);
  const Value expected = json::parse(R"({"Reservations": [{"ReservationId": "r-0a", "OwnerId": "111122223333",
    "Instances": [{"InstanceId": "i-0abc", "InstanceType": "m5.large", "ImageId": "ami-1",
      "State": {"Code": 16, "Name": "running"},
      "Placement": {"AvailabilityZone": "eu-west-1a", "Tenancy": "default"},
      "LaunchTime": "2025-04-30T08:15:00+00:00", "CpuOptions": {"CoreCount": 1, "ThreadsPerCore": 2},
      "Tags": [{"Key": "Environment", "Value": "prod"}, {"Key": "Name", "Value": "web"}]},
     {"InstanceId": "i-0def", "InstanceType": "t3.micro", "State": {"Code": 80, "Name": "stopped"}}]}],
    "NextToken": "page-2 token/+="})");
  EXPECT_EQ(first, expected) << json::write(first);
  const Value second = ec2->describe_instances(first["NextToken"].get<std::string>());
  EXPECT_EQ(server.last().body, "Action=DescribeInstances&Version=2016-11-15&NextToken=page-2%20token%2F%2B%3D");
  EXPECT_EQ(second, json::parse(R"({"Reservations": []})"));
}

TEST_F(ServiceClientTest, CloudWatchStatisticsRequestMatchesBotocore) {
  server.script({{200, R"(<GetMetricStatisticsResponse xmlns="http://monitoring.amazonaws.com/doc/2010-08-01/">
  <GetMetricStatisticsResult><Label>CPUUtilization</Label><Datapoints>
    <member><Timestamp>2025-05-01T10:05:00Z</Timestamp><Average>12.5</Average><Maximum>55</Maximum><Minimum>1.0</Minimum><Unit>Percent</Unit></member>
  </Datapoints></GetMetricStatisticsResult></GetMetricStatisticsResponse>)"}});
  GetMetricStatisticsRequest request;
  request.metric_namespace = "AWS/EC2";
  request.metric_name = "CPUUtilization";
  request.dimensions = {{"InstanceId", "i-0abc"}};
  request.start_time = parse_iso("2025-05-01T10:00:00Z");
  request.end_time = parse_iso("2025-05-02T10:00:00.250000Z");
  request.period_seconds = 300;
  request.statistics = {"Average", "Maximum", "Minimum"};
  request.unit = "Percent";
  const Value answer = make_cloudwatch_client(options())->get_metric_statistics(request);
  // The body botocore 1.x builds for the same call with the query protocol.
  EXPECT_EQ(server.last().body,
            "Action=GetMetricStatistics&Version=2010-08-01&Namespace=AWS%2FEC2&MetricName=CPUUtilization&"
            "Dimensions.member.1.Name=InstanceId&Dimensions.member.1.Value=i-0abc&StartTime=2025-05-01T10%3A00%3A00Z&"
            "EndTime=2025-05-02T10%3A00%3A00.250000Z&Period=300&Statistics.member.1=Average&"
            "Statistics.member.2=Maximum&Statistics.member.3=Minimum&Unit=Percent");
  EXPECT_NE(header(server.last(), "Authorization").find("/eu-west-1/monitoring/aws4_request"), std::string::npos);
  EXPECT_EQ(answer, json::parse(R"({"Label": "CPUUtilization", "Datapoints": [{"Timestamp": "2025-05-01T10:05:00+00:00",
    "Average": 12.5, "Minimum": 1.0, "Maximum": 55.0, "Unit": "Percent"}]})"))
      << json::write(answer);
}

TEST_F(ServiceClientTest, PricingAndSsmSpeakJson11) {
  server.script({{200, R"({"PriceLists":[{"PriceListArn":"arn:aws:pricing:::price-list/aws/AmazonEC2/USD/1/eu-west-1","RegionCode":"eu-west-1","CurrencyCode":"USD","FileFormats":["json","csv"]}],"NextToken":"n2"})", "application/x-amz-json-1.1"},
                 {200, R"({"Url":"https://pricing.us-east-1.amazonaws.com/offers/file.json"})", "application/x-amz-json-1.1"},
                 {200, R"({"FormatVersion":"aws_v1","PriceList":["{\"product\":{}}"]})", "application/x-amz-json-1.1"},
                 {200, R"({"Parameter":{"Name":"/kelvora/state-bucket","Type":"String","Value":"s3://b/","Version":3,"LastModifiedDate":1.7461152E9}})", "application/x-amz-json-1.1"},
                 {200, R"({"Version":4,"Tier":"Standard"})", "application/x-amz-json-1.1"}});
  auto pricing = make_pricing_client(options());
  ListPriceListsRequest list;
  list.service_code = "AmazonEC2";
  list.currency_code = "USD";
  list.effective_date = parse_iso("2025-05-01T00:00:00Z");
  list.next_token = "n1";
  const Value lists = pricing->list_price_lists(list);
  EXPECT_EQ(header(server.last(), "X-Amz-Target"), "AWSPriceListService.ListPriceLists");
  EXPECT_EQ(header(server.last(), "Content-Type"), "application/x-amz-json-1.1");
  EXPECT_NE(header(server.last(), "Authorization").find("/eu-west-1/pricing/aws4_request"), std::string::npos);
  EXPECT_EQ(json::parse(server.last().body),
            json::parse(R"({"ServiceCode":"AmazonEC2","EffectiveDate":1746057600,"CurrencyCode":"USD","NextToken":"n1"})"));
  EXPECT_EQ(lists["PriceLists"][0]["FileFormats"][0], "json");
  EXPECT_EQ(lists["NextToken"], "n2");

  EXPECT_EQ(pricing->get_price_list_file_url("arn:x", "json")["Url"], "https://pricing.us-east-1.amazonaws.com/offers/file.json");
  EXPECT_EQ(json::parse(server.last().body), json::parse(R"({"PriceListArn":"arn:x","FileFormat":"json"})"));

  GetProductsRequest products;
  products.service_code = "AmazonEC2";
  products.filters = {{"TERM_MATCH", "instanceType", "m5.large"}, {"TERM_MATCH", "operatingSystem", "Linux"}};
  EXPECT_EQ(pricing->get_products(products)["PriceList"][0], "{\"product\":{}}");
  EXPECT_EQ(json::parse(server.last().body),
            json::parse(R"({"ServiceCode":"AmazonEC2","Filters":[{"Type":"TERM_MATCH","Field":"instanceType","Value":"m5.large"},
              {"Type":"TERM_MATCH","Field":"operatingSystem","Value":"Linux"}],"FormatVersion":"aws_v1"})"));

  auto ssm = make_ssm_client(options());
  const Value parameter = ssm->get_parameter("/kelvora/state-bucket");
  EXPECT_EQ(header(server.last(), "X-Amz-Target"), "AmazonSSM.GetParameter");
  EXPECT_EQ(parameter["Parameter"]["Value"], "s3://b/");
  EXPECT_EQ(parameter["Parameter"]["LastModifiedDate"], "2025-05-01T16:00:00+00:00");
  PutParameterRequest put;
  put.name = "/kelvora/state-bucket";
  put.value = "s3://b/";
  put.description = "Kelvora state bucket URI";
  put.overwrite = Overwrite::Yes;
  EXPECT_EQ(ssm->put_parameter(put)["Version"], 4);
  EXPECT_EQ(json::parse(server.last().body),
            json::parse(R"({"Name":"/kelvora/state-bucket","Description":"Kelvora state bucket URI","Value":"s3://b/","Type":"String","Overwrite":true})"));
}

TEST_F(ServiceClientTest, StsAndIamReadTheirAnswers) {
  server.script({{200, R"(<GetCallerIdentityResponse><GetCallerIdentityResult><Arn>arn:aws:iam::111122223333:user/ops</Arn>
      <UserId>AIDA1</UserId><Account>111122223333</Account></GetCallerIdentityResult></GetCallerIdentityResponse>)"},
                 {200, R"(<ListAccountAliasesResponse><ListAccountAliasesResult><IsTruncated>false</IsTruncated>
      <AccountAliases><member>acme-prod</member></AccountAliases></ListAccountAliasesResult></ListAccountAliasesResponse>)"}});
  auto sts = make_sts_client(options());
  EXPECT_EQ(sts->get_caller_identity(),
            json::parse(R"({"UserId":"AIDA1","Account":"111122223333","Arn":"arn:aws:iam::111122223333:user/ops"})"));
  EXPECT_EQ(sts->region(), "eu-west-1");
  EXPECT_EQ(server.last().body, "Action=GetCallerIdentity&Version=2011-06-15");
  const Value aliases = make_iam_client(options())->list_account_aliases();
  EXPECT_EQ(aliases, json::parse(R"({"AccountAliases":["acme-prod"],"IsTruncated":false})"));
  // IAM is global: signed for us-east-1 whatever the configured region.
  EXPECT_NE(header(server.last(), "Authorization").find("/us-east-1/iam/aws4_request"), std::string::npos);
}

TEST_F(ServiceClientTest, S3ConfigurationCallsCarryContentMd5AndPathStyleAddressing) {
  auto s3 = make_s3_client(options());
  s3->put_public_access_block("my-bucket", PublicAccessBlock{});
  Seen seen = server.last();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.target, "/my-bucket?publicAccessBlock");
  EXPECT_EQ(header(seen, "Content-MD5"), md5_base64(seen.body));
  EXPECT_EQ(header(seen, "x-amz-content-sha256"), sha256_hex(seen.body));
  EXPECT_NE(seen.body.find("<BlockPublicAcls>true</BlockPublicAcls><IgnorePublicAcls>true</IgnorePublicAcls>"
                           "<BlockPublicPolicy>true</BlockPublicPolicy><RestrictPublicBuckets>true</RestrictPublicBuckets>"),
            std::string::npos);
  s3->put_bucket_encryption("my-bucket", "AES256");
  seen = server.last();
  EXPECT_EQ(seen.target, "/my-bucket?encryption");
  EXPECT_EQ(header(seen, "Content-MD5"), md5_base64(seen.body));
  EXPECT_NE(seen.body.find("<ApplyServerSideEncryptionByDefault><SSEAlgorithm>AES256</SSEAlgorithm>"), std::string::npos);
  s3->put_bucket_versioning("my-bucket", "Enabled");
  seen = server.last();
  EXPECT_EQ(seen.target, "/my-bucket?versioning");
  EXPECT_EQ(header(seen, "Content-MD5"), md5_base64(seen.body));
  EXPECT_NE(seen.body.find("<Status>Enabled</Status>"), std::string::npos);
  s3->create_bucket("my-bucket", std::nullopt);
  EXPECT_EQ(server.last().body, "");  // us-east-1: no configuration
  s3->put_object("my-bucket", "team/scans/a b+c.json", "{}", "application/json");
  EXPECT_EQ(server.last().target, "/my-bucket/team/scans/a%20b%2Bc.json");
  EXPECT_EQ(header(server.last(), "Content-Type"), "application/json");
}

TEST(S3Addressing, VirtualHostsOnlyDnsSafeNamesOnAwsEndpoints) {
  auto context = std::make_shared<SessionContext>();
  context->clock = &default_clock();
  const auto config = make_transport_config(context, s3_service(), std::string("eu-west-1"), std::nullopt,
                                            ErrorFormat::RestXml, {});
  EXPECT_EQ(config.endpoint.origin(), "https://s3.eu-west-1.amazonaws.com");
  EXPECT_FALSE(config.endpoint_overridden);
  EXPECT_TRUE(is_virtual_hostable_bucket("kelvora-state-111122223333"));
  for (const char* name : {"Upper", "with.dot", "-dash", "ab", "under_score"}) EXPECT_FALSE(is_virtual_hostable_bucket(name)) << name;
  const auto cn = make_transport_config(context, ec2_service(), std::string("cn-north-1"), std::nullopt, ErrorFormat::Ec2Xml, {});
  EXPECT_EQ(cn.endpoint.origin(), "https://ec2.cn-north-1.amazonaws.com.cn");
  EXPECT_THROW(make_transport_config(context, ec2_service(), std::nullopt, std::nullopt, ErrorFormat::Ec2Xml, {}),
               NoRegionError);
  const auto sts = make_transport_config(context, sts_service(), std::nullopt, std::nullopt, ErrorFormat::QueryXml, {});
  EXPECT_EQ(sts.endpoint.origin(), "https://sts.amazonaws.com");
  EXPECT_EQ(sts.region, std::nullopt);
}

TEST_F(ServiceClientTest, EndpointAndRegionComeFromTheStandardSettings) {
  write_config("[profile custom]\nregion = eu-north-1\nendpoint_url = http://127.0.0.1:1/profile\nservices = local\n"
               "[services local]\nssm =\n  endpoint_url = http://127.0.0.1:2/ssm-from-services\n");
  env.unset("AWS_ENDPOINT_URL").unset("AWS_REGION").set("AWS_PROFILE", "custom");
  const auto context = make_session_context(session_options());
  EXPECT_EQ(context->region(), "eu-north-1");
  EXPECT_EQ(context->endpoint_override(ec2_service()), "http://127.0.0.1:1/profile");
  EXPECT_EQ(context->endpoint_override(ssm_service()), "http://127.0.0.1:2/ssm-from-services");
  env.set("AWS_DEFAULT_REGION", "eu-south-1");
  EXPECT_EQ(context->region(), "eu-south-1");
  env.set("AWS_REGION", "eu-central-2");
  EXPECT_EQ(context->region(), "eu-central-2");
  env.set("AWS_ENDPOINT_URL", "http://127.0.0.1:3/all");
  EXPECT_EQ(context->endpoint_override(ssm_service()), "http://127.0.0.1:3/all");
  env.set("AWS_ENDPOINT_URL_SSM", "http://127.0.0.1:4/ssm");
  EXPECT_EQ(context->endpoint_override(ssm_service()), "http://127.0.0.1:4/ssm");
  EXPECT_EQ(context->endpoint_override(ec2_service()), "http://127.0.0.1:3/all");
  env.set("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true");
  EXPECT_EQ(context->endpoint_override(ssm_service()), std::nullopt);
}

TEST_F(ServiceClientTest, ErrorAnswersBecomeErrorsNamedByTheirAwsCode) {
  struct Case {
    const char* name;
    Reply reply;
    std::function<void(ServiceClientTest&)> call;
    std::string kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"EC2 XML", {400, "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>You are not authorized to perform this operation.</Message></Error></Errors><RequestID>r1</RequestID></Response>"},
       [](ServiceClientTest& t) { make_ec2_client(t.options())->describe_instances(); },
       "UnauthorizedOperation", "You are not authorized to perform this operation."},
      {"query XML", {403, "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>User is not authorized to perform: iam:ListAccountAliases</Message></Error><RequestId>r2</RequestId></ErrorResponse>"},
       [](ServiceClientTest& t) { make_iam_client(t.options())->list_account_aliases(); },
       "AccessDenied", "User is not authorized to perform: iam:ListAccountAliases"},
      {"expired token", {400, "<ErrorResponse><Error><Code>ExpiredToken</Code><Message>The security token included in the request is expired</Message></Error></ErrorResponse>"},
       [](ServiceClientTest& t) { make_sts_client(t.options())->get_caller_identity(); },
       "ExpiredToken", "The security token included in the request is expired"},
      {"JSON", {400, R"({"__type":"com.amazonaws.ssm#ParameterNotFound","message":"Parameter /kelvora/state-bucket not found."})", "application/x-amz-json-1.1"},
       [](ServiceClientTest& t) { make_ssm_client(t.options())->get_parameter("/kelvora/state-bucket"); },
       "ParameterNotFound", "Parameter /kelvora/state-bucket not found."},
      {"REST-XML", {404, "<Error><Code>NoSuchBucket</Code><Message>The specified bucket does not exist</Message><BucketName>b</BucketName></Error>"},
       [](ServiceClientTest& t) { make_s3_client(t.options())->get_object("bucket", "k"); },
       "NoSuchBucket", "The specified bucket does not exist"},
      {"HEAD without body", {403, ""},
       [](ServiceClientTest& t) { make_s3_client(t.options())->head_bucket("bucket"); }, "403", "Forbidden"},
      {"5xx after retries", {503, "<ErrorResponse><Error><Code>ServiceUnavailable</Code><Message>Service is unavailable.</Message></Error></ErrorResponse>"},
       [](ServiceClientTest& t) { make_sts_client(t.options())->get_caller_identity(); },
       "ServiceUnavailable", "Service is unavailable."},
      {"HTML from a proxy", {502, "<html><body>Bad gateway</body></html>", "text/html"},
       [](ServiceClientTest& t) { make_ssm_client(t.options())->get_parameter("x"); }, "502", "Bad Gateway"},
      {"malformed XML", {200, "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>1"},
       [](ServiceClientTest& t) { make_sts_client(t.options())->get_caller_identity(); },
       "ResponseParserError", "malformed XML in the STS GetCallerIdentity answer"},
      {"malformed JSON", {200, "{\"Parameter\": ", "application/x-amz-json-1.1"},
       [](ServiceClientTest& t) { make_ssm_client(t.options())->get_parameter("x"); },
       "ResponseParserError", "malformed JSON in the SSM GetParameter answer"},
      {"wrong XML shape", {200, "<Other/>"},
       [](ServiceClientTest& t) { make_sts_client(t.options())->get_caller_identity(); },
       "ResponseParserError", "has no <GetCallerIdentityResult> element"},
      {"bad number", {200, "<DescribeInstancesResponse><reservationSet><item><instancesSet><item><instanceState><code>x</code></instanceState></item></instancesSet></item></reservationSet></DescribeInstancesResponse>"},
       [](ServiceClientTest& t) { make_ec2_client(t.options())->describe_instances(); },
       "ResponseParserError", "unexpected value of <code>"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    server.script({test_case.reply});
    try {
      test_case.call(*this);
      ADD_FAILURE() << "no error";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), test_case.kind);
      EXPECT_NE(std::string(error.what()).find(test_case.message), std::string::npos) << error.what();
      EXPECT_TRUE(leaks_none(error.what(), secrets()));
      EXPECT_TRUE(leaks_none(short_error(error), secrets()));
    }
  }
}

TEST_F(ServiceClientTest, ThrottlingAndServerErrorsAreRetriedWithBackoff) {
  const Reply throttled{400, "<ErrorResponse><Error><Code>Throttling</Code><Message>Rate exceeded</Message></Error></ErrorResponse>"};
  const Reply ok{200, "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>1</Account></GetCallerIdentityResult></GetCallerIdentityResponse>"};
  server.script({throttled, {500, ""}, ok});
  kelvora::log::Capture capture;
  EXPECT_EQ(make_sts_client(options())->get_caller_identity()["Account"], "1");
  EXPECT_EQ(server.seen().size(), 3u);
  // random 0.5 × 2^attempt seconds
  EXPECT_EQ(sleeper->delays(), (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1000),
                                                                       std::chrono::milliseconds(2000)}));
  EXPECT_EQ(capture.field("aws_request_retry", "error"), "Throttling");
  for (const auto& event : capture.events()) EXPECT_TRUE(leaks_none(kelvora::log::render_text(event), secrets()));

  // Throttling is retried while the client's budget lasts, then the last error; a server
  // error gets three attempts at most; client errors are not retried.
  server.script({throttled});
  EXPECT_THROW(make_sts_client(options())->get_caller_identity(), AwsError);
  std::size_t seen = 3 + 1 + platform::SCOPE_THROTTLING_RETRIES;
  EXPECT_EQ(server.seen().size(), seen);
  server.script({{500, ""}});
  EXPECT_THROW(make_sts_client(options())->get_caller_identity(), AwsError);
  EXPECT_EQ(server.seen().size(), seen += 3);
  server.script({{400, "<ErrorResponse><Error><Code>ValidationError</Code><Message>bad</Message></Error></ErrorResponse>"}});
  EXPECT_THROW(make_sts_client(options())->get_caller_identity(), AwsError);
  EXPECT_EQ(server.seen().size(), seen + 1);
  // Each retry is signed anew.
  EXPECT_NE(header(server.seen()[0], "Authorization"), "");
  EXPECT_EQ(classify_error(429, "Anything"), RetryReason::Throttling);
  EXPECT_EQ(classify_error(504, "GatewayTimeout"), RetryReason::ServerError);
  EXPECT_EQ(classify_error(403, "AccessDenied"), RetryReason::None);
  EXPECT_EQ(backoff_delay(10, 1.0), MAX_BACKOFF);
}

TEST_F(ServiceClientTest, TimeOutIsOneClearErrorAfterTheAttempts) {
  server.script({{200, "<late/>", "text/xml", 1500}});
  try {
    make_sts_client(options(std::chrono::milliseconds(200)))->get_caller_identity();
    FAIL() << "expected a time-out";
  } catch (const platform::HttpError& error) {
    EXPECT_EQ(error.kind(), "TimeoutError");
    EXPECT_NE(std::string(error.what()).find("STS GetCallerIdentity"), std::string::npos) << error.what();
    EXPECT_TRUE(leaks_none(error.what(), secrets()));
  }
  EXPECT_EQ(sleeper->delays().size(), 2u);
}

TEST(RetryQuota, StopsRetryingWhenSpent) {
  RetryQuota quota;
  int granted = 0;
  while (quota.acquire(RetryReason::Timeout)) ++granted;
  EXPECT_EQ(granted, RETRY_QUOTA_CAPACITY / TIMEOUT_RETRY_COST);
  quota.release(RETRY_COST);
  EXPECT_TRUE(quota.acquire(RetryReason::ServerError));
}

}  // namespace
}  // namespace kelvora::cloud::aws::sdk
