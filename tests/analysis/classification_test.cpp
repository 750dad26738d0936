/*
 * Pins the limits at which CPU figures change their workload label. The first three tests take the
 * classifiers for load, burstiness and pattern one by one, with values on and just beside each
 * limit and with NaN. The last checks the combined call, its record, and which limits a
 * configuration can move.
 */
#include "kelvora/analysis/classification.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "kelvora/core/json_io.hpp"

namespace kelvora::analysis {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(ClassifyWorkloadType, ThresholdsAreLowerBoundsOfTheNextClass) {
  EXPECT_EQ(classify_workload_type(19.99), "compute_light");
  EXPECT_EQ(classify_workload_type(20.0), "compute_moderate");
  EXPECT_EQ(classify_workload_type(59.99), "compute_moderate");
  EXPECT_EQ(classify_workload_type(60.0), "compute_heavy");
  // NaN is expected in the top class, which is what a chain of less-than tests gives, since each
  // comparison with NaN is false.
  EXPECT_EQ(classify_workload_type(NaN), "compute_heavy");
  EXPECT_EQ(classify_workload_type(30.0, 40.0, 80.0), "compute_light");
}

TEST(ClassifyBurstiness, QuietWorkloadsAreNeverBursty) {
  struct Case {
    double cv, avg;
    const char* expected;
  };
  // An average of 0.99 gives "low" even with a variation of 5.0, while a NaN average does not
  // count as quiet.
  const Case cases[] = {
      {5.0, 0.99, "low"}, {0.29, 10, "low"},  {0.3, 10, "moderate"}, {0.69, 10, "moderate"},
      {0.7, 10, "high"},  {0.9, NaN, "high"}, {NaN, 10, "high"},     {0.1, 1.0, "low"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_burstiness(c.cv, c.avg), c.expected) << c.cv << " " << c.avg;
}

TEST(ClassifyPattern, ByPeakToAverageRatio) {
  struct Case {
    double avg, peak;
    const char* expected;
  };
  // With an average of 10, peaks of 15, 30 and 31 are ratios of 1.5, 3.0 and 3.1, so 3.0 itself is
  // still cyclical. An average of 0.5 is idle whatever the peak, and 0.51 no longer is.
  const Case cases[] = {
      {0.5, 50, "idle"}, {10, 0, "idle"},    {10, 15, "steady"}, {10, 30, "cyclical"},
      {10, 31, "spiky"}, {NaN, 10, "spiky"}, {NaN, 0, "idle"},   {0.51, 0.6, "steady"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_pattern(c.avg, c.peak), c.expected) << c.avg << " " << c.peak;
}

TEST(ClassifyWorkload, UsesConfiguredThresholdsButKeepsTheFixedOnes) {
  const auto defaults = classify_workload(25.0, 30.0, 0.5);
  EXPECT_EQ(
      json::write(defaults.to_record(), {.indent = -1}),
      R"({"workload_type": "compute_moderate", "pattern": "steady", "burstiness": "moderate"})");

  const ClassificationThresholds custom{
      .cpu_light = 30.0, .cpu_heavy = 50.0, .burstiness_low = 0.6, .burstiness_high = 0.8};
  // The same inputs now fall below the raised limits: 25 is under 30 and 0.5 is under 0.6.
  const auto tuned = classify_workload(25.0, 30.0, 0.5, custom);
  EXPECT_EQ(tuned.workload_type, "compute_light");
  EXPECT_EQ(tuned.burstiness, "low");
  EXPECT_EQ(classify_workload(55.0, 60.0, 0.7, custom).workload_type, "compute_heavy");
  EXPECT_EQ(classify_workload(55.0, 60.0, 0.7, custom).burstiness, "moderate");
  // The 1.0 floor and the pattern ratios do not move with the configuration.
  EXPECT_EQ(classify_workload(0.9, 60.0, 5.0, custom).burstiness, "low");
  // The ratio is 60 / 0.9, about 67, far past the limit for spiky.
  EXPECT_EQ(classify_workload(0.9, 60.0, 5.0, custom).pattern, "spiky");
}

}  // namespace
}  // namespace kelvora::analysis
