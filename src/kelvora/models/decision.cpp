#include "kelvora/models/decision.hpp"

#include "kelvora/core/errors.hpp"
#include "kelvora/models/record_builder.hpp"
#include "kelvora/models/record_reading.hpp"

namespace kelvora::models {

using detail::given;

namespace {

Value number(const std::optional<double>& value) { return detail::real_value(value); }

Value to_value(const CurrentVM& vm) {
  Value r = object_with_capacity(6);
  append_member(r, "provider", vm.provider);
  append_member(r, "region", vm.region);
  append_member(r, "instance_type", vm.instance_type);
  append_member(r, "vcpu", number(vm.vcpu));
  append_member(r, "memory_gb", number(vm.memory_gb));
  append_member(r, "operating_system", vm.operating_system);
  return r;
}

Value to_value(const CpuUtilisation& cpu) {
  Value r = object_with_capacity(6);
  append_member(r, "average_percent", number(cpu.average_percent));
  append_member(r, "peak_percent", number(cpu.peak_percent));
  append_member(r, "p50_percent", number(cpu.p50_percent));
  append_member(r, "p95_percent", number(cpu.p95_percent));
  append_member(r, "p99_percent", number(cpu.p99_percent));
  append_member(r, "min_percent", number(cpu.min_percent));
  return r;
}

Value to_value(const WorkloadCharacteristics& c) {
  Value r = object_with_capacity(5);
  append_member(r, "pattern", c.pattern);
  append_member(r, "workload_type", c.workload_type);
  append_member(r, "burstiness", c.burstiness);
  append_member(r, "coefficient_of_variation", number(c.coefficient_of_variation));
  append_member(r, "utilization_efficiency", number(c.utilization_efficiency));
  return r;
}

Value to_value(const ObservationWindow& o) {
  Value r = object_with_capacity(3);
  append_member(r, "observation_hours", number(o.observation_hours));
  append_member(r, "datapoints", number(o.datapoints));
  append_member(r, "data_completeness", number(o.data_completeness));
  return r;
}

Value to_value(const Constraints& c) {
  Value r = object_with_capacity(4);
  append_member(r, "data_residency", c.data_residency);
  append_member(r, "criticality", c.criticality);
  append_member(r, "latency_sensitivity", c.latency_sensitivity);
  append_member(r, "environment", c.environment);
  return r;
}

Value to_value(const std::optional<CurrentCost>& cost) {
  if (!cost) return nullptr;
  Value r = object_with_capacity(3);
  append_member(r, "price_per_hour_usd", cost->price_per_hour_usd);
  append_member(r, "price_per_month_usd", cost->price_per_month_usd);
  append_member(r, "price_per_year_usd", cost->price_per_year_usd);
  return r;
}

Value to_value(const WorkloadSummary& w) {
  Value r = object_with_capacity(8);
  append_member(r, "workload_id", w.workload_id);
  append_member(r, "workload_description", w.workload_description);
  append_member(r, "current_vm", to_value(w.current_vm));
  append_member(r, "cpu_utilization", to_value(w.cpu_utilization));
  append_member(r, "characteristics", to_value(w.characteristics));
  append_member(r, "observation", to_value(w.observation));
  append_member(r, "constraints", to_value(w.constraints));
  append_member(r, "current_cost", to_value(w.current_cost));
  return r;
}

Value to_value(const std::optional<CostComparison>& c) {
  if (!c) return nullptr;
  Value r = object_with_capacity(7);
  append_member(r, "candidate_price_per_hour_usd", c->candidate_price_per_hour_usd);
  append_member(r, "candidate_price_per_month_usd", c->candidate_price_per_month_usd);
  append_member(r, "candidate_price_per_year_usd", c->candidate_price_per_year_usd);
  append_member(r, "cost_change_per_hour_usd", c->cost_change_per_hour_usd);
  append_member(r, "cost_change_per_month_usd", c->cost_change_per_month_usd);
  append_member(r, "cost_change_per_year_usd", c->cost_change_per_year_usd);
  append_member(r, "savings_percent", number(c->savings_percent));
  return r;
}

Value to_value(const std::optional<ResourceComparison>& c) {
  if (!c) return nullptr;
  Value r = object_with_capacity(4);
  append_member(r, "vcpu_ratio", number(c->vcpu_ratio));
  append_member(r, "memory_ratio", number(c->memory_ratio));
  append_member(r, "vcpu_change", detail::text_value(c->vcpu_change));
  append_member(r, "memory_change", detail::text_value(c->memory_change));
  return r;
}

Value flag(const std::optional<bool>& value) { return value ? Value(*value) : Value(nullptr); }

Value to_value(const DecisionCandidate& c) {
  Value r = object_with_capacity(10);
  append_member(r, "provider", c.provider);
  append_member(r, "region", c.region);
  append_member(r, "instance_type", c.instance_type);
  append_member(r, "vcpu", number(c.vcpu));
  append_member(r, "memory_gb", number(c.memory_gb));
  append_member(r, "operating_system", c.operating_system);
  append_member(r, "cost_comparison", to_value(c.cost_comparison));
  append_member(r, "resource_comparison", to_value(c.resource_comparison));
  Value changes = object_with_capacity(2);
  append_member(changes, "provider_change", flag(c.changes.provider_change));
  append_member(changes, "region_change", flag(c.changes.region_change));
  append_member(r, "changes", std::move(changes));
  append_member(r, "selection_band", c.selection_band);
  return r;
}

Value to_value(const Evidence& e) {
  Value r = object_with_capacity(10);
  append_member(r, "grade", e.grade);
  Value reasons = array_with_capacity(e.reasons.size());
  for (const auto& reason : e.reasons) reasons.push_back(reason);
  append_member(r, "reasons", std::move(reasons));
  append_member(r, "cpu_completeness", number(e.cpu_completeness));
  append_member(r, "window_hours", number(e.window_hours));
  append_member(r, "memory_history", e.memory_history);
  append_member(r, "baseline_price_found", e.baseline_price_found);
  append_member(r, "unmeasured_memory_cuts", e.unmeasured_memory_cuts);
  append_member(r, "current_memory_gb", number(e.current_memory_gb));
  append_member(r, "memory_rule", e.memory_rule);
  append_member(r, "memory_floor_gb", number(e.memory_floor_gb));
  return r;
}

// ---- reading ---------------------------------------------------------------------------

const Value& object_or_empty(const Value& record, const char* key) {
  static const Value empty = Value::object();
  const Value* value = given(record, key);
  if (value == nullptr) return empty;
  if (!value->is_object()) throw InvalidArgumentError(std::string(key) + ": expected a map");
  return *value;
}

std::optional<double> read_number(const Value& record, const char* key) {
  return detail::optional_real(given(record, key), key);
}

double read_real(const Value& record, const char* key) {
  return read_number(record, key).value_or(0.0);
}

std::string read_text(const Value& record, const char* key, const char* fallback = "") {
  return detail::text_or(given(record, key), key, fallback);
}

std::optional<bool> read_flag(const Value& record, const char* key) {
  const Value* value = given(record, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_boolean()) throw InvalidArgumentError(std::string(key) + ": expected a boolean");
  return value->get<bool>();
}

WorkloadSummary read_workload(const Value& w) {
  WorkloadSummary s;
  s.workload_id = read_text(w, "workload_id");
  s.workload_description = read_text(w, "workload_description", WORKLOAD_DESCRIPTION);
  const Value& vm = object_or_empty(w, "current_vm");
  s.current_vm = {read_text(vm, "provider"),      read_text(vm, "region"),
                  read_text(vm, "instance_type"), read_number(vm, "vcpu"),
                  read_number(vm, "memory_gb"),   read_text(vm, "operating_system", "Linux")};
  const Value& cpu = object_or_empty(w, "cpu_utilization");
  s.cpu_utilization = {read_number(cpu, "average_percent"), read_number(cpu, "peak_percent"),
                       read_number(cpu, "p50_percent"),     read_number(cpu, "p95_percent"),
                       read_number(cpu, "p99_percent"),     read_number(cpu, "min_percent")};
  const Value& ch = object_or_empty(w, "characteristics");
  s.characteristics = {read_text(ch, "pattern"), read_text(ch, "workload_type"),
                       read_text(ch, "burstiness"), read_number(ch, "coefficient_of_variation"),
                       read_number(ch, "utilization_efficiency")};
  const Value& obs = object_or_empty(w, "observation");
  s.observation = {read_number(obs, "observation_hours"), read_number(obs, "datapoints"),
                   read_number(obs, "data_completeness")};
  const Value& con = object_or_empty(w, "constraints");
  s.constraints = {read_text(con, "data_residency"), read_text(con, "criticality"),
                   read_text(con, "latency_sensitivity"), read_text(con, "environment")};
  if (given(w, "current_cost") != nullptr) {
    const Value& cost = object_or_empty(w, "current_cost");
    s.current_cost =
        CurrentCost{read_real(cost, "price_per_hour_usd"), read_real(cost, "price_per_month_usd"),
                    read_real(cost, "price_per_year_usd")};
  }
  return s;
}

DecisionCandidate read_candidate(const Value& input) {
  const Value& c = detail::require_object(input, "candidate");
  DecisionCandidate d;
  d.provider = read_text(c, "provider");
  d.region = read_text(c, "region");
  d.instance_type = read_text(c, "instance_type");
  d.vcpu = read_number(c, "vcpu");
  d.memory_gb = read_number(c, "memory_gb");
  d.operating_system = read_text(c, "operating_system", "Linux");
  if (given(c, "cost_comparison") != nullptr) {
    const Value& cc = object_or_empty(c, "cost_comparison");
    d.cost_comparison = CostComparison{read_real(cc, "candidate_price_per_hour_usd"),
                                       read_real(cc, "candidate_price_per_month_usd"),
                                       read_real(cc, "candidate_price_per_year_usd"),
                                       read_real(cc, "cost_change_per_hour_usd"),
                                       read_real(cc, "cost_change_per_month_usd"),
                                       read_real(cc, "cost_change_per_year_usd"),
                                       read_number(cc, "savings_percent")};
  }
  if (given(c, "resource_comparison") != nullptr) {
    const Value& rc = object_or_empty(c, "resource_comparison");
    d.resource_comparison =
        ResourceComparison{read_number(rc, "vcpu_ratio"), read_number(rc, "memory_ratio"),
                           detail::optional_text(given(rc, "vcpu_change"), "vcpu_change"),
                           detail::optional_text(given(rc, "memory_change"), "memory_change")};
  }
  const Value& changes = object_or_empty(c, "changes");
  d.changes = {read_flag(changes, "provider_change"), read_flag(changes, "region_change")};
  d.selection_band = read_text(c, "selection_band");
  return d;
}

bool read_bool(const Value& record, const char* key) { return read_flag(record, key).value_or(false); }

Evidence read_evidence(const Value& e) {
  Evidence evidence;
  evidence.grade = read_text(e, "grade", EVIDENCE_LOW);
  if (const Value* reasons = given(e, "reasons")) {
    if (!reasons->is_array()) throw InvalidArgumentError("reasons: expected a list");
    for (const auto& reason : *reasons) {
      if (!reason.is_string()) throw InvalidArgumentError("reasons: expected texts");
      evidence.reasons.push_back(reason.get<std::string>());
    }
  }
  evidence.cpu_completeness = read_number(e, "cpu_completeness");
  evidence.window_hours = read_number(e, "window_hours");
  evidence.memory_history = read_bool(e, "memory_history");
  evidence.baseline_price_found = read_bool(e, "baseline_price_found");
  evidence.unmeasured_memory_cuts =
      detail::integer_or(given(e, "unmeasured_memory_cuts"), "unmeasured_memory_cuts", 0);
  evidence.current_memory_gb = read_number(e, "current_memory_gb");
  evidence.memory_rule = read_text(e, "memory_rule", "none");
  evidence.memory_floor_gb = read_number(e, "memory_floor_gb");
  return evidence;
}

}  // namespace

Value DecisionPack::to_record() const {
  if (kept) return *kept;
  Value r = object_with_capacity(8);
  append_member(r, "decision_pack_version", decision_pack_version);
  append_member(r, "decision_pack_id", decision_pack_id);
  append_member(r, "generated_at", generated_at);
  append_member(r, "description", description);
  append_member(r, "workload", to_value(workload));
  Value list = array_with_capacity(candidates.size());
  for (const auto& candidate : candidates) list.push_back(to_value(candidate));
  append_member(r, "candidates", std::move(list));
  Value meta = object_with_capacity(3);
  append_member(meta, "total_candidates", metadata.total_candidates);
  append_member(meta, "assumed_hours_per_month", metadata.assumed_hours_per_month);
  append_member(meta, "currency", metadata.currency);
  append_member(r, "metadata", std::move(meta));
  if (evidence) append_member(r, "evidence", to_value(*evidence));
  return r;
}

DecisionPack DecisionPack::from_record(const Value& input) {
  const Value& record = detail::require_object(input, "decision pack");
  DecisionPack pack;
  pack.decision_pack_version = read_text(record, "decision_pack_version", DECISION_PACK_VERSION);
  pack.decision_pack_id = read_text(record, "decision_pack_id");
  pack.generated_at = read_text(record, "generated_at");
  pack.description = read_text(record, "description", DECISION_PACK_DESCRIPTION);
  pack.workload = read_workload(object_or_empty(record, "workload"));
  if (const Value* list = given(record, "candidates")) {
    if (!list->is_array()) throw InvalidArgumentError("candidates: expected a list");
    for (const auto& candidate : *list) pack.candidates.push_back(read_candidate(candidate));
  }
  const Value& meta = object_or_empty(record, "metadata");
  pack.metadata.total_candidates =
      detail::integer_or(given(meta, "total_candidates"), "total_candidates",
                         static_cast<std::int64_t>(pack.candidates.size()));
  pack.metadata.assumed_hours_per_month =
      detail::integer_or(given(meta, "assumed_hours_per_month"), "assumed_hours_per_month", 730);
  pack.metadata.currency = read_text(meta, "currency", "USD");
  if (given(record, "evidence") != nullptr) pack.evidence = read_evidence(object_or_empty(record, "evidence"));
  return pack;
}

DecisionPack DecisionPack::read(Value record) {
  try {
    DecisionPack pack = from_record(record);
    if (detail::identical(pack.to_record(), record)) return pack;
  } catch (const Error&) {
    // A value of a type the fields do not take: the record is kept below.
  }
  DecisionPack pack;
  pack.kept = std::move(record);
  return pack;
}

}  // namespace kelvora::models
