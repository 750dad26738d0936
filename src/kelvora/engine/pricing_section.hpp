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
class PricingSectionReader {
 public:
  explicit PricingSectionReader(models::PricingRecords& target) : rows_(target) {}

  /// Handles one event; `finished()` turns true with the list's closing bracket.
  bool start_array();
  bool end_array();
  bool start_object();
  bool end_object();
  models::PricingRecords::Reader& rows() { return rows_; }
  bool finished() const { return depth_ == 0 && started_; }

 private:
  models::PricingRecords::Reader rows_;
  int depth_ = 0;
  bool started_ = false;
};

}  // namespace kelvora::engine
