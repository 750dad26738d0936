#include "kelvora/models/candidate.hpp"

#include <cmath>
#include <iterator>
#include <stdexcept>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/text_forms.hpp"
#include "kelvora/models/record_builder.hpp"
#include "kelvora/models/record_reading.hpp"

namespace kelvora::models {

using detail::given;

namespace {

// Figures that may come out of a table as NaN: NaN means "not known" here.
std::optional<double> figure(const Value& row, const char* key) {
  const Value* value = given(row, key);
  if (value == nullptr || is_null_or_nan(*value)) return std::nullopt;
  if (value->is_string() && value->get_ref<const std::string&>().empty()) return std::nullopt;
  const auto number = to_real(*value);
  if (number && std::isnan(*number)) return std::nullopt;
  return number;
}

std::optional<double> size(const Value* value, const char* key) {
  if (value == nullptr || is_null_or_nan(*value)) return std::nullopt;
  return detail::optional_real(value, key);
}

}  // namespace

CandidateRecord CandidateRecord::from_record(const Value& input) {
  const Value& row = detail::require_object(input, "candidate row");
  CandidateRecord c;
  const auto text = [&row](const char* key, const char* fallback) {
    return detail::text_or(given(row, key), key, fallback);
  };
  const auto either_text = [&row](const char* column, const char* field, const char* fallback) {
    const Value* value = detail::first_present(row, {column, field});
    return detail::text_or(value != nullptr && !value->is_null() ? value : nullptr, field,
                           fallback);
  };
  c.workload_id = detail::required_text(given(row, "workload_id"), "workload_id");
  c.baseline_provider = text("baseline_provider", "");
  c.baseline_region = text("baseline_region", "");
  c.baseline_instance = text("baseline_instance", "");
  c.baseline_price_per_hour_usd = figure(row, "baseline_price_per_hour_usd");
  c.baseline_vcpu = size(given(row, "baseline_vcpu"), "baseline_vcpu");
  c.baseline_memory_gb = size(given(row, "baseline_memory_gb"), "baseline_memory_gb");
  if (const Value* resolved = given(row, "baseline_resolved")) {
    if (!resolved->is_boolean())
      throw InvalidArgumentError("baseline_resolved: expected a boolean");
    c.baseline_resolved = resolved->get<bool>();
  }
  c.baseline_os = text("baseline_os", "Unknown");
  c.band = text("band", "");
  c.workload_avg_cpu = figure(row, "workload_avg_cpu");
  c.workload_p95_cpu = figure(row, "workload_p95_cpu");
  c.workload_cv = figure(row, "workload_cv");
  c.workload_type = text("workload_type", "");
  c.workload_burstiness = text("workload_burstiness", "");
  c.provider = either_text("Provider", "provider", "");
  c.instance = either_text("Instance", "instance", "");
  c.vcpu = size(detail::first_present(row, {"vCPU", "vcpu"}), "vcpu");
  c.memory_gb = size(detail::first_present(row, {"MemoryGB", "memory_gb"}), "memory_gb");
  c.region = either_text("Region", "region", "");
  c.os = either_text("OS", "os", "Unknown");
  c.price_per_hour_usd = size(detail::first_present(row, {"PricePerHourUSD", "price_per_hour_usd"}),
                              "price_per_hour_usd")
                             .value_or(0.0);
  c.source_file = either_text("SourceFile", "source_file", "");
  return c;
}

Value CandidateRecord::to_record() const {
  Value r = object_with_capacity(23);
  append_member(r, "workload_id", workload_id);
  append_member(r, "baseline_provider", baseline_provider);
  append_member(r, "baseline_region", baseline_region);
  append_member(r, "baseline_instance", baseline_instance);
  append_member(r, "baseline_price_per_hour_usd", detail::real_value(baseline_price_per_hour_usd));
  append_member(r, "baseline_vcpu", detail::real_value(baseline_vcpu));
  append_member(r, "baseline_memory_gb", detail::real_value(baseline_memory_gb));
  append_member(r, "baseline_resolved", baseline_resolved);
  append_member(r, "baseline_os", baseline_os);
  append_member(r, "band", band);
  append_member(r, "workload_avg_cpu", detail::real_value(workload_avg_cpu));
  append_member(r, "workload_p95_cpu", detail::real_value(workload_p95_cpu));
  append_member(r, "workload_cv", detail::real_value(workload_cv));
  append_member(r, "workload_type", workload_type);
  append_member(r, "workload_burstiness", workload_burstiness);
  append_member(r, "Provider", provider);
  append_member(r, "Instance", instance);
  append_member(r, "vCPU", detail::real_value(vcpu));
  append_member(r, "MemoryGB", detail::real_value(memory_gb));
  append_member(r, "Region", region);
  append_member(r, "OS", os);
  append_member(r, "PricePerHourUSD", price_per_hour_usd);
  append_member(r, "SourceFile", source_file);
  return r;
}

}  // namespace kelvora::models

