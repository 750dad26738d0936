/*
 * Builds lookup indexes over a table of cloud prices and answers two kinds of question from them:
 * the cheapest row for a region and instance, and the cheapest rows inside a vCPU and memory band.
 * The constructor walks the rows twice, first to learn the columns and their types, then to sort
 * out provider, OS and instance and keep the best row per baseline key. When all indexes are
 * wanted, build_pools then groups the offers by OS and shape in price order. Queries return row
 * numbers, and prices are read back from the records, which the table only points to.
 */
#include "kelvora/pipeline/price_table.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <queue>
#include <utility>

#include "kelvora/analysis/naming.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/text_forms.hpp"
#include "kelvora/models/record_builder.hpp"
#include "kelvora/pipeline/price_order.hpp"

namespace kelvora::pipeline {

namespace {

// What cell returns for an empty cell of a numeric column, where other columns give null.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// These columns count as numeric even when their cells hold text or nothing at all.
constexpr std::string_view NUMERIC_COLUMNS[] = {"vCPU", "MemoryGB", "PricePerHourUSD"};
// Index of the pool that mixes all operating systems; build_pools must create it before the others
// for this to hold.
constexpr std::size_t EVERY_OS_POOL = 0;

// Two texts as one hash key, unambiguous whatever characters they hold.
void pair_key(std::string& key, std::string_view a, std::string_view b) {
  // The length of the first text, ended by the first colon, marks where it stops: "ab" with "c"
  // gives "2:abc" and "a" with "bc" gives "1:abc". Clearing keeps the buffer, so one string can
  // serve many rows.
  key.clear();
  key += std::to_string(a.size());
  key += ':';
  key += a;
  key += b;
}

// Allocating form for the baseline queries, whose member maps are keyed by plain strings. It must
// build the same key as the form above, or lookups would miss.
std::string pair_key(std::string_view a, std::string_view b) {
  std::string key;
  pair_key(key, a, b);
  return key;
}

// Hash maps keyed by text that can be searched with a view, without building a string.
struct TextHash {
  using is_transparent = void;
  // The standard gives a string and a view of the same characters equal hashes, which is what lets
  // a view find a stored string.
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};
template <typename T>
using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

// Finds the value of a key or adds a value-initialized one, telling which through `added`. The key
// string is built only when adding. The returned reference survives later growth, since an
// unordered_map does not move its elements on rehash; the constructor relies on this when it keeps
// pointers to entries.
template <typename T>
T& entry(TextMap<T>& map, std::string_view key, bool& added) {
  auto found = map.find(key);
  added = found == map.end();
  if (added) found = map.emplace(std::string(key), T{}).first;
  return found->second;
}

// Shapes order by vCPU, then memory, a row without memory after every memory size.
struct ShapeOrder {
  // Gives (2, 8), then (2, NaN), then (4, 1). Two NaN memories compare as equal and share one
  // shape. A NaN vCPU would break the ordering a map needs, so build_pools drops such rows first.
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
  // Matches anywhere in the text, which must already be in lower case.
  return lower_instance.find("spot") != std::string_view::npos ||
         lower_instance.find("low priority") != std::string_view::npos;
}

// Position of the merge in `cheapest` within one shape's list: the row at `position` of `shape`,
// with its price kept alongside. The comparison feeds std::greater, which turns the priority queue
// into one with the cheapest on top; of two rows at 0.10, numbers 3 and 7, row 3 comes out first.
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

namespace {

using models::PriceColumn;
using models::PricingRecords;

// What the columns of the table hold, to tell numeric columns and columns of reals.
struct ColumnKind {
  bool has_number = false;
  bool has_other = false;
  bool has_real = false;
  // Cells that hold a value; fewer than the row count means that some row has the column empty or
  // lacks it.
  std::size_t filled = 0;

