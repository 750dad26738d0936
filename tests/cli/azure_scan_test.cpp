// `kelvora scan -p azure` end to end: the real binary, a fake `az` first on PATH, and
// Azure Monitor and the retail price list on loopback behind an HTTPS proxy with a test
// CA, as an operator behind a corporate proxy reaches them.

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "cli_support.hpp"
#include "cloud/azure/fake_az.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/fake_internet.hpp"

namespace kelvora {
namespace {

using testing::FakeAz;
using testing::FakeInternet;
using testing::KelvoraRunner;

constexpr const char* SUB = "6b0c3a57-1d2e-4f00-9a1b-2c3d4e5f6a7b";

std::string price_item(const std::string& sku, const std::string& product, double price) {
  return R"({"currencyCode": "USD", "tierMinimumUnits": 0.0, "retailPrice": )" + std::to_string(price) +
         R"(, "unitPrice": )" + std::to_string(price) +
         R"(, "armRegionName": "westeurope", "location": "EU West", "effectiveStartDate": "2022-06-01T00:00:00Z",
    "meterId": "m", "meterName": ")" +
         sku + R"(", "productId": "p", "skuId": "p/s", "productName": ")" + product + R"(", "skuName": ")" + sku +
         R"(", "serviceName": "Virtual Machines", "serviceId": "s", "serviceFamily": "Compute", "unitOfMeasure": "1 Hour",
    "type": "Consumption", "isPrimaryMeterRegion": true, "armSkuName": "Standard_D2s_v5"})";
}

std::string points() {
  std::string data;
  for (int i = 0; i < 12; ++i)
    data += std::string(data.empty() ? "" : ",") + R"({"timeStamp": "t", "average": )" + std::to_string(30 + i % 4) +
            R"(, "maximum": )" + std::to_string(40 + i % 4) + "}";
  return R"({"value": [{"name": {"value": "Percentage CPU"}, "timeseries": [{"data": [)" + data + "]}]}]}";
}

constexpr const char* BATCH_HOST = "westeurope.metrics.monitor.azure.com";

// Azure Monitor's batch endpoint of westeurope: the same points for every VM asked for,
// only for a token of the metrics audience.
void serve_metrics_batch(FakeInternet& net, const std::string& token, std::atomic<int>& calls) {
  net.host(BATCH_HOST).Post(R"(/subscriptions/([^/]+)/metrics:getBatch)",
                            [token, &calls](const httplib::Request& req, httplib::Response& res) {
                              ++calls;
                              if (req.get_header_value("Authorization") != "Bearer " + token) {
                                res.status = 401;
                                return;
                              }
                              const Value metric = json::parse(points())["value"][0];
                              Value values = Value::array();
                              const Value asked = json::parse(req.body);
                              for (const auto& id : asked["resourceids"])
                                values.push_back({{"resourceid", id}, {"value", Value::array({metric})}});
                              res.set_content(Value{{"values", values}}.dump(), "application/json");
                            });
}

bool has(const Value& row, const char* key, const std::string& part) {
  return row.contains(key) && row[key].is_string() && row[key].get<std::string>().find(part) != std::string::npos;
}

