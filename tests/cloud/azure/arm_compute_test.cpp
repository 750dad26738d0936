#include "kelvora/cloud/azure/arm_compute.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "cloud/azure/fake_az.hpp"
#include "kelvora/cloud/azure/discovery.hpp"
#include "kelvora/cloud/azure/size_enrichment.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "support/fake_internet.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/peers.hpp"

namespace kelvora::cloud::azure {
namespace {

using testing::FakeAz;
using testing::FakeInternet;
using testing::ScopedEnv;

constexpr const char* SUB = "00000000-1111-2222-3333-444444444444";
constexpr const char* TOKEN = "eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9.YXJtLWZhbGxiYWNrLXRva2Vu.c2lnbmF0dXJl";
const Instant NOW = parse_iso("2025-05-01T12:00:00Z");

std::string token_answer() {
  return std::string(R"({"accessToken": ")") + TOKEN + R"(", "expiresOn": "2025-05-01 13:00:00.000000", "subscription": ")" +
         SUB + R"(", "tenant": "t", "tokenType": "Bearer"})";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string all_events(const log::Capture& capture) {
  std::string text;
  for (const auto& event : capture.events()) text += log::render_text(event) + "\n";
  return text;
}

std::size_t count(const log::Capture& capture, const std::string& name) {
  std::size_t n = 0;
  for (const auto& event : capture.events()) n += event.name == name;
  return n;
}

// Two VMs as ARM sends them (the second without timeCreated, so its disk is looked up)...
const char* ARM_VM_PAGE_1 = R"({"value": [{"name": "web-1", "type": "Microsoft.Compute/virtualMachines",
  "id": "/subscriptions/00000000-1111-2222-3333-444444444444/resourceGroups/RG-APP/providers/Microsoft.Compute/virtualMachines/web-1",
  "location": "westeurope", "tags": {"Environment": "prod", "Criticality": "high"},
  "properties": {"vmId": "a1", "hardwareProfile": {"vmSize": "Standard_D2s_v3"},
    "storageProfile": {"osDisk": {"osType": "Linux", "name": "web-1_OsDisk_1"}},
    "provisioningState": "Succeeded", "timeCreated": "2024-03-01T10:00:00.1234567+00:00"}}],
  "nextLink": "https://management.azure.com:443/subscriptions/00000000-1111-2222-3333-444444444444/providers/Microsoft.Compute/virtualMachines?api-version=2023-03-01&$skiptoken=p2"})";
const char* ARM_VM_PAGE_2 = R"({"value": [{"name": "db-2", "type": "Microsoft.Compute/virtualMachines",
  "id": "/subscriptions/00000000-1111-2222-3333-444444444444/resourcegroups/rg-data/providers/Microsoft.Compute/virtualMachines/db-2",
  "location": "northeurope",
  "properties": {"vmId": "b2", "hardwareProfile": {"vmSize": "Standard_E4s_v3"},
    "storageProfile": {"osDisk": {"osType": "Linux", "name": "db-2_OsDisk_1"}}, "provisioningState": "Succeeded"}}]})";
// ...and the same two as `az vm list` prints them.
const char* AZ_VMS = R"([{"name": "web-1", "type": "Microsoft.Compute/virtualMachines",
  "id": "/subscriptions/00000000-1111-2222-3333-444444444444/resourceGroups/RG-APP/providers/Microsoft.Compute/virtualMachines/web-1",
  "location": "westeurope", "tags": {"Environment": "prod", "Criticality": "high"}, "resourceGroup": "RG-APP",
  "vmId": "a1", "hardwareProfile": {"vmSize": "Standard_D2s_v3"},
  "storageProfile": {"osDisk": {"osType": "Linux", "name": "web-1_OsDisk_1"}},
  "provisioningState": "Succeeded", "timeCreated": "2024-03-01T10:00:00.1234567+00:00"},
 {"name": "db-2", "type": "Microsoft.Compute/virtualMachines",
  "id": "/subscriptions/00000000-1111-2222-3333-444444444444/resourcegroups/rg-data/providers/Microsoft.Compute/virtualMachines/db-2",
  "location": "northeurope", "resourceGroup": "rg-data", "vmId": "b2", "hardwareProfile": {"vmSize": "Standard_E4s_v3"},
  "storageProfile": {"osDisk": {"osType": "Linux", "name": "db-2_OsDisk_1"}}, "provisioningState": "Succeeded"}])";

