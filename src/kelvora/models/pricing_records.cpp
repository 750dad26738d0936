#include "kelvora/models/pricing_records.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "kelvora/core/errors.hpp"
#include "kelvora/models/pricing.hpp"
#include "kelvora/models/record_builder.hpp"

namespace kelvora::models {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// How a numeric cell is held.
enum Form : std::uint8_t { INTEGER, REAL, EMPTY, KEPT_ASIDE };

// Text cells: a pool id, or one of these.
constexpr std::uint32_t NULL_TEXT = PricingRecords::NO_TEXT;
constexpr std::uint32_t KEPT_ASIDE_TEXT = 0xFFFFFFFEu;

// A layout byte for a key no known column has; its member is kept beside the row.
constexpr char UNKNOWN_KEY = '\xFF';
// The layout of a record kept whole beside its row (no map, or one layout too many).
constexpr std::uint16_t WHOLE_RECORD = 0xFFFF;
// Ids stop below 0xFFFE, which stands for "no layout yet" where the standard one is kept.
constexpr std::size_t MAX_LAYOUTS = WHOLE_RECORD - 1;

// Integers up to this magnitude survive a trip through a double.
constexpr std::int64_t MAX_EXACT_INTEGER = std::int64_t{1} << 53;

constexpr PriceColumn TEXT_COLUMNS[] = {PriceColumn::Instance, PriceColumn::Region, PriceColumn::OS,
                                        PriceColumn::SourceFile};

constexpr int text_slot(PriceColumn column) {
  switch (column) {
    case PriceColumn::Instance: return 0;
    case PriceColumn::Region: return 1;
    case PriceColumn::OS: return 2;
    case PriceColumn::SourceFile: return 3;
    default: return -1;
  }
}

std::string_view provider_text(PriceProvider provider) {
  switch (provider) {
    case PriceProvider::Aws: return "AWS";
    case PriceProvider::Azure: return "Azure";
    case PriceProvider::Gcp: return "GCP";
    case PriceProvider::Other: break;
  }
  return {};
}

void newline(std::string& out, const json::WriteOptions& options, int depth) {
  if (options.indent < 0) return;
  out += '\n';
  out.append(static_cast<std::size_t>(options.indent) * static_cast<std::size_t>(depth), ' ');
}

// The layout of a row of the eight columns in order.
const std::string& standard_layout_text() {
  static const std::string layout = [] {
    std::string text;
    for (std::size_t c = 0; c < PRICE_COLUMNS; ++c) text += static_cast<char>(c);
    return text;
  }();
  return layout;
}

}  // namespace

std::optional<PriceColumn> price_column(std::string_view key) {
  // Asked for every key of every row a dump holds: the names' lengths are known here.
  static constexpr auto NAMES = [] {
    std::array<std::string_view, PRICE_COLUMNS> names{};
    for (std::size_t c = 0; c < PRICE_COLUMNS; ++c) names[c] = PRICING_FIELDNAMES[c];
    return names;
  }();
  for (std::size_t c = 0; c < PRICE_COLUMNS; ++c)
    if (key == NAMES[c]) return static_cast<PriceColumn>(c);
  return std::nullopt;
}

std::string_view price_column_name(PriceColumn column) {
  return PRICING_FIELDNAMES[static_cast<std::size_t>(column)];
}

bool is_numeric_price_column(PriceColumn column) {
  return column == PriceColumn::VCpu || column == PriceColumn::MemoryGB || column == PriceColumn::Price;
}

struct PricingRecords::Pending {
  enum Kind : std::uint8_t { MISSING, NUL, INT, REAL_NUMBER, TEXT, OTHER };
  struct Cell {
    Kind kind = MISSING;
    std::int64_t integer = 0;
    double real = 0.0;
    std::string text;
    Value other;
  };
  Cell cells[PRICE_COLUMNS];
  std::string layout;
  std::vector<std::pair<std::string, Value>> unknown;
  bool is_map = true;
  Value whole;

  void reset() {
    for (auto& cell : cells) cell.kind = MISSING;
    layout.clear();
    unknown.clear();
    is_map = true;
    whole = Value();
  }

  // The cell a key's value goes to; a repeated key keeps its first position.
  Cell* known(std::string_view key) {
    const auto column = price_column(key);
    if (!column) return nullptr;
    Cell& cell = cells[static_cast<std::size_t>(*column)];
    if (cell.kind == MISSING) layout += static_cast<char>(*column);
    return &cell;
  }

