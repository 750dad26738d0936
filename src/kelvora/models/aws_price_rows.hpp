#pragma once
// The on-demand EC2 prices of AWS price-list files as read, before normalisation: six texts
// per row, each kept once in a pool (a regional file repeats a few thousand distinct texts
// across tens of thousands of rows).

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvora::models {

/// The six values of a raw AWS price record, in record order.
enum class AwsPriceField : std::size_t { InstanceType, Os, VCpu, Memory, PricePerHour, Region };
inline constexpr std::size_t AWS_PRICE_FIELDS = 6;

/// The raw record keys, in record order.
inline constexpr std::array<std::string_view, AWS_PRICE_FIELDS> AWS_PRICE_RECORD_KEYS = {
    "InstanceType", "OS", "VCpu", "Memory", "PricePerHour", "Region"};

class AwsPriceRows {
 public:
  using Row = std::array<std::uint32_t, AWS_PRICE_FIELDS>;

  AwsPriceRows() = default;
  /// Rows over an existing pool, as a stored image gives them back; every id of `rows`
  /// must name a text of `texts` (the caller checks).
  AwsPriceRows(std::vector<std::string> texts, std::vector<Row> rows);

  void add(const std::array<std::string_view, AWS_PRICE_FIELDS>& values);
  /// The rows of `other`, after these.
  void append(const AwsPriceRows& other);
  void reserve(std::size_t rows) { rows_.reserve(rows); }

  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  std::string_view get(std::size_t row, AwsPriceField field) const {
    return texts_[rows_[row][static_cast<std::size_t>(field)]];
  }
  /// The pool id of a cell; ids are dense, below `text_count()`.
  std::uint32_t id(std::size_t row, AwsPriceField field) const { return rows_[row][static_cast<std::size_t>(field)]; }
  std::string_view text(std::uint32_t id) const { return texts_[id]; }
  std::size_t text_count() const { return texts_.size(); }
  const std::vector<Row>& rows() const { return rows_; }
  const std::vector<std::string>& texts() const { return texts_; }

  /// Removes the rows whose `field` text `drop` says yes to, keeping the others in order;
  /// `drop` is asked once per distinct text. Returns the number of rows removed.
  std::size_t remove_rows_where(AwsPriceField field, const std::function<bool(std::string_view)>& drop);
  /// Bytes held, roughly (rows, pool texts, index).
  std::size_t bytes_held() const;

 private:
  std::uint32_t intern(std::string_view text);

  std::vector<Row> rows_;
  std::vector<std::string> texts_;
  // Built on the first `add` after a pool was handed in whole: a table read back from disk
  // is usually only read.
  std::unordered_map<std::string, std::uint32_t> index_;
};

}  // namespace kelvora::models