const char* WEST_SIZES = R"([{"name": "Standard_D2s_v3", "numberOfCores": 2, "osDiskSizeInMB": 1047552,
  "resourceDiskSizeInMB": 16384, "memoryInMB": 8192, "maxDataDiskCount": 4}])";
const char* NORTH_SIZES = R"([{"name": "Standard_E4s_v3", "numberOfCores": 4, "osDiskSizeInMB": 1047552,
  "resourceDiskSizeInMB": 65536, "memoryInMB": 32768, "maxDataDiskCount": 8}])";

std::string points() {
  return R"({"value": [{"name": {"value": "Percentage CPU"}, "timeseries": [{"data": [
    {"timeStamp": "t1", "average": 10, "maximum": 15}, {"timeStamp": "t2", "average": 20, "maximum": 40}]}]}]})";
}

// Azure Resource Manager on loopback: the VM listing in two pages, the size lists of two
// regions, and the metrics of every VM.
class ArmLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string subscription = std::string("/subscriptions/") + SUB;
    auto& arm = net_.host("management.azure.com");
    arm.Get(subscription + "/providers/Microsoft.Compute/virtualMachines",
            [this](const httplib::Request& req, httplib::Response& res) {
              if (!authorised(req, res)) return;
              res.set_content(req.has_param("$skiptoken") ? ARM_VM_PAGE_2 : ARM_VM_PAGE_1, "application/json");
            });
    arm.Get(subscription + R"(/providers/Microsoft.Compute/locations/([a-z]+)/vmSizes)",
            [this](const httplib::Request& req, httplib::Response& res) {
              if (!authorised(req, res)) return;
              const std::string region = req.matches[1];
              if (region == "nowhere") {
                res.status = 404;
                res.set_content(R"({"error": {"code": "NoRegisteredProviderFound", "message": "No registered resource provider found for location 'nowhere'."}})",
                                "application/json");
                return;
              }
              res.set_content(std::string(R"({"value": )") + (region == "westeurope" ? WEST_SIZES : NORTH_SIZES) + "}",
                              "application/json");
            });
    arm.Get(R"(/subscriptions/.*/providers/microsoft.insights/metrics)",
            [this](const httplib::Request& req, httplib::Response& res) {
              if (authorised(req, res)) res.set_content(points(), "application/json");
            });
    net_.start();
    env_.apply(net_.environment());
  }

  bool authorised(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    targets_.push_back(req.target);
    if (req.get_header_value("Authorization") == std::string("Bearer ") + TOKEN) return true;
    res.status = 401;
    res.set_content(R"({"error": {"code": "InvalidAuthenticationToken", "message": "no token"}})", "application/json");
    return false;
  }

  std::size_t arm_reads(const std::string& part) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& target : targets_) n += contains(target, part);
    return n;
  }

  Records discover() {
    VmSizeCache cache;
    // ARM's side of the metrics: the batch endpoint has tests of its own.
    return discover_azure_workloads({.subscription_id = SUB, .metrics_fetch = MetricsFetch::PerVm}, report,
                                    {.clock = &clock_, .size_cache = &cache});
  }

  FakeInternet net_{{"management.azure.com"}};
  ScopedEnv env_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
  FixedClock clock_{NOW};
  StageReport report;
};