  void set_unknown(std::string_view key, Value value) {
    for (auto& member : unknown)
      if (member.first == key) {
        member.second = std::move(value);
        return;
      }
    layout += UNKNOWN_KEY;
    unknown.emplace_back(std::string(key), std::move(value));
  }

  void set(std::string_view key, const Value& value) {
    Cell* cell = known(key);
    if (cell == nullptr) return set_unknown(key, value);
    if (value.is_null()) {
      cell->kind = NUL;
    } else if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t{INT64_MAX}) {
      cell->kind = OTHER;
      cell->other = value;
    } else if (value.is_number_integer()) {
      cell->kind = INT;
      cell->integer = value.get<std::int64_t>();
    } else if (value.is_number_float()) {
      cell->kind = REAL_NUMBER;
      cell->real = value.get<double>();
    } else if (value.is_string()) {
      cell->kind = TEXT;
      cell->text = value.get_ref<const std::string&>();
    } else {
      cell->kind = OTHER;
      cell->other = value;
    }
  }

  // The record as a value again (for a record kept whole).
  Value rebuild() const {
    Value out = object_with_capacity(layout.size());
    std::size_t next_unknown = 0;
    for (const char slot : layout) {
      if (slot == UNKNOWN_KEY) {
        append_member(out, unknown[next_unknown].first, unknown[next_unknown].second);
        ++next_unknown;
        continue;
      }
      const auto column = static_cast<std::size_t>(static_cast<unsigned char>(slot));
      const Cell& cell = cells[column];
      Value value;
      switch (cell.kind) {
        case INT: value = cell.integer; break;
        case REAL_NUMBER: value = cell.real; break;
        case TEXT: value = cell.text; break;
        case OTHER: value = cell.other; break;
        default: value = nullptr;
      }
      append_member(out, PRICING_FIELDNAMES[column], std::move(value));
    }
    return out;
  }
};

PricingRecords::PricingRecords() = default;
PricingRecords::PricingRecords(const PricingRecords& other) { *this = other; }
PricingRecords& PricingRecords::operator=(const PricingRecords& other) {
  if (this == &other) return *this;
  rows_ = other.rows_;
  texts_ = other.texts_;
  text_ids_.clear();
  for (std::uint32_t id = 0; id < texts_.size(); ++id) text_ids_.emplace(texts_[id], id);
  shapes_ = other.shapes_;
  shape_ids_ = other.shape_ids_;
  layouts_ = other.layouts_;
  layout_ids_ = other.layout_ids_;
  standard_layout_ = other.standard_layout_;
  std::copy(std::begin(other.recent_texts_), std::end(other.recent_texts_), std::begin(recent_texts_));
  extras_ = other.extras_;
  return *this;
}
PricingRecords::PricingRecords(PricingRecords&&) noexcept = default;
PricingRecords& PricingRecords::operator=(PricingRecords&&) noexcept = default;
PricingRecords::~PricingRecords() = default;

PricingRecords PricingRecords::from_records(const Records& records) {
  PricingRecords out;
  out.reserve(records.size());
  for (const auto& record : records) out.add_record(record);
  return out;
}

void PricingRecords::reserve(std::size_t rows) { rows_.reserve(rows); }

void PricingRecords::clear() { *this = PricingRecords(); }

std::uint32_t PricingRecords::intern_column_text(std::size_t slot, std::string_view text) {
  // Rows come in runs of one region, system and source file: the text of the row before
  // is tried before the pool's index.
  std::uint32_t& recent = recent_texts_[slot];
  if (recent < texts_.size() && texts_[recent] == text) return recent;
  recent = intern_text(text);
  return recent;
}

std::uint32_t PricingRecords::intern_text(std::string_view text) {
  if (const auto found = text_ids_.find(text); found != text_ids_.end()) return found->second;
  if (texts_.size() >= KEPT_ASIDE_TEXT) throw Error("too many distinct texts in the price table");
  // The pool is a deque: its texts never move, so the index can hold views of them.
  const std::string& kept = texts_.emplace_back(text);
  const auto id = static_cast<std::uint32_t>(texts_.size() - 1);
  text_ids_.emplace(kept, id);
  return id;
}

