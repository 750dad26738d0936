#include "kelvora/pipeline/analysis.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/models/record_builder.hpp"
#include "kelvora/pipeline/evidence.hpp"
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

void check_record(const Value& record, std::size_t i, const char* what) {
  {
    if (!record.is_object()) return;  // the stage that reads it says what is wrong
    for (const auto& [key, value] : record.items()) {
      const std::size_t size = key.size() + text_bytes(value, MAX_ANALYSED_FIELD_BYTES);
      if (size <= MAX_ANALYSED_FIELD_BYTES) continue;
      const std::string name = utf8_prefix(key, SHOWN_NAME_CHARS);
      throw InvalidArgumentError(fmt::format("{} {}: field {}{} holds more than {} bytes, too long to analyse",
                                             what, i + 1, kelvora::quoted(name),
                                             name.size() < key.size() ? "…" : "", MAX_ANALYSED_FIELD_BYTES));
    }
  }
}

void check_field_sizes(const Records& records, const char* what) {
  for (std::size_t i = 0; i < records.size(); ++i) check_record(records[i], i, what);
}

// The same check over price rows: pooled texts are measured without building records.
void check_field_sizes(const models::PricingRecords& records) {
  using models::PriceColumn;
  using Kind = models::PricingRecords::CellKind;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!records.is_map(i)) continue;
    // Known keys are short and numbers count one byte: only texts and containers can be
    // too long.
    bool all_short = records.known_layout(i).has_value();
    for (std::size_t c = 0; c < models::PRICE_COLUMNS && all_short; ++c) {
      const auto column = static_cast<PriceColumn>(c);
      const std::uint32_t id = records.text_id(i, column);
      if (id != models::PricingRecords::NO_TEXT) {
        all_short = records.text(id).size() + models::price_column_name(column).size() <= MAX_ANALYSED_FIELD_BYTES;
      } else if (column == PriceColumn::Provider && records.provider(i) != models::PriceProvider::Other) {
        continue;
      } else {
        const Kind kind = records.cell_kind(i, column);
        all_short = kind != Kind::Text && kind != Kind::Other;
      }
    }
    if (!all_short) check_record(records.record(i), i, "pricing record");
  }
}

// The profile row has a fixed form, so a workload's used-memory history travels beside
// it only in the table the analysis reads. Rows stay as they are when no workload has one.
Table analysis_table(const Records& profiles, const Records& raw_workloads) {
  const auto has_memory = [](const Value& raw) {
    return raw.is_object() && (raw.contains(MEMORY_SOURCE_KEY) || raw.contains(P99_MEMORY_KEY));
  };
  if (std::none_of(raw_workloads.begin(), raw_workloads.end(), has_memory)) return Table::from_records(profiles);
  Records rows = profiles;
  for (std::size_t i = 0; i < rows.size() && i < raw_workloads.size(); ++i) {
    if (!has_memory(raw_workloads[i])) continue;
    for (const char* key : {MEMORY_SOURCE_KEY, P99_MEMORY_KEY})
      if (const auto found = raw_workloads[i].find(key); found != raw_workloads[i].end())
        models::append_member(rows[i], key, *found);
  }
  return Table::from_records(rows);
}

}  // namespace

AnalysisOutput analyse(const Records& raw_workloads, const models::PricingRecords& pricing_records,
                       const AnalysisOptions& options, const Clock& clock) {
  AnalysisOutput output;
  output.profiles = build_profiles(raw_workloads);
  if (output.profiles.empty() || pricing_records.empty()) return output;
  check_field_sizes(output.profiles, "workload");
  check_field_sizes(pricing_records);

  const Table profiles = analysis_table(output.profiles, raw_workloads);
  {
    const PriceTable prices(pricing_records, options.candidates.offered);
    output.candidate_sets = build_candidate_sets(profiles, prices, options.candidates);
  }
  if (!output.candidate_sets.empty())
    output.decision_packs = build_decision_packs(profiles, output.candidate_sets, options.decision_packs, clock);
  return output;
}

}  // namespace kelvora::pipeline
