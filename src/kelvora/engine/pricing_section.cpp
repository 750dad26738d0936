#include "kelvora/engine/pricing_section.hpp"

#include "kelvora/engine/dump_list.hpp"

namespace kelvora::engine {

void write_pricing_section(std::string& out, const models::PricingRecords& records,
                           const json::WriteOptions& options, std::size_t flush_bytes,
                           const std::function<void(std::string&)>& flush) {
  models::PricingRecords::Writer writer(records, options, 2);
  write_dump_list(
      out, records.size(), [&](std::string& text, std::size_t i) { writer.write(text, i); }, flush_bytes, flush);
}

bool PricingSectionReader::start_array() {
  if (!started_) {
    started_ = true;
    depth_ = 1;
    return true;
  }
  ++depth_;
  return rows_.start_array();
}

bool PricingSectionReader::end_array() {
  if (--depth_ == 0) return true;
  return rows_.end_array();
}

bool PricingSectionReader::start_object() {
  ++depth_;
  return rows_.start_object();
}

bool PricingSectionReader::end_object() {
  --depth_;
  return rows_.end_object();
}

}  // namespace kelvora::engine
