#include "kelvora/pipeline/price_table.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <queue>

#include "kelvora/analysis/naming.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/text_forms.hpp"
#include "kelvora/models/record_builder.hpp"

namespace kelvora::pipeline {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::string_view NUMERIC_COLUMNS[] = {"vCPU", "MemoryGB", "PricePerHourUSD"};
constexpr std::size_t EVERY_OS_POOL = 0;

// Numeric cells hold numbers; anything else (text, boolean, null) is no number.
double numeric_cell(const Value* value) {
  if (value == nullptr || !value->is_number()) return NaN;
  return value->get<double>();
}

std::string cell_text(const Value* value) {
  return value == nullptr ? std::string("None") : text_form(*value);
}

// The text of a cell without copying it when it is a text already; `scratch` holds any
// other value's text form.
std::string_view cell_view(const Value* value, std::string& scratch) {
  if (value != nullptr && value->is_string()) return value->get_ref<const std::string&>();
  scratch = cell_text(value);
  return scratch;
}

// Two texts as one hash key, unambiguous whatever characters they hold.
void pair_key(std::string& key, std::string_view a, std::string_view b) {
  key.clear();
  key += std::to_string(a.size());
  key += ':';
  key += a;
  key += b;
}

std::string pair_key(std::string_view a, std::string_view b) {
  std::string key;
  pair_key(key, a, b);
  return key;
}

// Hash maps keyed by text that can be searched with a view, without building a string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};
template <typename T>
using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

template <typename T>
T& entry(TextMap<T>& map, std::string_view key, bool& added) {
  auto found = map.find(key);
  added = found == map.end();
  if (added) found = map.emplace(std::string(key), T{}).first;
  return found->second;
}

// Shapes order by vCPU, then memory, a row without memory after every memory size.
struct ShapeOrder {
  bool operator()(const std::pair<double, double>& a, const std::pair<double, double>& b) const {
    if (a.first != b.first) return a.first < b.first;
    const bool a_nan = std::isnan(a.second);
    const bool b_nan = std::isnan(b.second);
    if (a_nan || b_nan) return !a_nan && b_nan;
    return a.second < b.second;
  }
};

// Spot and Low Priority meters price capacity the cloud may take back at any time: no
// offer for a workload that runs today.
bool is_evictable(std::string_view lower_instance) {
  return lower_instance.find("spot") != std::string_view::npos ||
         lower_instance.find("low priority") != std::string_view::npos;
}

struct InstanceFacts {
  std::string squashed;
  bool spot = false;
};

struct Cursor {
  double price;
  std::uint32_t row;
  std::uint32_t shape;
  std::uint32_t position;
  bool operator>(const Cursor& other) const {
    if (price != other.price) return price > other.price;
    return row > other.row;
  }
};

}  // namespace

