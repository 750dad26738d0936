#include "kelvora/pipeline/evidence.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "kelvora/core/text_forms.hpp"
#include "kelvora/core/value_access.hpp"

namespace kelvora::pipeline {

namespace {

// Grade thresholds are compared on figures that travelled through two-decimal text, so a
// hair below the line still counts as on it.
constexpr double THRESHOLD_SLACK = 1e-9;
// Missing hours are told to a tenth of an hour; memory sizes to a hundredth of a GiB.
constexpr int HOUR_DECIMALS = 1;
constexpr int GIB_DECIMALS = 2;

bool at_least(const std::optional<double>& value, double threshold) {
  return value && *value >= threshold - THRESHOLD_SLACK;
}

// Fixed decimals without trailing zeros: 8, 0.5, 1.9.
std::string plain_number(double value, int decimals) {
  std::string text = format_fixed(value, decimals);
  if (text.find('.') != std::string::npos) {
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
  }
  return text == "-0" ? "0" : text;
}

// Why memory was not measured, and what would measure it, in the words of each cloud.
std::string no_memory_reason(const std::string& provider, const MemoryHistory& memory) {
  if (memory.fault == MemoryHistory::Fault::Negative)
    return fmt::format("memory history ignored: its 99th percentile {} % is out of range",
                       plain_number(memory.reported_percent, GIB_DECIMALS));
  const std::string cloud = lower_text(provider);
  if (cloud == "aws") return "no memory history: install the CloudWatch agent to include memory";
  if (cloud == "gcp") return "no memory history: install the Ops Agent to include memory";
  if (cloud == "azure") return "no memory history: the Available Memory Bytes metric is absent for this VM";
  return "no memory history";
}

std::string window_reason(double hours) {
  if (hours < MEDIUM_EVIDENCE_HOURS - THRESHOLD_SLACK)
    return fmt::format("{} hours observed, under the 24 a medium grade needs", plain_number(hours, HOUR_DECIMALS));
  return fmt::format("{} hours observed, under the 7 days a high grade needs", plain_number(hours, HOUR_DECIMALS));
}

}  // namespace

MemoryHistory read_memory_history(const Value& row) {
  return read_memory_history(find_member(row, MEMORY_SOURCE_KEY), find_member(row, P99_MEMORY_KEY));
}

MemoryHistory read_memory_history(const Value* source, const Value* p99) {
  MemoryHistory history;
  if (source == nullptr || is_null_or_nan(*source)) return history;
  if (source->is_string() && source->get_ref<const std::string&>().empty()) return history;
  if (p99 == nullptr || !p99->is_number()) return history;
  const double percent = p99->get<double>();
  if (!std::isfinite(percent)) return history;
  if (percent < 0) {
    history.fault = MemoryHistory::Fault::Negative;
    history.reported_percent = percent;
    return history;
  }
  history.present = true;
  history.p99_percent = std::min(percent, FULL_PERCENT);
  if (percent > FULL_PERCENT) {
    history.fault = MemoryHistory::Fault::OverFull;
    history.reported_percent = percent;
  }
  return history;
}

std::string_view memory_rule_name(MemoryRule rule) {
  switch (rule) {
    case MemoryRule::History: return "history";
    case MemoryRule::Provisioned: return "provisioned";
    case MemoryRule::None: break;
  }
  return "none";
}

MemoryFloor memory_floor(double provisioned_gb, const MemoryHistory& history) {
  if (!std::isfinite(provisioned_gb) || provisioned_gb <= 0) return {};
  if (history.present)
    return {MemoryRule::History, history.p99_percent / FULL_PERCENT * provisioned_gb * MEMORY_HEADROOM};
  return {MemoryRule::Provisioned, provisioned_gb};
}

models::Evidence grade_evidence(const EvidenceInputs& in) {
  models::Evidence e;
  e.cpu_completeness = in.completeness;
  e.window_hours = in.window_hours;
  e.memory_history = in.memory.present;
  e.baseline_price_found = in.baseline_price_found;
  e.current_memory_gb = in.current_memory_gb;
  e.memory_rule = std::string(memory_rule_name(in.floor.rule));
  e.memory_floor_gb = in.floor.floor_gb;

  // The deepest cut names the risk; the count says how many offers take it.
  std::optional<double> deepest_cut;
  if (!in.memory.present && in.current_memory_gb)
    for (const auto& memory : in.candidate_memory_gb)
      if (memory && *memory < *in.current_memory_gb) {
        ++e.unmeasured_memory_cuts;
        if (!deepest_cut || *memory < *deepest_cut) deepest_cut = memory;
      }

  if (!in.window_hours)
    e.reasons.emplace_back("observation window unknown");
  else if (*in.window_hours < HIGH_EVIDENCE_HOURS - THRESHOLD_SLACK)
    e.reasons.push_back(window_reason(*in.window_hours));
  if (!in.completeness) {
    e.reasons.emplace_back("CPU completeness unknown");
  } else if (*in.completeness < 1.0 && in.window_hours) {
    const std::string missing =
        plain_number(std::max(0.0, (1.0 - *in.completeness) * *in.window_hours), HOUR_DECIMALS);
    if (missing != "0")
      e.reasons.push_back(
          fmt::format("{} of {} hours missing", missing, plain_number(*in.window_hours, HOUR_DECIMALS)));
  }
  if (!in.memory.present) e.reasons.push_back(no_memory_reason(in.provider, in.memory));
  if (deepest_cut)
    e.reasons.push_back(fmt::format("memory {} → {} GiB, not measured", plain_number(*in.current_memory_gb, GIB_DECIMALS),
                                    plain_number(*deepest_cut, GIB_DECIMALS)));
  if (!in.baseline_price_found) e.reasons.emplace_back("current price not found, so no saving is known");

  const bool cut = e.unmeasured_memory_cuts > 0;
  if (!cut && at_least(in.window_hours, HIGH_EVIDENCE_HOURS) &&
      at_least(in.completeness, HIGH_EVIDENCE_COMPLETENESS) && in.memory.present)
    e.grade = models::EVIDENCE_HIGH;
  else if (!cut && at_least(in.window_hours, MEDIUM_EVIDENCE_HOURS) &&
           at_least(in.completeness, MEDIUM_EVIDENCE_COMPLETENESS))
    e.grade = models::EVIDENCE_MEDIUM;
  else
    e.grade = models::EVIDENCE_LOW;
  return e;
}

}  // namespace kelvora::pipeline