  void note(PricingRecords::CellKind kind) {
    using Kind = PricingRecords::CellKind;
    // Empty cells set no flag, so a column of numbers and nulls still counts as numeric.
    if (kind == Kind::Missing || kind == Kind::Null) return;
    ++filled;
    if (kind == Kind::Integer || kind == Kind::Real)
      has_number = true;
    else
      has_other = true;
    if (kind == Kind::Real) has_real = true;
  }
};

// Classifies cells of columns that have no known id. Reals are picked out before the general
// number test, so only the remaining numbers come back as Integer.
PricingRecords::CellKind kind_of(const std::optional<Value>& value) {
  using Kind = PricingRecords::CellKind;
  if (!value) return Kind::Missing;
  if (value->is_null()) return Kind::Null;
  if (value->is_number_float()) return Kind::Real;
  if (value->is_number()) return Kind::Integer;
  if (value->is_string()) return Kind::Text;
  return Kind::Other;
}

// The text of a known text cell as the rules read it: the text itself, "None" when missing
// or null, the text form of any other value. `scratch` holds a text that is not pooled.
std::string_view text_view(const PricingRecords& records, std::size_t index, PriceColumn column,
                           std::string& scratch) {
  // The result may point into `scratch` and then lasts only until that buffer is written again,
  // which is why the constructor keeps a separate buffer for each column it reads.
  const std::uint32_t id = records.text_id(index, column);
  if (id != PricingRecords::NO_TEXT) return records.text(id);
  const auto cell = records.cell(index, column);
  scratch = !cell || cell->is_null() ? std::string("None") : text_form(*cell);
  return scratch;
}

// Per pooled text, what the index needs of it, worked out once.
struct TextFacts {
  // Set once the other fields are filled; facts are worked out on first use.
  bool known = false;
  std::string stripped;
  std::string squashed;
  bool spot = false;
};

}  // namespace

// The column pass must finish before the second pass only for its checks: it rejects any row that
// is not a map. The baseline maps are filled in both index modes, the pools only for Indexes::All.
PriceTable::PriceTable(const models::PricingRecords& records, OfferedClouds offered, Indexes indexes)
    : records_(&records), offered_(offered) {
  const std::size_t count = records.size();
  // Row numbers are stored in 32 bits by the pools and cursors, so a table that would not fit is
  // refused up front.
  if (count >= std::numeric_limits<std::uint32_t>::max())
    throw Error("price table too large: " + std::to_string(count) + " rows");

  // Columns in order of first appearance, and what they hold.
  std::unordered_map<std::string, std::size_t> column_index;
  // Grows in step with columns_ and column_keys_: one position means the same column in all three.
  std::vector<ColumnKind> kinds;
  std::vector<char> layout_seen;
  std::vector<std::vector<std::size_t>> layout_columns;
  // Gives the position of a column, adding it at the end when the key is new, so positions follow
  // first appearance.
  const auto column_of = [&](const std::string& key) {
    auto [it, added] = column_index.try_emplace(key, columns_.size());
    if (added) {
      columns_.push_back(key);
      column_keys_.push_back(Column{models::price_column(key), key});
      kinds.emplace_back();
    }
    return it->second;
  };
  for (std::size_t i = 0; i < count; ++i) {
    if (!records.is_map(i))
      throw Error("pricing record is not a map: " + text_form(records.record(i)), "TypeError");
    // Rows of one known layout share their keys, so the keys are resolved to column positions for
    // the first such row and reused for the rest. The columns of such a layout must all be known
    // ones, as `known` is read here without a check.
    if (const auto layout = records.known_layout(i)) {
      if (*layout >= layout_seen.size()) {
        layout_seen.resize(*layout + 1u, 0);
        layout_columns.resize(*layout + 1u);
      }
      if (!layout_seen[*layout]) {
        layout_seen[*layout] = 1;
        for (const auto& key : records.keys(i)) layout_columns[*layout].push_back(column_of(key));
      }
      for (const std::size_t c : layout_columns[*layout])
        kinds[c].note(records.cell_kind(i, *column_keys_[c].known));
      continue;
    }
    // Rows without a known layout resolve each key on their own, and a column without a known id
    // is read by name.
    for (const auto& key : records.keys(i)) {
      const std::size_t c = column_of(key);
      kinds[c].note(column_keys_[c].known ? records.cell_kind(i, *column_keys_[c].known)
                                          : kind_of(records.cell(i, key)));
    }
  }
  numeric_column_.resize(columns_.size());
  real_column_.resize(columns_.size());
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    const bool known_numeric = std::find(std::begin(NUMERIC_COLUMNS), std::end(NUMERIC_COLUMNS),
                                         columns_[c]) != std::end(NUMERIC_COLUMNS);
    // Outside the fixed list, a column is numeric only if it holds at least one number and nothing
    // but numbers and empty cells.
    numeric_column_[c] = known_numeric || (kinds[c].has_number && !kinds[c].has_other);
    // As in any numeric table: a column with a real or an empty (NaN) cell is a column of
    // reals, so its integer cells read as reals too.
    real_column_[c] = numeric_column_[c] && !kinds[c].has_other && (kinds[c].has_real || kinds[c].filled < count);
  }

