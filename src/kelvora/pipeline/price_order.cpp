#include "kelvora/pipeline/price_order.hpp"

#include <array>
#include <bit>
#include <cstddef>

namespace kelvora::pipeline {
namespace {

constexpr unsigned DIGIT_BITS = 11;  // six passes over 64 bits; the counts stay in cache
constexpr std::size_t BUCKETS = std::size_t{1} << DIGIT_BITS;
constexpr unsigned PASSES = (64 + DIGIT_BITS - 1) / DIGIT_BITS;

std::size_t digit(double price, unsigned pass) {
  return (std::bit_cast<std::uint64_t>(price) >> (pass * DIGIT_BITS)) & (BUCKETS - 1);
}

}  // namespace

void stable_sort_by_price(PricedRows& entries) {
  const std::size_t count = entries.size();
  if (count < 2) return;
  std::vector<std::array<std::size_t, BUCKETS>> counts(PASSES);
  for (auto& c : counts) c.fill(0);
  for (const auto& entry : entries)
    for (unsigned pass = 0; pass < PASSES; ++pass) ++counts[pass][digit(entry.first, pass)];

  PricedRows spare(count);
  PricedRows* from = &entries;
  PricedRows* to = &spare;
  for (unsigned pass = 0; pass < PASSES; ++pass) {
    auto& c = counts[pass];
    // A digit all prices share leaves the order as it is.
    if (c[digit(from->front().first, pass)] == count) continue;
    std::size_t start = 0;
    for (auto& bucket : c) start += std::exchange(bucket, start);
    for (const auto& entry : *from) (*to)[c[digit(entry.first, pass)]++] = entry;
    std::swap(from, to);
  }
  if (from != &entries) entries.swap(spare);
}

}  // namespace kelvora::pipeline