std::size_t PricingRecords::ShapeKeyHash::operator()(const ShapeKey& key) const {
  constexpr std::uint64_t MULTIPLIER = 0x9E3779B97F4A7C15ULL;
  std::uint64_t hash = (key.vcpu_bits * MULTIPLIER) ^ key.memory_bits;
  hash = (hash ^ (hash >> 31) ^ key.forms) * MULTIPLIER;
  return static_cast<std::size_t>(hash ^ (hash >> 29));
}

std::uint32_t PricingRecords::intern_shape(const Shape& shape) {
  ShapeKey key{};
  std::memcpy(&key.vcpu_bits, &shape.vcpu, sizeof(double));
  std::memcpy(&key.memory_bits, &shape.memory, sizeof(double));
  key.forms = static_cast<std::uint16_t>(shape.vcpu_form << 8 | shape.memory_form);
  auto [it, added] = shape_ids_.try_emplace(key, static_cast<std::uint32_t>(shapes_.size()));
  if (added) shapes_.push_back(shape);
  return it->second;
}

std::uint16_t PricingRecords::intern_layout(const std::string& layout) {
  // Nearly every row holds the eight columns in order: known without a lookup.
  if (standard_layout_ != NO_LAYOUT && layout == layouts_[standard_layout_]) return standard_layout_;
  if (const auto found = layout_ids_.find(layout); found != layout_ids_.end()) return found->second;
  if (layouts_.size() >= MAX_LAYOUTS) return WHOLE_RECORD;
  layouts_.push_back(layout);
  const auto id = static_cast<std::uint16_t>(layouts_.size() - 1);
  layout_ids_.emplace(layout, id);
  if (layout == standard_layout_text()) standard_layout_ = id;
  return id;
}

void PricingRecords::add(const Fields& fields) {
  if (fields.provider == PriceProvider::Other)
    throw InvalidArgumentError("a normalised price row needs a known provider");
  Row row{};
  row.provider = fields.provider;
  row.price = fields.price;
  row.price_form = REAL;
  row.texts[0] = intern_column_text(0, fields.instance);
  row.texts[1] = intern_column_text(1, fields.region);
  row.texts[2] = intern_column_text(2, fields.os);
  row.texts[3] = intern_column_text(3, fields.source_file);
  const auto form = [](const std::optional<double>& number, bool integer) {
    return static_cast<std::uint8_t>(!number ? EMPTY : integer ? INTEGER : REAL);
  };
  row.shape = intern_shape(Shape{fields.vcpu.value_or(NaN), fields.memory_gb.value_or(NaN),
                                 form(fields.vcpu, fields.vcpu_is_integer),
                                 form(fields.memory_gb, fields.memory_is_integer)});
  if (standard_layout_ == NO_LAYOUT) intern_layout(standard_layout_text());
  row.layout = standard_layout_ != NO_LAYOUT ? standard_layout_ : WHOLE_RECORD;
  if (row.layout == WHOLE_RECORD) {
    // Only reached with more layouts than a table can name: rebuild it the slow way.
    Value record = object_with_capacity(PRICE_COLUMNS);
    append_member(record, "Provider", std::string(provider_text(fields.provider)));
    append_member(record, "Instance", std::string(fields.instance));
    const auto number = [](const std::optional<double>& value, bool integer) {
      if (!value) return Value(nullptr);
      return integer ? Value(static_cast<std::int64_t>(*value)) : Value(*value);
    };
    append_member(record, "vCPU", number(fields.vcpu, fields.vcpu_is_integer));
    append_member(record, "MemoryGB", number(fields.memory_gb, fields.memory_is_integer));
    append_member(record, "Region", std::string(fields.region));
    append_member(record, "OS", std::string(fields.os));
    append_member(record, "PricePerHourUSD", fields.price);
    append_member(record, "SourceFile", std::string(fields.source_file));
    extras_[static_cast<std::uint32_t>(rows_.size())].whole = std::move(record);
  }
  rows_.push_back(row);
}

void PricingRecords::add_record(const Value& record) {
  Pending pending;
  if (!record.is_object()) {
    pending.is_map = false;
    pending.whole = record;
  } else {
    for (const auto& [key, value] : record.items()) pending.set(key, value);
  }
  add_pending(pending);
}

