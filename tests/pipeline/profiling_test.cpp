#include "kelvora/pipeline/profiling.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"

namespace kelvora::pipeline {
namespace {

Value aws_raw() {
  return json::parse(
      R"({"provider": "AWS", "region": "eu-west-1", "instance_id": "i-0abc", "instance_type": "m5.large",
    "availability_zone": "eu-west-1a", "launch_time": "2025-01-01T00:00:00+00:00", "vcpu": 2, "memory_gb": null,
    "environment": "prod", "criticality": "high", "latency_sensitivity": "low", "data_residency_requirement": null,
    "tags": {"Environment": "prod"}, "avg_cpu_util": 12.3456, "peak_cpu_util": 0.125, "min_cpu_util": 0.375,
    "p50_cpu_util": 11.0, "p95_cpu_util": 30.005, "p99_cpu_util": 2.675, "coefficient_of_variation": 0.5163977794943222,
    "observation_hours": 24, "datapoint_count": 280, "expected_datapoints": 288, "data_completeness": 1,
    "observation_start": "s", "observation_end": "e", "workload_type": "compute_light", "pattern": "spiky",
    "burstiness": "moderate", "utilization_efficiency": 0.123456})");
}

TEST(BuildProfiles, AwsRowFormatsEveryNumber) {
  log::Capture capture;
  const Records rows = build_profiles({aws_raw()});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(
      json::write(rows[0], {.indent = -1}),
      R"({"workload_id": "i-0abc", "provider": "AWS", "region": "eu-west-1", "instance_type": "m5.large", )"
      R"("vcpu": "2", "memory_gb": "", "avg_cpu_util": "12.35", "peak_cpu_util": "0.12", "pattern": "spiky", )"
      R"("observation_hours": "24", "datapoints": "280", "min_cpu_util": "0.38", "p50_cpu_util": "11.00", )"
      R"("p95_cpu_util": "30.00", "p99_cpu_util": "2.67", "coefficient_of_variation": "0.5164", )"
      R"("data_completeness": "1.00", "workload_type": "compute_light", "burstiness": "moderate", )"
      R"("utilization_efficiency": "0.1235", "environment": "prod", "criticality": "high", )"
      R"("latency_sensitivity": "low", "data_residency": null, "created_time": "", )"
      R"("launch_time": "2025-01-01T00:00:00+00:00", "carbon_intensity_gco2e_kwh": "", )"
      R"("hourly_emissions_kgco2e": "", "sustainability_source": ""})");
  EXPECT_EQ(capture.field("profiles_built", "count"), 1);
}

TEST(BuildProfiles, ProviderDependentColumns) {
  const Value azure =
      json::parse(R"({"provider": "Azure", "vm_name": "vm-1", "location": "westeurope",
    "vm_size": "Standard_D2s_v5", "created_time": "2024-02-02T00:00:00Z", "launch_time": "ignored", "memory_gb": 3.5})");
  const Value gcp = json::parse(
      R"({"provider": "GCP", "instance_id": "", "instance_name": "web-1", "region": "europe-west1",
    "instance_type": "n2-standard-2", "launch_time": "2024-03-03T00:00:00Z", "data_residency_requirement": "EU"})");
  const Value other = json::parse(
      R"({"provider": "OCI", "vm_name": "x", "location": "l", "vm_size": "s", "region": ""})");
  const Records rows = build_profiles({azure, gcp, other, Value::object()});
  const auto pick = [](const Value& row) {
    return json::write(
        Value::array({row["workload_id"], row["region"], row["instance_type"], row["created_time"],
                      row["launch_time"], row["memory_gb"], row["data_residency"]}),
        {.indent = -1});
  };
  EXPECT_EQ(pick(rows[0]),
            R"(["vm-1", "westeurope", "Standard_D2s_v5", "2024-02-02T00:00:00Z", "", "3.5", ""])");
  EXPECT_EQ(
      pick(rows[1]),
      R"(["web-1", "europe-west1", "n2-standard-2", "2024-03-03T00:00:00Z", "2024-03-03T00:00:00Z", "", "EU"])");
  EXPECT_EQ(pick(rows[2]), R"(["x", "l", "s", "", "", "", ""])");
  EXPECT_EQ(pick(rows[3]), R"(["workload-4", "", "", "", "", "", ""])");  // no id: numbered, never merged
  EXPECT_EQ(rows[3]["provider"], "");
  EXPECT_EQ(rows[3]["environment"], "unknown");
  EXPECT_EQ(rows[3]["criticality"], "medium");
  for (const auto& row : rows) {
    EXPECT_EQ(row.size(), 29u);
    EXPECT_EQ(row["carbon_intensity_gco2e_kwh"], "");
    EXPECT_EQ(row["sustainability_source"], "");
  }
}

