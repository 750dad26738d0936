/*
 * Turns one profile row into a struct of pointers to its cells, so that callers read fields
 * without looking up keys again. A single table ties keys to members, and ProfileRow::of hands it
 * to the shared binding helper together with the row.
 */
#include "kelvora/pipeline/profile_row.hpp"

#include "kelvora/core/value_access.hpp"
#include "kelvora/pipeline/evidence.hpp"

namespace kelvora::pipeline {

namespace {

using Field = MemberField<ProfileRow>;

// A new member of ProfileRow needs an entry here, or it stays null for every row. The key must
// match the spelling in the row; the two memory keys come from shared constants.
constexpr Field FIELDS[] = {
    {"workload_id", &ProfileRow::workload_id},
    {"provider", &ProfileRow::provider},
    {"region", &ProfileRow::region},
    {"instance_type", &ProfileRow::instance_type},
    {"vcpu", &ProfileRow::vcpu},
    {"memory_gb", &ProfileRow::memory_gb},
    {"os", &ProfileRow::os},
    {"avg_cpu_util", &ProfileRow::avg_cpu_util},
    {"peak_cpu_util", &ProfileRow::peak_cpu_util},
    {"min_cpu_util", &ProfileRow::min_cpu_util},
    {"p50_cpu_util", &ProfileRow::p50_cpu_util},
    {"p95_cpu_util", &ProfileRow::p95_cpu_util},
    {"p99_cpu_util", &ProfileRow::p99_cpu_util},
    {"coefficient_of_variation", &ProfileRow::coefficient_of_variation},
    {"pattern", &ProfileRow::pattern},
    {"workload_type", &ProfileRow::workload_type},
    {"burstiness", &ProfileRow::burstiness},
    {"utilization_efficiency", &ProfileRow::utilization_efficiency},
    {"observation_hours", &ProfileRow::observation_hours},
    {"datapoints", &ProfileRow::datapoints},
    {"data_completeness", &ProfileRow::data_completeness},
    {"data_residency", &ProfileRow::data_residency},
    {"criticality", &ProfileRow::criticality},
    {"latency_sensitivity", &ProfileRow::latency_sensitivity},
    {"environment", &ProfileRow::environment},
    {MEMORY_SOURCE_KEY, &ProfileRow::memory_source},
    {P99_MEMORY_KEY, &ProfileRow::p99_memory_util},
};

}  // namespace

ProfileRow ProfileRow::of(const Value& row) {
  // Starts with every pointer null, which is how a missing key shows in the result.
  ProfileRow view;
  bind_members<ProfileRow>(row, view, FIELDS);
  return view;
}

}  // namespace kelvora::pipeline