void PricingRecords::add_pending(Pending& pending) {
  if (rows_.size() >= std::numeric_limits<std::uint32_t>::max() - 1)
    throw Error("price table too large: " + std::to_string(rows_.size()) + " rows");
  const auto index = static_cast<std::uint32_t>(rows_.size());
  Row row{};
  row.provider = PriceProvider::Other;
  row.price = NaN;
  row.price_form = EMPTY;
  for (auto& text : row.texts) text = NULL_TEXT;
  if (!pending.is_map) {
    row.layout = WHOLE_RECORD;
    row.shape = intern_shape(Shape{NaN, NaN, EMPTY, EMPTY});
    extras_[index].whole = std::move(pending.whole);
    rows_.push_back(row);
    return;
  }

  Extra extra;
  const auto aside = [&](PriceColumn column, Value value) { extra.cells.emplace_back(column, std::move(value)); };
  // A numeric cell: its number (NaN when none) and how it is held.
  const auto number = [&](PriceColumn column, std::uint8_t& form) -> double {
    auto& cell = pending.cells[static_cast<std::size_t>(column)];
    switch (cell.kind) {
      case Pending::MISSING:
      case Pending::NUL: form = EMPTY; return NaN;
      case Pending::INT:
        if (cell.integer >= -MAX_EXACT_INTEGER && cell.integer <= MAX_EXACT_INTEGER) {
          form = INTEGER;
        } else {
          form = KEPT_ASIDE;
          aside(column, Value(cell.integer));
        }
        return static_cast<double>(cell.integer);
      case Pending::REAL_NUMBER: form = REAL; return cell.real;
      case Pending::TEXT: form = KEPT_ASIDE; aside(column, Value(std::move(cell.text))); return NaN;
      case Pending::OTHER: {
        form = KEPT_ASIDE;
        const double value = cell.other.is_number() ? cell.other.get<double>() : NaN;
        aside(column, std::move(cell.other));
        return value;
      }
    }
    return NaN;
  };

  row.price = number(PriceColumn::Price, row.price_form);
  Shape shape{};
  shape.vcpu = number(PriceColumn::VCpu, shape.vcpu_form);
  shape.memory = number(PriceColumn::MemoryGB, shape.memory_form);
  row.shape = intern_shape(shape);

  for (const PriceColumn column : TEXT_COLUMNS) {
    auto& cell = pending.cells[static_cast<std::size_t>(column)];
    std::uint32_t& id = row.texts[text_slot(column)];
    if (cell.kind == Pending::TEXT) {
      id = intern_column_text(text_slot(column), cell.text);
    } else if (cell.kind == Pending::MISSING || cell.kind == Pending::NUL) {
      id = NULL_TEXT;
    } else {
      id = KEPT_ASIDE_TEXT;
      if (cell.kind == Pending::INT)
        aside(column, Value(cell.integer));
      else if (cell.kind == Pending::REAL_NUMBER)
        aside(column, Value(cell.real));
      else
        aside(column, std::move(cell.other));
    }
  }

  auto& provider = pending.cells[static_cast<std::size_t>(PriceColumn::Provider)];
  if (provider.kind == Pending::TEXT && provider.text == "AWS")
    row.provider = PriceProvider::Aws;
  else if (provider.kind == Pending::TEXT && provider.text == "Azure")
    row.provider = PriceProvider::Azure;
  else if (provider.kind == Pending::TEXT && provider.text == "GCP")
    row.provider = PriceProvider::Gcp;
  else if (provider.kind != Pending::MISSING)
    aside(PriceColumn::Provider, provider.kind == Pending::TEXT   ? Value(std::move(provider.text))
                                 : provider.kind == Pending::INT  ? Value(provider.integer)
                                 : provider.kind == Pending::REAL_NUMBER ? Value(provider.real)
                                 : provider.kind == Pending::NUL  ? Value(nullptr)
                                                                  : std::move(provider.other));

  row.layout = intern_layout(pending.layout);
  if (row.layout == WHOLE_RECORD) {
    extra.whole = pending.rebuild();
  } else {
    extra.unknown = std::move(pending.unknown);
  }
  if (!extra.unknown.empty() || !extra.cells.empty() || row.layout == WHOLE_RECORD) extras_[index] = std::move(extra);
  rows_.push_back(row);
}

