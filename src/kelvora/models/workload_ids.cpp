#include "kelvora/models/workload_ids.hpp"

#include <fmt/format.h>

#include <unordered_map>

#include "kelvora/core/log.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/core/text_forms.hpp"
#include "kelvora/core/value_access.hpp"

namespace kelvora::models {

namespace {

const log::Logger logger{"kelvora.models.workload_ids"};

// Ids named in one warning; the rest are counted.
constexpr std::size_t NAMED_IN_WARNING = 10;

Value member_or_empty(const Value& raw, const char* key) {
  const Value* found = find_member(raw, key);
  return found != nullptr ? *found : Value("");
}

std::string member_text(const Value& raw, const char* key) {
  const Value* found = find_member(raw, key);
  if (found == nullptr || found->is_null()) return "";
  return text_form(*found);
}

std::string provider_of(const Value& raw) {
  const Value* provider = find_member(raw, "provider");
  return provider != nullptr && provider->is_string() ? provider->get<std::string>()
                                                      : std::string();
}

bool is_missing(const Value& id) {
  return id.is_null() || (id.is_string() && id.get_ref<const std::string&>().empty());
}

// Parts of a qualified id, the empty ones left out.
std::string joined(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// The id qualified by where the VM lives; `wider` adds the scope that holds that place
// (only Azure has one beyond the resource group).
std::string qualified(const Value& raw, const std::string& own, bool wider) {
  const std::string provider = provider_of(raw);
  if (provider == "Azure") {
    const std::string group = member_text(raw, "resource_group");
    return wider ? joined({member_text(raw, "subscription_id"), group, own}) : joined({group, own});
  }
  if (provider == "GCP") {
    std::string name = member_text(raw, "instance_name");
    if (name.empty()) name = own;
    return joined({member_text(raw, "account"), member_text(raw, "zone"), name});
  }
  return joined({member_text(raw, "account"), member_text(raw, "region"), own});
}

// Indices of the entries of `texts` whose text another entry has too, by text.
std::unordered_map<std::string, std::vector<std::size_t>> repeats(
    const std::vector<std::string>& texts) {
  std::unordered_map<std::string, std::vector<std::size_t>> by_text;
  for (std::size_t i = 0; i < texts.size(); ++i) by_text[texts[i]].push_back(i);
  std::erase_if(by_text, [](const auto& entry) { return entry.second.size() < 2; });
  return by_text;
}

std::string named_list(const std::vector<std::string>& items) {
  std::vector<std::string> shown(
      items.begin(),
      items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), NAMED_IN_WARNING)));
  std::string text = join(shown, ", ");
  if (items.size() > shown.size()) text += fmt::format(" and {} more", items.size() - shown.size());
  return text;
}

// Makes the repeated own ids unique, on every record that has them (a numbered record has
// no place to be qualified by): by where each VM lives, then, for Azure, by its
// subscription too, and what still repeats (the same VM listed twice, or a name that
// happens to look qualified) by its position. Positions are unique, so a few rounds
// always settle it.
void qualify_repeats(const Records& raw_workloads,
                     const std::unordered_map<std::string, std::vector<std::size_t>>& repeated,
                     const std::vector<bool>& numbered, WorkloadIds& ids,
                     std::vector<bool>& changed) {
  for (std::size_t i = 0; i < raw_workloads.size(); ++i)
    if (const auto found = repeated.find(ids.texts[i]);
        found != repeated.end() && found->second.front() == i)
      ids.repeated.push_back(ids.texts[i]);
  for (const auto& [text, members] : repeated)
    for (std::size_t i : members) {
      if (numbered[i]) continue;
      ids.texts[i] = qualified(raw_workloads[i], text, false);
      changed[i] = true;
    }
  for (const auto& [text, members] : repeats(ids.texts))
    for (std::size_t i : members)
      if (!numbered[i] && provider_of(raw_workloads[i]) == "Azure")
        ids.texts[i] = qualified(raw_workloads[i], member_text(raw_workloads[i], "vm_name"), true);
  for (auto left = repeats(ids.texts); !left.empty(); left = repeats(ids.texts))
    for (const auto& [text, members] : left)
      for (std::size_t i : members) {
        ids.texts[i] = fmt::format("{}#{}", text, i + 1);
        changed[i] = true;
      }
}

}  // namespace

Value own_workload_id(const Value& raw) {
  const std::string provider = provider_of(raw);
  if (provider == "AWS") return member_or_empty(raw, "instance_id");
  if (provider == "Azure") return member_or_empty(raw, "vm_name");
  const char* fallback = provider == "GCP" ? "instance_name" : "vm_name";
  const Value* first = find_member(raw, "instance_id");
  if (first != nullptr && is_truthy(*first)) return *first;
  return member_or_empty(raw, fallback);
}

WorkloadIds assign_workload_ids(const Records& raw_workloads) {
  const std::size_t count = raw_workloads.size();
  WorkloadIds ids;
  ids.values.reserve(count);
  ids.texts.reserve(count);
  std::vector<bool> changed(count, false);
  std::vector<bool> numbered(count, false);
  for (std::size_t i = 0; i < count; ++i) {
    const Value& raw = raw_workloads[i];
    Value own = raw.is_object() ? own_workload_id(raw) : Value(nullptr);
    if (is_missing(own)) {
      ids.positional.push_back(i + 1);
      own = fmt::format("workload-{}", i + 1);
      changed[i] = numbered[i] = true;
    }
    ids.texts.push_back(text_form(own));
    ids.values.push_back(std::move(own));
  }

  // Most scans have no repeat, and then nothing more is done.
  if (const auto repeated = repeats(ids.texts); !repeated.empty())
    qualify_repeats(raw_workloads, repeated, numbered, ids, changed);
  for (std::size_t i = 0; i < count; ++i)
    if (changed[i]) ids.values[i] = ids.texts[i];
  return ids;
}

void log_workload_id_changes(const WorkloadIds& ids) {
  if (!ids.repeated.empty())
    logger.warning(
        "workload_ids_qualified",
        {{"ids", named_list(ids.repeated)},
         {"reason", "several VMs share these ids; each is printed with where it lives"}});
  if (!ids.positional.empty()) {
    std::vector<std::string> positions;
    for (std::size_t position : ids.positional)
      positions.push_back(fmt::format("workload-{}", position));
    logger.warning("workload_ids_positional",
                   {{"ids", named_list(positions)},
                    {"reason", "these records name no VM id; numbered by position"}});
  }
}

}  // namespace kelvora::models
