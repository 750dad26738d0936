/*
 * Converts VM size names and region codes into forms that can be compared across catalogues. Two
 * functions reduce a text to a key, so that differing spellings meet at the same string; another
 * goes the opposite way and expands one Azure size into the spellings to look up. Region labels
 * come from a fixed table, with the code itself as the fallback. The functions keep no state
 * between calls.
 */
#include "kelvora/analysis/naming.hpp"

#include <algorithm>
#include <unordered_set>

#include "kelvora/core/text.hpp"
#include "kelvora/core/text_forms.hpp"

namespace kelvora::analysis {

// The transparent comparator std::less<> lets both tables be searched with a string_view, without
// building a string first. Keys match by exact case.
const std::map<std::string, std::vector<std::string>, std::less<>> AZURE_INSTANCE_ALIASES = {
    {"Standard_B2s_v2", {"B2s v2"}},
    {"Standard_B2s", {"B2s"}},
    {"Standard_B2ms", {"B2ms"}},
    {"Standard_D2as_v5", {"Standard_D2as_v5", "D2as v5"}},
    {"Standard_D2s_v5", {"Standard_D2s_v5", "D2s v5"}},
    {"Standard_B1s", {"B1s"}},
};

const std::map<std::string, std::string, std::less<>> AWS_REGION_LABELS = {
    {"eu-west-1", "EU (Ireland)"},
    {"eu-west-2", "EU (London)"},
    {"eu-central-1", "EU (Frankfurt)"},
    {"eu-north-1", "EU (Stockholm)"},
};

namespace {

// Removed one after the other, each from the result of the previous removal, so removing
// one word can join letters into a later one ("linstandardux" → "linux" → "").
constexpr std::string_view NOISE_WORDS[] = {"standard", "windows", "linux", "promo", "spot"};
constexpr std::string_view SEPARATORS = "_- /()[]";

// `from` must not be empty: find would match at `start` each time and the loop would not advance.
// Inserted text is not searched again, as the scan continues in the source after the match.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const auto found = text.find(from, start);
    if (found == std::string_view::npos) break;
    out.append(text.substr(start, found - start));
    out.append(to);
    start = found + from.size();
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace

std::string squash(std::string_view text) {
  const std::string lowered = lower_text(text);
  std::string out;
  out.reserve(lowered.size());
  std::size_t pos = 0;
  while (pos < lowered.size()) {
    const std::size_t start = pos;
    // next_code_point moves `pos` past the character, so the whole byte range is copied and a
    // multi-byte letter stays intact.
    if (is_letter_or_digit(next_code_point(lowered, pos))) out.append(lowered, start, pos - start);
  }
  return out;
}

std::string squash(const Value& value) { return squash(text_form(value)); }

std::string normalise_name(std::string_view name) {
  if (name.empty()) return {};
  std::string out = lower_text(name);
  // Words go before separators. "D2s v3 Spot" becomes "d2s v3 " and then "d2sv3"; in the reverse
  // order, letters joined across a separator could form a noise word and be lost.
  for (const auto word : NOISE_WORDS) out = replace_all(out, word, "");
  std::erase_if(out, [](char c) { return SEPARATORS.find(c) != std::string_view::npos; });
  return out;
}

std::vector<std::string> azure_instance_variants(std::string_view raw_inst) {
  const std::string_view inst = strip_text(raw_inst);
  if (inst.empty()) return {};
  const std::string canonical = replace_all(inst, "standard_", "Standard_");
  const std::string without_upper = replace_all(inst, "Standard_", "");
  const std::string without_lower = replace_all(inst, "standard_", "");
  // The order here is the order of the result. "Standard_D2s_v5" ends up as "Standard_D2s_v5",
  // "D2s_v5", "Standard D2s v5", "D2s v5"; the other candidates and its aliases repeat these.
  std::vector<std::string> candidates = {
      std::string(inst),
      canonical,
      without_upper,
      without_lower,
      replace_all(inst, "_", " "),
      replace_all(without_upper, "_", " "),
      replace_all(without_lower, "_", " "),
  };
  auto aliases = AZURE_INSTANCE_ALIASES.find(inst);
  // A lower-case prefix misses the table, so "standard_B2s" is retried as "Standard_B2s" and finds
  // "B2s".
  if (aliases == AZURE_INSTANCE_ALIASES.end() || aliases->second.empty())
    aliases = AZURE_INSTANCE_ALIASES.find(canonical);
  if (aliases != AZURE_INSTANCE_ALIASES.end()) {
    for (const auto& alias : aliases->second) candidates.push_back(alias);
    for (const auto& alias : aliases->second) candidates.push_back(replace_all(alias, "_", " "));
  }

  std::vector<std::string> variants;
  std::unordered_set<std::string> seen;
  // `seen` stores its own copy of the text, so the candidate can still be moved into the result
  // afterwards.
  for (auto& candidate : candidates)
    if (!candidate.empty() && seen.insert(candidate).second)
      variants.push_back(std::move(candidate));
  return variants;
}

std::string aws_region_label(std::string_view region_code) {
  const std::string_view code = strip_text(region_code);
  const auto label = AWS_REGION_LABELS.find(code);
  return label == AWS_REGION_LABELS.end() ? std::string(code) : label->second;
}

}  // namespace kelvora::analysis