void PricingRecords::append(const PricingRecords& other) {
  if (empty() && texts_.empty() && extras_.empty()) {
    *this = other;
    return;
  }
  rows_.reserve(rows_.size() + other.size());
  // Each of the other table's texts, shapes and layouts is looked up here once.
  constexpr std::uint32_t NOT_YET = 0xFFFFFFFFu;
  std::vector<std::uint32_t> text_map(other.texts_.size(), NOT_YET);
  std::vector<std::uint32_t> shape_map(other.shapes_.size(), NOT_YET);
  std::vector<std::uint32_t> layout_map(other.layouts_.size(), NOT_YET);
  for (std::size_t i = 0; i < other.size(); ++i) {
    const Row& source = other.rows_[i];
    if (source.layout == WHOLE_RECORD || other.extra(i) != nullptr) {
      add_record(other.record(i));
      continue;
    }
    Row row = source;
    for (auto& id : row.texts) {
      if (id == NULL_TEXT || id == KEPT_ASIDE_TEXT) continue;
      if (text_map[id] == NOT_YET) text_map[id] = intern_text(other.texts_[id]);
      id = text_map[id];
    }
    if (shape_map[source.shape] == NOT_YET) shape_map[source.shape] = intern_shape(other.shapes_[source.shape]);
    row.shape = shape_map[source.shape];
    if (layout_map[source.layout] == NOT_YET) layout_map[source.layout] = intern_layout(other.layouts_[source.layout]);
    row.layout = static_cast<std::uint16_t>(layout_map[source.layout]);
    if (row.layout == WHOLE_RECORD) {
      add_record(other.record(i));
      continue;
    }
    rows_.push_back(row);
  }
}

const PricingRecords::Extra* PricingRecords::extra(std::size_t index) const {
  if (extras_.empty()) return nullptr;
  const auto found = extras_.find(static_cast<std::uint32_t>(index));
  return found == extras_.end() ? nullptr : &found->second;
}

bool PricingRecords::is_map(std::size_t index) const {
  if (rows_[index].layout != WHOLE_RECORD) return true;
  return extra(index)->whole.is_object();
}

std::uint32_t PricingRecords::text_id(std::size_t index, PriceColumn column) const {
  const int slot = text_slot(column);
  if (slot < 0) return NO_TEXT;
  const std::uint32_t id = rows_[index].texts[slot];
  return id == KEPT_ASIDE_TEXT ? NO_TEXT : id;
}

Value PricingRecords::known_cell(std::size_t index, PriceColumn column) const {
  const Row& row = rows_[index];
  const auto kept = [&]() -> Value {
    const Extra* kept_extra = extra(index);
    for (const auto& [c, value] : kept_extra->cells)
      if (c == column) return value;
    return Value(nullptr);
  };
  const auto numeric = [&](double value, std::uint8_t form) -> Value {
    switch (form) {
      case INTEGER: return Value(static_cast<std::int64_t>(value));
      case REAL: return Value(value);
      case EMPTY: return Value(nullptr);
      default: return kept();
    }
  };
  switch (column) {
    case PriceColumn::Provider:
      if (row.provider != PriceProvider::Other) return Value(std::string(provider_text(row.provider)));
      return kept();
    case PriceColumn::VCpu: return numeric(shapes_[row.shape].vcpu, shapes_[row.shape].vcpu_form);
    case PriceColumn::MemoryGB: return numeric(shapes_[row.shape].memory, shapes_[row.shape].memory_form);
    case PriceColumn::Price: return numeric(row.price, row.price_form);
    default: {
      const std::uint32_t id = row.texts[text_slot(column)];
      if (id == NULL_TEXT) return Value(nullptr);
      if (id == KEPT_ASIDE_TEXT) return kept();
      return Value(texts_[id]);
    }
  }
}

std::optional<Value> PricingRecords::cell(std::size_t index, std::string_view key) const {
  const Row& row = rows_[index];
  if (row.layout == WHOLE_RECORD) {
    const Value& whole = extra(index)->whole;
    if (!whole.is_object()) return std::nullopt;
    const auto found = whole.find(key);
    if (found == whole.end()) return std::nullopt;
    return *found;
  }
  const std::string& layout = layouts_[row.layout];
  if (const auto column = price_column(key)) {
    if (layout.find(static_cast<char>(*column)) == std::string::npos) return std::nullopt;
    return known_cell(index, *column);
  }
  if (layout.find(UNKNOWN_KEY) == std::string::npos) return std::nullopt;
  for (const auto& [name, value] : extra(index)->unknown)
    if (name == key) return value;
  return std::nullopt;
}