  TextMap<std::uint32_t> os_ids;
  std::vector<std::string> os_lower;
  std::vector<char> os_is_linux;
  // Maps a pooled OS text to its OS id, with -1 for a text not met yet.
  std::vector<std::int64_t> os_of_text(records.text_count(), -1);
  // Sized once and never resized, so references handed out by facts_of stay good while further
  // texts are looked up.
  std::vector<TextFacts> facts(records.text_count());
  TextMap<BaselineChoice> aws_keys;
  TextMap<BaselineChoice> azure_keys;
  TextMap<BaselineChoice> gcp_keys;
  // Rows nearly always name their region and instance by pooled texts: their baseline
  // entry is found by the pair of ids before any key text is built.
  std::unordered_map<std::uint64_t, BaselineChoice*> aws_by_ids;
  std::unordered_map<std::uint64_t, BaselineChoice*> azure_by_ids;
  std::unordered_map<std::uint64_t, BaselineChoice*> gcp_by_ids;
  std::string scratch_provider, scratch_os, scratch_instance, scratch_region, key_buffer;

  std::vector<std::uint32_t> os_of_row(count);
  std::vector<Cloud> cloud(count, Cloud::Other);
  std::vector<char> spot(count, 0);

  // Trims, squashes and tests a pooled text the first time it is asked for; later rows with the
  // same text reuse the result.
  const auto facts_of = [&](std::uint32_t id) -> const TextFacts& {
    TextFacts& f = facts[id];
    if (!f.known) {
      const std::string_view text = records.text(id);
      f.known = true;
      f.stripped = std::string(strip_text(text));
      f.squashed = analysis::squash(text);
      f.spot = is_evictable(lower_text(text));
    }
    return f;
  };

