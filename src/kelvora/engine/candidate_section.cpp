#include "kelvora/engine/candidate_section.hpp"

#include <iterator>

namespace kelvora::engine {

namespace {

void newline(std::string& out, const json::WriteOptions& options, int depth) {
  if (options.indent < 0) return;
  out += '\n';
  out.append(static_cast<std::size_t>(options.indent) * static_cast<std::size_t>(depth), ' ');
}

void separator(std::string& out, const json::WriteOptions& options) { out += options.indent < 0 ? ", " : ","; }

void key(std::string& out, std::string_view name, const json::WriteOptions& options) {
  json::write_string(out, name, options.escape);
  out += ": ";
}

// Every row of a set begins with the same lead members: written once, copied per row.
std::string lead_text(const models::CandidateLead& lead, const json::WriteOptions& options, int depth) {
  std::string out;
  for (std::size_t i = 0; i < std::size(models::CANDIDATE_LEAD_COLUMNS); ++i) {
    if (i > 0) separator(out, options);
    newline(out, options, depth);
    key(out, models::CANDIDATE_LEAD_COLUMNS[i], options);
    json::write_to(out, lead.cell(i), options, depth);
  }
  return out;
}

void write_set(std::string& out, const models::CandidateSet& set, const json::WriteOptions& options, int depth) {
  if (const Value* kept = set.kept()) {
    json::write_to(out, *kept, options, depth);
    return;
  }
  if (set.empty()) {
    out += "[]";
    return;
  }
  const std::string lead = lead_text(set.lead(), options, depth + 2);
  std::vector<std::string> keys;
  for (const auto& name : set.offer_columns()) {
    std::string text;
    separator(text, options);
    newline(text, options, depth + 2);
    key(text, name, options);
    keys.push_back(std::move(text));
  }
  out += '[';
  for (std::size_t r = 0; r < set.size(); ++r) {
    if (r > 0) separator(out, options);
    newline(out, options, depth + 1);
    out += '{';
    out += lead;
    for (std::size_t c = 0; c < keys.size(); ++c) {
      out += keys[c];
      json::write_to(out, set.offer_cell(r, c), options, depth + 2);
    }
    newline(out, options, depth + 1);
    out += '}';
  }
  newline(out, options, depth);
  out += ']';
}

}  // namespace

void write_candidate_sets(std::string& out, const models::CandidateSets& sets, const json::WriteOptions& options,
                          int depth, std::size_t flush_bytes, const DumpFlush& flush) {
  if (sets.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [workload_id, set] : sets) {
    if (!first) separator(out, options);
    first = false;
    newline(out, options, depth + 1);
    key(out, workload_id, options);
    write_set(out, set, options, depth + 1);
    if (flush && out.size() >= flush_bytes) flush(out);
  }
  newline(out, options, depth);
  out += '}';
}

models::CandidateSets read_candidate_sets(Value&& section) {
  models::CandidateSets sets;
  if (!section.is_object()) return sets;
  for (auto& [workload_id, rows] : section.get_ref<Value::object_t&>())
    sets.assign(workload_id, models::CandidateSet::read(std::move(rows)));
  return sets;
}

}  // namespace kelvora::engine
