#include "kelvora/pipeline/analysis.hpp"

#include "kelvora/models/record_builder.hpp"
#include "kelvora/pipeline/price_table.hpp"
#include "kelvora/pipeline/profiling.hpp"
#include "kelvora/pipeline/table.hpp"

namespace kelvora::pipeline {

AnalysisOutput analyse(const Records& raw_workloads, const Records& pricing_records,
                       const AnalysisOptions& options, const Clock& clock) {
  AnalysisOutput output;
  output.profiles = build_profiles(raw_workloads);
  if (output.profiles.empty() || pricing_records.empty()) return output;

  const Table profiles = Table::from_records(output.profiles);
  CandidateSets sets;
  {
    const PriceTable prices(pricing_records);
    sets = build_candidate_sets(profiles, prices, options.candidates);
  }
  if (!sets.empty()) output.decision_packs = build_decision_packs(profiles, sets, options.decision_packs, clock);

  // Rows are moved out set by set, so the tables and the result are never both whole.
  auto entries = sets.take_entries();
  output.candidate_sets = models::object_with_capacity(entries.size());
  for (auto& [workload_id, set] : entries) {
    Records rows = set.take_rows();
    Value array = models::array_with_capacity(rows.size());
    for (auto& row : rows) array.push_back(std::move(row));
    models::append_member(output.candidate_sets, std::move(workload_id), std::move(array));
  }
  return output;
}

}  // namespace kelvora::pipeline
