#pragma once
// The unified price rows of a scan, held compactly: one fixed-size row of plain fields per
// record, every text kept once in a pool, VM shapes (vCPU and memory) kept once in a table.
//
// A worldwide scan holds millions of rows, nearly all of them the eight columns in order
// with texts and numbers, so that is what a row stores directly. What makes a record
// different from that (a missing or repeated key, a key kelvora does not know, a cell of an
// unexpected type, an integer too large to hold exactly as a real, an entry that is no map
// at all) is kept beside the row, so every record reads back and writes out exactly as it
// came: key order, integer vs real, null vs NaN vs missing key.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelvora/core/json_io.hpp"
#include "kelvora/core/value.hpp"

namespace kelvora::models {

/// The cloud a row prices; `Other` for any provider cell but the exact texts "AWS",
/// "Azure" and "GCP" (the cell itself is then kept beside the row).
enum class PriceProvider : std::uint8_t { Aws, Azure, Gcp, Other };

/// The known columns, in the order of `PRICING_FIELDNAMES`.
enum class PriceColumn : std::uint8_t { Provider, Instance, VCpu, MemoryGB, Region, OS, Price, SourceFile };
inline constexpr std::size_t PRICE_COLUMNS = 8;

/// The known column named `key`, if any.
std::optional<PriceColumn> price_column(std::string_view key);
/// The name of a known column.
std::string_view price_column_name(PriceColumn column);
/// Whether a known column holds numbers (vCPU, MemoryGB, PricePerHourUSD).
bool is_numeric_price_column(PriceColumn column);

class PricingRecords {
 public:
  /// A row of the eight columns in order, as the normalisers produce it: texts, reals,
  /// null for an unknown size.
  struct Fields {
    PriceProvider provider = PriceProvider::Other;
    std::string_view instance;
    std::optional<double> vcpu;
    std::optional<double> memory_gb;
    std::string_view region;
    std::string_view os;
    double price = 0.0;
    std::string_view source_file;
    /// Sizes given as integers (within a double's exact range) rather than reals.
    bool vcpu_is_integer = false;
    bool memory_is_integer = false;
  };

  PricingRecords();
  PricingRecords(const PricingRecords&);
  PricingRecords& operator=(const PricingRecords&);
  PricingRecords(PricingRecords&&) noexcept;
  PricingRecords& operator=(PricingRecords&&) noexcept;
  ~PricingRecords();

  /// Every record of `records`, in order.
  static PricingRecords from_records(const Records& records);

  void add(const Fields& fields);
  /// Any record as read from a dump (not necessarily a map).
  void add_record(const Value& record);
  /// The rows of `other`, after these.
  void append(const PricingRecords& other);
  void reserve(std::size_t rows);
  void clear();

  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }

  /// Whether record `index` is a map (every record but a damaged dump's).
  bool is_map(std::size_t index) const;
  PriceProvider provider(std::size_t index) const { return rows_[index].provider; }
  /// The numbers of a row; NaN when the cell is missing, empty or no number.
  double price(std::size_t index) const { return rows_[index].price; }
  double vcpu(std::size_t index) const { return shapes_[rows_[index].shape].vcpu; }
  double memory_gb(std::size_t index) const { return shapes_[rows_[index].shape].memory; }
  /// An id shared by the rows whose vCPU and memory cells are alike (same numbers, same
  /// forms), below `shape_count()`.
  std::uint32_t shape_id(std::size_t index) const { return rows_[index].shape; }
  std::size_t shape_count() const { return shapes_.size(); }
  /// The pool id of a text cell of a known text column, or `NO_TEXT` when the cell is
  /// missing, null or not a text.
  static constexpr std::uint32_t NO_TEXT = 0xFFFFFFFFu;
  std::uint32_t text_id(std::size_t index, PriceColumn column) const;
  std::string_view text(std::uint32_t id) const { return texts_[id]; }
  std::size_t text_count() const { return texts_.size(); }

  /// What a known cell of a record holds (a number beyond a double's exact integers, or an
  /// unsigned one, is an integer too; booleans, lists and maps are `Other`).
  enum class CellKind : std::uint8_t { Missing, Null, Integer, Real, Text, Other };
  CellKind cell_kind(std::size_t index, PriceColumn column) const;
  /// A known cell exactly as the record holds it; nothing when the key is missing.
  std::optional<Value> cell(std::size_t index, PriceColumn column) const;
  /// An id shared by the records that hold the same keys in the same order, all of them
  /// known columns; nothing for any other record.
  std::optional<std::uint16_t> known_layout(std::size_t index) const;