TEST(AzureScan, AzureWorkloadsGetCandidatesAndALinuxAwsWorkloadGetsAzureOffers) {
  FakeInternet net({"management.azure.com", "prices.azure.com", BATCH_HOST});
  std::atomic<int> batch_calls = 0;
  std::atomic<int> arm_metrics_calls = 0;
  serve_metrics_batch(net, "e2e-metrics-token", batch_calls);
  net.host("prices.azure.com").Get("/api/retail/prices", [](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("$skip")) {
      const std::string items = price_item("D2s v5", "Virtual Machines Dsv5 Series", 0.096) + "," +
                                price_item("D2s v5", "Virtual Machines Dsv5 Series Windows", 0.188) + "," +
                                price_item("D2s v5 Low Priority", "Virtual Machines Dsv5 Series", 0.0192) + "," +
                                price_item("D2s v5 Spot", "Virtual Machines Dsv5 Series", 0.0201);
      res.set_content(R"({"Items": [)" + items +
                          R"(], "NextPageLink": "https://prices.azure.com:443/api/retail/prices?$skip=100"})",
                      "application/json");
      return;
    }
    res.set_content(R"({"Items": [)" + price_item("D2as v5", "Virtual Machines Dasv5 Series", 0.086) + "," +
                        price_item("B2s", "Virtual Machines BS Series", 0.0416) + R"(], "NextPageLink": null})",
                    "application/json");
  });
  net.host("management.azure.com")
      .Get(R"(/subscriptions/.*/providers/microsoft.insights/metrics)",
           [&arm_metrics_calls](const httplib::Request& req, httplib::Response& res) {
             ++arm_metrics_calls;
             if (req.get_header_value("Authorization") != "Bearer e2e-token") res.status = 401;
             res.set_content(points(), "application/json");
           });
  net.start();

  FakeAz az;
  az.on("account show*", std::string(R"({"id": ")") + SUB + R"(", "name": "e2e", "user": {"name": "ops@example.com"}})")
      .on("account set --subscription*", "")
      .on("account get-access-token --subscription * --resource https://metrics.monitor.azure.com",
          R"({"accessToken": "e2e-metrics-token", "tokenType": "Bearer"})")
      .on("account get-access-token*", R"({"accessToken": "e2e-token", "tokenType": "Bearer"})")
      .on("vm list --subscription*",
          R"([{"name": "web-1", "resourceGroup": "rg-web", "location": "westeurope",
               "hardwareProfile": {"vmSize": "Standard_D2s_v5"}, "tags": {"Environment": "prod"},
               "storageProfile": {"osDisk": {"name": "web-1_OsDisk"}}}])")
      .on("disk show*", R"({"timeCreated": "2024-01-02T03:04:05+00:00"})")
      // Debian's az prints memoryInMb; the enrichment reads --output json, discovery -o json.
      .on("vm list-sizes --location *",
          R"([{"name": "Standard_D2s_v5", "numberOfCores": 2, "memoryInMb": 8192},
              {"name": "Standard_D2as_v5", "numberOfCores": 2, "memoryInMb": 8192},
              {"name": "Standard_B2s", "numberOfCores": 2, "memoryInMb": 4096}])")
      .install();

  std::map<std::string, std::string> env = net.environment();
  env["AWS_ENDPOINT_URL"] = "http://127.0.0.1:9";  // AWS stays on a closed loopback port
  env["AZURE_CONFIG_DIR"] = "";
  KelvoraRunner kelvora;
  const auto scanned =
      kelvora.run({"scan", "-p", "azure", "--azure-subscription", SUB, "--no-interactive", "--json", "out.json"}, env);
  ASSERT_EQ(scanned.status, 0) << scanned.err;
  EXPECT_NE(scanned.out.find("web-1"), std::string::npos) << scanned.out;
  for (const auto& target : net.connects())
    EXPECT_TRUE(target == "management.azure.com:443" || target == "prices.azure.com:443" ||
                target == std::string(BATCH_HOST) + ":443")
        << target;
  // The samples came in one batch call, none through the per-VM ARM call; no token was shown.
  EXPECT_EQ(batch_calls, 1);
  EXPECT_EQ(arm_metrics_calls, 0) << scanned.err;
  EXPECT_EQ(scanned.err.find("e2e-metrics-token"), std::string::npos);
  EXPECT_EQ(scanned.err.find("e2e-token"), std::string::npos);

  Value dump = json::parse_file(kelvora.dir() / "out.json");
  ASSERT_EQ(dump["raw_workloads"].size(), 1u);
  const Value& web = dump["raw_workloads"][0];
  EXPECT_EQ(web["vcpu"], 2);
  EXPECT_EQ(web["memory_gb"], 8.0);
  EXPECT_EQ(web["created_time"], "2024-01-02T03:04:05+00:00");
  EXPECT_EQ(web["datapoint_count"], 12);

  std::size_t azure_rows = 0;
  for (const auto& row : dump["pricing_records"]) {
    if (row["Provider"] != "Azure") continue;
    ++azure_rows;
    EXPECT_EQ(row["OS"], row["PricePerHourUSD"] == 0.188 ? "Windows" : "Linux");
  }
  EXPECT_EQ(azure_rows, 5u);  // sized through the old memory spelling; Low Priority matches no size

  const Value& set = dump["candidate_sets"]["web-1"];
  ASSERT_FALSE(set.empty());
  EXPECT_EQ(set[0]["baseline_instance"], "D2s v5");
  EXPECT_EQ(set[0]["baseline_price_per_hour_usd"], 0.096);
  for (const auto& row : set) {
    EXPECT_EQ(row["OS"], "Linux") << json::write(row);
    EXPECT_FALSE(has(row, "Instance", "Low Priority") || has(row, "Instance", "Spot")) << json::write(row);
  }

  // The same dump with a Linux AWS workload and AWS prices added, analysed again offline:
  // the AWS workload now gets Azure offers, and the Azure one AWS offers too.
  Value aws = Value::object();
  for (const auto& [key, value] : web.items()) {
    if (key == "subscription_id") {
      aws["provider"] = "AWS";
      aws["region"] = "eu-west-1";
      aws["instance_id"] = "i-0abc";
      aws["instance_type"] = "m5.large";
      aws["availability_zone"] = "eu-west-1a";
      aws["launch_time"] = "";
    } else if (key != "provider" && key != "resource_group" && key != "vm_name" && key != "location" &&
               key != "vm_size" && key != "created_time") {
      aws[key] = value;
    }
  }
  aws["memory_gb"] = nullptr;
  dump["raw_workloads"].push_back(aws);
  for (const char* os : {"Linux", "Windows"})
    dump["pricing_records"].push_back(Value{{"Provider", "AWS"}, {"Instance", "m5.large"}, {"vCPU", 2.0},
                                            {"MemoryGB", 8.0}, {"Region", "EU (Ireland)"}, {"OS", os},
                                            {"PricePerHourUSD", os == std::string("Linux") ? 0.107 : 0.2},
                                            {"SourceFile", "aws_pricing_api"}});
  files::write_atomic(kelvora.dir() / "mixed.json", json::write(dump));
  const auto replayed = kelvora.run({"scan", "-p", "all", "--replay", "mixed.json", "--json", "replayed.json"}, env);
  ASSERT_EQ(replayed.status, 0) << replayed.err;
  const Value result = json::parse_file(kelvora.dir() / "replayed.json");
  std::set<std::string> aws_offers, web_offers;
  for (const auto& row : result["candidate_sets"]["i-0abc"]) {
    EXPECT_EQ(row["OS"], "Linux");
    aws_offers.insert(row["Provider"].get<std::string>() + " " + row["Instance"].get<std::string>());
  }
  for (const auto& row : result["candidate_sets"]["web-1"])
    web_offers.insert(row["Provider"].get<std::string>() + " " + row["Instance"].get<std::string>());
  EXPECT_TRUE(aws_offers.contains("Azure D2s v5") && aws_offers.contains("AWS m5.large")) << json::write(result["candidate_sets"]);
  EXPECT_TRUE(web_offers.contains("AWS m5.large") && web_offers.contains("Azure D2as v5")) << json::write(result["candidate_sets"]);
}


