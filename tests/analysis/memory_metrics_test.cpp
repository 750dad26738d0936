/*
 * Checks the path from raw memory samples to report fields. A range filter drops or caps samples,
 * the remaining ones yield average, peak and interpolated percentiles, and a run without usable
 * samples gives an empty optional. That optional reaches the record writer, which turns it into
 * nulls, while a separate conversion derives used percent from available bytes.
 */
#include "kelvora/analysis/memory_metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"

namespace kelvora::analysis {
namespace {

TEST(MemoryMetrics, StatisticsOverUsedPercent) {
  const auto m = *compute_memory_metrics({.used_percent = {40, 10, 30, 20, 50}}, {"AWS", "i-1"});
  EXPECT_EQ(m.avg, 30.0);
  EXPECT_EQ(m.peak, 50.0);
  // The rank is 0.95 × (5 − 1) = 3.8 over the sorted samples, so the result is 40 + 0.8 × 10 = 48.
  // For p99 the rank 3.96 gives 49.6.
  EXPECT_DOUBLE_EQ(m.p95, 48.0);
  EXPECT_DOUBLE_EQ(m.p99, 49.6);
  EXPECT_EQ(m.datapoints, 5);
}

TEST(MemoryMetrics, OutOfRangeSamplesAreDroppedOrCappedAndLoggedOnce) {
  log::Capture capture;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto m = *compute_memory_metrics({.used_percent = {-5, 20, 140, nan, 60}, .unreadable = 1}, {"GCP", "42"});
  // Dropped are -5, NaN and the one unreadable sample. 140 is capped to 100, which leaves 20, 100
  // and 60 with a mean of 60.
  EXPECT_EQ(m.datapoints, 3);
  EXPECT_EQ(m.peak, 100.0);
  EXPECT_EQ(m.avg, 60.0);
  EXPECT_EQ(capture.names(), std::vector<std::string>{"memory_samples_adjusted"});
  EXPECT_EQ(capture.field("memory_samples_adjusted", "dropped"), 3);
  EXPECT_EQ(capture.field("memory_samples_adjusted", "capped"), 1);
  EXPECT_EQ(capture.field("memory_samples_adjusted", "workload_id"), "42");
}

TEST(MemoryMetrics, NoUsableSampleIsNoHistory) {
  log::Capture capture;
  EXPECT_FALSE(compute_memory_metrics({}, {"Azure", "vm"}).has_value());
  // With no samples there is nothing to adjust, so no event is logged either.
  EXPECT_TRUE(capture.names().empty());
  EXPECT_FALSE(compute_memory_metrics({.used_percent = {-1, -2}}, {"Azure", "vm"}).has_value());
}

TEST(MemoryMetrics, AvailableBytesBecomeUsedPercentOfTheSize) {
  constexpr double GIB = 1024.0 * 1024.0 * 1024.0;
  struct Case {
    double available;
    std::optional<double> memory_gb;
    std::optional<double> used;
  } cases[] = {
      {2 * GIB, 8.0, 75.0},
      {0.0, 8.0, 100.0},
      {8 * GIB, 8.0, 0.0},
      {9 * GIB, 8.0, std::nullopt},   // more available than the size has
      {-1.0, 8.0, std::nullopt},
      {GIB, std::nullopt, std::nullopt},  // size of unknown memory
      {GIB, 0.0, std::nullopt},
      {std::numeric_limits<double>::infinity(), 8.0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(used_percent_from_available(c.available, c.memory_gb), c.used) << c.available;
}

TEST(MemoryMetrics, RecordKeysFollowInOrderAndAreNullWithoutHistory) {
  Value with = Value::object();
  append_memory_analysis(with, MemorySource::Agent, MemoryMetrics{.avg = 1.5, .peak = 4, .p95 = 3, .p99 = 3.5, .datapoints = 7});
  EXPECT_EQ(json::write(with, {.indent = -1}),
            R"({"memory_source": "agent", "avg_memory_util": 1.5, "peak_memory_util": 4.0, "p95_memory_util": 3.0, )"
            R"("p99_memory_util": 3.5, "memory_datapoint_count": 7, "memory_gb_provisioned": null})");
  Value without = Value::object();
  // The source is given as Platform, yet it is written as null because there are no metrics to
  // attribute to it.
  append_memory_analysis(without, MemorySource::Platform, std::nullopt);
  EXPECT_EQ(json::write(without, {.indent = -1}),
            R"({"memory_source": null, "avg_memory_util": null, "peak_memory_util": null, "p95_memory_util": null, )"
            R"("p99_memory_util": null, "memory_datapoint_count": null, "memory_gb_provisioned": null})");
}

}  // namespace
}  // namespace kelvora::analysis