TEST(BuildProfiles, NullsPassAndTextsStay) {
  Value raw = aws_raw();
  raw["instance_id"] = nullptr;
  raw["vcpu"] = "4";
  raw["pattern"] = nullptr;
  raw["avg_cpu_util"] = std::numeric_limits<double>::quiet_NaN();
  raw["peak_cpu_util"] = true;
  const Value row = build_profiles({raw})[0];
  EXPECT_EQ(row["workload_id"], "workload-1");  // a null id is no id
  EXPECT_EQ(row["vcpu"], "4");
  EXPECT_TRUE(row["pattern"].is_null());
  EXPECT_EQ(row["avg_cpu_util"], "nan");
  EXPECT_EQ(row["peak_cpu_util"], "1.00");
  EXPECT_TRUE(build_profiles({}).empty());
}

class ProfileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kelvora_profiling_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ProfileFiles, CsvHasHeaderAndEmptyFieldForNull) {
  log::Capture capture;
  const auto path = dir_ / "a" / "profiles.csv";
  Value raw = aws_raw();
  raw["environment"] = "prod, eu";
  write_profiles_csv(build_profiles({raw}), path);
  const std::string text = files::read(path);
  const std::string header = text.substr(0, text.find("\r\n"));
  EXPECT_EQ(
      header,
      "workload_id,provider,region,instance_type,vcpu,memory_gb,avg_cpu_util,peak_cpu_util,pattern,"
      "observation_hours,datapoints,min_cpu_util,p50_cpu_util,p95_cpu_util,p99_cpu_util,"
      "coefficient_of_variation,data_completeness,workload_type,burstiness,utilization_efficiency,"
      "environment,criticality,latency_sensitivity,data_residency,created_time,launch_time,"
      "carbon_intensity_gco2e_kwh,hourly_emissions_kgco2e,sustainability_source");
  EXPECT_NE(text.find(",\"prod, eu\",high,low,,,2025-01-01T00:00:00+00:00,,,\r\n"),
            std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  EXPECT_EQ(capture.field("profiles_csv_written", "rows"), 1);
  EXPECT_THROW(write_profiles_csv({Value{{"bogus", 1}}}, dir_ / "b.csv"), InvalidArgumentError);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "b.csv"));
}

TEST_F(ProfileFiles, JsonLinesAreReadLazily) {
  std::filesystem::create_directories(dir_);
  files::write_atomic(dir_ / "w.jsonl",
                      "{\"a\": 1}\r\n\n   \n{\"b\": NaN}\r{\"c\": [1]}\nnot json\n{\"d\": 4}\n");
  JsonLines lines = load_jsonl(dir_ / "w.jsonl");
  std::vector<std::string> seen;
  EXPECT_THROW(
      {
        for (const auto& value : lines) seen.push_back(json::write(value, {.indent = -1}));
      },
      JsonParseError);
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"a": 1})", R"({"b": NaN})", R"({"c": [1]})"}));

  int count = 0;
  for (const auto& value : load_jsonl(dir_ / "missing.jsonl"))
    count += static_cast<int>(value.size()) + 1;
  EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace kelvora::pipeline
