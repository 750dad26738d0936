/*
 * Verifies the percentile and the coefficient of variation on small hand-computed series, on
 * degenerate input and on a long series with a large offset. Both functions answer 0 for an empty
 * series, so callers get a number and no error.
 */
#include "kelvora/analysis/statistics.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace kelvora::analysis {
namespace {

TEST(CalculatePercentile, InterpolatesBetweenClosestRanks) {
  struct Case {
    std::vector<double> values;
    int percentile;
    double expected;
  };
  // The rank is percentile / 100 × (n − 1) on sorted values. For {10, 20} at 99 it is 0.99, hence
  // 10 + 0.99 × 10 = 19.9.
  const Case cases[] = {
      {{}, 50, 0.0},
      {{7.5}, 0, 7.5},
      {{7.5}, 99, 7.5},
      {{1, 2, 3, 4, 5}, 50, 3.0},
      {{5, 1, 4, 2, 3}, 95, 4.8},
      {{10, 20}, 99, 19.9},
      {{10, 20}, 100, 20.0},
      {{3, 1, 2}, 0, 1.0},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(calculate_percentile(c.values, c.percentile), c.expected, 1e-12);
  // The exact weights of the documented example: 4 × 0.2 + 5 × 0.8.
  EXPECT_EQ(calculate_percentile({5, 1, 4, 2, 3}, 95),
            4 * (1 - (0.95 * 4 - 3)) + 5 * (0.95 * 4 - 3));
}

TEST(CalculatePercentile, LeavesTheInputAlone) {
  const std::vector<double> values = {3, 1, 2};
  calculate_percentile(values, 50);
  EXPECT_EQ(values, (std::vector<double>{3, 1, 2}));
}

TEST(CoefficientOfVariation, SampleDeviationOverMean) {
  // The mean is 25 and the squared deviations sum to 500. Dividing by n − 1 = 3 gives a deviation
  // of about 12.91, and 12.91 / 25 is about 0.516.
  EXPECT_EQ(coefficient_of_variation({10, 20, 30, 40}), 0.5163977794943222);
  EXPECT_EQ(coefficient_of_variation({2.0, 4.0}, 3.0),
            std::sqrt(2.0) / 3.0);  // 0.4714045207910317…
  EXPECT_EQ(coefficient_of_variation({5, 5, 5, 5}), 0.0);
  EXPECT_EQ(coefficient_of_variation({5}), 0.0);
  EXPECT_EQ(coefficient_of_variation({}), 0.0);
  EXPECT_EQ(coefficient_of_variation({1, 2, 3}, 0.0), 0.0);
  // A negative mean yields 0 here, just like a zero mean.
  EXPECT_EQ(coefficient_of_variation({-1, -2, -3}), 0.0);
}

TEST(CoefficientOfVariation, StaysAccurateForLongSeriesWithLargeOffsets) {
  // 288 samples around a large offset: a naive sum of squares loses the deviation.
  std::vector<double> values;
  for (int i = 0; i < 288; ++i) values.push_back(1e8 + (i % 2 == 0 ? 1.0 : -1.0));
  // Exact sample deviation: sqrt(288 / 287); mean 1e8.
  EXPECT_NEAR(coefficient_of_variation(values), std::sqrt(288.0 / 287.0) / 1e8, 1e-22);
}

}  // namespace
}  // namespace kelvora::analysis
