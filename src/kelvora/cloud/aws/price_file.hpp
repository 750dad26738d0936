#pragma once
// Reads an EC2 price-list file while it arrives and keeps only what can become a record:
// the Linux and Windows "Compute Instance" products' four attributes and their on-demand
// prices. Products come first in the file and terms after them, in another order; the
// rows still come out as products in file order, each with its prices in file order.

#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelvora/cloud/aws/price_rows.hpp"
#include "kelvora/core/json_io.hpp"

namespace kelvora::cloud::aws {

class PriceFileFilter final : public json::EventHandler {
 public:
  /// `region_code` stands in for products without a location; a raised `cancelled` stops
  /// the parse at the next product or term.
  explicit PriceFileFilter(std::string region_code, const std::atomic<bool>* cancelled = nullptr);

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool integer(std::int64_t) override { return true; }
  bool unsigned_integer(std::uint64_t) override { return true; }
  bool real(double) override { return true; }
  bool string(std::string_view text) override;
  bool key(std::string_view text) override;
  bool start_object() override;
  bool end_object() override;
  bool start_array() override { return open(); }
  bool end_array() override {
    --depth_;
    return true;
  }

  /// The rows of the whole file (call once, after the parse).
  PriceRows finish();

 private:
  enum class Section { Other, Products, Terms };
  struct Product {
    std::string code;
    std::string instance_type, os, vcpu, memory, location;
    std::string tenancy, capacity, software, licence;  ///< empty where the file leaves them out
    std::vector<std::string> prices;
  };

  bool open();
  bool go_on() const { return cancelled_ == nullptr || !cancelled_->load(std::memory_order_relaxed); }
  void close_product();

  std::string region_code_;
  const std::atomic<bool>* cancelled_;
  std::vector<std::string> keys_;  // keys_[d]: the current key inside the container at depth d + 1
  std::size_t depth_ = 0;
  Section section_ = Section::Other;
  bool on_demand_ = false;
  bool products_done_ = false;

  Product current_;
  std::string family_;
  std::vector<Product> kept_;
  std::unordered_map<std::string, std::size_t> kept_index_;
  // Prices of products not seen yet, for files that put terms before products.
  std::unordered_map<std::string, std::vector<std::string>> early_prices_;
  std::vector<std::string>* price_target_ = nullptr;
};

/// The `licenseModel` of the price rows a VM of `os` ("Linux" or "Windows") is billed by:
/// the licence the system comes with.
std::string_view licence_model_of(std::string_view os);

/// Parses one price-list file from `source` into its rows. Throws `JsonParseError` for a
/// body that is not a complete JSON document and whatever `source` throws.
PriceRows read_price_file(json::ByteSource& source, const std::string& region_code,
                          const std::atomic<bool>* cancelled = nullptr);

}  // namespace kelvora::cloud::aws
