#include "kelvora/models/pricing.hpp"

#include <fmt/format.h>

#include <cmath>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/text_forms.hpp"
#include "kelvora/models/record_builder.hpp"
#include "kelvora/models/record_reading.hpp"

namespace kelvora::models {

namespace {

std::optional<double> lenient_size(const Value* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_string() && value->get_ref<const std::string&>().empty()) return std::nullopt;
  return to_real(*value);
}

}  // namespace

NormalisedPricingRecord NormalisedPricingRecord::from_record(const Value& input) {
  const Value& row = detail::require_object(input, "pricing record");
  NormalisedPricingRecord r;
  r.provider =
      detail::required_text(detail::first_present(row, {"Provider", "provider"}), "provider");
  if (r.provider != "AWS" && r.provider != "Azure" && r.provider != "GCP")
    throw InvalidArgumentError(
        fmt::format("provider: expected one of AWS, Azure, GCP, got '{}'", r.provider));
  r.instance =
      detail::required_text(detail::first_present(row, {"Instance", "instance"}), "instance");
  r.vcpu = lenient_size(detail::first_present(row, {"vCPU", "vcpu"}));
  r.memory_gb = lenient_size(detail::first_present(row, {"MemoryGB", "memory_gb"}));
  r.region = detail::required_text(detail::first_present(row, {"Region", "region"}), "region");
  r.os = detail::text_or(detail::first_present(row, {"OS", "os"}), "os", "Unknown");
  const Value* price = detail::first_present(row, {"PricePerHourUSD", "price_per_hour_usd"});
  if (price == nullptr) throw InvalidArgumentError("price_per_hour_usd: field required");
  r.price_per_hour_usd = to_real(*price).value_or(0.0);
  r.source_file =
      detail::text_or(detail::first_present(row, {"SourceFile", "source_file"}), "source_file", "");
  return r;
}

Value NormalisedPricingRecord::to_record() const {
  Value r = object_with_capacity(8);
  append_member(r, "Provider", provider);
  append_member(r, "Instance", instance);
  append_member(r, "vCPU", detail::real_value(vcpu));
  append_member(r, "MemoryGB", detail::real_value(memory_gb));
  append_member(r, "Region", region);
  append_member(r, "OS", os);
  append_member(r, "PricePerHourUSD", price_per_hour_usd);
  append_member(r, "SourceFile", source_file);
  return r;
}

bool plausible_price(double usd_per_hour) {
  if (usd_per_hour == 0.0) return true;
  return std::isfinite(usd_per_hour) && usd_per_hour >= MIN_POSITIVE_PRICE_PER_HOUR_USD &&
         usd_per_hour <= MAX_PRICE_PER_HOUR_USD;
}

}  // namespace kelvora::models
