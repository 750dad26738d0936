#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace kelvora::pipeline {

/// (price, row) pairs of a price table.
using PricedRows = std::vector<std::pair<double, std::uint32_t>>;

/// Sorts by price, cheapest first, keeping the given order among equal prices: for rows
/// given in ascending order the result is exactly `std::sort`'s. Every price must be above
/// zero (infinity allowed, NaN not). A radix sort on the prices' bits, which for positive
/// doubles order as their values do: a worldwide table of millions of rows sorts in a
/// fraction of a comparison sort's time.
void stable_sort_by_price(PricedRows& entries);

}  // namespace kelvora::pipeline