std::optional<Value> PricingRecords::cell(std::size_t index, PriceColumn column) const {
  const Row& row = rows_[index];
  if (row.layout == WHOLE_RECORD) return cell(index, price_column_name(column));
  if (layouts_[row.layout].find(static_cast<char>(column)) == std::string::npos) return std::nullopt;
  return known_cell(index, column);
}

PricingRecords::CellKind PricingRecords::cell_kind(std::size_t index, PriceColumn column) const {
  const Row& row = rows_[index];
  const auto of_value = [](const std::optional<Value>& value) {
    if (!value) return CellKind::Missing;
    if (value->is_null()) return CellKind::Null;
    if (value->is_number_float()) return CellKind::Real;
    if (value->is_number()) return CellKind::Integer;
    if (value->is_string()) return CellKind::Text;
    return CellKind::Other;
  };
  if (row.layout == WHOLE_RECORD) return of_value(cell(index, column));
  // The eight columns in order hold every column: no need to look.
  if (row.layout != standard_layout_ && layouts_[row.layout].find(static_cast<char>(column)) == std::string::npos)
    return CellKind::Missing;
  const auto numeric = [&](std::uint8_t form) {
    switch (form) {
      case INTEGER: return CellKind::Integer;
      case REAL: return CellKind::Real;
      case EMPTY: return CellKind::Null;
      default: return of_value(known_cell(index, column));
    }
  };
  switch (column) {
    case PriceColumn::Provider:
      return row.provider != PriceProvider::Other ? CellKind::Text : of_value(known_cell(index, column));
    case PriceColumn::VCpu: return numeric(shapes_[row.shape].vcpu_form);
    case PriceColumn::MemoryGB: return numeric(shapes_[row.shape].memory_form);
    case PriceColumn::Price: return numeric(row.price_form);
    default: {
      const std::uint32_t id = row.texts[text_slot(column)];
      if (id == NULL_TEXT) return CellKind::Null;
      if (id == KEPT_ASIDE_TEXT) return of_value(known_cell(index, column));
      return CellKind::Text;
    }
  }
}

std::optional<std::uint16_t> PricingRecords::known_layout(std::size_t index) const {
  const std::uint16_t layout = rows_[index].layout;
  if (layout == WHOLE_RECORD || layouts_[layout].find(UNKNOWN_KEY) != std::string::npos) return std::nullopt;
  return layout;
}

std::vector<std::string> PricingRecords::keys(std::size_t index) const {
  std::vector<std::string> out;
  const Row& row = rows_[index];
  if (row.layout == WHOLE_RECORD) {
    const Value& whole = extra(index)->whole;
    if (whole.is_object())
      for (const auto& [key, value] : whole.items()) out.push_back(key);
    return out;
  }
  std::size_t next_unknown = 0;
  for (const char slot : layouts_[row.layout]) {
    if (slot == UNKNOWN_KEY)
      out.push_back(extra(index)->unknown[next_unknown++].first);
    else
      out.emplace_back(PRICING_FIELDNAMES[static_cast<unsigned char>(slot)]);
  }
  return out;
}

Value PricingRecords::record(std::size_t index) const {
  const Row& row = rows_[index];
  if (row.layout == WHOLE_RECORD) return extra(index)->whole;
  const std::string& layout = layouts_[row.layout];
  Value out = object_with_capacity(layout.size());
  std::size_t next_unknown = 0;
  for (const char slot : layout) {
    if (slot == UNKNOWN_KEY) {
      const auto& member = extra(index)->unknown[next_unknown++];
      append_member(out, member.first, member.second);
    } else {
      const auto column = static_cast<PriceColumn>(static_cast<unsigned char>(slot));
      append_member(out, std::string(price_column_name(column)), known_cell(index, column));
    }
  }
  return out;
}

Records PricingRecords::to_records() const {
  Records out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back(record(i));
  return out;
}

void PricingRecords::write_record(std::string& out, std::size_t index, const json::WriteOptions& options,
                                  int depth) const {
  Writer(*this, options, depth).write(out, index);
}

