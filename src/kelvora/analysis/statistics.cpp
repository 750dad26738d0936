#include "kelvora/analysis/statistics.hpp"

#include <algorithm>
#include <cmath>

namespace kelvora::analysis {

namespace {

constexpr double PERCENT = 100.0;

// Neumaier's compensated sum: the deviations of a few hundred samples then add up to
// double precision instead of drifting with the order of the series.
class CompensatedSum {
 public:
  void add(double value) {
    const double t = sum_ + value;
    if (std::fabs(sum_) >= std::fabs(value))
      compensation_ += (sum_ - t) + value;
    else
      compensation_ += (value - t) + sum_;
    sum_ = t;
  }
  double value() const { return sum_ + compensation_; }

 private:
  double sum_ = 0.0;
  double compensation_ = 0.0;
};

double plain_mean(const std::vector<double>& values) {
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

double sample_standard_deviation(const std::vector<double>& values) {
  CompensatedSum total;
  for (double v : values) total.add(v);
  const double own_mean = total.value() / static_cast<double>(values.size());
  CompensatedSum squares;
  CompensatedSum deviations;  // rounding error of own_mean, removed below
  for (double v : values) {
    const double d = v - own_mean;
    squares.add(d * d);
    deviations.add(d);
  }
  const double n = static_cast<double>(values.size());
  const double correction = deviations.value() * deviations.value() / n;
  return std::sqrt((squares.value() - correction) / (n - 1.0));
}

}  // namespace

double calculate_percentile(const std::vector<double>& values, int percentile) {
  if (values.empty()) return 0.0;
  std::vector<double> sorted = values;
  // NaN samples sort last instead of breaking the ordering the sort relies on.
  std::sort(sorted.begin(), sorted.end(),
            [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
  const std::size_t n = sorted.size();
  const double idx = percentile / PERCENT * static_cast<double>(n - 1);
  const auto lower = static_cast<std::size_t>(idx);
  const std::size_t upper = lower + 1;
  if (upper >= n) return sorted[lower];
  const double weight = idx - static_cast<double>(lower);
  return sorted[lower] * (1 - weight) + sorted[upper] * weight;
}

double coefficient_of_variation(const std::vector<double>& values) {
  if (values.size() < 2) return 0.0;
  return coefficient_of_variation(values, plain_mean(values));
}

double coefficient_of_variation(const std::vector<double>& values, double mean) {
  if (values.size() < 2) return 0.0;
  if (mean <= 0) return 0.0;
  return sample_standard_deviation(values) / mean;
}

}  // namespace kelvora::analysis
