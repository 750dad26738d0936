#include "kelvora/pipeline/price_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

namespace kelvora::pipeline {
namespace {

PricedRows numbered(const std::vector<double>& prices) {
  PricedRows rows;
  for (std::uint32_t i = 0; i < prices.size(); ++i) rows.emplace_back(prices[i], i);
  return rows;
}

PricedRows comparison_sorted(PricedRows rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST(PriceOrder, SortsAsAComparisonSortWouldOverTheWholeRangeOfPrices) {
  const double inf = std::numeric_limits<double>::infinity();
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double largest = std::numeric_limits<double>::max();
  const std::vector<std::vector<double>> cases = {
      {},
      {0.5},
      {2.0, 1.0},
      {0.1, 0.1, 0.1},  // every digit shared: nothing moves
      {inf, 1e300, largest, 0.0416, tiny, 1e-300, 0.0416, 1.0000000000000002, 1.0, inf, 0.5, 3.0},
  };
  for (const auto& prices : cases) {
    PricedRows rows = numbered(prices);
    stable_sort_by_price(rows);
    EXPECT_EQ(rows, comparison_sorted(numbered(prices))) << prices.size() << " prices";
  }

  // A table-sized run: many prices repeated (as regions repeat a size's price), the rest spread
  // out.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> spread(1e-4, 50.0);
  std::vector<double> prices;
  for (int i = 0; i < 50000; ++i)
    prices.push_back(i % 3 == 0 ? 0.096 * (1 + i % 17) : spread(random));
  PricedRows rows = numbered(prices);
  stable_sort_by_price(rows);
  EXPECT_EQ(rows, comparison_sorted(numbered(prices)));
}

TEST(PriceOrder, EqualPricesKeepTheOrderTheyCameIn) {
  PricedRows rows = {{3.0, 9}, {1.0, 4}, {3.0, 2}, {1.0, 7}, {2.0, 0}, {1.0, 1}};
  stable_sort_by_price(rows);
  EXPECT_EQ(rows, (PricedRows{{1.0, 4}, {1.0, 7}, {1.0, 1}, {2.0, 0}, {3.0, 9}, {3.0, 2}}));
}

}  // namespace
}  // namespace kelvora::pipeline