PricingRecords::Writer::Writer(const PricingRecords& records, const json::WriteOptions& options, int depth)
    : records_(records), options_(options), depth_(depth), literals_(records.texts_.size()) {
  std::string inner;
  newline(inner, options, depth + 1);
  first_lead_ = inner;
  next_lead_ = (options.indent < 0 ? ", " : ",") + inner;
  for (std::size_t c = 0; c < PRICE_COLUMNS; ++c) {
    std::string key;
    json::write_string(key, price_column_name(static_cast<PriceColumn>(c)), options.escape);
    key += ": ";
    first_key_[c] = first_lead_ + key;
    next_key_[c] = next_lead_ + key;
  }
  newline(close_, options, depth);
  close_ += '}';
}

const std::string& PricingRecords::Writer::literal(std::uint32_t id) {
  std::string& text = literals_[id];
  if (text.empty()) json::write_string(text, records_.texts_[id], options_.escape);
  return text;
}

void PricingRecords::Writer::write_number(std::string& out, std::size_t index, double value, std::uint8_t form,
                                          PriceColumn column) const {
  if (form == INTEGER) {
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(value)).ptr;
    out.append(buffer, end);
  } else if (form == REAL) {
    json::write_real(out, value);
  } else if (form == EMPTY) {
    out += "null";
  } else {
    json::write_to(out, records_.known_cell(index, column), options_, depth_ + 1);
  }
}

