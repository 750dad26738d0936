#pragma once
// The "candidate_sets" section of the scan dump: written straight from the typed sets,
// read back into them.

#include <string>

#include "kelvora/core/json_io.hpp"
#include "kelvora/engine/dump_list.hpp"
#include "kelvora/models/candidate.hpp"

namespace kelvora::engine {

/// Appends the section's value (a map of workload id → list of rows) as the dump's
/// writer would write `sets.to_value()` at nesting `depth`. `flush`, when given, is handed
/// the text whenever it has grown past `flush_bytes` after a set.
void write_candidate_sets(std::string& out, const models::CandidateSets& sets, const json::WriteOptions& options,
                          int depth, std::size_t flush_bytes = 0, const DumpFlush& flush = nullptr);

/// The sets of the section's value; a value that is not a map gives none. Each list is
/// typed when it has the shape kelvora writes, otherwise kept as it was read.
models::CandidateSets read_candidate_sets(Value&& section);

}  // namespace kelvora::engine
