/*
 * Checks the path from raw CPU readings to the finished fields of a record. Values are read from
 * JSON, impossible ones are dropped and counted, statistics are computed over an observation
 * window, and the block is appended with its labels. The expected numbers fix the exact formulas,
 * so changing the kind of deviation or the percentile method breaks them.
 */
#include "kelvora/analysis/cpu_metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"

namespace kelvora::analysis {
namespace {

// The microseconds let the window tests show that fractions of a second survive in the written
// times.
const Instant NOW = parse_iso("2025-05-01T09:30:00.123456+00:00");

TEST(ComputeCpuMetrics, NoSamplesNoRecord) {
  EXPECT_FALSE(compute_cpu_metrics({}, observation_window(NOW, 24)).has_value());
  // Maxima alone do not make a record; at least one average is needed.
  EXPECT_FALSE(compute_cpu_metrics({.averages = {}, .maxima = {50}}, observation_window(NOW, 24))
                   .has_value());
}

TEST(ComputeCpuMetrics, FewSamplesUseMeanAndPeakForPercentiles) {
  const auto m = *compute_cpu_metrics({.averages = {10, 20, 30, 40}}, observation_window(NOW, 24));
  EXPECT_EQ(m.avg_cpu_util, 25.0);
  EXPECT_EQ(m.peak_cpu_util, 40.0);
  EXPECT_EQ(m.min_cpu_util, 10.0);
  EXPECT_EQ(m.p50_cpu_util, 25.0);
  EXPECT_EQ(m.p95_cpu_util, 40.0);
  EXPECT_EQ(m.p99_cpu_util, 40.0);
  // The squared deviations from 25 add up to 500. Dividing by 3, not 4, gives a deviation of about
  // 12.91, and 12.91 / 25 is about 0.516, so this is the sample deviation.
  EXPECT_EQ(m.coefficient_of_variation, 0.5163977794943222);
}

// Sorted, the averages are 1 to 5, and percentiles interpolate over positions 0 to 4. The 95th
// lies at 0.95 * 4 = 3.8, which gives 4.8, and the 99th at 3.96, which gives 4.96. Peak and
// minimum come from the separate maxima and minima when these are given.
TEST(ComputeCpuMetrics, FiveSamplesInterpolateAndMaximaMinimaWin) {
  const auto m =
      *compute_cpu_metrics({.averages = {5, 1, 4, 2, 3}, .maxima = {9, 7}, .minima = {0.5, 0.7}},
                           observation_window(NOW, 24));
  EXPECT_EQ(m.avg_cpu_util, 3.0);
  EXPECT_EQ(m.peak_cpu_util, 9.0);
  EXPECT_EQ(m.min_cpu_util, 0.5);
  EXPECT_EQ(m.p50_cpu_util, 3.0);
  EXPECT_NEAR(m.p95_cpu_util, 4.8, 1e-12);
  EXPECT_NEAR(m.p99_cpu_util, 4.96, 1e-12);
}

TEST(ComputeCpuMetrics, CompletenessAndWindow) {
  const auto full = *compute_cpu_metrics({.averages = std::vector<double>(280, 12.0)},
                                         observation_window(NOW, 24));
  // One datapoint is expected every five minutes: 24 hours times 12 is 288.
  EXPECT_EQ(full.expected_datapoints, 288);
  EXPECT_EQ(full.datapoint_count, 280);
  EXPECT_EQ(full.data_completeness, 280.0 / 288.0);
  EXPECT_EQ(full.observation_start, "2025-04-30T09:30:00.123456+00:00");
  EXPECT_EQ(full.observation_end, "2025-05-01T09:30:00.123456+00:00");

  // A window of zero hours expects no datapoints, so completeness must come out as 0 without a
  // division, and as an integer in the record.
  const auto empty_window = *compute_cpu_metrics({.averages = {1, 2}}, observation_window(NOW, 0));
  EXPECT_EQ(empty_window.expected_datapoints, 0);
  const Value record = empty_window.to_record();
  EXPECT_TRUE(record["data_completeness"].is_number_integer());
  EXPECT_EQ(record["data_completeness"], 0);
  EXPECT_EQ(record["observation_start"], "2025-05-01T09:30:00.123456+00:00");
}

TEST(ReadCpuSample, NumbersAndNumberTextsAreSamplesNullIsNoneTheRestIsCounted) {
  struct Case {
    const char* json;
    std::optional<double> sample;
    std::size_t unreadable;
  };
  // Reading does not judge size: 1e308 is a sample here and is rejected only by the plausibility
  // check. Null means no reading and leaves the count alone, unlike an empty string or a boolean.
  const Case cases[] = {
      {"12.5", 12.5, 0},  {"0", 0.0, 0},     {R"("7.5")", 7.5, 0},   {R"("1e1")", 10.0, 0},
      {"1e308", 1e308, 0}, {"null", std::nullopt, 0}, {"true", std::nullopt, 1}, {"false", std::nullopt, 1},
      {R"("n/a")", std::nullopt, 1}, {R"("")", std::nullopt, 1}, {"[]", std::nullopt, 1}, {"{}", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    std::size_t unreadable = 0;
    EXPECT_EQ(read_cpu_sample(json::parse(c.json), unreadable), c.sample) << c.json;
    EXPECT_EQ(unreadable, c.unreadable) << c.json;
  }
  std::size_t unreadable = 0;
  EXPECT_TRUE(std::isnan(*read_cpu_sample(json::parse(R"("NaN")"), unreadable)));  // a number, judged later
}

TEST(PlausibleCpuSample, ZeroToFourHundredPercentInclusive) {
  const double inf = std::numeric_limits<double>::infinity();
  // Both ends belong to the range, so 0 and 400 pass while values 0.001 outside them fail.
  for (const double good : {0.0, 0.001, 100.0, 250.0, 400.0}) EXPECT_TRUE(plausible_cpu_sample(good)) << good;
  for (const double bad : {-0.001, 400.001, 1e308, inf, -inf, std::nan("")})
    EXPECT_FALSE(plausible_cpu_sample(bad)) << bad;
}

// What the adapters call: the block of the samples left, and one event with the count.
TEST(ComputeCpuMetrics, ImpossibleSamplesAreDroppedBeforeTheStatistics) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  const auto window = observation_window(NOW, 24);
  log::Capture capture;
  // Six averages, three maxima and one minimum are impossible, and two readings were already
  // unreadable, which makes 12 dropped. The averages left are 10, 20, 400 and 150, with a mean of
  // 580 / 4 = 145.
  CpuSeries noisy{.averages = {10, nan, inf, -inf, 1e308, -0.5, 400.5, 20, 400, 150},
                  .maxima = {nan, 1e308, 405},
                  .minima = {-3, 5},
                  .unreadable = 2};
  const auto kept = compute_cpu_metrics(noisy, window, {"Azure", "web-1"});
  // The same series with the bad values removed by hand: equal records show that dropped samples
  // leave no trace in the statistics.
  const auto clean = compute_cpu_metrics({.averages = {10, 20, 400, 150}, .minima = {5}}, window);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->to_record(), clean->to_record());
  EXPECT_EQ(kept->avg_cpu_util, 145.0);
  EXPECT_EQ(kept->peak_cpu_util, 400.0);  // every maximum was impossible: the averages give the peak
  EXPECT_EQ(kept->min_cpu_util, 5.0);
  // Only averages count as datapoints; the minimum that was kept does not add to the four.
  EXPECT_EQ(kept->datapoint_count, 4);
  EXPECT_EQ(capture.names(), std::vector<std::string>{"cpu_samples_dropped"});
  EXPECT_EQ(capture.field("cpu_samples_dropped", "provider"), "Azure");
  EXPECT_EQ(capture.field("cpu_samples_dropped", "workload_id"), "web-1");
  EXPECT_EQ(capture.field("cpu_samples_dropped", "dropped"), 6 + 3 + 1 + 2);
  EXPECT_EQ(capture.field("cpu_samples_dropped", "kept"), 4);