void PricingRecords::Writer::write(std::string& out, std::size_t index) {
  const Row& row = records_.rows_[index];
  if (row.layout == WHOLE_RECORD) return json::write_to(out, records_.extra(index)->whole, options_, depth_);
  const std::string& layout = records_.layouts_[row.layout];
  if (layout.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  std::size_t next_unknown = 0;
  bool first = true;
  for (const char slot : layout) {
    if (slot == UNKNOWN_KEY) {
      out += first ? first_lead_ : next_lead_;
      first = false;
      const auto& [key, value] = records_.extra(index)->unknown[next_unknown++];
      json::write_string(out, key, options_.escape);
      out += ": ";
      json::write_to(out, value, options_, depth_ + 1);
      continue;
    }
    const auto column = static_cast<PriceColumn>(static_cast<unsigned char>(slot));
    out += first ? first_key_[static_cast<std::size_t>(column)] : next_key_[static_cast<std::size_t>(column)];
    first = false;
    const Shape& shape = records_.shapes_[row.shape];
    switch (column) {
      case PriceColumn::VCpu: write_number(out, index, shape.vcpu, shape.vcpu_form, column); break;
      case PriceColumn::MemoryGB: write_number(out, index, shape.memory, shape.memory_form, column); break;
      case PriceColumn::Price: write_number(out, index, row.price, row.price_form, column); break;
      case PriceColumn::Provider:
        if (row.provider != PriceProvider::Other) {
          out += '"';
          out += provider_text(row.provider);
          out += '"';
        } else {
          json::write_to(out, records_.known_cell(index, column), options_, depth_ + 1);
        }
        break;
      default: {
        const std::uint32_t id = row.texts[text_slot(column)];
        if (id == NULL_TEXT)
          out += "null";
        else if (id == KEPT_ASIDE_TEXT)
          json::write_to(out, records_.known_cell(index, column), options_, depth_ + 1);
        else
          out += literal(id);
      }
    }
  }
  out += close_;
}

PricingRecords::Footprint PricingRecords::footprint() const {
  Footprint out;
  out.rows = rows_.capacity() * sizeof(Row);
  for (const auto& text : texts_) out.texts += sizeof(std::string) + text.capacity() + 32;  // + index entry
  out.side = shapes_.capacity() * sizeof(Shape) + shape_ids_.size() * 64;
  for (const auto& layout : layouts_) out.side += 2 * (sizeof(std::string) + layout.capacity()) + 32;
  for (const auto& [index, extra] : extras_) {
    out.side += 64 + sizeof(Extra);
    for (const auto& [key, value] : extra.unknown) out.side += sizeof(key) + key.capacity() + sizeof(Value);
    out.side += extra.cells.size() * sizeof(std::pair<PriceColumn, Value>);
  }
  return out;
}

std::size_t PricingRecords::bytes_held() const {
  const Footprint parts = footprint();
  return parts.rows + parts.texts + parts.side;
}

// ---------------------------------------------------------------------------------------
// Reading from parse events

struct PricingRecords::Reader::State {
  PricingRecords& target;
  Pending pending;
  bool in_record = false;     // inside a record's map
  std::string key;            // the member being read
  json::ValueBuilder nested;  // a container cell, or a record that is no map
  int nested_depth = 0;

  explicit State(PricingRecords& t) : target(t) {}

  bool nesting() const { return nested_depth > 0; }

  // A finished value: a member of the record, or a whole record that is no map.
  void finish(Value value) {
    if (in_record) {
      pending.set(key, value);
      return;
    }
    pending.reset();
    pending.is_map = false;
    pending.whole = std::move(value);
    target.add_pending(pending);
  }

  // Scalars inside a record are set without building a value.
  template <typename Set>
  bool scalar(Set set, Value (*as_value)(const void*), const void* raw) {
    if (nesting()) return false;
    if (!in_record) {
      finish(as_value(raw));
      return true;
    }
    Pending::Cell* cell = pending.known(key);
    if (cell == nullptr)
      pending.set_unknown(key, as_value(raw));
    else
      set(*cell);
    return true;
  }

  bool open(bool object) {
    if (nesting()) {
      ++nested_depth;
      return object ? nested.start_object() : nested.start_array();
    }
    if (object && !in_record) {
      in_record = true;
      pending.reset();
      return true;
    }
    nested_depth = 1;
    return object ? nested.start_object() : nested.start_array();
  }

  bool close(bool object) {
    if (nesting()) {
      --nested_depth;
      const bool ok = object ? nested.end_object() : nested.end_array();
      if (nested_depth == 0) finish(nested.take());
      return ok;
    }
    // Only a record's own map closes here.
    in_record = false;
    target.add_pending(pending);
    return true;
  }
};

PricingRecords::Reader::Reader(PricingRecords& target) : state_(std::make_unique<State>(target)) {}
PricingRecords::Reader::~Reader() = default;

bool PricingRecords::Reader::null() {
  if (state_->nesting()) return state_->nested.null();
  return state_->scalar([](Pending::Cell& c) { c.kind = Pending::NUL; },
                        [](const void*) { return Value(nullptr); }, nullptr);
}

bool PricingRecords::Reader::boolean(bool value) {
  if (state_->nesting()) return state_->nested.boolean(value);
  return state_->scalar(
      [value](Pending::Cell& c) {
        c.kind = Pending::OTHER;
        c.other = value;
      },
      [](const void* raw) { return Value(*static_cast<const bool*>(raw)); }, &value);
}

bool PricingRecords::Reader::integer(std::int64_t value) {
  if (state_->nesting()) return state_->nested.integer(value);
  return state_->scalar(
      [value](Pending::Cell& c) {
        c.kind = Pending::INT;
        c.integer = value;
      },
      [](const void* raw) { return Value(*static_cast<const std::int64_t*>(raw)); }, &value);
}

bool PricingRecords::Reader::unsigned_integer(std::uint64_t value) {
  if (state_->nesting()) return state_->nested.unsigned_integer(value);
  return state_->scalar(
      [value](Pending::Cell& c) {
        c.kind = Pending::OTHER;
        c.other = value;
      },
      [](const void* raw) { return Value(*static_cast<const std::uint64_t*>(raw)); }, &value);
}

bool PricingRecords::Reader::real(double value) {
  if (state_->nesting()) return state_->nested.real(value);
  return state_->scalar(
      [value](Pending::Cell& c) {
        c.kind = Pending::REAL_NUMBER;
        c.real = value;
      },
      [](const void* raw) { return Value(*static_cast<const double*>(raw)); }, &value);
}

bool PricingRecords::Reader::string(std::string_view text) {
  if (state_->nesting()) return state_->nested.string(text);
  return state_->scalar(
      [text](Pending::Cell& c) {
        c.kind = Pending::TEXT;
        c.text.assign(text);
      },
      [](const void* raw) { return Value(std::string(*static_cast<const std::string_view*>(raw))); }, &text);
}

bool PricingRecords::Reader::key(std::string_view text) {
  if (state_->nesting()) return state_->nested.key(text);
  state_->key.assign(text);
  return true;
}

bool PricingRecords::Reader::start_object() { return state_->open(true); }
bool PricingRecords::Reader::end_object() { return state_->close(true); }
bool PricingRecords::Reader::start_array() { return state_->open(false); }
bool PricingRecords::Reader::end_array() { return state_->close(false); }

}  // namespace kelvora::models
