#include "kelvora/pipeline/normalise.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <tuple>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/text_forms.hpp"

namespace kelvora::pipeline {
namespace {

std::string one_line(const Records& records) {
  Value array = Value::array();
  for (const auto& r : records) array.push_back(r);
  return json::write(array, {.indent = -1});
}

Value azure(std::string_view extra) {
  Value record = json::parse(
      R"({"skuId": "s", "productId": "p", "skuName": "D2s v5", "productName": "Virtual Machines Dsv5 Series",
    "serviceName": "Virtual Machines", "serviceFamily": "Compute", "meterName": "D2s v5", "armRegionName": "westeurope",
    "location": "EU West", "unitOfMeasure": "1 Hour", "currencyCode": "USD", "retailPrice": 0.096, "unitPrice": 0.096,
    "effectiveStartDate": "2024-01-01T00:00:00Z", "tierMinimumUnits": 0.0, "reservationTerm": null,
    "operatingSystem": "Linux", "priceType": "Consumption", "vCPU": 2, "MemoryGB": 8.0})");
  const Value overrides = json::parse(extra);
  for (const auto& [key, value] : overrides.items()) record[key] = value;
  return record;
}

TEST(NormaliseAws, RowsFromCatalogueText) {
  log::Capture capture;
  const Records rows = normalise_aws_live_records({
      json::parse(
          R"x({"InstanceType": "m5.large", "OS": "Linux", "VCpu": "2", "Memory": "8 GiB", "PricePerHour": "0.1070000000", "Region": "EU (Ireland)"})x"),
      json::parse(
          R"({"InstanceType": "m5.metal", "OS": "", "VCpu": "N/A", "Memory": "N/A", "PricePerHour": "0.0000000000", "Region": ""})"),
      json::parse(
          R"({"InstanceType": "", "OS": "Linux", "VCpu": "2", "Memory": "8 GiB", "PricePerHour": "0.1", "Region": "x"})"),
      json::parse(
          R"({"InstanceType": "t3.nano", "OS": "Linux", "VCpu": "2", "Memory": "0.5 GiB", "PricePerHour": "n/a", "Region": "x"})"),
  });
  EXPECT_EQ(
      one_line(rows),
      R"x([{"Provider": "AWS", "Instance": "m5.large", "vCPU": 2.0, "MemoryGB": 8.0, "Region": "EU (Ireland)", "OS": "Linux", "PricePerHourUSD": 0.107, "SourceFile": "aws_pricing_api"}, )x"
      R"x({"Provider": "AWS", "Instance": "m5.metal", "vCPU": null, "MemoryGB": null, "Region": "Unknown", "OS": "Unknown", "PricePerHourUSD": 0.0, "SourceFile": "aws_pricing_api"}])x");
  EXPECT_EQ(capture.field("aws_live_records_normalised", "records"), 2);
}

TEST(NormaliseAzure, PriceAndNameFallbacks) {
  struct Case {
    const char* extra;
    const char* expected;  // "" when the record is skipped
  };
  const Case cases[] = {
      {R"({})", R"("D2s v5" 0.096 "westeurope")"},
      {R"({"vCPU": null})", ""},
      {R"({"unitPrice": null, "retailPrice": 0.05})", R"("D2s v5" 0.05 "westeurope")"},
      {R"({"unitPrice": 0, "retailPrice": 0.07})", R"("D2s v5" 0.07 "westeurope")"},
      {R"({"unitPrice": null, "retailPrice": null})", ""},
      {R"({"unitPrice": 0, "retailPrice": 0})", R"("D2s v5" 0.0 "westeurope")"},
      {R"({"skuName": "", "meterName": "D2s v5 Low Priority"})",
       R"("D2s v5 Low Priority" 0.096 "westeurope")"},
      {R"({"skuName": null, "meterName": "", "productName": ""})", ""},
      {R"({"armRegionName": "", "location": "EU West"})", R"("D2s v5" 0.096 "EU West")"},
      {R"({"armRegionName": null, "location": null})", R"("D2s v5" 0.096 "Unknown")"},
  };
  for (const auto& c : cases) {
    const Records rows = normalise_azure_live_records({azure(c.extra)});
    if (*c.expected == '\0') {
      EXPECT_TRUE(rows.empty()) << c.extra;
      continue;
    }
    ASSERT_EQ(rows.size(), 1u) << c.extra;
    const Value& r = rows[0];
    EXPECT_EQ(json::write(r["Instance"]) + " " + json::write(r["PricePerHourUSD"]) + " " +
                  json::write(r["Region"]),
              c.expected);
    EXPECT_TRUE(r["vCPU"].is_number_integer());
    EXPECT_EQ(r["SourceFile"], "azure_pricing_api");
  }
}

// Retail price items carry no `operatingSystem`: the product name tells Windows meters
// from the rest, so a Linux workload is compared with Linux prices only.
TEST(NormaliseAzure, OperatingSystemFromProductNameWhenNotGiven) {
  struct Case {
    const char* extra;
    const char* os;
  };
  const Case cases[] = {
      {R"({})", "Linux"},
      {R"({"operatingSystem": "Windows", "productName": "Virtual Machines Dsv5 Series"})", "Windows"},
      {R"({"operatingSystem": null, "productName": "Virtual Machines Dsv5 Series Windows"})", "Windows"},
      {R"({"operatingSystem": "", "productName": "Virtual Machines BS Series WINDOWS"})", "Windows"},
      {R"({"operatingSystem": null, "productName": "Virtual Machines Dsv5 Series"})", "Linux"},
      {R"({"operatingSystem": null, "productName": "Virtual Machines Dsv5 Series Linux"})", "Linux"},
      {R"({"operatingSystem": null, "productName": ""})", "Unknown"},
      {R"({"operatingSystem": null, "productName": null})", "Unknown"},
  };
  for (const auto& c : cases) {
    Value record = azure(c.extra);
    if (record["operatingSystem"].is_null()) record.erase("operatingSystem");
    const Records rows = normalise_azure_live_records({record});
    ASSERT_EQ(rows.size(), 1u) << c.extra;
    EXPECT_EQ(rows[0]["OS"], c.os) << c.extra;
  }
}

TEST(NormaliseGcp, LinuxRowsWithoutSize) {
  const Records rows = normalise_gcp_live_records({
      json::parse(
          R"({"InstanceFamily": "N2", "Description": "", "PricePerHour": 0.031, "Currency": "USD", "Region": "europe-west1", "UsageType": "OnDemand"})"),
      json::parse(
          R"({"InstanceFamily": "", "Description": "", "PricePerHour": 0.031, "Currency": "USD", "Region": "", "UsageType": "OnDemand"})"),
      json::parse(
          R"({"InstanceFamily": "E2", "Description": "E2 Core", "PricePerHour": null, "Currency": "USD", "Region": "", "UsageType": "OnDemand"})"),
      json::parse(
          R"({"InstanceFamily": "E2", "Description": "E2 Core", "PricePerHour": 0.02, "Currency": "EUR", "Region": "", "UsageType": "Preemptible"})"),
  });
  EXPECT_EQ(
      one_line(rows),
      R"([{"Provider": "GCP", "Instance": "N2", "vCPU": null, "MemoryGB": null, "Region": "europe-west1", "OS": "Linux", "PricePerHourUSD": 0.031, "SourceFile": "gcp_billing_catalog"}, )"
      R"({"Provider": "GCP", "Instance": "E2 Core", "vCPU": null, "MemoryGB": null, "Region": "Unknown", "OS": "Linux", "PricePerHourUSD": 0.02, "SourceFile": "gcp_billing_catalog"}])");
}

TEST(Normalise, RecordsThatAreNotMapsFailTheCall) {
  EXPECT_THROW(normalise_aws_live_records({Value::array()}), Error);
  EXPECT_THROW(normalise_azure_live_records({Value("x")}), Error);
  EXPECT_THROW(normalise_gcp_live_records({Value(1)}), Error);
}

TEST(NormalisePricing, ConcatenatesInCloudOrder) {
  log::Capture capture;
  const Records aws = {Value{{"Provider", "AWS"}}, Value{{"Provider", "AWS"}, {"n", 2}}};
  const Records azure = {Value{{"Provider", "Azure"}}};
  const Records all = normalise_pricing(aws, azure).to_records();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1]["n"], 2);
  EXPECT_EQ(all[2]["Provider"], "Azure");
  const auto* event = capture.find("pricing_normalised");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(json::write(Value(capture.field("pricing_normalised", "total"))), "3");
  EXPECT_EQ(capture.field("pricing_normalised", "gcp"), 0);
  EXPECT_EQ(normalise_pricing(aws, azure, Records{Value{{"Provider", "GCP"}}}).to_records().back()["Provider"],
            "GCP");
}