PriceTable::PriceTable(const Records& records, OfferedClouds offered) : records_(&records), offered_(offered) {
  if (records.size() >= std::numeric_limits<std::uint32_t>::max())
    throw Error("price table too large: " + std::to_string(records.size()) + " rows");
  rows_.reserve(records.size());

  std::unordered_map<std::string, std::size_t> column_index;
  std::vector<char> has_number;
  std::vector<char> has_other;
  std::vector<char> has_real;
  std::vector<std::size_t> filled;
  TextMap<std::uint32_t> os_ids;
  std::vector<std::string> os_lower;
  std::vector<char> os_is_linux;
  TextMap<InstanceFacts> instance_facts;
  TextMap<std::string> squashed_regions;
  TextMap<BaselineChoice> aws_keys;
  TextMap<BaselineChoice> azure_keys;
  TextMap<BaselineChoice> gcp_keys;
  std::string scratch_provider, scratch_os, scratch_instance, scratch_region, key_buffer;

  std::vector<std::uint32_t> os_of_row(records.size());
  std::vector<Cloud> cloud(records.size(), Cloud::Other);
  std::vector<char> spot(records.size(), 0);

  for (std::size_t i = 0; i < records.size(); ++i) {
    const Value& record = records[i];
    if (!record.is_object())
      throw Error("pricing record is not a map: " + text_form(record), "TypeError");
    const Value* provider = nullptr;
    const Value* instance = nullptr;
    const Value* region = nullptr;
    const Value* os = nullptr;
    const Value* vcpu = nullptr;
    const Value* memory = nullptr;
    const Value* price = nullptr;
    std::size_t position = 0;
    for (const auto& [key, value] : record.items()) {
      // Records of one table nearly always share one key order: check the expected
      // column before hashing the key.
      std::size_t c;
      if (position < columns_.size() && columns_[position] == key) {
        c = position;
      } else {
        auto [it, added] = column_index.try_emplace(key, columns_.size());
        if (added) {
          columns_.push_back(key);
          has_number.push_back(0);
          has_other.push_back(0);
          has_real.push_back(0);
          filled.push_back(0);
        }
        c = it->second;
      }
      ++position;
      if (!value.is_null()) {
        (value.is_number() ? has_number : has_other)[c] = 1;
        if (value.is_number_float()) has_real[c] = 1;
        ++filled[c];
      }
      const Value* cell = value.is_null() ? nullptr : &value;
      if (key == "Provider")
        provider = cell;
      else if (key == "Instance")
        instance = cell;
      else if (key == "Region")
        region = cell;
      else if (key == "OS")
        os = cell;
      else if (key == "vCPU")
        vcpu = cell;
      else if (key == "MemoryGB")
        memory = cell;
      else if (key == "PricePerHourUSD")
        price = cell;
    }

    rows_.push_back(Row{numeric_cell(price), numeric_cell(vcpu), numeric_cell(memory)});
    const std::string_view provider_text =
        strip_text(cell_view(provider, scratch_provider));
    if (provider_text == "AWS")
      cloud[i] = Cloud::Aws;
    else if (provider_text == "Azure")
      cloud[i] = Cloud::Azure;
    else if (provider_text == "GCP" && offered_.gcp)
      cloud[i] = Cloud::Gcp;
    if (cloud[i] == Cloud::Other) continue;
    const bool offered_row = (cloud[i] == Cloud::Aws && offered_.aws) || (cloud[i] == Cloud::Azure && offered_.azure) ||
                             cloud[i] == Cloud::Gcp;

    bool added = false;
    const std::string_view os_text = cell_view(os, scratch_os);
    std::uint32_t& os_id = entry(os_ids, os_text, added);
    if (added) {
      os_id = static_cast<std::uint32_t>(os_lower.size());
      os_lower.push_back(lower_text(os_text));
      os_is_linux.push_back(os_lower.back() == "linux");
    }
    if (offered_row) os_present_.insert(os_lower[os_id]);
    os_of_row[i] = os_id;

    const std::string_view instance_text = cell_view(instance, scratch_instance);
    InstanceFacts& facts = entry(instance_facts, instance_text, added);
    if (added) {
      facts.squashed = analysis::squash(instance_text);
      facts.spot = is_evictable(lower_text(instance_text));
    }
    spot[i] = facts.spot;

    if (!(rows_[i].price > 0)) continue;
    const bool is_linux = os_is_linux[os_id];
    const std::string_view region_text = cell_view(region, scratch_region);
    if (cloud[i] == Cloud::Aws || cloud[i] == Cloud::Gcp) {
      pair_key(key_buffer, strip_text(region_text), strip_text(instance_text));
      offer(entry(cloud[i] == Cloud::Aws ? aws_keys : gcp_keys, key_buffer, added), i, is_linux);
    } else {
      std::string& squashed_region = entry(squashed_regions, region_text, added);
      if (added) squashed_region = analysis::squash(region_text);
      pair_key(key_buffer, squashed_region, facts.squashed);
      offer(entry(azure_keys, key_buffer, added), i, is_linux);
    }
  }
  aws_keys_.insert(aws_keys.begin(), aws_keys.end());
  azure_keys_.insert(azure_keys.begin(), azure_keys.end());
  gcp_keys_.insert(gcp_keys.begin(), gcp_keys.end());

  numeric_column_.resize(columns_.size());
  real_column_.resize(columns_.size());
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    const bool known_numeric = std::find(std::begin(NUMERIC_COLUMNS), std::end(NUMERIC_COLUMNS),
                                         columns_[c]) != std::end(NUMERIC_COLUMNS);
    numeric_column_[c] = known_numeric || (has_number[c] && !has_other[c]);
    // As in any numeric table: a column with a real or an empty (NaN) cell is a column of
    // reals, so its integer cells read as reals too.
    real_column_[c] = numeric_column_[c] && !has_other[c] && (has_real[c] || filled[c] < records.size());
  }
  build_pools(os_of_row, cloud, spot, os_lower);
}

