/*
 * Builds the table of built-in filters, from short lambdas and from longer functions for sorting,
 * picking and grouping. The ordering filters share one path: each item is reduced to a raw key, by
 * attribute or as itself, and that to a `SortKey`, whose rank decides first and whose number or
 * text decides within a rank. Sorting works on indices, so items, raw keys and sort keys must stay
 * parallel. Arguments are read by position or name through small helpers, and bad ones end in
 * `EvalError`.
 */
#include "kelvora/report/template/builtin_filters.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <string_view>
#include <vector>

#include "kelvora/core/text.hpp"
#include "kelvora/report/template/builtin_tests.hpp"
#include "kelvora/report/template/errors.hpp"
#include "kelvora/report/template/value_rules.hpp"

namespace kelvora::report::detail {

namespace {

const TemplateValue* argument(const FilterArgs& args, std::size_t position, std::string_view name) {
  return args.find(position, name);
}

// A missing argument counts as false, and a given one is judged by `truthy`, so it need not be a
// boolean.
bool flag(const FilterArgs& args, std::size_t position, std::string_view name) {
  const TemplateValue* value = argument(args, position, name);
  return value != nullptr && truthy(*value);
}

// Null and undefined count as not given, so `attribute=none` behaves like no attribute at all; any
// other value that is not a text throws.
std::optional<std::string> text_argument(const FilterArgs& args, std::size_t position,
                                         std::string_view name) {
  const TemplateValue* value = argument(args, position, name);
  if (value == nullptr || value->is_null() || !value->is_defined()) return std::nullopt;
  const std::string* text = string_of(*value);
  if (!text) throw EvalError(fmt::format("'{}' must be a text", name));
  return *text;
}

TemplateValue key_of(const TemplateValue& item, const std::optional<std::string>& attribute) {
  return attribute ? resolve_path(item, *attribute) : item;
}

/// Sort keys: numbers first, then texts, then everything else (undefined, none, booleans,
/// lists, maps, NaN) in their input order, whichever direction is asked for.
struct SortKey {
  // 0 is a number, 1 a text, 2 a key without an order. Only the field that belongs to the rank is
  // meaningful.
  int rank = 2;
  double number = 0.0;
  std::string text;
};

// NaN keeps rank 2 because it compares false with every number, which would break the strict weak
// ordering `std::stable_sort` requires. Unless `case_sensitive` is set, texts are folded here
// once, so later comparisons are plain.
SortKey sort_key(const TemplateValue& key, bool case_sensitive) {
  SortKey out;
  if (is_number(key)) {
    const double number = number_of(key)->as_real();
    if (!std::isnan(number)) {
      out.rank = 0;
      out.number = number;
    }
  } else if (const std::string* text = string_of(key)) {
    out.rank = 1;
    out.text = case_sensitive ? *text : to_lower(*text);
  }
  return out;
}

enum class Direction { Ascending, Descending };

/// Stable order of `keys`' indices by the sort-key rules.
std::vector<std::size_t> sorted_order(const std::vector<SortKey>& keys, Direction direction) {
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
    const SortKey& a = keys[i];
    const SortKey& b = keys[j];
    // Ranks are compared the same way in both directions: the keys 1, none, "b", 3 sorted
    // descending give 3, 1, "b", none.
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.rank == 2) return false;
    const bool less = a.rank == 0 ? a.number < b.number : a.text < b.text;
    const bool greater = a.rank == 0 ? b.number < a.number : b.text < a.text;
    // Descending swaps the comparison instead of reversing the finished order, so items with equal
    // keys keep their input order here too.
    return direction == Direction::Ascending ? less : greater;
  });
  return order;
}

TemplateValue filter_sort(const TemplateValue& input, const FilterArgs& args) {
  const auto items = items_of(input);
  const bool case_sensitive = flag(args, 1, "case_sensitive");
  const auto attribute = text_argument(args, 2, "attribute");
  // Each key is computed once up front, as the comparator runs many times and resolving a path or
  // folding case there would be repeated work.
  std::vector<SortKey> keys;
  keys.reserve(items.size());
  for (const auto& item : items) keys.push_back(sort_key(key_of(item, attribute), case_sensitive));
  const auto order = sorted_order(
      keys, flag(args, 0, "reverse") ? Direction::Descending : Direction::Ascending);
  TemplateValue::List out;
  out.reserve(items.size());
  for (std::size_t i : order) out.push_back(items[i]);
  return TemplateValue::list(std::move(out));
}

