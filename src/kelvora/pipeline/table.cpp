#include "kelvora/pipeline/table.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "kelvora/models/record_builder.hpp"

namespace kelvora::pipeline {

namespace {

struct ColumnKind {
  bool has_number = false;
  bool has_other = false;
  bool has_real = false;
  std::size_t filled = 0;
  bool numeric() const { return has_number && !has_other; }
};

}  // namespace

bool Table::has_column(std::string_view name) const {
  return std::find(columns_.begin(), columns_.end(), name) != columns_.end();
}

Table Table::from_records(const Records& records) {
  std::vector<std::string> columns;
  std::unordered_map<std::string, std::size_t> index;
  std::vector<ColumnKind> kinds;
  for (const auto& record : records) {
    if (!record.is_object()) continue;
    for (const auto& [key, value] : record.items()) {
      auto [it, added] = index.try_emplace(key, columns.size());
      if (added) {
        columns.push_back(key);
        kinds.emplace_back();
      }
      if (value.is_null()) continue;
      ColumnKind& kind = kinds[it->second];
      ++kind.filled;
      if (value.is_number())
        kind.has_number = true;
      else
        kind.has_other = true;
      if (value.is_number_float()) kind.has_real = true;
    }
  }

  Records rows;
  rows.reserve(records.size());
  for (const auto& record : records) {
    Value row = models::object_with_capacity(columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const auto found = record.find(columns[c]);
      // A numeric column holding a real or an empty (NaN) cell is a column of reals.
      const bool reals = kinds[c].numeric() && (kinds[c].has_real || kinds[c].filled < records.size());
      if (found != record.end() && !found->is_null())
        models::append_member(row, columns[c],
                              reals && found->is_number_integer() ? Value(found->get<double>()) : *found);
      else if (kinds[c].numeric())
        models::append_member(row, columns[c], std::numeric_limits<double>::quiet_NaN());
      else
        models::append_member(row, columns[c], nullptr);
    }
    rows.push_back(std::move(row));
  }
  return Table(std::move(columns), std::move(rows));
}

Value Table::to_array() const {
  Value array = Value::array();
  for (const auto& row : rows_) array.push_back(row);
  return array;
}

}  // namespace kelvora::pipeline
