#include "kelvora/pipeline/table.hpp"

#include <gtest/gtest.h>

#include "kelvora/core/json_io.hpp"

namespace kelvora::pipeline {
namespace {

TEST(Table, ColumnsInFirstAppearanceOrderAndEmptyCellsByColumnKind) {
  const Records records = {
      json::parse(R"({"name": "a", "price": 1, "flag": true})"),
      json::parse(R"({"price": null, "extra": "x", "name": "b"})"),
      json::parse(R"({"name": null, "flag": false})"),
  };
  const Table table = Table::from_records(records);
  EXPECT_EQ(table.columns(), (std::vector<std::string>{"name", "price", "flag", "extra"}));
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(json::write(table.to_array(), {.indent = -1}),
            R"([{"name": "a", "price": 1.0, "flag": true, "extra": null}, )"
            R"({"name": "b", "price": NaN, "flag": null, "extra": "x"}, )"
            R"({"name": null, "price": NaN, "flag": false, "extra": null}])");
  EXPECT_TRUE(table.has_column("extra"));
  EXPECT_FALSE(table.has_column("missing"));
}

TEST(Table, IntegersStayIntegersOnlyInAllIntegerColumns) {
  // As in any numeric table, one real or one empty (NaN) cell makes the column real.
  const Table mixed = Table::from_records({json::parse(R"({"v": 2, "n": 1, "t": 3})"),
                                           json::parse(R"({"v": 2.0, "n": 2, "t": "x"})"),
                                           json::parse(R"({"n": 3, "t": 4})")});
  EXPECT_TRUE(mixed.row(0)["v"].is_number_float());
  EXPECT_EQ(mixed.row(0)["v"].get<double>(), 2.0);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(mixed.row(i)["n"].is_number_integer());
  EXPECT_TRUE(mixed.row(0)["t"].is_number_integer());  // not numeric: cells as they are
  const Table with_gap = Table::from_records({json::parse(R"({"v": 2})"), json::parse(R"({"w": 1})")});
  EXPECT_TRUE(with_gap.row(0)["v"].is_number_float());
}

TEST(Table, TakeRowsEmptiesTheTable) {
  Table table = Table::from_records({json::parse(R"({"a": 1})")});
  const Records rows = table.take_rows();
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_TRUE(table.empty());
  EXPECT_TRUE(Table::from_records({}).columns().empty());
}

}  // namespace
}  // namespace kelvora::pipeline