/// The item whose key is largest (the first of equals); items whose key is neither a
/// number nor a text are passed over.
TemplateValue filter_max(const TemplateValue& input, const FilterArgs& args) {
  const auto items = items_of(input);
  const bool case_sensitive = flag(args, 0, "case_sensitive");
  const auto attribute = text_argument(args, 1, "attribute");
  std::optional<std::size_t> best;
  SortKey best_key;
  for (std::size_t i = 0; i < items.size(); ++i) {
    SortKey key = sort_key(key_of(items[i], attribute), case_sensitive);
    if (key.rank == 2) continue;
    // Only ranked keys get this far, so [3, none, 5] gives 5 while [3, "a"] throws.
    if (best && key.rank != best_key.rank) throw EvalError("cannot compare numbers with texts");
    // The strict comparison keeps the earlier item on a tie.
    const bool better = !best || (key.rank == 0 ? key.number > best_key.number : key.text > best_key.text);
    if (better) {
      best = i;
      best_key = std::move(key);
    }
  }
  return best ? items[*best] : TemplateValue();
}

/// The items whose attribute passes a test (`selectattr('a.b', 'lt', 0)`), or is true when
/// no test is named.
TemplateValue filter_selectattr(const TemplateValue& input, const FilterArgs& args) {
  if (args.positional.empty()) throw EvalError("an attribute name is required");
  const std::string* attribute = string_of(args.positional[0]);
  if (!attribute) throw EvalError("the attribute name must be a text");
  TestFunction test = nullptr;
  std::vector<TemplateValue> test_args;
  if (args.positional.size() > 1) {
    const std::string* test_name = string_of(args.positional[1]);
    if (!test_name) throw EvalError("the test name must be a text");
    // The test is looked up before the loop, so an unknown name fails even when the input is
    // empty.
    test = find_test(*test_name);
    if (!test) throw EvalError(fmt::format("no test named '{}'", *test_name));
    // Whatever follows the attribute and the test name goes to the test: ('n', 'lt', 0) calls `lt`
    // with the single argument 0.
    test_args.assign(args.positional.begin() + 2, args.positional.end());
  }
  TemplateValue::List out;
  for (auto& item : items_of(input)) {
    const TemplateValue value = resolve_path(item, *attribute);
    const bool matches = test ? test(value, test_args) : truthy(value);
    if (matches) out.push_back(std::move(item));
  }
  return TemplateValue::list(std::move(out));
}

/// Groups by a key, in the sort order of the keys; each group is a map with `grouper`
/// (the key as the first member of the group has it) and `list`.
TemplateValue filter_groupby(const TemplateValue& input, const FilterArgs& args) {
  const auto attribute = text_argument(args, 0, "attribute");
  if (!attribute) throw EvalError("groupby needs an attribute");
  const TemplateValue* fallback = argument(args, 1, "default");
  const bool case_sensitive = flag(args, 2, "case_sensitive");
  const auto items = items_of(input);
  std::vector<TemplateValue> raw_keys;
  std::vector<SortKey> keys;
  for (const auto& item : items) {
    TemplateValue key = resolve_path(item, *attribute);
    // The default replaces an undefined key only; a null key stays and forms its own group.
    if (!key.is_defined() && fallback) key = *fallback;
    keys.push_back(sort_key(key, case_sensitive));
    raw_keys.push_back(std::move(key));
  }
  // Numbers and texts are matched by their sort keys, so "A" and "a" share a group unless
  // `case_sensitive` is set. Unordered keys all have rank 2 and need `equals` on the raw values.
  const auto same = [&](std::size_t i, std::size_t j) {
    if (keys[i].rank != keys[j].rank) return false;
    if (keys[i].rank == 0) return keys[i].number == keys[j].number;
    if (keys[i].rank == 1) return keys[i].text == keys[j].text;
    return equals(raw_keys[i], raw_keys[j]);
  };
  // Keys that cannot be ordered still group together when equal.
  std::vector<std::size_t> order = sorted_order(keys, Direction::Ascending);
  // Marks items already placed in a group, so that the outer loop does not open a second group for
  // them.
  std::vector<bool> taken(items.size(), false);
  TemplateValue::List groups;
  for (std::size_t pos = 0; pos < order.size(); ++pos) {
    const std::size_t first = order[pos];
    if (taken[first]) continue;
    TemplateValue::List members;
    for (std::size_t scan = pos; scan < order.size(); ++scan) {
      const std::size_t i = order[scan];
      if (taken[i] || !same(first, i)) {
        // Equal numbers or texts are neighbours after sorting, so the first mismatch ends the
        // group. Unordered keys keep input order and equal ones may lie apart, so the scan runs
        // on: for none, true, none the first group collects items 0 and 2. Keys "b", "A", "a" give
        // the order 1, 2, 0 and the groups "A" with two items and "b" with one.
        if (keys[first].rank != 2) break;
        continue;
      }
      taken[i] = true;
      members.push_back(items[i]);
    }
    groups.push_back(TemplateValue::map(
        {{"grouper", raw_keys[first]}, {"list", TemplateValue::list(std::move(members))}}));
  }
  return TemplateValue::list(std::move(groups));
}

}  // namespace

