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

// A unified row as a record, for the rare row whose cells the plain row form cannot hold
// (a text where a number belongs, a number where a text belongs, a huge integer).
Value unified_record(std::string_view provider, const Value& instance, const Value& vcpu, const Value& memory,
                     const Value& region, const Value& os, double price, std::string_view source) {
  return unified(std::string(provider), instance, vcpu, memory, region, os, price, source);
}

// A size cell the plain row form holds: null, a real, or an integer a double holds exactly.
bool plain_size(const Value& value, std::optional<double>& number, bool& integer) {
  constexpr std::uint64_t MAX_EXACT_INTEGER = std::uint64_t{1} << 53;
  integer = false;
  if (value.is_null()) {
    number.reset();
    return true;
  }
  if (value.is_number_float()) {
    number = value.get<double>();
    return true;
  }
  if (value.is_number_unsigned()) {
    const auto whole = value.get<std::uint64_t>();
    if (whole > MAX_EXACT_INTEGER) return false;
    number = static_cast<double>(whole);
    integer = true;
    return true;
  }
  if (value.is_number_integer()) {
    const auto whole = value.get<std::int64_t>();
    if (whole > static_cast<std::int64_t>(MAX_EXACT_INTEGER) || whole < -static_cast<std::int64_t>(MAX_EXACT_INTEGER))
      return false;
    number = static_cast<double>(whole);
    integer = true;
    return true;
  }
  return false;
}

// Adds one unified row built from raw cells: as plain fields when they are texts and
// plain numbers (nearly always), else as the record the row stands for.
void add_unified(models::PricingRecords& rows, models::PriceProvider provider, std::string_view provider_name,
                 const Value& instance, const Value& vcpu, const Value& memory, const Value& region, const Value& os,
                 double price, std::string_view source) {
  models::PricingRecords::Fields fields;
  if (instance.is_string() && region.is_string() && os.is_string() &&
      plain_size(vcpu, fields.vcpu, fields.vcpu_is_integer) &&
      plain_size(memory, fields.memory_gb, fields.memory_is_integer)) {
    fields.provider = provider;
    fields.instance = instance.get_ref<const std::string&>();
    fields.region = region.get_ref<const std::string&>();
    fields.os = os.get_ref<const std::string&>();
    fields.price = price;
    fields.source_file = source;
    rows.add(fields);
    return;
  }
  rows.add_record(unified_record(provider_name, instance, vcpu, memory, region, os, price, source));
}

models::PricingRecords azure_rows(const Records& records, std::string_view source) {
  static const Value UNKNOWN = "Unknown";
  models::PricingRecords rows;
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
    const Value& region = or_else(or_else(field(record, "armRegionName"), field(record, "location")), UNKNOWN);
    add_unified(rows, models::PriceProvider::Azure, "Azure", instance, vcpu, memory, region, azure_os(record), *price,
                source);
  }
  dropped.report();
  return rows;
}

models::PricingRecords gcp_rows(const Records& records, std::string_view source) {
  static const Value UNKNOWN = "Unknown";
  static const Value LINUX = "Linux";
  models::PricingRecords rows;
  rows.reserve(records.size());
  DroppedPrices dropped(source);
  for (const auto& input : records) {
    const Value& record = checked(input);
    const auto price = to_real(field(record, "PricePerHour"));
    if (!price) continue;
    const Value& instance = or_else(field(record, "Description"), field(record, "InstanceFamily"));
    if (is_empty(instance) || !dropped.keep(*price)) continue;
    add_unified(rows, models::PriceProvider::Gcp, "GCP", instance, NULL_VALUE, NULL_VALUE,
                or_else(field(record, "Region"), UNKNOWN), LINUX, *price, source);
  }
  dropped.report();
  return rows;
}

// The memory of an AWS catalogue text in GiB (see `parse_memory_gb_aws`).
std::optional<double> memory_gb_of(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto pieces = split_whitespace(text);
  if (pieces.empty()) return std::nullopt;
  return parse_real(pieces.front());
}

