#include "kelvora/cloud/aws/price_rows.hpp"

namespace kelvora::cloud::aws {

void PriceRows::add(const std::array<std::string_view, PRICE_FIELDS>& values) {
  Row row{};
  for (std::size_t i = 0; i < PRICE_FIELDS; ++i) row[i] = intern(values[i]);
  rows_.push_back(row);
}

std::uint32_t PriceRows::intern(std::string_view text) {
  // Lookups by view would need a transparent hash; the key copy is only made on a miss
  // in the common case thanks to the small-string buffer.
  std::string key(text);
  const auto [it, added] = index_.try_emplace(std::move(key), static_cast<std::uint32_t>(texts_.size()));
  if (added) texts_.emplace_back(text);
  return it->second;
}

std::size_t PriceRows::remove_rows_where(PriceField field, const std::function<bool(std::string_view)>& drop) {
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

void PriceRows::append_records(Records& out) const {
  out.reserve(out.size() + rows_.size());
  for (const auto& row : rows_)
    out.push_back(normalise_record(texts_[row[0]], texts_[row[1]], texts_[row[2]], texts_[row[3]], texts_[row[4]],
                                   texts_[row[5]]));
}

std::size_t PriceRows::bytes_held() const {
  std::size_t bytes = rows_.capacity() * sizeof(Row);
  for (const auto& text : texts_) bytes += sizeof(std::string) + text.capacity() + 1;
  // An unordered_map node holds the key, the value and a link; the buckets a pointer each.
  bytes += index_.size() * (sizeof(std::string) + sizeof(std::uint32_t) + 2 * sizeof(void*)) +
           index_.bucket_count() * sizeof(void*);
  return bytes;
}

Value normalise_record(std::string_view instance_type, std::string_view os, std::string_view vcpu,
                       std::string_view memory, std::string_view price, std::string_view region) {
  Value record = Value::object();
  auto& members = static_cast<Value::object_t::Container&>(record.get_ref<Value::object_t&>());
  members.reserve(PRICE_FIELDS);
  const std::string_view values[] = {instance_type, os, vcpu, memory, price, region};
  for (std::size_t i = 0; i < PRICE_FIELDS; ++i)
    members.emplace_back(std::string(PRICE_RECORD_KEYS[i]), Value(std::string(values[i])));
  return record;
}

}  // namespace kelvora::cloud::aws
