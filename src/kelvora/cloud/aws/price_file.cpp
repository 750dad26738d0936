#include "kelvora/cloud/aws/price_file.hpp"

namespace kelvora::cloud::aws {

namespace {

// Depths (open containers) of the places read, counted from the document's root object.
constexpr std::size_t SECTION_DEPTH = 1;     // {"products": …, "terms": …}
constexpr std::size_t PRODUCT_DEPTH = 3;     // products.<code>.{…}
constexpr std::size_t ATTRIBUTE_DEPTH = 4;   // products.<code>.attributes.{…}
constexpr std::size_t TERM_SKU_DEPTH = 4;    // terms.OnDemand.<code>.{…}
constexpr std::size_t PRICE_DEPTH = 8;       // ….<term>.priceDimensions.<rate>.pricePerUnit.{USD}

constexpr std::string_view COMPUTE_INSTANCE = "Compute Instance";

// A size's row is the price a VM of it is billed when it runs: on shared hardware, not a
// capacity reservation, with no software bundled and the licence its system comes with.
// The other rows (Dedicated, reserved capacity, SQL Server bundles, bring-your-own-licence)
// are priced otherwise, and being cheaper or dearer they must not stand for the size. A file
// that leaves an attribute out keeps the row.
constexpr std::string_view SHARED_TENANCY = "Shared";
constexpr std::string_view CAPACITY_USED = "Used";
constexpr std::string_view NO_SOFTWARE = "NA";

template <typename Product>
bool billed_as_run(const Product& product) {
  const auto is = [](const std::string& value, std::string_view wanted) { return value.empty() || value == wanted; };
  return is(product.tenancy, SHARED_TENANCY) && is(product.capacity, CAPACITY_USED) &&
         is(product.software, NO_SOFTWARE) && is(product.licence, licence_model_of(product.os));
}

}  // namespace

std::string_view licence_model_of(std::string_view os) {
  return os == "Windows" ? "License Included" : "No License required";
}

PriceFileFilter::PriceFileFilter(std::string region_code, const std::atomic<bool>* cancelled)
    : region_code_(std::move(region_code)), cancelled_(cancelled) {}

bool PriceFileFilter::open() {
  ++depth_;
  if (keys_.size() < depth_) keys_.resize(depth_);
  keys_[depth_ - 1].clear();
  return true;
}

bool PriceFileFilter::key(std::string_view text) {
  keys_[depth_ - 1].assign(text);
  if (depth_ == SECTION_DEPTH) {
    section_ = text == "products" ? Section::Products : text == "terms" ? Section::Terms : Section::Other;
  } else if (depth_ == SECTION_DEPTH + 1 && section_ == Section::Terms) {
    on_demand_ = text == "OnDemand";
  }
  return true;
}

bool PriceFileFilter::start_object() {
  open();
  if (depth_ == PRODUCT_DEPTH && section_ == Section::Products) {
    if (!go_on()) return false;
    current_ = Product{};
    current_.code = keys_[1];
    family_.clear();
  } else if (depth_ == TERM_SKU_DEPTH && section_ == Section::Terms && on_demand_) {
    if (!go_on()) return false;
    const std::string& code = keys_[2];
    price_target_ = nullptr;
    if (const auto it = kept_index_.find(code); it != kept_index_.end())
      price_target_ = &kept_[it->second].prices;
    else if (!products_done_)
      price_target_ = &early_prices_[code];
  }
  return true;
}

bool PriceFileFilter::end_object() {
  if (section_ == Section::Products) {
    if (depth_ == PRODUCT_DEPTH) close_product();
    if (depth_ == PRODUCT_DEPTH - 1) products_done_ = true;
  } else if (section_ == Section::Terms && depth_ == TERM_SKU_DEPTH) {
    price_target_ = nullptr;
  }
  --depth_;
  return true;
}

bool PriceFileFilter::string(std::string_view text) {
  if (section_ == Section::Products) {
    if (depth_ == PRODUCT_DEPTH) {
      if (keys_[2] == "productFamily") family_.assign(text);
    } else if (depth_ == ATTRIBUTE_DEPTH && keys_[2] == "attributes") {
      const std::string& name = keys_[3];
      if (name == "instanceType") current_.instance_type.assign(text);
      else if (name == "operatingSystem") current_.os.assign(text);
      else if (name == "vcpu") current_.vcpu.assign(text);
      else if (name == "memory") current_.memory.assign(text);
      else if (name == "location") current_.location.assign(text);
      else if (name == "tenancy") current_.tenancy.assign(text);
      else if (name == "capacitystatus") current_.capacity.assign(text);
      else if (name == "preInstalledSw") current_.software.assign(text);
      else if (name == "licenseModel") current_.licence.assign(text);
    }
  } else if (depth_ == PRICE_DEPTH && price_target_ != nullptr && !text.empty() && keys_[7] == "USD" &&
             keys_[6] == "pricePerUnit" && keys_[4] == "priceDimensions") {
    price_target_->emplace_back(text);
  }
  return true;
}

void PriceFileFilter::close_product() {
  if (family_ != COMPUTE_INSTANCE || current_.instance_type.empty() ||
      (current_.os != "Linux" && current_.os != "Windows") || !billed_as_run(current_))
    return;
  if (kept_index_.count(current_.code) != 0) return;  // a repeated product code keeps its first entry
  if (const auto it = early_prices_.find(current_.code); it != early_prices_.end()) {
    current_.prices = std::move(it->second);
    early_prices_.erase(it);
  }
  kept_index_.emplace(current_.code, kept_.size());
  kept_.push_back(std::move(current_));
}

PriceRows PriceFileFilter::finish() {
  PriceRows rows;
  for (const auto& product : kept_) {
    const std::string_view region = product.location.empty() ? std::string_view(region_code_) : product.location;
    const std::string_view vcpu = product.vcpu.empty() ? "N/A" : std::string_view(product.vcpu);
    const std::string_view memory = product.memory.empty() ? "N/A" : std::string_view(product.memory);
    for (const auto& price : product.prices)
      rows.add({product.instance_type, product.os, vcpu, memory, price, region});
  }
  return rows;
}

PriceRows read_price_file(json::ByteSource& source, const std::string& region_code,
                          const std::atomic<bool>* cancelled) {
  PriceFileFilter filter(region_code, cancelled);
  json::parse_events(source, filter);
  return filter.finish();
}

}  // namespace kelvora::cloud::aws