void PriceTable::build_pools(const std::vector<std::uint32_t>& os_of_row,
                             const std::vector<Cloud>& cloud, const std::vector<char>& spot,
                             const std::vector<std::string>& os_lower) {
  pools_.emplace_back();
  std::vector<std::size_t> pool_of_os(os_lower.size());
  for (std::size_t id = 0; id < os_lower.size(); ++id) {
    auto [it, added] = os_pools_.try_emplace(os_lower[id], pools_.size());
    if (added) pools_.emplace_back();
    pool_of_os[id] = it->second;
  }

  std::vector<std::map<std::pair<double, double>, std::size_t, ShapeOrder>> shape_index(
      pools_.size());
  const auto add = [&](std::size_t pool, std::size_t index) {
    const auto key = std::make_pair(rows_[index].vcpu, rows_[index].memory);
    auto [it, added] = shape_index[pool].try_emplace(key, 0);
    if (added) it->second = shape_index[pool].size() - 1;
    auto& shapes = pools_[pool].shapes;
    if (it->second >= shapes.size()) shapes.resize(it->second + 1);
    shapes[it->second].vcpu = key.first;
    shapes[it->second].memory = key.second;
    shapes[it->second].rows.push_back(static_cast<std::uint32_t>(index));
  };
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const bool offered_row = (cloud[i] == Cloud::Aws && offered_.aws) ||
                             (cloud[i] == Cloud::Azure && offered_.azure) || cloud[i] == Cloud::Gcp;
    if (!offered_row || spot[i] || !(rows_[i].price > 0) || std::isnan(rows_[i].vcpu)) continue;
    add(EVERY_OS_POOL, i);
    add(pool_of_os[os_of_row[i]], i);
  }

  for (std::size_t p = 0; p < pools_.size(); ++p) {
    // Shapes were numbered in order of appearance; lay them out in shape order.
    std::vector<Shape> ordered;
    ordered.reserve(pools_[p].shapes.size());
    for (const auto& [key, number] : shape_index[p])
      ordered.push_back(std::move(pools_[p].shapes[number]));
    for (auto& shape : ordered)
      std::stable_sort(
          shape.rows.begin(), shape.rows.end(),
          [this](std::uint32_t a, std::uint32_t b) { return rows_[a].price < rows_[b].price; });
    pools_[p].shapes = std::move(ordered);
  }
}

bool PriceTable::has_column(std::string_view name) const {
  return std::find(columns_.begin(), columns_.end(), name) != columns_.end();
}

Value PriceTable::cell(std::size_t index, std::size_t column) const {
  const Value& record = (*records_)[index];
  const std::string& name = columns_[column];
  // Records nearly always hold their keys in column order: try the same position first.
  const auto& members = record.get_ref<const Value::object_t&>();
  const Value* found = nullptr;
  const auto at = members.begin() + static_cast<std::ptrdiff_t>(column);
  if (column < members.size() && at->first == name) {
    found = &at->second;
  } else if (const auto it = record.find(name); it != record.end()) {
    found = &*it;
  }
  if (found != nullptr && !found->is_null()) {
    if (real_column_[column] && (found->is_number_integer() || found->is_number_unsigned()))
      return Value(found->get<double>());
    return *found;
  }
  return numeric_column_[column] ? Value(NaN) : Value(nullptr);
}

Value PriceTable::row(std::size_t index) const {
  Value out = models::object_with_capacity(columns_.size());
  for (std::size_t c = 0; c < columns_.size(); ++c)
    models::append_member(out, columns_[c], cell(index, c));
  return out;
}

std::string PriceTable::text(std::size_t index, std::string_view column) const {
  const Value& record = (*records_)[index];
  const auto found = record.find(column);
  if (found != record.end() && !found->is_null()) return text_form(*found);
  const auto c = std::find(columns_.begin(), columns_.end(), column);
  const bool numeric =
      c != columns_.end() && numeric_column_[static_cast<std::size_t>(c - columns_.begin())];
  return numeric ? "nan" : "None";
}