// Prices no catalogue holds never become rows, whichever cloud sent them; zero stays.
TEST(Normalise, ImplausiblePricesAreDroppedAndCountedOncePerCall) {
  struct Case {
    std::string text;  // the price as the catalogue writes it
    bool kept;
  };
  const std::vector<Case> cases = {
      {"0.0960000000", true}, {"0", true},      {"0.0000000000", true}, {"1e-9", true},
      {"10000", true},        {"NaN", false},   {"inf", false},         {"-Infinity", false},
      {"1e308", false},       {"-5", false},    {"1e-320", false},      {"10000.01", false},
      {"1e-10", false},
  };
  std::size_t expected_rows = 0;
  Records aws_raw, azure_raw, gcp_raw;
  for (const auto& c : cases) {
    expected_rows += c.kept ? 1 : 0;
    aws_raw.push_back(Value{{"InstanceType", "m5.large"}, {"OS", "Linux"}, {"VCpu", "2"}, {"Memory", "8 GiB"},
                            {"PricePerHour", c.text}, {"Region", "EU (Ireland)"}});
    // Azure and GCP send numbers; the text is read the same way into one.
    const double number = *parse_real(c.text);
    Value az = azure("{}");
    az["unitPrice"] = number;
    az["retailPrice"] = number;
    azure_raw.push_back(az);
    gcp_raw.push_back(Value{{"InstanceFamily", "N2"}, {"Description", "N2 Instance Core"}, {"PricePerHour", number},
                            {"Currency", "USD"}, {"Region", "europe-west1"}, {"UsageType", "OnDemand"}});
  }
  const std::size_t dropped = cases.size() - expected_rows;
  using Normaliser = Records (*)(const Records&);
  const std::vector<std::tuple<std::string, Normaliser, const Records*, std::string>> clouds = {
      {"aws", &normalise_aws_live_records, &aws_raw, AWS_SOURCE},
      {"azure", &normalise_azure_live_records, &azure_raw, AZURE_SOURCE},
      {"gcp", &normalise_gcp_live_records, &gcp_raw, GCP_SOURCE},
  };
  for (const auto& [name, normalise, raw, source] : clouds) {
    SCOPED_TRACE(name);
    log::Capture capture;
    const Records rows = normalise(*raw);
    ASSERT_EQ(rows.size(), expected_rows);
    std::size_t row = 0;
    for (const auto& c : cases) {
      if (!c.kept) continue;
      EXPECT_EQ(rows[row++]["PricePerHourUSD"].get<double>(), *parse_real(c.text)) << c.text;
    }
    std::size_t events = 0;
    for (const auto& event : capture.events()) events += event.name == "pricing_rows_dropped" ? 1 : 0;
    EXPECT_EQ(events, 1u);
    EXPECT_EQ(capture.field("pricing_rows_dropped", "source"), source);
    EXPECT_EQ(capture.field("pricing_rows_dropped", "dropped"), dropped);
  }
  // Nothing dropped, nothing said.
  log::Capture quiet;
  normalise_aws_live_records({aws_raw.front()});
  EXPECT_EQ(quiet.find("pricing_rows_dropped"), nullptr);
}

