// The normalisers fill the price table straight from raw rows. The table must hold
// exactly what adding the unified records one by one gave: the same rows, the same cell
// kinds, the same text when written out. The reference below builds those records.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/core/text_forms.hpp"
#include "kelvora/pipeline/normalise.hpp"

namespace kelvora::pipeline {
namespace {

// ---- reference: unified records as values, then added one by one ---------------------

const Value NONE = nullptr;

const Value& at(const Value& record, const char* key) {
  const auto found = record.find(key);
  return found == record.end() ? NONE : *found;
}
bool blank(const Value& v) { return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()); }
const Value& either(const Value& v, const Value& fallback) { return blank(v) ? fallback : v; }

Value unified(const char* provider, const Value& instance, const Value& vcpu, const Value& memory, const Value& region,
              const Value& os, double price, const char* source) {
  Value row = Value::object();
  row["Provider"] = provider;
  row["Instance"] = instance;
  row["vCPU"] = vcpu;
  row["MemoryGB"] = memory;
  row["Region"] = blank(region) ? Value("Unknown") : region;
  row["OS"] = os;
  row["PricePerHourUSD"] = price;
  row["SourceFile"] = source;
  return row;
}

models::PricingRecords reference_azure(const Records& records) {
  models::PricingRecords out;
  for (const auto& r : records) {
    const Value& vcpu = at(r, "vCPU");
    const Value& memory = at(r, "MemoryGB");
    if (vcpu.is_null() || memory.is_null()) continue;
    const Value& instance = either(at(r, "skuName"), either(at(r, "meterName"), at(r, "productName")));
    const Value& unit = at(r, "unitPrice");
    const bool unit_zero = unit.is_number() && unit.get<double>() == 0.0;
    const auto price = to_real(unit.is_null() || unit_zero ? at(r, "retailPrice") : unit);
    if (blank(instance) || !price || !plausible_price(*price)) continue;
    Value os = at(r, "operatingSystem");
    if (blank(os)) {
      const Value& product = at(r, "productName");
      if (blank(product)) os = "Unknown";
      else os = to_lower(product.is_string() ? product.get<std::string>() : text_form(product)).find("windows") != std::string::npos ? "Windows" : "Linux";
    }
    out.add_record(unified("Azure", instance, vcpu, memory, either(at(r, "armRegionName"), at(r, "location")), os,
                           *price, AZURE_SOURCE));
  }
  return out;
}

models::PricingRecords reference_gcp(const Records& records) {
  models::PricingRecords out;
  for (const auto& r : records) {
    const auto price = to_real(at(r, "PricePerHour"));
    const Value& instance = either(at(r, "Description"), at(r, "InstanceFamily"));
    if (!price || blank(instance) || !plausible_price(*price)) continue;
    out.add_record(unified("GCP", instance, nullptr, nullptr, at(r, "Region"), "Linux", *price, GCP_SOURCE));
  }
  return out;
}

// The raw AWS rows as the records the fetch used to hand over (six texts).
Records aws_records_of(const models::AwsPriceRows& rows) {
  Records out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    Value record = Value::object();
    for (std::size_t f = 0; f < models::AWS_PRICE_FIELDS; ++f)
      record[std::string(models::AWS_PRICE_RECORD_KEYS[f])] =
          std::string(rows.get(r, static_cast<models::AwsPriceField>(f)));
    out.push_back(std::move(record));
  }
  return out;
}

// What the dump's price section holds for `rows`, plus each row's cell kinds.
std::string written(const models::PricingRecords& rows) {
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows.write_record(out, i, {.indent = 2}, 2);
    out += '|';
    for (std::size_t c = 0; c < models::PRICE_COLUMNS; ++c)
      out += std::to_string(static_cast<int>(rows.cell_kind(i, static_cast<models::PriceColumn>(c))));
    out += '\n';
  }
  return out;
}

// Empty when both tables write the same; else the first row that differs, both ways.
std::string first_difference(const models::PricingRecords& got, const models::PricingRecords& want) {
  const std::string a = written(got), b = written(want);
  if (a == b) return {};
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  const auto row_start = [&](const std::string& text) { return text.rfind('\n', at == 0 ? 0 : at - 1); };
  const auto from_a = row_start(a) == std::string::npos ? 0 : row_start(a) + 1;
  const auto from_b = row_start(b) == std::string::npos ? 0 : row_start(b) + 1;
  return "rows " + std::to_string(got.size()) + " / " + std::to_string(want.size()) + "; got " +
         a.substr(from_a, a.find('\n', at) - from_a) + "  want " + b.substr(from_b, b.find('\n', at) - from_b);
}

// ---- generated raw rows with odd cells --------------------------------------------------

const char* const AWS_SIZES[] = {"2", "4", "0.5", "", "N/A", "nan", "1e3", " 8 ", "x"};
const char* const AWS_MEMORY[] = {"8 GiB", "0.5 GiB", "", "N/A", "16", "1,024 GiB", "inf GiB", "  4   GiB"};
const char* const AWS_PRICES[] = {"0.0960000000", "0", "", "abc", "1e-12", "20000", "0.5", "NaN", "0.0960000000"};
const char* const AWS_TEXTS[] = {"m5.large", "", "t3.micro", "EU (Ireland)", "Linux", "Windows", "Zürich"};

models::AwsPriceRows generated_aws(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  const auto pick = [&](const auto& list) { return std::string_view(list[random() % std::size(list)]); };
  models::AwsPriceRows rows;
  for (std::size_t i = 0; i < count; ++i)
    rows.add({pick(AWS_TEXTS), pick(AWS_TEXTS), pick(AWS_SIZES), pick(AWS_MEMORY), pick(AWS_PRICES), pick(AWS_TEXTS)});
  return rows;
}

