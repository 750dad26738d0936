#include "kelvora/models/aws_price_rows.hpp"

namespace kelvora::models {

AwsPriceRows::AwsPriceRows(std::vector<std::string> texts, std::vector<Row> rows)
    : rows_(std::move(rows)), texts_(std::move(texts)) {}

void AwsPriceRows::add(const std::array<std::string_view, AWS_PRICE_FIELDS>& values) {
  Row row{};
  for (std::size_t i = 0; i < AWS_PRICE_FIELDS; ++i) row[i] = intern(values[i]);
  rows_.push_back(row);
}

void AwsPriceRows::append(const AwsPriceRows& other) {
  if (rows_.empty() && texts_.empty()) {
    *this = other;
    return;
  }
  std::vector<std::uint32_t> mapped(other.texts_.size());
  for (std::uint32_t id = 0; id < other.texts_.size(); ++id) mapped[id] = intern(other.texts_[id]);
  rows_.reserve(rows_.size() + other.rows_.size());
  for (const auto& row : other.rows_) {
    Row copy{};
    for (std::size_t i = 0; i < AWS_PRICE_FIELDS; ++i) copy[i] = mapped[row[i]];
    rows_.push_back(copy);
  }
}

std::uint32_t AwsPriceRows::intern(std::string_view text) {
  if (index_.size() != texts_.size()) {
    index_.clear();
    for (std::uint32_t id = 0; id < texts_.size(); ++id) index_.emplace(texts_[id], id);
  }
  // Lookups by view would need a transparent hash; the key copy is only made on a miss
  // in the common case thanks to the small-string buffer.
  std::string key(text);
  const auto [it, added] = index_.try_emplace(std::move(key), static_cast<std::uint32_t>(texts_.size()));
  if (added) texts_.emplace_back(text);
  return it->second;
}

std::size_t AwsPriceRows::remove_rows_where(AwsPriceField field, const std::function<bool(std::string_view)>& drop) {
  const auto column = static_cast<std::size_t>(field);
  // Verdict per pool text: 0 not asked yet, 1 keep, 2 drop.
  std::vector<std::uint8_t> verdict(texts_.size(), 0);
  const auto before = rows_.size();
  std::erase_if(rows_, [&](const Row& row) {
    std::uint8_t& seen = verdict[row[column]];
    if (seen == 0) seen = drop(texts_[row[column]]) ? 2 : 1;
    return seen == 2;
  });
  return before - rows_.size();
}

std::size_t AwsPriceRows::bytes_held() const {
  std::size_t bytes = rows_.capacity() * sizeof(Row);
  for (const auto& text : texts_) bytes += sizeof(std::string) + (text.size() < sizeof(std::string) ? 0 : text.capacity() + 1);
  // An unordered_map node holds the key, the value and a link; the buckets a pointer each.
  bytes += index_.size() * (sizeof(std::string) + sizeof(std::uint32_t) + 2 * sizeof(void*)) +
           index_.bucket_count() * sizeof(void*);
  return bytes;
}

}  // namespace kelvora::models
