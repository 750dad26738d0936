#pragma once
// The one rule that names a scan's workloads. A workload is printed by its cloud's id (AWS
// and Google the instance id, Azure the VM name), but Azure names repeat across resource
// groups and subscriptions, and an estate or a replayed dump can hold the same id twice.
// Candidate sets, packs, totals and coverage are paired by the id this rule gives, so it
// must be unique within a scan: ids that would repeat are qualified by where each VM lives,
// and a record without any id gets one from its position.

#include <string>
#include <vector>

#include "kelvora/core/value.hpp"

namespace kelvora::models {

/// The id a workload carries before any qualification, as its cloud names it: AWS
/// `instance_id`; Azure `vm_name`; Google `instance_id`, else `instance_name`; any other
/// record `instance_id`, else `vm_name`. A missing key reads as the empty text; the value is
/// returned as the record holds it (a dump may hold a number).
Value own_workload_id(const Value& raw);

/// How the ids of one scan were made unique.
struct WorkloadIds {
  /// One per record, in order: the own id where it is unique and not empty (its value kept
  /// as the record has it), else a qualified or positional text.
  std::vector<Value> values;
  /// The same ids as text, the form every pairing uses.
  std::vector<std::string> texts;
  /// Own ids that several records shared, each once, in order of first appearance.
  std::vector<std::string> repeated;
  /// Records that had no id (1-based positions).
  std::vector<std::size_t> positional;
};

/// Ids unique within the list. A repeated own id is qualified on every record that has it:
/// Azure `resource_group/vm_name`, then `subscription_id/resource_group/vm_name` where that
/// still repeats; Google `project/zone/name` (the project where the record names one); AWS
/// `account/region/instance_id` (the account where the record names one). A record without
/// an id is named `workload-N` after its 1-based position. Whatever still repeats after that
/// (the same VM listed twice) gets `#N`, its position, appended. Records that are not maps
/// get a positional id too.
WorkloadIds assign_workload_ids(const Records& raw_workloads);

/// Logs one warning ("workload_ids_qualified", "workload_ids_positional") for each kind of
/// change `ids` made; nothing when every own id was kept.
void log_workload_id_changes(const WorkloadIds& ids);

}  // namespace kelvora::models