FilterTable builtin_filters() {
  FilterTable f;
  f["safe"] = [](const TemplateValue& v, const FilterArgs&) {
    return v.is_safe() ? v : TemplateValue::markup(str(v));
  };
  // Markup passes through unchanged, since escaping twice would turn `&lt;` into `&amp;lt;`.
  f["escape"] = [](const TemplateValue& v, const FilterArgs&) {
    return v.is_safe() ? v : TemplateValue::markup(escape_html(str(v)));
  };
  // The alias is a copy of the function, so replacing `escape` in a table later leaves `e` as it
  // was.
  f["e"] = f["escape"];
  f["length"] = [](const TemplateValue& v, const FilterArgs&) {
    // An undefined value is let through on purpose and counts as length 0.
    if (v.is_defined() && !v.is_sequence() && !v.is_mapping() && !string_of(v))
      throw EvalError(fmt::format("object of type '{}' has no length", type_name(v)));
    return TemplateValue(Value(static_cast<std::int64_t>(v.size())));
  };
  f["count"] = f["length"];
  f["default"] = [](const TemplateValue& v, const FilterArgs& args) {
    // Without `boolean` only an undefined value is replaced, so 0 stays 0; with it, values that
    // `truthy` rejects are replaced as well.
    const bool use = !v.is_defined() || (flag(args, 1, "boolean") && !truthy(v));
    if (!use) return v;
    const TemplateValue* fallback = argument(args, 0, "default_value");
    return fallback ? *fallback : TemplateValue(Value(""));
  };
  f["d"] = f["default"];
  f["lower"] = [](const TemplateValue& v, const FilterArgs&) {
    // Lowering builds a new text, so the markup state has to be carried over or the result would
    // be escaped again.
    std::string text = to_lower(str(v));
    return v.is_safe() ? TemplateValue::markup(std::move(text)) : TemplateValue(Value(text));
  };
  f["list"] = [](const TemplateValue& v, const FilterArgs&) {
    return TemplateValue::list(items_of(v));
  };
  f["sort"] = filter_sort;
  f["max"] = filter_max;
  f["map"] = [](const TemplateValue& v, const FilterArgs& args) {
    // With positional arguments refused, the lookups at 0 and 1 below can only match by name.
    // Jinja's form that maps a filter name, `map('lower')`, therefore throws instead of being read
    // as an attribute.
    if (!args.positional.empty()) throw EvalError("map takes attribute= only");
    const auto attribute = text_argument(args, 0, "attribute");
    if (!attribute) throw EvalError("map needs attribute=");
    const TemplateValue* fallback = argument(args, 1, "default");
    TemplateValue::List out;
    for (const auto& item : items_of(v)) {
      TemplateValue value = resolve_path(item, *attribute);
      // Items without the attribute are not dropped: they yield the default or an undefined value,
      // so the result is as long as the input.
      if (!value.is_defined() && fallback) value = *fallback;
      out.push_back(std::move(value));
    }
    return TemplateValue::list(std::move(out));
  };
  f["selectattr"] = filter_selectattr;
  f["groupby"] = filter_groupby;
  return f;
}

}  // namespace kelvora::report::detail