  log::Capture nothing_left;
  // Even when no sample is left and there is no record, the loss is still reported: two averages
  // plus one unreadable reading.
  EXPECT_FALSE(compute_cpu_metrics({.averages = {nan, 1e308}, .unreadable = 1}, window, {"GCP", "42"}).has_value());
  EXPECT_EQ(nothing_left.field("cpu_samples_dropped", "dropped"), 3);
  EXPECT_EQ(nothing_left.field("cpu_samples_dropped", "kept"), 0);

  log::Capture quiet;
  EXPECT_TRUE(compute_cpu_metrics({.averages = {0, 400}}, window, {"AWS", "i-1"}).has_value());
  EXPECT_TRUE(quiet.events().empty());
}

TEST(AppendCpuAnalysis, AddsTheBlockThenLabelsThenEfficiency) {
  Value record = Value::object({{"provider", "AWS"}});
  // The mean is 0.3 and the deviation 0.1, a variation of about 0.33. That alone would be
  // moderate, but the average is below the 1.0 floor, so burstiness is low; being under 0.5, it is
  // also idle.
  const auto m = *compute_cpu_metrics({.averages = {0.2, 0.4, 0.3}},
                                      observation_window(parse_iso("2025-05-01T10:00:00Z"), 48));
  append_cpu_analysis(record, m, ClassificationThresholds{});
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  // The order of the keys is part of the check: new fields follow those already in the record.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "provider", "avg_cpu_util", "peak_cpu_util", "min_cpu_util", "p50_cpu_util",
                      "p95_cpu_util", "p99_cpu_util", "coefficient_of_variation",
                      "observation_hours", "datapoint_count", "expected_datapoints",
                      "data_completeness", "observation_start", "observation_end", "workload_type",
                      "pattern", "burstiness", "utilization_efficiency"}));
  EXPECT_EQ(record["observation_hours"], 48);
  EXPECT_EQ(record["expected_datapoints"], 576);
  EXPECT_EQ(record["observation_start"], "2025-04-29T10:00:00+00:00");
  EXPECT_EQ(record["workload_type"], "compute_light");
  EXPECT_EQ(record["pattern"], "idle");
  EXPECT_EQ(record["burstiness"], "low");
  EXPECT_EQ(record["utilization_efficiency"], m.avg_cpu_util / 100.0);

  Value busy = Value::object();
  const auto heavy = *compute_cpu_metrics({.averages = {70, 72}}, observation_window(NOW, 24));
  // The mean of 71 would be heavy under the default limit of 60, so "moderate" shows that the
  // configured 80 is used.
  append_cpu_analysis(busy, heavy, ClassificationThresholds{.cpu_heavy = 80.0});
  EXPECT_EQ(busy["workload_type"], "compute_moderate");
  EXPECT_EQ(utilization_efficiency(0.0), 0.0);
  // A negative average gives an efficiency of 0, not a negative share.
  EXPECT_EQ(utilization_efficiency(-1.0), 0.0);
}

}  // namespace
}  // namespace kelvora::analysis
