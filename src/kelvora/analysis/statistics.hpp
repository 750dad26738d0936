#pragma once
// Statistics over a series of CPU samples.

#include <vector>

namespace kelvora::analysis {

/// Percentile by linear interpolation between the closest ranks; 0.0 for an empty list.
/// `percentile` is 0 to 100. The input need not be sorted and is not changed.
double calculate_percentile(const std::vector<double>& values, int percentile);

/// Sample standard deviation (n − 1) of `values` around their own mean, divided by `mean`
/// (their own mean when absent). 0.0 for fewer than two values or a mean ≤ 0.
double coefficient_of_variation(const std::vector<double>& values);
double coefficient_of_variation(const std::vector<double>& values, double mean);

}  // namespace kelvora::analysis
