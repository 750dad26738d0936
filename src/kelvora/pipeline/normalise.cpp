#include "kelvora/pipeline/normalise.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/core/text_forms.hpp"
#include "kelvora/models/record_builder.hpp"
#include "kelvora/pipeline/csv.hpp"

namespace kelvora::pipeline {

namespace {

const log::Logger logger{"kelvora.pipeline.normalise"};

const Value NULL_VALUE = nullptr;

const Value& field(const Value& record, std::string_view key) {
  const auto found = record.find(key);
  return found == record.end() ? NULL_VALUE : *found;
}

// Null, a missing key and the empty text all count as "not given".
bool is_empty(const Value& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

const Value& or_else(const Value& value, const Value& fallback) {
  return is_empty(value) ? fallback : value;
}

Value or_unknown(const Value& value) { return is_empty(value) ? Value("Unknown") : value; }

Value real_or_null(const std::optional<double>& number) {
  return number ? Value(*number) : Value(nullptr);
}

const Value& checked(const Value& record) {
  if (!record.is_object())
    throw Error("price record is not a map: " + text_form(record), "TypeError");
  return record;
}

Value unified(Value provider, Value instance, Value vcpu, Value memory, Value region, Value os,
              double price, std::string_view source) {
  Value row = models::object_with_capacity(std::size(models::PRICING_FIELDNAMES));
  models::append_member(row, "Provider", std::move(provider));
  models::append_member(row, "Instance", std::move(instance));
  models::append_member(row, "vCPU", std::move(vcpu));
  models::append_member(row, "MemoryGB", std::move(memory));
  models::append_member(row, "Region", std::move(region));
  models::append_member(row, "OS", std::move(os));
  models::append_member(row, "PricePerHourUSD", price);
  models::append_member(row, "SourceFile", std::string(source));
  return row;
}

/// Counts the rows a normaliser drops for their price and reports them once per call.
class DroppedPrices {
 public:
  explicit DroppedPrices(std::string_view source) : source_(source) {}
  /// True when `price` is kept; counts it otherwise.
  bool keep(double price) {
    if (plausible_price(price)) return true;
    ++dropped_;
    return false;
  }
  void report() const {
    if (dropped_ > 0) logger.warning("pricing_rows_dropped", {{"source", std::string(source_)}, {"dropped", dropped_}});
  }

 private:
  std::string_view source_;
  std::size_t dropped_ = 0;
};

Records aws_rows(const Records& records, std::string_view source) {
  Records rows;
  rows.reserve(records.size());
  DroppedPrices dropped(source);
  for (const auto& input : records) {
    const Value& record = checked(input);
    const Value& instance = field(record, "InstanceType");
    const auto price = to_real(field(record, "PricePerHour"));
    if (is_empty(instance) || !price || !dropped.keep(*price)) continue;
    rows.push_back(unified("AWS", instance, real_or_null(to_real(field(record, "VCpu"))),
                           real_or_null(parse_memory_gb_aws(field(record, "Memory"))),
                           or_unknown(field(record, "Region")), or_unknown(field(record, "OS")),
                           *price, source));
  }
  dropped.report();
  return rows;
}

bool is_zero(const Value& value) {
  return (value.is_number_integer() || value.is_number_unsigned() || value.is_number_float()) &&
         value.get<double>() == 0.0;
}

// The retail price list sends no `operatingSystem`; its product names do tell the two
// apart ("Virtual Machines Dsv5 Series Windows" against "Virtual Machines Dsv5 Series").
Value azure_os(const Value& record) {
  const Value& given = field(record, "operatingSystem");
  if (!is_empty(given)) return given;
  const Value& product = field(record, "productName");
  if (is_empty(product)) return "Unknown";
  const std::string name = to_lower(product.is_string() ? product.get_ref<const std::string&>()
                                                        : text_form(product));
  return name.find("windows") != std::string::npos ? "Windows" : "Linux";
}

Records azure_rows(const Records& records, std::string_view source) {
  Records rows;
  rows.reserve(records.size());
  DroppedPrices dropped(source);
  for (const auto& input : records) {
    const Value& record = checked(input);
    const Value& vcpu = field(record, "vCPU");
    const Value& memory = field(record, "MemoryGB");
    if (vcpu.is_null() || memory.is_null()) continue;
    const Value& instance =
        or_else(field(record, "skuName"),
                or_else(field(record, "meterName"), field(record, "productName")));
    const Value& unit_price = field(record, "unitPrice");
    const Value& chosen =
        (unit_price.is_null() || is_zero(unit_price)) ? field(record, "retailPrice") : unit_price;
    const auto price = to_real(chosen);
    if (is_empty(instance) || !price || !dropped.keep(*price)) continue;
    const Value region =
        or_unknown(or_else(field(record, "armRegionName"), field(record, "location")));
    rows.push_back(unified("Azure", instance, vcpu, memory, region, azure_os(record), *price,
                           source));
  }
  dropped.report();
  return rows;
}

Records gcp_rows(const Records& records, std::string_view source) {
  Records rows;
  rows.reserve(records.size());
  DroppedPrices dropped(source);
  for (const auto& input : records) {
    const Value& record = checked(input);
    const auto price = to_real(field(record, "PricePerHour"));
    if (!price) continue;
    const Value& instance = or_else(field(record, "Description"), field(record, "InstanceFamily"));
    if (is_empty(instance) || !dropped.keep(*price)) continue;
    rows.push_back(unified("GCP", instance, nullptr, nullptr, or_unknown(field(record, "Region")),
                           "Linux", *price, source));
  }
  dropped.report();
  return rows;
}

Records load_price_file(const std::filesystem::path& path) {
  Value document = json::parse_file(path);
  if (!document.is_array())
    throw Error(
        fmt::format("expected a JSON list of price records in {}", kelvora::quoted(path.string())),
        "TypeError");
  Records records;
  records.reserve(document.size());
  for (auto& item : document) records.push_back(std::move(item));
  return records;
}

std::string csv_text(const Value& value) {
  if (value.is_null()) return {};
  return text_form(value);
}

}  // namespace

bool plausible_price(double usd_per_hour) {
  if (usd_per_hour == 0.0) return true;
  return std::isfinite(usd_per_hour) && usd_per_hour >= MIN_POSITIVE_PRICE_PER_HOUR_USD &&
         usd_per_hour <= MAX_PRICE_PER_HOUR_USD;
}

Records normalise_aws_live_records(const Records& records) {
  Records rows = aws_rows(records, AWS_SOURCE);
  logger.info("aws_live_records_normalised", {{"records", rows.size()}});
  return rows;
}

Records normalise_azure_live_records(const Records& records) {
  Records rows = azure_rows(records, AZURE_SOURCE);
  logger.info("azure_live_records_normalised", {{"records", rows.size()}});
  return rows;
}

Records normalise_gcp_live_records(const Records& records) {
  Records rows = gcp_rows(records, GCP_SOURCE);
  logger.info("gcp_live_records_normalised", {{"records", rows.size()}});
  return rows;
}

models::PricingRecords normalise_pricing(const Records& aws_records, const Records& azure_records,
                                         const Records& gcp_records) {
  models::PricingRecords all;
  all.reserve(aws_records.size() + azure_records.size() + gcp_records.size());
  for (const Records* records : {&aws_records, &azure_records, &gcp_records})
    for (const auto& record : *records) all.add_record(record);
  logger.info("pricing_normalised", {{"total", all.size()},
                                     {"aws", aws_records.size()},
                                     {"azure", azure_records.size()},
                                     {"gcp", gcp_records.size()}});
  return all;
}

models::PricingRecords normalise_pricing(const Records& aws_records, const Records& azure_records,
                                         const std::optional<Records>& gcp_records) {
  static const Records none;
  return normalise_pricing(aws_records, azure_records, gcp_records ? *gcp_records : none);
}

std::optional<double> parse_memory_gb_aws(const Value& mem) {
  if (is_empty(mem)) return std::nullopt;
  const std::string text = text_form(mem);
  const auto pieces = split_whitespace(text);
  if (pieces.empty()) return std::nullopt;
  return parse_real(pieces.front());
}

void write_normalised_csv(const Records& records, const std::filesystem::path& path) {
  const std::vector<std::string> header(std::begin(models::PRICING_FIELDNAMES),
                                        std::end(models::PRICING_FIELDNAMES));
  std::string out;
  csv::append_row(out, header, "\r\n");
  for (const auto& record : records) {
    checked(record);
    for (const auto& [key, value] : record.items())
      if (std::find(header.begin(), header.end(), key) == header.end())
        throw InvalidArgumentError("dict contains fields not in fieldnames: " +
                                   kelvora::quoted(key));
    std::vector<std::string> fields;
    fields.reserve(header.size());
    for (const auto& column : header) fields.push_back(csv_text(field(record, column)));
    csv::append_row(out, fields, "\r\n");
  }
  files::write_atomic(path, out);
  logger.info("normalised_csv_written", {{"path", path.string()}, {"records", records.size()}});
}

Records load_aws_pricing(const std::filesystem::path& path) {
  const std::string source = path.filename().string();
  Records rows = aws_rows(load_price_file(path), source);
  logger.info("aws_pricing_loaded", {{"records", rows.size()}, {"source", source}});
  return rows;
}

Records load_azure_pricing(const std::filesystem::path& path) {
  const std::string source = path.filename().string();
  Records rows = azure_rows(load_price_file(path), source);
  logger.info("azure_pricing_loaded", {{"records", rows.size()}, {"source", source}});
  return rows;
}

}  // namespace kelvora::pipeline