// Cells of every kind a raw record can hold where sizes, names and prices belong.
std::vector<Value> odd_cells() {
  return {Value(nullptr), Value(2), Value(2.0), Value(-0.0), Value(std::numeric_limits<double>::quiet_NaN()),
          Value(std::uint64_t{1} << 60), Value(std::int64_t{-(std::int64_t{1} << 54)}), Value(std::uint64_t{7}),
          Value("4"), Value(""), Value("D2s v5"), Value(true), Value::array(), Value(0.096), Value(0)};
}

Records generated_azure(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  const auto cells = odd_cells();
  const auto pick = [&] { return cells[random() % cells.size()]; };
  Records out;
  for (std::size_t i = 0; i < count; ++i) {
    Value r = Value::object();
    for (const char* key : {"skuName", "meterName", "productName", "armRegionName", "location", "retailPrice",
                            "unitPrice", "operatingSystem", "vCPU", "MemoryGB"})
      if (random() % 5 != 0) r[key] = pick();
    if (random() % 2) r["skuName"] = "D" + std::to_string(random() % 4) + "s v5";
    if (random() % 2) r["productName"] = random() % 2 ? "Virtual Machines Dsv5 Series Windows" : "Virtual Machines";
    if (random() % 2) r["vCPU"] = static_cast<int>(random() % 8);
    if (random() % 2) r["MemoryGB"] = static_cast<double>(random() % 64) / 2;
    if (random() % 2) r["unitPrice"] = 0.01 * static_cast<double>(random() % 30);
    out.push_back(std::move(r));
  }
  if (!out.empty()) out.push_back(out.front());  // a duplicate row stays a row
  return out;
}

Records generated_gcp(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  const auto cells = odd_cells();
  const auto pick = [&] { return cells[random() % cells.size()]; };
  Records out;
  for (std::size_t i = 0; i < count; ++i) {
    Value r = Value::object();
    for (const char* key : {"Description", "InstanceFamily", "Region", "PricePerHour"})
      if (random() % 4 != 0) r[key] = pick();
    if (random() % 2) r["Description"] = "E2 Instance Core running in Belgium";
    if (random() % 2) r["PricePerHour"] = 0.001 * static_cast<double>(random() % 50);
    out.push_back(std::move(r));
  }
  if (!out.empty()) out.push_back(out.front());
  return out;
}

// ---- the comparisons -----------------------------------------------------------------------

TEST(TypedNormalise, AwsRowsFillTheTableAsTheirRecordsDid) {
  const std::vector<std::pair<std::string, models::AwsPriceRows>> cases = [] {
    models::AwsPriceRows plain;
    plain.add({"m5.large", "Linux", "2", "8 GiB", "0.0960000000", "EU (Ireland)"});
    plain.add({"m5.large", "Linux", "2", "8 GiB", "0.0960000000", "EU (Ireland)"});
    plain.add({"t3.micro", "", "N/A", "N/A", "0.0104000000", ""});
    return std::vector<std::pair<std::string, models::AwsPriceRows>>{
        {"plain", plain}, {"generated 1", generated_aws(2000, 1)}, {"generated 2", generated_aws(2000, 2)}};
  }();
  for (const auto& [name, rows] : cases) {
    log::Capture typed_events;
    const auto typed = normalise_aws_live_rows(rows);
    const auto typed_log = typed_events.events();
    log::Capture reference_events;
    const auto reference = models::PricingRecords::from_records(normalise_aws_live_records(aws_records_of(rows)));
    EXPECT_EQ(first_difference(typed, reference), "") << name;
    ASSERT_EQ(typed_log.size(), reference_events.events().size()) << name;
    for (std::size_t i = 0; i < typed_log.size(); ++i) {
      EXPECT_EQ(typed_log[i].name, reference_events.events()[i].name) << name;
      EXPECT_EQ(Value(typed_log[i].fields), Value(reference_events.events()[i].fields)) << name;
    }
  }
  EXPECT_GT(normalise_aws_live_rows(generated_aws(2000, 1)).size(), 100u);  // the set is not all skipped
}

TEST(TypedNormalise, AzureAndGoogleRowsFillTheTableAsTheirRecordsDid) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    const Records azure = generated_azure(1500, seed);
    const Records gcp = generated_gcp(1500, seed);
    const auto azure_typed = normalise_azure_live_rows(azure);
    const auto gcp_typed = normalise_gcp_live_rows(gcp);
    EXPECT_EQ(first_difference(azure_typed, reference_azure(azure)), "") << seed;
    EXPECT_EQ(first_difference(gcp_typed, reference_gcp(gcp)), "") << seed;
    EXPECT_GT(azure_typed.size(), 50u) << seed;
    EXPECT_GT(gcp_typed.size(), 50u) << seed;
    // Joined: the clouds in order, as the records were.
    const auto joined = normalise_pricing(normalise_aws_live_rows(generated_aws(300, seed)), azure_typed, gcp_typed);
    Records all = normalise_aws_live_records(aws_records_of(generated_aws(300, seed)));
    for (const auto& r : reference_azure(azure).to_records()) all.push_back(r);
    for (const auto& r : reference_gcp(gcp).to_records()) all.push_back(r);
    EXPECT_EQ(first_difference(joined, models::PricingRecords::from_records(all)), "") << seed;
  }
}

}  // namespace
}  // namespace kelvora::pipeline