  // Second pass: rows are offered in ascending order, and each one that is kept leaves its OS id,
  // cloud and spot flag for build_pools.
  for (std::size_t i = 0; i < count; ++i) {
    switch (records.provider(i)) {
      case models::PriceProvider::Aws: cloud[i] = Cloud::Aws; break;
      case models::PriceProvider::Azure: cloud[i] = Cloud::Azure; break;
      case models::PriceProvider::Gcp:
        // Without Google on offer the row stays Other and is skipped below, so gcp_keys stays
        // empty.
        if (offered_.gcp) cloud[i] = Cloud::Gcp;
        break;
      case models::PriceProvider::Other: {
        // A provider not recognised by the records gets a second chance by its trimmed text; the
        // comparison is case-sensitive.
        const std::string_view provider_text =
            strip_text(text_view(records, i, PriceColumn::Provider, scratch_provider));
        if (provider_text == "AWS")
          cloud[i] = Cloud::Aws;
        else if (provider_text == "Azure")
          cloud[i] = Cloud::Azure;
        else if (provider_text == "GCP" && offered_.gcp)
          cloud[i] = Cloud::Gcp;
      }
    }
    // Skipped rows keep OS id 0 in os_of_row, which does no harm because build_pools passes over
    // clouds that are not offered.
    if (cloud[i] == Cloud::Other) continue;
    const bool offered_row = is_offered(cloud[i]);

    const std::uint32_t os_text_id = records.text_id(i, PriceColumn::OS);
    std::uint32_t os_id;
    // A pooled OS text seen before gives its id at once; otherwise the text itself is looked up
    // and the id remembered for the next row.
    if (os_text_id != PricingRecords::NO_TEXT && os_of_text[os_text_id] >= 0) {
      os_id = static_cast<std::uint32_t>(os_of_text[os_text_id]);
    } else {
      bool added = false;
      const std::string_view os_text = text_view(records, i, PriceColumn::OS, scratch_os);
      std::uint32_t& id = entry(os_ids, os_text, added);
      if (added) {
        // Ids count up from 0 and index os_lower and os_is_linux. They follow the exact spelling,
        // so "Linux" and "linux" get two ids, both marked as Linux; build_pools later merges them.
        id = static_cast<std::uint32_t>(os_lower.size());
        os_lower.push_back(lower_text(os_text));
        os_is_linux.push_back(os_lower.back() == "linux");
      }
      if (os_text_id != PricingRecords::NO_TEXT) os_of_text[os_text_id] = id;
      os_id = id;
    }
    // Recorded before the price and spot checks, so an OS can be present even if none of its rows
    // end up as offers.
    if (offered_row) os_present_.insert(os_lower[os_id]);
    os_of_row[i] = os_id;

    const std::uint32_t instance_id = records.text_id(i, PriceColumn::Instance);
    const std::uint32_t region_id = records.text_id(i, PriceColumn::Region);
    TextFacts loose_instance;
    const TextFacts* instance_facts;
    if (instance_id != PricingRecords::NO_TEXT) {
      instance_facts = &facts_of(instance_id);
    } else {
      const std::string_view text = text_view(records, i, PriceColumn::Instance, scratch_instance);
      // An instance text outside the pool has no slot in `facts`, so its facts live in a local for
      // this row only.
      loose_instance = {true, std::string(strip_text(text)), analysis::squash(text), is_evictable(lower_text(text))};
      instance_facts = &loose_instance;
    }
    spot[i] = instance_facts->spot;

    // Written as a negation so that a NaN price is rejected along with zero and negative ones.
    // Spot rows do pass: they can be baselines and are kept out of the pools alone.
    if (!(records.price(i) > 0)) continue;
    const bool is_linux = os_is_linux[os_id];
    const bool pooled = instance_id != PricingRecords::NO_TEXT && region_id != PricingRecords::NO_TEXT;
    // Region id in the upper 32 bits, instance id in the lower: region 2 and instance 5 give 2 *
    // 4294967296 + 5 = 8589934597. The value is used only when both texts are pooled.
    const std::uint64_t pair = (std::uint64_t{region_id} << 32) | instance_id;
    // AWS and Google key by stripped texts, Azure by squashed ones: one id map each.
    auto& ids = cloud[i] == Cloud::Aws ? aws_by_ids : cloud[i] == Cloud::Gcp ? gcp_by_ids : azure_by_ids;
    BaselineChoice* choice = nullptr;
    if (pooled)
      if (const auto found = ids.find(pair); found != ids.end()) choice = found->second;
    // The text key decides which entry a row belongs to. Different id pairs whose texts trim or
    // squash alike therefore reach the same entry, and each pair is then remembered as a shortcut
    // to it.
    if (choice == nullptr) {
      bool added = false;
      if (cloud[i] == Cloud::Aws || cloud[i] == Cloud::Gcp) {
        const std::string_view region_text =
            region_id != PricingRecords::NO_TEXT ? std::string_view(facts_of(region_id).stripped)
                                                 : strip_text(text_view(records, i, PriceColumn::Region, scratch_region));
        pair_key(key_buffer, region_text, instance_facts->stripped);
        choice = &entry(cloud[i] == Cloud::Aws ? aws_keys : gcp_keys, key_buffer, added);
        if (pooled) ids.emplace(pair, choice);
      } else {
        const std::string squashed_region =
            region_id != PricingRecords::NO_TEXT ? facts_of(region_id).squashed
                                                 : analysis::squash(text_view(records, i, PriceColumn::Region, scratch_region));
        pair_key(key_buffer, squashed_region, instance_facts->squashed);
        choice = &entry(azure_keys, key_buffer, added);
        if (pooled) ids.emplace(pair, choice);
      }
    }
    offer(*choice, i, is_linux);
  }
  // Copies the entries into the member maps. The pointers in the id maps refer to the local
  // entries, so offers must be complete by now.
  aws_keys_.insert(aws_keys.begin(), aws_keys.end());
  azure_keys_.insert(azure_keys.begin(), azure_keys.end());
  gcp_keys_.insert(gcp_keys.begin(), gcp_keys.end());
  if (indexes == Indexes::All) build_pools(os_of_row, cloud, spot, os_lower);
}

void PriceTable::build_pools(const std::vector<std::uint32_t>& os_of_row,
                             const std::vector<Cloud>& cloud, const std::vector<char>& spot,
                             const std::vector<std::string>& os_lower) {
  // The pool for every OS goes first, at index EVERY_OS_POOL.
  pools_.emplace_back();
  std::vector<std::size_t> pool_of_os(os_lower.size());
  for (std::size_t id = 0; id < os_lower.size(); ++id) {
    // Spellings that lower to the same text share a pool: if ids 0 and 2 are "Linux" and "linux",
    // both map to pool 1.
    auto [it, added] = os_pools_.try_emplace(os_lower[id], pools_.size());
    if (added) pools_.emplace_back();
    pool_of_os[id] = it->second;
  }

  std::vector<std::map<std::pair<double, double>, std::size_t, ShapeOrder>> shape_index(
      pools_.size());
  // Rows of one stored shape always land in the same pool shape: looked up once per pool.
  constexpr std::size_t UNSEEN = SIZE_MAX;
  // Per pool, translates a stored shape id into the position of that shape in the pool.
  std::vector<std::vector<std::size_t>> number_of_shape(pools_.size(),
                                                        std::vector<std::size_t>(records_->shape_count(), UNSEEN));
  std::vector<std::vector<std::size_t>> row_counts(pools_.size());
  // Finds or creates the pool shape for a row. Stored shapes with equal vCPU and memory fall
  // together through shape_index, and a new shape grows `shapes` and `row_counts` alike.
  const auto shape_number = [&](std::size_t pool, std::size_t index) {
    std::size_t& number = number_of_shape[pool][records_->shape_id(index)];
    if (number == UNSEEN) {
      const auto key = std::make_pair(records_->vcpu(index), records_->memory_gb(index));
      auto [it, added] = shape_index[pool].try_emplace(key, shape_index[pool].size());
      number = it->second;
      auto& shapes = pools_[pool].shapes;
      if (number >= shapes.size()) {
        shapes.resize(number + 1);
        row_counts[pool].resize(number + 1);
        shapes[number].vcpu = key.first;
        shapes[number].memory = key.second;
      }
    }
    return number;
  };
  // Rows are added cheapest first, equal prices in row order, so every shape's list comes
  // out sorted: one sort of (price, row) pairs held side by side serves every pool. Each
  // list is sized before it is filled, so none grows by copying.
  PricedRows by_price;
  by_price.reserve(records_->size());
  for (std::size_t i = 0; i < records_->size(); ++i) {
    // Decides what becomes an offer. The fill loop below relies on shape_number having run here
    // for every row it meets, since it reads number_of_shape without testing for UNSEEN.
    if (!is_offered(cloud[i]) || spot[i] || !(price(i) > 0) || std::isnan(vcpu(i))) continue;
    by_price.emplace_back(price(i), static_cast<std::uint32_t>(i));
    ++row_counts[EVERY_OS_POOL][shape_number(EVERY_OS_POOL, i)];
    const std::size_t os_pool = pool_of_os[os_of_row[i]];
    ++row_counts[os_pool][shape_number(os_pool, i)];
  }
  for (std::size_t p = 0; p < pools_.size(); ++p)
    for (std::size_t n = 0; n < pools_[p].shapes.size(); ++n) pools_[p].shapes[n].rows.reserve(row_counts[p][n]);
  stable_sort_by_price(by_price);  // rows went in ascending, so ties stay in row order
  // Each offer goes into two lists, the one for every OS and the one for its own OS.
  for (const auto& entry : by_price) {
    const std::uint32_t i = entry.second;
    pools_[EVERY_OS_POOL].shapes[number_of_shape[EVERY_OS_POOL][records_->shape_id(i)]].rows.push_back(i);
    const std::size_t os_pool = pool_of_os[os_of_row[i]];
    pools_[os_pool].shapes[number_of_shape[os_pool][records_->shape_id(i)]].rows.push_back(i);
  }
  by_price = {};

  for (std::size_t p = 0; p < pools_.size(); ++p) {
    // Shapes were numbered in order of appearance; lay them out in shape order.
    std::vector<Shape> ordered;
    // Reordering ends the use of number_of_shape, whose values are positions in the old layout.
    // `cheapest` needs the new order for its binary search on vCPU.
    ordered.reserve(pools_[p].shapes.size());
    for (const auto& [key, number] : shape_index[p])
      ordered.push_back(std::move(pools_[p].shapes[number]));
    pools_[p].shapes = std::move(ordered);
  }
}

bool PriceTable::has_column(std::string_view name) const {
  return std::find(columns_.begin(), columns_.end(), name) != columns_.end();
}

// Turns integers into reals only in columns marked real; other values come back as stored.
Value PriceTable::cell(std::size_t index, std::size_t column) const {
  const Column& key = column_keys_[column];
  std::optional<Value> found = key.known ? records_->cell(index, *key.known) : records_->cell(index, key.name);
  if (found && !found->is_null()) {
    if (real_column_[column] && (found->is_number_integer() || found->is_number_unsigned()))
      return Value(found->get<double>());
    return std::move(*found);
  }
  return numeric_column_[column] ? Value(NaN) : Value(nullptr);
}

Value PriceTable::row(std::size_t index) const {
  Value out = models::object_with_capacity(columns_.size());
  for (std::size_t c = 0; c < columns_.size(); ++c)
    models::append_member(out, columns_[c], cell(index, c));
  return out;
}

// Pooled texts are answered directly. An empty cell, or a column the table lacks, falls through to
// "nan" or "None" according to the column type.
std::string PriceTable::text(std::size_t index, std::string_view column) const {
  const auto known = models::price_column(column);
  if (known) {
    const std::uint32_t id = records_->text_id(index, *known);
    if (id != models::PricingRecords::NO_TEXT) return std::string(records_->text(id));
  }
  const auto found = known ? records_->cell(index, *known) : records_->cell(index, column);
  if (found && !found->is_null()) return text_form(*found);
  const auto c = std::find(columns_.begin(), columns_.end(), column);
  const bool numeric =
      c != columns_.end() && numeric_column_[static_cast<std::size_t>(c - columns_.begin())];
  return numeric ? "nan" : "None";
}

// Equal prices fall back to the lower row number, so two different rows with ordinary prices never
// tie.
bool PriceTable::cheaper(std::size_t a, std::size_t b) const {
  if (price(a) != price(b)) return price(a) < price(b);
  return a < b;
}

// A negative field means no row yet. A Linux row competes for both fields, any other row only for
// `any`.
void PriceTable::offer(BaselineChoice& choice, std::size_t index, bool is_linux) const {
  const auto i = static_cast<std::int64_t>(index);
  if (choice.any < 0 || cheaper(index, static_cast<std::size_t>(choice.any))) choice.any = i;
  if (is_linux && (choice.linux < 0 || cheaper(index, static_cast<std::size_t>(choice.linux))))
    choice.linux = i;
}

// Linux is preferred across all choices together, not within each: if one choice has a Linux row
// at 0.20 and another only a Windows row at 0.10, the 0.20 row wins. No choices, or none with a
// row, gives no result.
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

// Both arguments must already be trimmed, as the stored keys are and nothing is trimmed here.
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
    // A repeated key is looked up once; its entry could not change the answer anyway.
    if (!seen.insert(instance_key).second) continue;
    const auto found = azure_keys_.find(pair_key(region_key, instance_key));
    if (found != azure_keys_.end()) choices.push_back(&found->second);
  }
  return resolve(choices);
}