// Debian's az signs in and hands out tokens, but none of its `az vm` commands run: the VMs
// and sizes come from ARM instead, and the records are the ones a working az gives.
TEST_F(ArmLoopback, DiscoveryReadsVmsAndSizesFromArmWhenAzLacksItsComputeModule) {
  Records through_az;
  {
    FakeAz az;
    az.on("account set*", "")
        .on("account get-access-token*", token_answer())
        .on("vm list --subscription*", AZ_VMS)
        .on("vm list-sizes --location westeurope -o json", WEST_SIZES)
        .on("vm list-sizes --location northeurope -o json", NORTH_SIZES)
        .on("disk show --name db-2_OsDisk_1 *", R"({"timeCreated": "2023-01-02T03:04:05+00:00"})")
        .install();
    through_az = discover();
  }
  ASSERT_EQ(through_az.size(), 2u);

  log::Capture capture;
  FakeAz az;
  az.on("account set*", "")
      .on("account get-access-token --subscription * --resource https://management.azure.com/", token_answer())
      .on("vm list*", "", 1, testing::AZ_COMPUTE_MODULE_MISSING)
      .on("disk show --name db-2_OsDisk_1 *", R"({"timeCreated": "2023-01-02T03:04:05+00:00"})")
      .install();
  const Records through_arm = discover();

  EXPECT_EQ(through_arm, through_az);
  EXPECT_EQ(through_arm[0]["resource_group"], "RG-APP");
  EXPECT_EQ(through_arm[0]["environment"], "prod");
  EXPECT_EQ(through_arm[1]["resource_group"], "rg-data");
  EXPECT_EQ(through_arm[1]["vcpu"], 4);
  EXPECT_EQ(through_arm[1]["memory_gb"], 32.0);
  EXPECT_EQ(through_arm[1]["created_time"], "2023-01-02T03:04:05+00:00");
  // az is tried once; after its module error every read goes to ARM, with the one token.
  EXPECT_EQ(az.calls(), (std::vector<std::string>{
                            std::string("account set --subscription ") + SUB,
                            std::string("account get-access-token --subscription ") + SUB +
                                " --resource https://management.azure.com/",
                            std::string("vm list --subscription ") + SUB + " -o json",
                            std::string("disk show --name db-2_OsDisk_1 --resource-group rg-data --subscription ") +
                                SUB + " -o json"}));
  EXPECT_EQ(arm_reads("/virtualMachines?api-version=2023-03-01"), 2u);
  EXPECT_EQ(arm_reads("$skiptoken=p2"), 1u);
  EXPECT_EQ(arm_reads("/locations/westeurope/vmSizes?api-version=2023-03-01"), 1u);
  EXPECT_EQ(arm_reads("/locations/northeurope/vmSizes?api-version=2023-03-01"), 1u);
  EXPECT_EQ(count(capture, "azure_compute_via_arm"), 1u);
  EXPECT_EQ(capture.field("azure_compute_via_arm", "command"), "az vm list");
  EXPECT_EQ(capture.field("azure_compute_via_arm", "error"), "No module named 'azure.mgmt.compute.v2022_11_01'");
  EXPECT_FALSE(contains(all_events(capture), TOKEN));
  EXPECT_EQ(net_.connects(), std::vector<std::string>(net_.connects().size(), "management.azure.com:443"));
}

// The price enrichment has no subscription of its own: the active session's token names one.
TEST_F(ArmLoopback, TheReferenceSizeListComesFromArmWithTheSessionsSubscription) {
  struct Case {
    const char* name;
    std::string subscription;
    std::string token_call;
  };
  const Case cases[] = {
      {"active session", "", "account get-access-token --resource https://management.azure.com/"},
      {"configured", SUB,
       std::string("account get-access-token --subscription ") + SUB + " --resource https://management.azure.com/"},
  };
  const Value record{{"skuName", "D2s v3"}, {"meterName", "D2s v3"}, {"productName", "Virtual Machines Dv3 Series"}};
  const Records expected = enrich_with_specs({record}, "westeurope", [](const std::string&) { return json::parse(WEST_SIZES); });
  for (const auto& c : cases) {
    log::Capture capture;
    FakeAz az;
    az.on("account get-access-token*", token_answer())
        .on("vm list-sizes*", "", 1, testing::AZ_COMPUTE_MODULE_MISSING)
        .install();
    const Records enriched = enrich_with_specs({record}, "westeurope", {}, {.subscription = c.subscription});
    EXPECT_EQ(enriched, expected) << c.name;
    EXPECT_EQ(enriched[0]["vCPU"], 2) << c.name;
    EXPECT_EQ(az.calls(),
              (std::vector<std::string>{"vm list-sizes --location westeurope --output json", c.token_call}))
        << c.name;
    EXPECT_EQ(count(capture, "azure_compute_via_arm"), 1u) << c.name;
    EXPECT_EQ(capture.field("azure_compute_via_arm", "command"), "az vm list-sizes") << c.name;
    EXPECT_FALSE(contains(all_events(capture), TOKEN)) << c.name;
  }
}

