#include "kelvora/pipeline/table.hpp"

#include <gtest/gtest.h>

#include "kelvora/core/json.hpp"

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
            R"([{"name": "a", "price": 1, "flag": true, "extra": null}, )"
            R"({"name": "b", "price": NaN, "flag": null, "extra": "x"}, )"
            R"({"name": null, "price": NaN, "flag": false, "extra": null}])");
  EXPECT_TRUE(table.has_column("extra"));
  EXPECT_FALSE(table.has_column("missing"));
}

TEST(Table, KeepsIntegersAndRealsApart) {
  const Table table =
      Table::from_records({json::parse(R"({"v": 2})"), json::parse(R"({"v": 2.0})")});
  EXPECT_TRUE(table.row(0)["v"].is_number_integer());
  EXPECT_TRUE(table.row(1)["v"].is_number_float());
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