// What a pool text reads as, worked out once per distinct text: a price list repeats a
// few hundred sizes and names across hundreds of thousands of rows.
class ParsedTexts {
 public:
  ParsedTexts(const models::AwsPriceRows& rows, std::optional<double> (*parse)(std::string_view))
      : rows_(rows), parse_(parse), done_(rows.text_count(), false), values_(rows.text_count()) {}
  const std::optional<double>& operator()(std::uint32_t id) {
    if (!done_[id]) {
      values_[id] = parse_(rows_.text(id));
      done_[id] = true;
    }
    return values_[id];
  }

 private:
  const models::AwsPriceRows& rows_;
  std::optional<double> (*parse_)(std::string_view);
  std::vector<bool> done_;
  std::vector<std::optional<double>> values_;
};

std::optional<double> real_of(std::string_view text) { return parse_real(text); }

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

Records normalise_aws_live_records(const Records& records) {
  Records rows = aws_rows(records, AWS_SOURCE);
  logger.info("aws_live_records_normalised", {{"records", rows.size()}});
  return rows;
}

models::PricingRecords normalise_aws_live_rows(const models::AwsPriceRows& rows) {
  using models::AwsPriceField;
  models::PricingRecords out;
  out.reserve(rows.size());
  DroppedPrices dropped(AWS_SOURCE);
  ParsedTexts reals(rows, real_of);
  ParsedTexts memories(rows, memory_gb_of);
  const auto given_or_unknown = [](std::string_view text) { return text.empty() ? std::string_view("Unknown") : text; };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string_view instance = rows.get(i, AwsPriceField::InstanceType);
    const auto& price = reals(rows.id(i, AwsPriceField::PricePerHour));
    if (instance.empty() || !price || !dropped.keep(*price)) continue;
    models::PricingRecords::Fields fields;
    fields.provider = models::PriceProvider::Aws;
    fields.instance = instance;
    fields.vcpu = reals(rows.id(i, AwsPriceField::VCpu));
    fields.memory_gb = memories(rows.id(i, AwsPriceField::Memory));
    fields.region = given_or_unknown(rows.get(i, AwsPriceField::Region));
    fields.os = given_or_unknown(rows.get(i, AwsPriceField::Os));
    fields.price = *price;
    fields.source_file = AWS_SOURCE;
    out.add(fields);
  }
  dropped.report();
  logger.info("aws_live_records_normalised", {{"records", out.size()}});
  return out;
}

models::PricingRecords normalise_azure_live_rows(const Records& records) {
  models::PricingRecords rows = azure_rows(records, AZURE_SOURCE);
  logger.info("azure_live_records_normalised", {{"records", rows.size()}});
  return rows;
}

models::PricingRecords normalise_gcp_live_rows(const Records& records) {
  models::PricingRecords rows = gcp_rows(records, GCP_SOURCE);
  logger.info("gcp_live_records_normalised", {{"records", rows.size()}});
  return rows;
}

Records normalise_azure_live_records(const Records& records) { return normalise_azure_live_rows(records).to_records(); }

Records normalise_gcp_live_records(const Records& records) { return normalise_gcp_live_rows(records).to_records(); }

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

models::PricingRecords normalise_pricing(models::PricingRecords aws_rows, const models::PricingRecords& azure_rows,
                                         const models::PricingRecords& gcp_rows) {
  const std::size_t aws = aws_rows.size();
  models::PricingRecords all = std::move(aws_rows);
  all.reserve(aws + azure_rows.size() + gcp_rows.size());
  all.append(azure_rows);
  all.append(gcp_rows);
  logger.info("pricing_normalised", {{"total", all.size()},
                                     {"aws", aws},
                                     {"azure", azure_rows.size()},
                                     {"gcp", gcp_rows.size()}});
  return all;
}

models::PricingRecords normalise_pricing(const Records& aws_records, const Records& azure_records,
                                         const std::optional<Records>& gcp_records) {
  static const Records none;
  return normalise_pricing(aws_records, azure_records, gcp_records ? *gcp_records : none);
}

std::optional<double> parse_memory_gb_aws(const Value& mem) {
  if (is_empty(mem)) return std::nullopt;
  return memory_gb_of(text_form(mem));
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
  Records rows = azure_rows(load_price_file(path), source).to_records();
  logger.info("azure_pricing_loaded", {{"records", rows.size()}, {"source", source}});
  return rows;
}

}  // namespace kelvora::pipeline