  /// The cell of `key` exactly as the record holds it; nothing when the key is missing
  /// (or the record is no map).
  std::optional<Value> cell(std::size_t index, std::string_view key) const;
  /// The keys of record `index` in order (none when it is no map).
  std::vector<std::string> keys(std::size_t index) const;
  /// Record `index` exactly as it was added.
  Value record(std::size_t index) const;
  Records to_records() const;

  /// Appends record `index` as `json::write_to` writes `record(index)` at `depth`. For
  /// one record; many are written faster through a `Writer`.
  void write_record(std::string& out, std::size_t index, const json::WriteOptions& options, int depth) const;

  /// Bytes held, roughly, by the rows, by the text pool with its index, and by the side
  /// tables (shapes, layouts, cells kept beside their rows).
  struct Footprint {
    std::size_t rows = 0;
    std::size_t texts = 0;
    std::size_t side = 0;
  };
  Footprint footprint() const;
  /// The whole of `footprint()`.
  std::size_t bytes_held() const;

  /// Writes records as `write_record` does, many in a row: each pooled text is escaped
  /// once, and each key with what comes before it is built once.
  class Writer;

  /// Builds rows from parse events, one record per top-level value it is handed: for
  /// readers that stream a list of records straight into the table.
  class Reader;

 private:
  struct Row {
    double price;
    std::uint32_t shape;
    std::uint32_t texts[4];  // Instance, Region, OS, SourceFile
    PriceProvider provider;
    std::uint8_t price_form;
    std::uint16_t layout;
  };
  static_assert(sizeof(Row) == 32, "a price row is meant to stay this small");
  // What a record holds beyond its row, for the few that do.
  struct Extra {
    std::vector<std::pair<std::string, Value>> unknown;  // keys no known column has, in order
    std::vector<std::pair<PriceColumn, Value>> cells;    // known cells of an unexpected kind
    Value whole;                                         // a record kept whole
  };
  struct Shape {
    double vcpu;
    double memory;
    std::uint8_t vcpu_form;
    std::uint8_t memory_form;
  };
  struct Pending;
  static constexpr std::uint16_t NO_LAYOUT = 0xFFFE;

  void add_pending(Pending& pending);
  std::uint32_t intern_text(std::string_view text);
  /// `intern_text` for the text column in row slot `slot`.
  std::uint32_t intern_column_text(std::size_t slot, std::string_view text);
  std::uint32_t intern_shape(const Shape& shape);
  std::uint16_t intern_layout(const std::string& layout);
  Value known_cell(std::size_t index, PriceColumn column) const;
  const Extra* extra(std::size_t index) const;

  std::vector<Row> rows_;
  std::deque<std::string> texts_;
  std::unordered_map<std::string_view, std::uint32_t> text_ids_;
  std::uint32_t recent_texts_[4] = {NO_TEXT, NO_TEXT, NO_TEXT, NO_TEXT};  // last id per text slot
  struct ShapeKey {
    std::uint64_t vcpu_bits;
    std::uint64_t memory_bits;
    std::uint16_t forms;
    bool operator==(const ShapeKey&) const = default;
  };
  struct ShapeKeyHash {
    std::size_t operator()(const ShapeKey& key) const;
  };
  std::vector<Shape> shapes_;
  std::unordered_map<ShapeKey, std::uint32_t, ShapeKeyHash> shape_ids_;
  std::uint16_t standard_layout_ = NO_LAYOUT;  // the id of the eight columns in order, once used
  std::vector<std::string> layouts_;  // each byte a known column, or UNKNOWN_KEY
  std::unordered_map<std::string, std::uint16_t> layout_ids_;
  std::unordered_map<std::uint32_t, Extra> extras_;
};

class PricingRecords::Writer {
 public:
  Writer(const PricingRecords& records, const json::WriteOptions& options, int depth);
  void write(std::string& out, std::size_t index);

 private:
  const std::string& literal(std::uint32_t id);
  void write_number(std::string& out, std::size_t index, double value, std::uint8_t form, PriceColumn column) const;

  const PricingRecords& records_;
  json::WriteOptions options_;
  int depth_;
  std::vector<std::string> literals_;  // by text id, each written when first needed
  std::string first_lead_, next_lead_;  // what comes before a record's first key, and before the others
  std::string first_key_[PRICE_COLUMNS], next_key_[PRICE_COLUMNS];
  std::string close_;
};

class PricingRecords::Reader {
 public:
  explicit Reader(PricingRecords& target);
  ~Reader();
  bool null();
  bool boolean(bool value);
  bool integer(std::int64_t value);
  bool unsigned_integer(std::uint64_t value);
  bool real(double value);
  bool string(std::string_view text);
  bool key(std::string_view text);
  bool start_object();
  bool end_object();
  bool start_array();
  bool end_array();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelvora::models
