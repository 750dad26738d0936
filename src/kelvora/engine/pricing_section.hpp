#pragma once
// The `pricing_records` section of the scan dump: written straight from the price rows,
// read straight into them from parse events.

#include <functional>
#include <string>

#include "kelvora/core/json_io.hpp"
#include "kelvora/models/pricing_records.hpp"

namespace kelvora::engine {

/// Appends the section's list (after its key) at the dump's nesting; `flush`, when given,
/// is handed the text whenever it has grown past `flush_bytes`.
void write_pricing_section(std::string& out, const models::PricingRecords& records,
                           const json::WriteOptions& options, std::size_t flush_bytes,
                           const std::function<void(std::string&)>& flush);

/// Takes the events of the section's list, from its opening bracket to its closing one.
class PricingSectionReader : public json::EventHandler {
 public:
  explicit PricingSectionReader(models::PricingRecords& target) : rows_(target) {}

  bool null() override { return rows_.null(); }
  bool boolean(bool value) override { return rows_.boolean(value); }
  bool integer(std::int64_t value) override { return rows_.integer(value); }
  bool unsigned_integer(std::uint64_t value) override { return rows_.unsigned_integer(value); }
  bool real(double value) override { return rows_.real(value); }
  bool string(std::string_view text) override { return rows_.string(text); }
  bool key(std::string_view text) override { return rows_.key(text); }
  bool start_array() override;
  bool end_array() override;
  bool start_object() override;
  bool end_object() override;

  /// True once the list's closing bracket was read.
  bool finished() const { return depth_ == 0 && started_; }
  /// True inside the list but in none of its rows.
  bool between_rows() const { return depth_ == 1; }

 private:
  models::PricingRecords::Reader rows_;
  int depth_ = 0;
  bool started_ = false;
};

}  // namespace kelvora::engine
