// `kelvora scan -p aws` end to end: the built binary against moto (EC2, CloudWatch) and a
// loopback Price List service, with Azure and Google Cloud unreachable.

#include <gtest/gtest.h>

#include "cli/cli_support.hpp"
#include "cloud/aws/price_list_server.hpp"
#include "cloud/aws/sdk/peer_server.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/text.hpp"
#include "support/peers.hpp"

namespace kelvora {
namespace {

constexpr const char* SEED = R"(
import sys, datetime, boto3
now = datetime.datetime.now(datetime.timezone.utc)
ec2 = boto3.client("ec2", endpoint_url=sys.argv[1], region_name="eu-west-1",
                   aws_access_key_id="testing", aws_secret_access_key="testing")
cw = boto3.client("cloudwatch", endpoint_url=sys.argv[1], region_name="eu-west-1",
                  aws_access_key_id="testing", aws_secret_access_key="testing")
image = next(i["ImageId"] for i in ec2.describe_images()["Images"] if "Platform" not in i)  # Linux
for name, kind, load in (("web", "m5.xlarge", 8.0), ("api", "t3.medium", 55.0)):
    tags = [{"ResourceType": "instance", "Tags": [{"Key": "Name", "Value": name}]}]
    instance = ec2.run_instances(ImageId=image, MinCount=1, MaxCount=1, InstanceType=kind,
                                 TagSpecifications=tags)["Instances"][0]["InstanceId"]
    cw.put_metric_data(Namespace="AWS/EC2", MetricData=[
        {"MetricName": "CPUUtilization", "Dimensions": [{"Name": "InstanceId", "Value": instance}],
         "Timestamp": now - datetime.timedelta(minutes=5 * (k + 1)), "Value": load + k % 3, "Unit": "Percent"}
        for k in range(12)])
    if name == "web":  # its CloudWatch agent reports a fifth of its memory in use
        cw.put_metric_data(Namespace="CWAgent", MetricData=[
            {"MetricName": "mem_used_percent", "Value": 20.0, "Unit": "Percent",
             "Dimensions": [{"Name": "InstanceId", "Value": instance}, {"Name": "InstanceType", "Value": kind}],
             "Timestamp": now - datetime.timedelta(minutes=5 * (k + 1))} for k in range(12)])
)";

// The dump's pack of the VM tagged `name`.
const Value& pack_of(const Value& dump, const std::string& name) {
  std::string id;
  for (const auto& workload : dump["raw_workloads"])
    if (workload["tags"]["Name"] == name) id = workload["instance_id"].get<std::string>();
  for (const auto& pack : dump["decision_packs"])
    if (pack["workload"]["workload_id"] == id) return pack;
  throw std::runtime_error("no pack for " + name);
}

TEST(AwsScan, FindsWorkloadsPricesCandidatesAndPacksWhileTheOtherCloudsFail) {
  KELVORA_REQUIRE_PEER(testing::Peer::Moto);
  const int port = testing::free_loopback_port();
  testing::PeerServer moto({"python3", "-m", "moto.server", "-H", "127.0.0.1", "-p", std::to_string(port)}, port);
  const auto seeded = testing::run_program({"python3", "-c", SEED, moto.url()});
  ASSERT_EQ(seeded.status, 0) << seeded.err;

  testing::PriceListServer prices;
  prices.lists.push_back({"arn:aws:pricing:::price-list/aws/AmazonEC2/USD/20250501000000/eu-west-1", "eu-west-1",
                          {"json"}, testing::offer_file(testing::regional_products("EU (Ireland)", "sku-"))});
  prices.start();

  testing::KelvoraRunner kelvora;
  const testing::TempDir empty_path;
  const std::map<std::string, std::string> env = {
      {"AWS_ACCESS_KEY_ID", "testing"},
      {"AWS_SECRET_ACCESS_KEY", "testing"},
      {"AWS_ENDPOINT_URL_EC2", moto.url()},
      {"AWS_ENDPOINT_URL_CLOUDWATCH", moto.url()},
      {"AWS_ENDPOINT_URL_PRICING", prices.url()},
      {"XDG_CACHE_HOME", (kelvora.dir() / "cache").string()},
      // Anything not on loopback goes to a proxy nobody listens on; no cloud tool is found.
      {"HTTPS_PROXY", "http://127.0.0.1:9"},
      {"HTTP_PROXY", "http://127.0.0.1:9"},
      {"https_proxy", "http://127.0.0.1:9"},
      {"http_proxy", "http://127.0.0.1:9"},
      {"NO_PROXY", "127.0.0.1"},
      {"no_proxy", "127.0.0.1"},
      {"PATH", empty_path.path().string()},
  };
  const auto scan = kelvora.run({"scan", "-p", "aws", "--no-interactive", "--json", "out.json"}, env);
  ASSERT_EQ(scan.status, 0) << scan.out << scan.err;
  EXPECT_NE(scan.err.find("engine_azure_pricing_failed"), std::string::npos) << scan.err;
  EXPECT_NE(scan.err.find("engine_gcp_pricing_failed"), std::string::npos) << scan.err;
  EXPECT_EQ(scan.err.find("engine_aws_pricing_failed"), std::string::npos) << scan.err;
  EXPECT_EQ(scan.err.find("aws_bulk_api_failed"), std::string::npos) << scan.err;

  const Value dump = json::parse(files::read(kelvora.dir() / "out.json"));
  EXPECT_EQ(dump["provider"], "aws");
  ASSERT_EQ(dump["raw_workloads"].size(), 2u);
  for (const auto& workload : dump["raw_workloads"]) {
    EXPECT_EQ(workload["provider"], "AWS");
    EXPECT_EQ(workload["region"], "eu-west-1");
  }
  // The billed rows of the one price file: 4 sizes on shared, used capacity, then the
  // zero-priced, the two-priced and the location-less products.
  EXPECT_EQ(dump["pricing_records"].size(), 9u);
  EXPECT_EQ(dump["workload_count"], 2);
  EXPECT_GT(dump["candidate_count"].get<int>(), 0);
  EXPECT_EQ(dump["decision_packs"].size(), 2u);
  EXPECT_EQ(prices.file_downloads, 1);
  // Memory: the agent's history where it runs, the size's memory from the price list for all.
  for (const auto& workload : dump["raw_workloads"]) {
    const bool web = workload["tags"]["Name"] == "web";
    EXPECT_EQ(workload["memory_source"], web ? Value("agent") : Value(nullptr));
    EXPECT_EQ(workload["p99_memory_util"], web ? Value(20.0) : Value(nullptr));
    EXPECT_EQ(workload["memory_gb_provisioned"], web ? 16.0 : 8.0);
  }
  EXPECT_EQ(pack_of(dump, "web")["evidence"]["memory_history"], true);
  EXPECT_EQ(pack_of(dump, "web")["evidence"]["memory_rule"], "none");

  // The second scan reads the prices from the cache; --no-price-cache downloads again.
  const auto warm = kelvora.run({"scan", "-p", "aws", "--no-interactive", "--json", "warm.json"}, env);
  ASSERT_EQ(warm.status, 0) << warm.err;
  EXPECT_EQ(prices.file_downloads, 1);
  const Value warm_dump = json::parse(files::read(kelvora.dir() / "warm.json"));
  EXPECT_EQ(warm_dump["pricing_records"], dump["pricing_records"]);
  const auto fresh = kelvora.run({"scan", "-p", "aws", "--no-interactive", "--no-price-cache"}, env);
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(prices.file_downloads, 2);

  // Memory-aware: the measured VM needs 20 % of 16 GiB with a quarter on top, the other its size.
  const auto aware = kelvora.run({"scan", "-p", "aws", "--no-interactive", "--memory-aware", "--json", "aware.json"}, env);
  ASSERT_EQ(aware.status, 0) << aware.err;
  const Value aware_dump = json::parse(files::read(kelvora.dir() / "aware.json"));
  const std::pair<const char*, std::pair<const char*, double>> floors[] = {{"web", {"history", 4.0}},
                                                                          {"api", {"provisioned", 8.0}}};
  for (const auto& [name, rule] : floors) {
    const Value& pack = pack_of(aware_dump, name);
    EXPECT_EQ(pack["evidence"]["memory_rule"], rule.first) << name;
    EXPECT_EQ(pack["evidence"]["memory_floor_gb"], rule.second) << name;
    for (const auto& candidate : pack["candidates"])
      EXPECT_GE(candidate["memory_gb"].get<double>(), rule.second) << name;
  }
}

}  // namespace
}  // namespace kelvora