// An empty or "unknown" OS, or one with no row from an offered cloud, gets the pool for every OS.
// The final lookup relies on build_pools having made a pool for each OS the constructor recorded.
std::size_t PriceTable::pool_for(std::string_view baseline_os) const {
  if (baseline_os.empty()) return EVERY_OS_POOL;
  const std::string lowered = lower_text(baseline_os);
  if (lowered == "unknown" || !os_present_.contains(lowered)) return EVERY_OS_POOL;
  return os_pools_.at(lowered);
}

// Merges the price-sorted lists of the shapes in the band. With prices 1 and 3 in one shape, 2 and
// 4 in another and a limit of 3, the heap yields 1, 2, 3 and only the next row of the shape just
// used is ever added.
std::vector<std::size_t> PriceTable::cheapest(std::size_t pool, const ResourceBand& band,
                                              std::size_t limit) const {
  std::vector<std::size_t> out;
  if (pool >= pools_.size()) return out;  // a table of baselines only
  if (limit == 0 || std::isnan(band.vcpu_min) || std::isnan(band.vcpu_max)) return out;
  if (!band.any_memory && (std::isnan(band.memory_min) || std::isnan(band.memory_max))) return out;

  const auto& shapes = pools_.at(pool).shapes;
  // Skips to the first shape with enough vCPU; memory is tested shape by shape below, where a NaN
  // memory fails both comparisons and drops out unless any_memory is set.
  auto first = std::lower_bound(shapes.begin(), shapes.end(), band.vcpu_min,
                                [](const Shape& shape, double v) { return shape.vcpu < v; });
  std::priority_queue<Cursor, std::vector<Cursor>, std::greater<>> heads;
  for (auto it = first; it != shapes.end() && it->vcpu <= band.vcpu_max; ++it) {
    if (!band.any_memory && !(it->memory >= band.memory_min && it->memory <= band.memory_max))
      continue;
    // A shape is created only for a row that is then added to it, so its list has a first element.
    const auto cheapest_row = it->rows.front();
    heads.push(Cursor{price(cheapest_row), cheapest_row,
                      static_cast<std::uint32_t>(it - shapes.begin()), 0});
  }
  while (!heads.empty() && out.size() < limit) {
    const Cursor head = heads.top();
    heads.pop();
    out.push_back(head.row);
    const auto& rows = shapes[head.shape].rows;
    // The successor costs no less than the row just taken, which keeps the output ascending.
    if (head.position + 1 < rows.size()) {
      const auto next = rows[head.position + 1];
      heads.push(Cursor{price(next), next, head.shape, head.position + 1});
    }
  }
  return out;
}

