#pragma once
// The on-demand EC2 prices of one price-list file in compact form: six texts per row, each
// kept once in a pool (a regional file repeats a few thousand distinct texts across tens of
// thousands of rows).

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelvora/core/value.hpp"

namespace kelvora::cloud::aws {

/// The six values of a raw AWS price record, in record order.
enum class PriceField : std::size_t { InstanceType, Os, VCpu, Memory, PricePerHour, Region };
inline constexpr std::size_t PRICE_FIELDS = 6;

/// The record keys, in record order.
inline constexpr std::array<std::string_view, PRICE_FIELDS> PRICE_RECORD_KEYS = {
    "InstanceType", "OS", "VCpu", "Memory", "PricePerHour", "Region"};

class PriceRows {
 public:
  using Row = std::array<std::uint32_t, PRICE_FIELDS>;

  void add(const std::array<std::string_view, PRICE_FIELDS>& values);
  std::size_t size() const { return rows_.size(); }
  std::string_view get(std::size_t row, PriceField field) const {
    return texts_[rows_[row][static_cast<std::size_t>(field)]];
  }
  /// Removes the rows whose `field` text `drop` says yes to, keeping the others in order;
  /// `drop` is asked once per distinct text. Returns the number of rows removed.
  std::size_t remove_rows_where(PriceField field, const std::function<bool(std::string_view)>& drop);
  /// Appends every row, in order, as a raw AWS price record.
  void append_records(Records& out) const;
  /// Bytes held, roughly (rows, pool texts, index).
  std::size_t bytes_held() const;

 private:
  std::uint32_t intern(std::string_view text);

  std::vector<Row> rows_;
  std::vector<std::string> texts_;
  std::unordered_map<std::string, std::uint32_t> index_;
};

/// A raw AWS price record from its six values.
Value normalise_record(std::string_view instance_type, std::string_view os, std::string_view vcpu,
                       std::string_view memory, std::string_view price, std::string_view region);

}  // namespace kelvora::cloud::aws