// Debian 12's az signs in and hands out tokens but runs no `az vm` command: the VMs and the
// sizes come from Azure Resource Manager, and the scan finds what a working az finds.
TEST(AzureScan, DebiansAzWithoutItsComputeModuleStillScans) {
  FakeInternet net({"management.azure.com", "prices.azure.com", BATCH_HOST});
  std::atomic<int> batch_calls = 0;
  serve_metrics_batch(net, "e2e-token", batch_calls);
  net.host("prices.azure.com").Get("/api/retail/prices", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"Items": [)" + price_item("D2s v5", "Virtual Machines Dsv5 Series", 0.096) + "," +
                        price_item("D2as v5", "Virtual Machines Dasv5 Series", 0.086) + R"(], "NextPageLink": null})",
                    "application/json");
  });
  auto& arm = net.host("management.azure.com");
  arm.Get(std::string("/subscriptions/") + SUB + "/providers/Microsoft.Compute/virtualMachines",
          [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(R"({"value": [{"name": "web-1", "location": "westeurope", "id": "/subscriptions/)") +
                                SUB + R"(/resourceGroups/rg-web/providers/Microsoft.Compute/virtualMachines/web-1",
                "tags": {"Environment": "prod"}, "properties": {"hardwareProfile": {"vmSize": "Standard_D2s_v5"},
                "storageProfile": {"osDisk": {"name": "web-1_OsDisk"}}, "timeCreated": "2024-01-02T03:04:05+00:00"}}]})",
                            "application/json");
          });
  arm.Get(std::string("/subscriptions/") + SUB + R"(/providers/Microsoft.Compute/locations/[a-z]+/vmSizes)",
          [](const httplib::Request& req, httplib::Response& res) {
            if (req.get_header_value("Authorization") != "Bearer e2e-token") res.status = 401;
            res.set_content(R"({"value": [{"name": "Standard_D2s_v5", "numberOfCores": 2, "memoryInMB": 8192},
                                          {"name": "Standard_D2as_v5", "numberOfCores": 2, "memoryInMB": 8192}]})",
                            "application/json");
          });
  arm.Get(R"(/subscriptions/.*/providers/microsoft.insights/metrics)",
          [](const httplib::Request&, httplib::Response& res) { res.set_content(points(), "application/json"); });
  net.start();

  FakeAz az;
  az.on("account show*", std::string(R"({"id": ")") + SUB + R"(", "name": "e2e", "user": {"name": "ops@example.com"}})")
      .on("account set --subscription*", "")
      .on("account get-access-token*", std::string(R"({"accessToken": "e2e-token", "subscription": ")") + SUB + "\"}")
      .on("vm *", "", 1, testing::AZ_COMPUTE_MODULE_MISSING)
      .install();
  std::map<std::string, std::string> env = net.environment();
  env["AWS_ENDPOINT_URL"] = "http://127.0.0.1:9";
  KelvoraRunner kelvora;
  const auto scanned =
      kelvora.run({"scan", "-p", "azure", "--azure-subscription", SUB, "--no-interactive", "--json", "out.json"}, env);
  ASSERT_EQ(scanned.status, 0) << scanned.err;
  EXPECT_NE(scanned.err.find("azure_compute_via_arm"), std::string::npos) << scanned.err;
  EXPECT_EQ(scanned.err.find("e2e-token"), std::string::npos);
  EXPECT_EQ(scanned.err.find("engine_azure_pricing_failed"), std::string::npos) << scanned.err;
  const Value dump = json::parse_file(kelvora.dir() / "out.json");
  ASSERT_EQ(dump["raw_workloads"].size(), 1u);
  EXPECT_EQ(dump["raw_workloads"][0]["vcpu"], 2);
  EXPECT_EQ(dump["raw_workloads"][0]["resource_group"], "rg-web");
  EXPECT_EQ(dump["candidate_sets"]["web-1"][0]["baseline_instance"], "D2s v5");
  EXPECT_EQ(batch_calls, 1);  // Debian's az hands out the metrics token too
}

