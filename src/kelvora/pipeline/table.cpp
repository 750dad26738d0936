#include "kelvora/pipeline/table.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace kelvora::pipeline {

namespace {

struct ColumnKind {
  bool has_number = false;
  bool has_other = false;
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
      if (value.is_number())
        kinds[it->second].has_number = true;
      else
        kinds[it->second].has_other = true;
    }
  }

  Records rows;
  rows.reserve(records.size());
  for (const auto& record : records) {
    Value row = Value::object();
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const auto found = record.is_object() ? record.find(columns[c]) : record.end();
      if (found != record.end() && !found->is_null())
        row[columns[c]] = *found;
      else if (kinds[c].numeric())
        row[columns[c]] = std::numeric_limits<double>::quiet_NaN();
      else
        row[columns[c]] = nullptr;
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