std::size_t PriceTable::index_bytes() const {
  // A hash node holds its key and value and a link; a bucket a pointer.
  const auto node = [](const std::string& key, std::size_t value_bytes) {
    // Key text is counted separately only above a capacity of 15: a capacity of 20 adds 21 bytes,
    // the extra one for the terminator.
    return sizeof(std::string) + (key.capacity() > 15 ? key.capacity() + 1 : 0) + value_bytes + 2 * sizeof(void*);
  };
  std::size_t bytes = 0;
  for (const auto* keys : {&aws_keys_, &azure_keys_, &gcp_keys_}) {
    bytes += keys->bucket_count() * sizeof(void*);
    for (const auto& [key, choice] : *keys) bytes += node(key, sizeof choice);
  }
  for (const auto& pool : pools_) {
    bytes += pool.shapes.capacity() * sizeof(Shape);
    for (const auto& shape : pool.shapes) bytes += shape.rows.capacity() * sizeof(std::uint32_t);
  }
  for (const auto& [key, pool] : os_pools_) bytes += node(key, sizeof pool);
  for (const auto& key : os_present_) bytes += node(key, 0);
  for (const auto& column : columns_) bytes += sizeof column + column.capacity();
  return bytes + column_keys_.capacity() * sizeof(Column) + numeric_column_.capacity() + real_column_.capacity();
}

}  // namespace kelvora::pipeline
