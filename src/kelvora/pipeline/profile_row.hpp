#pragma once
// One profile row as the candidate search and the decision packs read it: each field they
// use, by name, found in one pass over the row. A field points at the row's own cell and
// keeps its JSON type: a replayed dump may hold a number where a text belongs (or a text
// where a number does), and what is written must come out as it did from the row itself.

#include "kelvora/core/value.hpp"

namespace kelvora::pipeline {

struct ProfileRow {
  // Identity and the current VM.
  const Value* workload_id = nullptr;
  const Value* provider = nullptr;
  const Value* region = nullptr;
  const Value* instance_type = nullptr;
  const Value* vcpu = nullptr;
  const Value* memory_gb = nullptr;
  const Value* os = nullptr;
  // CPU statistics and the classification made of them.
  const Value* avg_cpu_util = nullptr;
  const Value* peak_cpu_util = nullptr;
  const Value* min_cpu_util = nullptr;
  const Value* p50_cpu_util = nullptr;
  const Value* p95_cpu_util = nullptr;
  const Value* p99_cpu_util = nullptr;
  const Value* coefficient_of_variation = nullptr;
  const Value* pattern = nullptr;
  const Value* workload_type = nullptr;
  const Value* burstiness = nullptr;
  const Value* utilization_efficiency = nullptr;
  // The observation window.
  const Value* observation_hours = nullptr;
  const Value* datapoints = nullptr;
  const Value* data_completeness = nullptr;
  // Constraints.
  const Value* data_residency = nullptr;
  const Value* criticality = nullptr;
  const Value* latency_sensitivity = nullptr;
  const Value* environment = nullptr;
  // Used-memory history, when the raw workload had one.
  const Value* memory_source = nullptr;
  const Value* p99_memory_util = nullptr;

  /// The fields of `row`; a key the row lacks (or a row that is not an object) leaves its
  /// field null. When a key occurs twice the first one counts, as a lookup by key finds it.
  /// The view points into `row`, which must outlive it.
  static ProfileRow of(const Value& row);
};

}  // namespace kelvora::pipeline
