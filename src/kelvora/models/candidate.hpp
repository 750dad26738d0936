#pragma once
// Typed form of one candidate row: one VM offer for one workload, beside the workload's
// baseline and the band that selected it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelvora/core/value.hpp"

namespace kelvora::models {

/// The fifteen columns every candidate row starts with, in order; the offer's price
/// columns follow.
inline constexpr const char* CANDIDATE_LEAD_COLUMNS[] = {
    "workload_id",
    "baseline_provider",
    "baseline_region",
    "baseline_instance",
    "baseline_price_per_hour_usd",
    "baseline_vcpu",
    "baseline_memory_gb",
    "baseline_resolved",
    "baseline_os",
    "band",
    "workload_avg_cpu",
    "workload_p95_cpu",
    "workload_cv",
    "workload_type",
    "workload_burstiness",
};

struct CandidateRecord {
  std::string workload_id;
  std::string baseline_provider, baseline_region, baseline_instance;
  std::optional<double> baseline_price_per_hour_usd, baseline_vcpu, baseline_memory_gb;
  bool baseline_resolved = true;
  std::string baseline_os = "Unknown";
  std::string band;
  std::optional<double> workload_avg_cpu, workload_p95_cpu, workload_cv;
  std::string workload_type, workload_burstiness;
  std::string provider, instance;
  std::optional<double> vcpu, memory_gb;
  std::string region;
  std::string os = "Unknown";
  double price_per_hour_usd = 0.0;
  std::string source_file;

  /// Reads a candidate row; the offer's fields come from the price columns (`Provider`,
  /// `vCPU`, …) or from their own names. The baseline price and the three workload
  /// figures turn null, the empty text and NaN into null. A missing `workload_id` or a
  /// value of the wrong type is an `InvalidArgumentError`.
  static CandidateRecord from_record(const Value& row);
  /// The candidate columns in order (fifteen lead columns, then the eight price columns).
  Value to_record() const;
};

}  // namespace kelvora::models

namespace kelvora::models {

/// The fifteen lead columns of a candidate set. Every row of one workload's set starts with
/// the same lead, so a set holds it once.
struct CandidateLead {
  Value workload_id;  ///< as the profile holds it (a text, a number, null)
  std::string baseline_provider, baseline_region, baseline_instance;
  double baseline_price_per_hour_usd = 0.0, baseline_vcpu = 0.0, baseline_memory_gb = 0.0;  ///< NaN: unknown
  bool baseline_resolved = false;
  std::string baseline_os, band;
  double workload_avg_cpu = 0.0, workload_p95_cpu = 0.0, workload_cv = 0.0;  ///< NaN: unknown
  Value workload_type, workload_burstiness;  ///< as the profile holds them

  /// The lead as the first fifteen members of a row.
  void append_to(Value& row) const;
  /// The value of lead column `index` (a position in `CANDIDATE_LEAD_COLUMNS`).
  Value cell(std::size_t index) const;
};

/// One workload's candidate set: the shared lead, then one row of offer cells per
/// candidate, cheapest first. The offer columns are those of the price table the set was
/// drawn from that the lead does not already name; the sets of one run share one list.
class CandidateSet {
 public:
  using Columns = std::shared_ptr<const std::vector<std::string>>;

  CandidateSet() = default;
  CandidateSet(CandidateLead lead, Columns offer_columns)
      : lead_(std::move(lead)), offer_columns_(std::move(offer_columns)) {}

  const CandidateLead& lead() const { return lead_; }
  /// Names after the lead columns (empty for a set built without columns).
  const std::vector<std::string>& offer_columns() const;
  /// Every column: the lead's, then the offer columns; none for a set without columns.
  std::vector<std::string> columns() const;
  bool has_column(std::string_view name) const;
  /// Position of an offer column, if the set has it.
  std::optional<std::size_t> offer_column(std::string_view name) const;

  /// Candidates (for a kept value: its items when it is a list, else none).
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  /// Cell `column` (an offer column position) of candidate `row`.
  const Value& offer_cell(std::size_t row, std::size_t column) const { return cells_[row * width() + column]; }
  /// Appends a candidate: one cell per offer column, in order.
  void add_offer(std::vector<Value> cells);

  /// The set of a list of candidate rows, when the list has the shape kelvora writes: every
  /// row a map starting with the lead columns (texts, reals and a boolean where the typed
  /// lead holds them), the same lead in every row, then the same offer columns in the same
  /// order. Anything else gives nothing, so it can be kept as it is.
  static std::optional<CandidateSet> from_rows(const Value& rows);
  /// The set of a list read from a dump: typed when `from_rows` can take it, otherwise the
  /// value kept exactly as it was read (a replay writes it back unchanged).
  static CandidateSet read(Value rows);
  /// The value a dump held in a shape the typed set does not take, if this set is one.
  const Value* kept() const { return kept_ ? &*kept_ : nullptr; }

  /// Candidate `index` as a whole record (lead members, then offer members).
  Value row(std::size_t index) const;
  /// Every row, as a list.
  Value to_array() const;

 private:
  std::size_t width() const { return offer_columns_ ? offer_columns_->size() : 0; }

  CandidateLead lead_;
  Columns offer_columns_;
  std::vector<Value> cells_;
  std::size_t rows_ = 0;  // counts rows only while there are no offer columns
  std::optional<Value> kept_;
};

/// Candidate sets by workload id, in the order the ids were first stored.
class CandidateSets {
 public:
  using Entry = std::pair<std::string, CandidateSet>;

  /// Stores `set` under `workload_id`; an id stored before keeps its place and takes the
  /// new set.
  void assign(std::string workload_id, CandidateSet set);
  const CandidateSet* find(std::string_view workload_id) const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  /// The entries, in order, leaving this map empty.
  std::vector<Entry> take_entries();
  /// Every set as its list of rows, by id (a map value).
  Value to_value() const;

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace kelvora::models