TEST(PlausiblePrice, BoundsAreInclusiveAndZeroIsFine) {
  EXPECT_TRUE(plausible_price(0.0));
  EXPECT_TRUE(plausible_price(-0.0));
  EXPECT_TRUE(plausible_price(MIN_POSITIVE_PRICE_PER_HOUR_USD));
  EXPECT_TRUE(plausible_price(MAX_PRICE_PER_HOUR_USD));
  EXPECT_FALSE(plausible_price(std::nextafter(MAX_PRICE_PER_HOUR_USD, 1e9)));
  EXPECT_FALSE(plausible_price(std::nextafter(MIN_POSITIVE_PRICE_PER_HOUR_USD, 0.0)));
  EXPECT_FALSE(plausible_price(std::numeric_limits<double>::denorm_min()));
  EXPECT_FALSE(plausible_price(-std::numeric_limits<double>::denorm_min()));
}

TEST(ParseMemoryGbAws, FirstWordAsNumber) {
  struct Case {
    Value mem;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"16 GiB", 16.0},
      {"0.5 GiB", 0.5},
      {"N/A", std::nullopt},
      {"1,024 GiB", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
      {"   ", std::nullopt},
      {"  3.75  GiB", 3.75},
      {8, 8.0},
      {"12", 12.0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_memory_gb_aws(c.mem), c.expected) << json::write(c.mem);
}

class PriceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() /
        ("kelvora_normalise_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(PriceFiles, CsvQuotesOnlyWhatNeedsIt) {
  log::Capture capture;
  const auto path = dir_ / "sub" / "prices.csv";
  write_normalised_csv(
      {json::parse(
           R"x({"Provider": "AWS", "Instance": "m5.large", "vCPU": 2.0, "MemoryGB": null, "Region": "EU (Ireland)", "OS": "Linux", "PricePerHourUSD": 0.0416, "SourceFile": "a,b"})x"),
       json::parse(
           R"({"Provider": "Azure", "Instance": "say \"hi\"", "vCPU": 2, "Region": "x\ny", "PricePerHourUSD": 1e-05})")},
      path);
  EXPECT_EQ(files::read(path),
            "Provider,Instance,vCPU,MemoryGB,Region,OS,PricePerHourUSD,SourceFile\r\n"
            "AWS,m5.large,2.0,,EU (Ireland),Linux,0.0416,\"a,b\"\r\n"
            "Azure,\"say \"\"hi\"\"\",2,,\"x\ny\",,1e-05,\r\n");
  EXPECT_EQ(capture.field("normalised_csv_written", "records"), 2);
  EXPECT_EQ(capture.field("normalised_csv_written", "path"), path.string());
}

TEST_F(PriceFiles, CsvRefusesUnknownColumnsAndWritesNothing) {
  const auto path = dir_ / "prices.csv";
  EXPECT_THROW(write_normalised_csv(
                   {Value{{"Provider", "AWS"}}, Value{{"Provider", "AWS"}, {"Extra", 1}}}, path),
               InvalidArgumentError);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(PriceFiles, LoadersNameTheSourceFile) {
  log::Capture capture;
  files::write_atomic(
      dir_ / "aws-eu.json",
      R"x([{"InstanceType": "m5.large", "OS": "Linux", "VCpu": "2", "Memory": "8 GiB", "PricePerHour": "0.107", "Region": "EU (Ireland)"},
                          {"InstanceType": null, "PricePerHour": "1"},
                          {"InstanceType": "m5.large", "OS": "Linux", "PricePerHour": "-5", "Region": "EU (Ireland)"}])x");
  const Records aws = load_aws_pricing(dir_ / "aws-eu.json");
  ASSERT_EQ(aws.size(), 1u);
  EXPECT_EQ(aws[0]["SourceFile"], "aws-eu.json");
  EXPECT_EQ(capture.field("pricing_rows_dropped", "source"), "aws-eu.json");
  EXPECT_EQ(capture.field("pricing_rows_dropped", "dropped"), 1);
  EXPECT_EQ(capture.field("aws_pricing_loaded", "records"), 1);
  EXPECT_EQ(capture.field("aws_pricing_loaded", "source"), "aws-eu.json");
  EXPECT_EQ(capture.find("aws_live_records_normalised"), nullptr);

  files::write_atomic(dir_ / "azure.json", "[" + json::write(azure("{}")) + "]");
  const Records az = load_azure_pricing(dir_ / "azure.json");
  ASSERT_EQ(az.size(), 1u);
  EXPECT_EQ(az[0]["SourceFile"], "azure.json");
  EXPECT_EQ(capture.field("azure_pricing_loaded", "records"), 1);

  files::write_atomic(dir_ / "object.json", R"({"InstanceType": "m5.large"})");
  EXPECT_THROW(load_aws_pricing(dir_ / "object.json"), Error);
  EXPECT_THROW(load_aws_pricing(dir_ / "missing.json"), std::exception);
}

}  // namespace
}  // namespace kelvora::pipeline
