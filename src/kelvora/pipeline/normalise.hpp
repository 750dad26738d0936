#pragma once
// Price normalisation: each cloud's raw price records become unified pricing records with
// the eight columns Provider, Instance, vCPU, MemoryGB, Region, OS, PricePerHourUSD,
// SourceFile (prices in USD per hour, memory in GiB).
//
// A record that lacks what a row needs is skipped silently (only the per-call count is
// logged); a list entry that is not a map fails the whole call. A record whose price reads
// as a number no catalogue holds is dropped too, counted once per call.

#include <filesystem>
#include <optional>
#include <string_view>

#include "kelvora/core/value.hpp"
#include "kelvora/models/aws_price_rows.hpp"
#include "kelvora/models/pricing.hpp"
#include "kelvora/models/pricing_records.hpp"

namespace kelvora::pipeline {

inline constexpr const char* AWS_SOURCE = "aws_pricing_api";
inline constexpr const char* AZURE_SOURCE = "azure_pricing_api";
inline constexpr const char* GCP_SOURCE = "gcp_billing_catalog";

// The price bounds live with the price records, where the cloud adapters read them too.
using models::MAX_PRICE_PER_HOUR_USD;
using models::MIN_POSITIVE_PRICE_PER_HOUR_USD;
using models::plausible_price;

/// Raw AWS records (`InstanceType`, `OS`, `VCpu`, `Memory`, `PricePerHour`, `Region`).
/// Skips records without an instance type or a readable price. Logs
/// "aws_live_records_normalised" with `records`.
///
/// Every normaliser and loader drops records whose price is not `plausible_price` and
/// then logs "pricing_rows_dropped" (warning) once, with `source` (the `SourceFile` the
/// rows would carry) and `dropped`.
Records normalise_aws_live_records(const Records& records);

/// The same rules over raw AWS price rows as fetched, straight into the price table.
models::PricingRecords normalise_aws_live_rows(const models::AwsPriceRows& rows);

/// Raw Azure retail-price records after size enrichment. Skips records without `vCPU` or
/// `MemoryGB` (size unknown), without a name, or without a price (`unitPrice` unless it
/// is null or 0, else `retailPrice`). `OS` is `operatingSystem`; when that is empty (the
/// retail API never sends it) "Windows" if `productName` contains "windows" in any case,
/// else "Linux" if `productName` is given, else "Unknown". Logs
/// "azure_live_records_normalised" with `records`.
models::PricingRecords normalise_azure_live_rows(const Records& records);
/// `normalise_azure_live_rows` as records.
Records normalise_azure_live_records(const Records& records);

/// Raw GCP billing-catalog records; rows carry no size and OS "Linux". Logs
/// "gcp_live_records_normalised" with `records`.
models::PricingRecords normalise_gcp_live_rows(const Records& records);
/// `normalise_gcp_live_rows` as records.
Records normalise_gcp_live_records(const Records& records);

/// AWS rows, then Azure rows, then GCP rows, each in its own order; nothing merged or
/// removed. Logs "pricing_normalised" with `total`, `aws`, `azure`, `gcp`.
models::PricingRecords normalise_pricing(models::PricingRecords aws_rows, const models::PricingRecords& azure_rows,
                                         const models::PricingRecords& gcp_rows);
models::PricingRecords normalise_pricing(const Records& aws_records, const Records& azure_records,
                                         const std::optional<Records>& gcp_records = std::nullopt);
models::PricingRecords normalise_pricing(const Records& aws_records, const Records& azure_records,
                                         const Records& gcp_records);

/// The memory of an AWS catalogue entry in GiB: the first word of "16 GiB" read as a
/// number (the unit is not checked); nullopt for null, the empty text, "N/A" or anything
/// whose first word is not a number.
std::optional<double> parse_memory_gb_aws(const Value& mem);

/// Writes the records as CSV (header of the eight columns, CRLF line ends): texts as they
/// are, null empty, numbers in shortest round-trip form. A record with a key outside the
/// eight columns is refused (InvalidArgumentError) and nothing is written. Logs
/// "normalised_csv_written" with `path` and `records`.
void write_normalised_csv(const Records& records, const std::filesystem::path& path);

/// Reads a JSON list of raw AWS (Azure) price records from a file and normalises it by
/// the AWS (Azure) rules, with the file's name as `SourceFile`. Logs "aws_pricing_loaded"
/// ("azure_pricing_loaded") with `records` and `source`.
Records load_aws_pricing(const std::filesystem::path& path);
Records load_azure_pricing(const std::filesystem::path& path);

}  // namespace kelvora::pipeline
