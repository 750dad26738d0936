/*
 * Turns average CPU, peak CPU and the coefficient of variation into three labels: workload type,
 * pattern and burstiness. classify_workload runs the three independent classifiers, taking the
 * type and burstiness limits from the caller's thresholds, while the pattern limits are constants
 * here.
 */
#include "kelvora/analysis/classification.hpp"

namespace kelvora::analysis {

namespace {

// Below this average a VM is too quiet for its variation to mean anything.
constexpr double BURSTINESS_FLOOR_CPU = 1.0;
constexpr double IDLE_AVERAGE_CPU = 0.5;
constexpr double STEADY_RATIO = 1.5;
constexpr double CYCLICAL_RATIO = 3.0;

}  // namespace

std::string classify_workload_type(double avg_cpu, double light_threshold, double heavy_threshold) {
  // A value equal to a threshold falls into the higher class, here and in classify_burstiness.
  if (avg_cpu < light_threshold) return "compute_light";
  if (avg_cpu < heavy_threshold) return "compute_moderate";
  return "compute_heavy";
}

std::string classify_burstiness(double coeff_var, double avg_cpu, double low_threshold,
                                double high_threshold) {
  if (avg_cpu < BURSTINESS_FLOOR_CPU) return "low";
  if (coeff_var < low_threshold) return "low";
  if (coeff_var < high_threshold) return "moderate";
  return "high";
}

std::string classify_pattern(double avg_cpu, double peak_cpu) {
  // Also keeps a zero average out of the division below. An average of exactly 0.5 is still idle.
  if (avg_cpu <= IDLE_AVERAGE_CPU || peak_cpu == 0) return "idle";
  // A peak of 48 over an average of 12.5 gives 3.84, so spiky; a ratio of exactly 3.0 is still
  // cyclical.
  const double ratio = peak_cpu / avg_cpu;
  if (ratio <= STEADY_RATIO) return "steady";
  if (ratio <= CYCLICAL_RATIO) return "cyclical";
  return "spiky";
}

Value WorkloadClassification::to_record() const {
  Value record = Value::object();
  record["workload_type"] = workload_type;
  record["pattern"] = pattern;
  record["burstiness"] = burstiness;
  return record;
}

WorkloadClassification classify_workload(double avg_cpu, double peak_cpu, double coeff_var,
                                         const ClassificationThresholds& thresholds) {
  return WorkloadClassification{
      .workload_type = classify_workload_type(avg_cpu, thresholds.cpu_light, thresholds.cpu_heavy),
      .pattern = classify_pattern(avg_cpu, peak_cpu),
      .burstiness = classify_burstiness(coeff_var, avg_cpu, thresholds.burstiness_low,
                                        thresholds.burstiness_high),
  };
}

}  // namespace kelvora::analysis
