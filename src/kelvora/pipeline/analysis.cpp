#include "kelvora/pipeline/analysis.hpp"

#include <fmt/format.h>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/models/record_builder.hpp"
#include "kelvora/pipeline/price_table.hpp"
#include "kelvora/pipeline/profiling.hpp"
#include "kelvora/pipeline/table.hpp"

namespace kelvora::pipeline {

namespace {

// Each field of a profile row or a price record is copied into every candidate row that
// uses it: top-n rows per workload, and every workload an offer serves. One absurdly long
// field (a replayed dump with a 100 MB id) would so cost many times the input; no cloud
// names anything near this long.
constexpr std::size_t MAX_ANALYSED_FIELD_BYTES = 4096;
// Characters of an over-long field's name shown in the message.
constexpr std::size_t SHOWN_NAME_CHARS = 40;

// Bytes of text a value holds (texts, keys, one for each other scalar), counted only up to
// just past `limit`.
std::size_t text_bytes(const Value& value, std::size_t limit) {
  if (value.is_string()) return value.get_ref<const std::string&>().size();
  if (!value.is_structured()) return 1;
  std::size_t total = 0;
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      total += key.size() + text_bytes(item, limit);
      if (total > limit) return total;
    }
  } else {
    for (const auto& item : value) {
      total += 1 + text_bytes(item, limit);
      if (total > limit) return total;
    }
  }
  return total;
}

void check_field_sizes(const Records& records, const char* what) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!records[i].is_object()) continue;  // the stage that reads it says what is wrong
    for (const auto& [key, value] : records[i].items()) {
      const std::size_t size = key.size() + text_bytes(value, MAX_ANALYSED_FIELD_BYTES);
      if (size <= MAX_ANALYSED_FIELD_BYTES) continue;
      const std::string name = utf8_prefix(key, SHOWN_NAME_CHARS);
      throw InvalidArgumentError(fmt::format("{} {}: field {}{} holds more than {} bytes, too long to analyse",
                                             what, i + 1, kelvora::quoted(name),
                                             name.size() < key.size() ? "…" : "", MAX_ANALYSED_FIELD_BYTES));
    }
  }
}

}  // namespace

AnalysisOutput analyse(const Records& raw_workloads, const Records& pricing_records,
                       const AnalysisOptions& options, const Clock& clock) {
  AnalysisOutput output;
  output.profiles = build_profiles(raw_workloads);
  if (output.profiles.empty() || pricing_records.empty()) return output;
  check_field_sizes(output.profiles, "workload");
  check_field_sizes(pricing_records, "pricing record");

  const Table profiles = Table::from_records(output.profiles);
  {
    const PriceTable prices(pricing_records);
    output.candidate_sets = build_candidate_sets(profiles, prices, options.candidates);
  }
  if (!output.candidate_sets.empty()) {
    auto packs = build_decision_packs(profiles, output.candidate_sets, options.decision_packs, clock);
    output.decision_packs.reserve(packs.size());
    // Each typed pack goes as soon as its record stands, so the two forms are never both whole.
    for (auto& pack : packs) {
      output.decision_packs.push_back(pack.to_record());
      pack = models::DecisionPack{};
    }
  }
  return output;
}

}  // namespace kelvora::pipeline
