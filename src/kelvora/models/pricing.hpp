#pragma once
// Typed form of one unified pricing record.

#include <optional>
#include <string>
#include <string_view>

#include "kelvora/core/value.hpp"

namespace kelvora::models {

/// Column names of the unified price table, in order.
inline constexpr const char* PRICING_FIELDNAMES[] = {
    "Provider", "Instance", "vCPU", "MemoryGB", "Region", "OS", "PricePerHourUSD", "SourceFile",
};

/// Start of the `SourceFile` of a Google machine-type row derived from catalogue rates.
inline constexpr std::string_view GCP_MACHINE_TYPE_SOURCE_PREFIX = "gcp_machine_type:";

/// Hourly prices above this are corrupt values: the dearest VM offer of any of the three
/// clouds costs a few hundred dollars an hour.
inline constexpr double MAX_PRICE_PER_HOUR_USD = 10000.0;
/// Positive hourly prices below this are corrupt values (a denormal, a unit mix-up), not
/// offers: the cheapest real VM price is about a tenth of a cent an hour. Zero is no such
/// value: catalogues list free entries as exactly 0.
inline constexpr double MIN_POSITIVE_PRICE_PER_HOUR_USD = 1e-9;

/// True for a price a catalogue can hold: exactly zero, or finite and between
/// `MIN_POSITIVE_PRICE_PER_HOUR_USD` and `MAX_PRICE_PER_HOUR_USD`.
bool plausible_price(double usd_per_hour);

struct NormalisedPricingRecord {
  std::string provider;  ///< "AWS", "Azure" or "GCP"
  std::string instance;
  std::optional<double> vcpu;
  std::optional<double> memory_gb;
  std::string region;
  std::string os = "Unknown";
  double price_per_hour_usd = 0.0;  ///< USD per hour
  std::string source_file;

  /// Reads a row whose keys are either the column names (`Provider`, `vCPU`, …) or the
  /// field names (`provider`, `vcpu`, …). `vcpu`/`memory_gb`: null or the empty text
  /// give null, anything unreadable as a number too; the price reads as 0.0 when it is
  /// not a number. A missing provider, instance, region or price, or an unknown provider,
  /// is an `InvalidArgumentError`.
  static NormalisedPricingRecord from_record(const Value& row);
  /// The eight columns in order (null for an unknown size).
  Value to_record() const;
};

}  // namespace kelvora::models