TEST_F(ArmLoopback, FailuresOfTheArmRoadSayWhatFailedAndNeverTheToken) {
  struct Case {
    const char* name;
    std::string token;
    int token_exit;
    const char* region;
    const char* message_part;
  };
  const Case cases[] = {
      {"signed out", "", 1, "westeurope", "Please run 'az login'"},
      {"no subscription named", std::string(R"({"accessToken": ")") + TOKEN + R"("})", 0, "westeurope",
       "names no subscription"},
      {"wrong token", R"({"accessToken": "stale", "subscription": "00000000-1111-2222-3333-444444444444"})", 0,
       "westeurope", "HTTP 401 InvalidAuthenticationToken"},
      {"unknown region", token_answer(), 0, "nowhere", "'nowhere': HTTP 404 NoRegisteredProviderFound"},
  };
  for (const auto& c : cases) {
    FakeAz az;
    az.on("account get-access-token*", c.token, c.token_exit, c.token_exit ? testing::AZ_NOT_LOGGED_IN : "")
        .on("vm list-sizes*", "", 1, testing::AZ_COMPUTE_MODULE_MISSING)
        .install();
    log::Capture capture;
    try {
      list_reference_sizes(c.region);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const Error& error) {
      EXPECT_TRUE(contains(error.what(), c.message_part)) << c.name << ": " << error.what();
      EXPECT_FALSE(contains(error.what(), TOKEN)) << c.name;
    }
    EXPECT_FALSE(contains(all_events(capture), TOKEN)) << c.name;
  }
  // Any other az failure is no reason to go round it.
  FakeAz az;
  az.on("vm list-sizes*", "", 1, testing::AZ_NOT_LOGGED_IN).install();
  EXPECT_THROW(list_reference_sizes("westeurope"), AzCliError);
  EXPECT_EQ(az.count("account get-access-token"), 0u);
}

// The listing's next page must stay on ARM (the token goes with it) and must not go round.
TEST(ArmListVms, ANextLinkOffArmOrBackToAnEarlierPageEndsTheListing) {
  struct Case {
    const char* name;
    std::string next;
    const char* message_part;
  };
  const std::string first = std::string("https://management.azure.com/subscriptions/") + SUB +
                            "/providers/Microsoft.Compute/virtualMachines?api-version=2023-03-01";
  const Case cases[] = {
      {"another host", "https://collector.example/steal?x=1", "leaves Azure Resource Manager"},
      {"plain http", "http://management.azure.com/subscriptions/x", "leaves Azure Resource Manager"},
      {"a loop", first, "repeats an earlier page"},
  };
  for (const auto& c : cases) {
    struct Http : platform::HttpClient {
      std::string next;
      std::vector<std::string> urls;
      platform::HttpResponse send(const platform::HttpRequest& request) override {
        urls.push_back(request.url);
        return {.status = 200, .headers = {}, .body = R"({"value": [], "nextLink": ")" + next + R"("})"};
      }
      platform::HttpResponse stream(const platform::HttpRequest&, const std::function<void(std::string_view)>&) override {
        throw Error("not used");
      }
    } http;
    http.next = c.next;
    try {
      arm_list_vms(http, TOKEN, SUB);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const Error& error) {
      EXPECT_TRUE(contains(error.what(), c.message_part)) << c.name << ": " << error.what();
    }
    EXPECT_EQ(http.urls, std::vector<std::string>{first}) << c.name;
  }
}

// The real Debian az: signed out, `az vm list-sizes` fails on its missing module before it
// asks for a session, so the ARM road is taken and stops at the token.
TEST(RealAz, ItsComputeModuleErrorIsRecognisedAndTheTokenIsAskedFor) {
  KELVORA_REQUIRE_PEER(kelvora::testing::Peer::Az);
  testing::TempDir config;
  ScopedEnv env;
  env.set("AZURE_CONFIG_DIR", config.path().string());
  env.set("AZURE_CORE_COLLECT_TELEMETRY", "no");
  for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) env.set(proxy, "http://127.0.0.1:9");
  const platform::ProcessResult run = AzCli().run_status(vm_list_sizes_for_pricing_args("northeurope"));
  ASSERT_NE(run.exit_code, 0);
  if (!lacks_compute_module(run.stderr_text))
    GTEST_SKIP() << "this az loads its compute module: " << run.stderr_text.substr(0, 200);
  log::Capture capture;
  try {
    list_reference_sizes("northeurope");
    ADD_FAILURE() << "no failure";
  } catch (const AzCliError& error) {
    EXPECT_TRUE(contains(error.what(), "az account get-access-token failed")) << error.what();
    EXPECT_TRUE(contains(error.what(), "Please run 'az login'")) << error.what();
  }
  EXPECT_EQ(capture.field("azure_compute_via_arm", "error"), "No module named 'azure.mgmt.compute.v2022_11_01'");
}

}  // namespace
}  // namespace kelvora::cloud::azure
