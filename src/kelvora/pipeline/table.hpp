#pragma once
// A table: named columns and rows, as the pipeline's stages pass profiles and candidate
// sets to each other.
//
// Every row is a record holding every column, in column order. An empty cell is NaN in a
// numeric column and null in any other column, so "the cell is empty" and "the table has
// no such column" stay different things: a row lacking a key means the column is absent.

#include <string>
#include <string_view>
#include <vector>

#include "kelvora/core/value.hpp"

namespace kelvora::pipeline {

class Table {
 public:
  Table() = default;
  /// Takes rows that already hold exactly `columns`, in order (not checked).
  Table(std::vector<std::string> columns, Records rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}

  /// One column per key in order of first appearance, one row per record. A column is
  /// numeric when every non-null cell in it is a number (booleans are not) and at least
  /// one is; a missing or null cell is then NaN. Elsewhere it is null.
  static Table from_records(const Records& records);

  const std::vector<std::string>& columns() const { return columns_; }
  bool has_column(std::string_view name) const;
  const Records& rows() const { return rows_; }
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const Value& row(std::size_t index) const { return rows_[index]; }

  /// The rows as records (cells native; empty numeric cells NaN), leaving the table empty.
  Records take_rows() { return std::move(rows_); }
  /// The rows as one array value.
  Value to_array() const;

  bool operator==(const Table&) const = default;

 private:
  std::vector<std::string> columns_;
  Records rows_;
};

}  // namespace kelvora::pipeline