namespace kelvora::models {

void CandidateLead::append_to(Value& row) const {
  for (std::size_t i = 0; i < std::size(CANDIDATE_LEAD_COLUMNS); ++i)
    append_member(row, CANDIDATE_LEAD_COLUMNS[i], cell(i));
}

Value CandidateLead::cell(std::size_t index) const {
  switch (index) {
    case 0: return workload_id;
    case 1: return baseline_provider;
    case 2: return baseline_region;
    case 3: return baseline_instance;
    case 4: return baseline_price_per_hour_usd;
    case 5: return baseline_vcpu;
    case 6: return baseline_memory_gb;
    case 7: return baseline_resolved;
    case 8: return baseline_os;
    case 9: return band;
    case 10: return workload_avg_cpu;
    case 11: return workload_p95_cpu;
    case 12: return workload_cv;
    case 13: return workload_type;
    case 14: return workload_burstiness;
    default: throw std::out_of_range("candidate lead column " + std::to_string(index));
  }
}

const std::vector<std::string>& CandidateSet::offer_columns() const {
  static const std::vector<std::string> none;
  return offer_columns_ ? *offer_columns_ : none;
}

std::vector<std::string> CandidateSet::columns() const {
  if (!offer_columns_) return {};
  std::vector<std::string> out(std::begin(CANDIDATE_LEAD_COLUMNS), std::end(CANDIDATE_LEAD_COLUMNS));
  out.insert(out.end(), offer_columns_->begin(), offer_columns_->end());
  return out;
}

bool CandidateSet::has_column(std::string_view name) const {
  if (!offer_columns_) return false;
  for (const char* lead : CANDIDATE_LEAD_COLUMNS)
    if (name == lead) return true;
  return offer_column(name).has_value();
}

std::optional<std::size_t> CandidateSet::offer_column(std::string_view name) const {
  const auto& names = offer_columns();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

void CandidateSet::add_offer(std::vector<Value> cells) {
  if (cells.size() != width()) throw std::invalid_argument("candidate offer: wrong number of cells");
  if (width() == 0) ++rows_;
  cells_.insert(cells_.end(), std::make_move_iterator(cells.begin()), std::make_move_iterator(cells.end()));
}

std::size_t CandidateSet::size() const {
  if (kept_) return kept_->is_array() ? kept_->size() : 0;
  return width() == 0 ? rows_ : cells_.size() / width();
}

Value CandidateSet::row(std::size_t index) const {
  if (kept_) return kept_->at(index);
  Value out = object_with_capacity(std::size(CANDIDATE_LEAD_COLUMNS) + width());
  lead_.append_to(out);
  for (std::size_t c = 0; c < width(); ++c) append_member(out, (*offer_columns_)[c], offer_cell(index, c));
  return out;
}

Value CandidateSet::to_array() const {
  if (kept_) return *kept_;
  Value out = array_with_capacity(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back(row(i));
  return out;
}

}  // namespace kelvora::models

namespace kelvora::models {

namespace {

// The lead of `row` when its first fifteen members are the lead columns, in order, holding
// exactly the kinds of value the typed lead writes back.
std::optional<CandidateLead> lead_of_row(const Value& row) {
  if (!row.is_object() || row.size() < std::size(CANDIDATE_LEAD_COLUMNS)) return std::nullopt;
  const auto* members = row.get_ref<const Value::object_t&>().data();
  for (std::size_t i = 0; i < std::size(CANDIDATE_LEAD_COLUMNS); ++i)
    if (members[i].first != CANDIDATE_LEAD_COLUMNS[i]) return std::nullopt;
  const auto text = [&](std::size_t i, std::string& out) {
    if (!members[i].second.is_string()) return false;
    out = members[i].second.get<std::string>();
    return true;
  };
  const auto real = [&](std::size_t i, double& out) {
    if (!members[i].second.is_number_float()) return false;
    out = members[i].second.get<double>();
    return true;
  };
  CandidateLead lead;
  lead.workload_id = members[0].second;
  if (!text(1, lead.baseline_provider) || !text(2, lead.baseline_region) || !text(3, lead.baseline_instance) ||
      !real(4, lead.baseline_price_per_hour_usd) || !real(5, lead.baseline_vcpu) ||
      !real(6, lead.baseline_memory_gb) || !members[7].second.is_boolean() || !text(8, lead.baseline_os) ||
      !text(9, lead.band) || !real(10, lead.workload_avg_cpu) || !real(11, lead.workload_p95_cpu) ||
      !real(12, lead.workload_cv))
    return std::nullopt;
  lead.baseline_resolved = members[7].second.get<bool>();
  lead.workload_type = members[13].second;
  lead.workload_burstiness = members[14].second;
  return lead;
}

}  // namespace

std::optional<CandidateSet> CandidateSet::from_rows(const Value& rows) {
  if (!rows.is_array()) return std::nullopt;
  if (rows.empty()) return CandidateSet{};
  const Value& first = rows.front();
  auto lead = lead_of_row(first);
  if (!lead) return std::nullopt;
  const auto* first_members = first.get_ref<const Value::object_t&>().data();
  const std::size_t lead_size = std::size(CANDIDATE_LEAD_COLUMNS);
  auto names = std::make_shared<std::vector<std::string>>();
  for (std::size_t i = lead_size; i < first.size(); ++i) names->push_back(first_members[i].first);
  CandidateSet set(std::move(*lead), std::move(names));
  for (const auto& row : rows) {
    if (!row.is_object() || row.size() != first.size()) return std::nullopt;
    const auto* members = row.get_ref<const Value::object_t&>().data();
    std::vector<Value> cells;
    cells.reserve(row.size() - lead_size);
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (members[i].first != first_members[i].first) return std::nullopt;
      if (i < lead_size) {
        if (&row != &first && !detail::identical(members[i].second, first_members[i].second)) return std::nullopt;
      } else {
        cells.push_back(members[i].second);
      }
    }
    set.add_offer(std::move(cells));
  }
  return set;
}

}  // namespace kelvora::models

namespace kelvora::models {

CandidateSet CandidateSet::read(Value rows) {
  if (auto set = from_rows(rows)) return std::move(*set);
  CandidateSet set;
  set.kept_ = std::move(rows);
  return set;
}

void CandidateSets::assign(std::string workload_id, CandidateSet set) {
  const auto [it, added] = index_.try_emplace(workload_id, entries_.size());
  if (added)
    entries_.emplace_back(std::move(workload_id), std::move(set));
  else
    entries_[it->second].second = std::move(set);
}

const CandidateSet* CandidateSets::find(std::string_view workload_id) const {
  const auto found = index_.find(std::string(workload_id));
  return found == index_.end() ? nullptr : &entries_[found->second].second;
}

std::vector<CandidateSets::Entry> CandidateSets::take_entries() {
  index_.clear();
  return std::move(entries_);
}

Value CandidateSets::to_value() const {
  Value out = object_with_capacity(entries_.size());
  for (const auto& [id, set] : entries_) append_member(out, id, set.to_array());
  return out;
}

}  // namespace kelvora::models