// Signed in, but the listing is refused: the scan read nothing, and says why instead of
// asking for a sign-in that is already there.
TEST(AzureScan, ASignedInAzureThatCannotBeReadSaysWhyNotSignIn) {
  FakeAz az;
  az.on("account show*", std::string(R"({"id": ")") + SUB + R"(", "name": "e2e", "user": {"name": "ops@example.com"}})")
      .on("account set --subscription*", "")
      .on("account get-access-token*", std::string(R"({"accessToken": "e2e-token", "subscription": ")") + SUB + "\"}")
      .on("vm *", "", 1,
          "ERROR: (AuthorizationFailed) The client 'ops@example.com' does not have authorization to perform action "
          "'Microsoft.Compute/virtualMachines/read'\n")
      .install();
  KelvoraRunner kelvora;
  const auto scanned = kelvora.run({"scan", "-p", "azure", "--azure-subscription", SUB, "--no-interactive"},
                                   {{"AWS_ENDPOINT_URL", "http://127.0.0.1:9"}});
  ASSERT_EQ(scanned.status, 1) << scanned.err;
  EXPECT_NE(scanned.err.find("error: no requested cloud could be read (azure); azure: "), std::string::npos)
      << scanned.err;
  EXPECT_NE(scanned.err.find("AuthorizationFailed"), std::string::npos) << scanned.err;
  EXPECT_EQ(scanned.err.find("sign in with"), std::string::npos) << scanned.err;
  EXPECT_EQ(scanned.err.find("e2e-token"), std::string::npos);
}

// Without a size list every Azure price row would be dropped: a signed-out az (the real
// one where it is installed, and a fake) means no price page is fetched at all.
TEST(AzureScan, ASignedOutAzSkipsTheAzurePriceDownload) {
  for (const bool real_az : {true, false}) {
    FakeInternet net({"management.azure.com", "prices.azure.com"});
    std::atomic<int> price_pages = 0;
    net.host("prices.azure.com").Get("/api/retail/prices", [&](const httplib::Request&, httplib::Response& res) {
      ++price_pages;
      res.set_content(R"({"Items": [], "NextPageLink": null})", "application/json");
    });
    net.start();
    testing::TempDir config;
    std::map<std::string, std::string> env = net.environment();
    env["AWS_ENDPOINT_URL"] = "http://127.0.0.1:9";
    env["AZURE_CONFIG_DIR"] = config.path().string();
    env["AZURE_CORE_COLLECT_TELEMETRY"] = "no";
    FakeAz az;
    if (!real_az) {
      az.on("vm list-sizes*", "", 1, testing::AZ_NOT_LOGGED_IN).on("*", "", 1, testing::AZ_NOT_LOGGED_IN).install();
    } else if (!platform::default_process_runner()->which("az")) {
      ADD_FAILURE() << "the real az is missing: run scripts/install-deps --test";
      continue;
    }
    KelvoraRunner kelvora;
    const auto scanned = kelvora.run({"scan", "-p", "azure", "--azure-subscription", SUB, "--no-interactive"}, env);
    // Signed out, Azure's discovery fails too: the scan read nothing and says so.
    ASSERT_EQ(scanned.status, 1) << scanned.err;
    EXPECT_NE(scanned.err.find("error: no requested cloud could be read (azure)"), std::string::npos) << scanned.err;
    const auto failed = scanned.err.find("engine_azure_pricing_failed");
    ASSERT_NE(failed, std::string::npos) << scanned.err;
    EXPECT_NE(scanned.err.find("Please run 'az login'", failed), std::string::npos) << scanned.err;
    EXPECT_EQ(scanned.err.find("azure_pricing_complete"), std::string::npos) << scanned.err;
    EXPECT_EQ(price_pages, 0) << (real_az ? "real az" : "fake az");
  }
}

}  // namespace
}  // namespace kelvora