bool PriceTable::cheaper(std::size_t a, std::size_t b) const {
  if (rows_[a].price != rows_[b].price) return rows_[a].price < rows_[b].price;
  return a < b;
}

void PriceTable::offer(BaselineChoice& choice, std::size_t index, bool is_linux) const {
  const auto i = static_cast<std::int64_t>(index);
  if (choice.any < 0 || cheaper(index, static_cast<std::size_t>(choice.any))) choice.any = i;
  if (is_linux && (choice.linux < 0 || cheaper(index, static_cast<std::size_t>(choice.linux))))
    choice.linux = i;
}

std::optional<std::size_t> PriceTable::resolve(
    const std::vector<const BaselineChoice*>& choices) const {
  std::int64_t best = -1;
  const bool any_linux =
      std::any_of(choices.begin(), choices.end(), [](auto* c) { return c->linux >= 0; });
  for (const auto* choice : choices) {
    const std::int64_t candidate = any_linux ? choice->linux : choice->any;
    if (candidate < 0) continue;
    if (best < 0 || cheaper(static_cast<std::size_t>(candidate), static_cast<std::size_t>(best)))
      best = candidate;
  }
  if (best < 0) return std::nullopt;
  return static_cast<std::size_t>(best);
}

std::optional<std::size_t> PriceTable::aws_baseline(std::string_view region,
                                                    std::string_view instance) const {
  const auto found = aws_keys_.find(pair_key(region, instance));
  if (found == aws_keys_.end()) return std::nullopt;
  return resolve({&found->second});
}

std::optional<std::size_t> PriceTable::gcp_baseline(std::string_view region,
                                                    std::string_view instance) const {
  const auto found = gcp_keys_.find(pair_key(region, instance));
  if (found == gcp_keys_.end()) return std::nullopt;
  return resolve({&found->second});
}

std::optional<std::size_t> PriceTable::azure_baseline(
    std::string_view region_key, const std::vector<std::string>& instance_keys) const {
  std::vector<const BaselineChoice*> choices;
  std::unordered_set<std::string> seen;
  for (const auto& instance_key : instance_keys) {
    if (!seen.insert(instance_key).second) continue;
    const auto found = azure_keys_.find(pair_key(region_key, instance_key));
    if (found != azure_keys_.end()) choices.push_back(&found->second);
  }
  return resolve(choices);
}

std::size_t PriceTable::pool_for(std::string_view baseline_os) const {
  if (baseline_os.empty()) return EVERY_OS_POOL;
  const std::string lowered = lower_text(baseline_os);
  if (lowered == "unknown" || !os_present_.contains(lowered)) return EVERY_OS_POOL;
  return os_pools_.at(lowered);
}

std::vector<std::size_t> PriceTable::cheapest(std::size_t pool, const ResourceBand& band,
                                              std::size_t limit) const {
  std::vector<std::size_t> out;
  if (limit == 0 || std::isnan(band.vcpu_min) || std::isnan(band.vcpu_max)) return out;
  if (!band.any_memory && (std::isnan(band.memory_min) || std::isnan(band.memory_max))) return out;

  const auto& shapes = pools_.at(pool).shapes;
  auto first = std::lower_bound(shapes.begin(), shapes.end(), band.vcpu_min,
                                [](const Shape& shape, double v) { return shape.vcpu < v; });
  std::priority_queue<Cursor, std::vector<Cursor>, std::greater<>> heads;
  for (auto it = first; it != shapes.end() && it->vcpu <= band.vcpu_max; ++it) {
    if (!band.any_memory && !(it->memory >= band.memory_min && it->memory <= band.memory_max))
      continue;
    const auto cheapest_row = it->rows.front();
    heads.push(Cursor{rows_[cheapest_row].price, cheapest_row,
                      static_cast<std::uint32_t>(it - shapes.begin()), 0});
  }
  while (!heads.empty() && out.size() < limit) {
    const Cursor head = heads.top();
    heads.pop();
    out.push_back(head.row);
    const auto& rows = shapes[head.shape].rows;
    if (head.position + 1 < rows.size()) {
      const auto next = rows[head.position + 1];
      heads.push(Cursor{rows_[next].price, next, head.shape, head.position + 1});
    }
  }
  return out;
}

}  // namespace kelvora::pipeline
