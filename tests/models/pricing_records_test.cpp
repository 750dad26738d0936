/*
 * Checks that `PricingRecords`, a table of pricing records, gives back each record exactly as it
 * came while also offering typed access to its columns. Rows enter from generic records, from JSON
 * parse events, as typed rows or by appending another table. The main check writes the table
 * through its own writer and the source records through the generic JSON writer, then compares the
 * two texts, which also covers key order and number form. `ODD_LIST` supplies unusual records, and
 * other tests build very many key orders or generated rows.
 */
#include "kelvora/models/pricing_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/models/pricing.hpp"

namespace kelvora::models {
namespace {

// Feeds a JSON list of records to the event reader, one record per list item.
class ListEvents : public json::EventHandler {
 public:
  // Keeps a reader on `target`, so the table has to exist for as long as events arrive; `streamed`
  // declares the table first for that reason.
  explicit ListEvents(PricingRecords& target) : reader_(target) {}
  bool null() override { return reader_.null(); }
  bool boolean(bool value) override { return reader_.boolean(value); }
  bool integer(std::int64_t value) override { return reader_.integer(value); }
  bool unsigned_integer(std::uint64_t value) override { return reader_.unsigned_integer(value); }
  bool real(double value) override { return reader_.real(value); }
  bool string(std::string_view text) override { return reader_.string(text); }
  bool key(std::string_view text) override { return reader_.key(text); }
  bool start_object() override { return reader_.start_object(); }
  bool end_object() override { return reader_.end_object(); }
  // Only the outermost array is held back, so its items reach the reader as separate records. For
  // the item `[1, {"Provider": "AWS"}]` the depth goes from 1 to 2 and the bracket is passed on.
  // `end_array` mirrors this: 2 to 1 is passed on, and the final 1 to 0 is held back.
  bool start_array() override { return depth_++ == 0 ? true : reader_.start_array(); }
  bool end_array() override { return --depth_ == 0 ? true : reader_.end_array(); }

 private:
  PricingRecords::Reader reader_;
  int depth_ = 0;
};

// Serves a text in pieces, with `at_` marking the first byte not yet handed out. A text of 10
// bytes read with a capacity of 4 gives 4, 4 and 2 bytes, then 0 on each further call.
class TextSource : public json::ByteSource {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  std::size_t read(char* buffer, std::size_t capacity) override {
    const std::size_t n = std::min(capacity, text_.size() - at_);
    text_.copy(buffer, n, at_);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

PricingRecords streamed(const std::string& list) {
  PricingRecords rows;
  ListEvents events(rows);
  TextSource source(list);
  json::parse_events(source, events);
  return rows;
}

// Every record written the way the dump writes a generic record, and the table's way.
std::string written_as_values(const Records& records) {
  std::string out;
  for (const auto& record : records) {
    // The options and the last argument must be the same as those given to the table's writer
    // below, otherwise the two texts differ for reasons unrelated to the table.
    json::write_to(out, record, {}, 2);
    out += '\n';
  }
  return out;
}

// Through one writer, so texts escaped for one record are reused by the next.
std::string written_from_table(const PricingRecords& rows) {
  std::string out;
  PricingRecords::Writer writer(rows, {}, 2);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    writer.write(out, i);
    out += '\n';
  }
  return out;
}

// Records a dump may hold, from the usual to the odd.
const char* const ODD_LIST = R"x([
  {"Provider": "AWS", "Instance": "m5.large", "vCPU": 2.0, "MemoryGB": 8.0, "Region": "EU (Ireland)",
   "OS": "Linux", "PricePerHourUSD": 0.107, "SourceFile": "aws_pricing_api"},
  {"Provider": "Azure", "Instance": "D2s v5", "vCPU": 2, "MemoryGB": 8, "Region": "westeurope",
   "OS": "Windows", "PricePerHourUSD": 1, "SourceFile": "azure_pricing_api"},
  {"Provider": "GCP", "Instance": "e2-standard-2", "vCPU": null, "MemoryGB": NaN, "Region": "europe-west1",
   "OS": "Linux", "PricePerHourUSD": 1e-05, "SourceFile": "gcp_billing_catalog"},
  {"Instance": "t3.micro", "Provider": " AWS ", "PricePerHourUSD": -0.0, "Extra": {"a": [1, 2.5, null]}},
  {"Provider": null, "Instance": 7, "vCPU": "two", "MemoryGB": true, "Region": ["x"], "OS": {},
   "PricePerHourUSD": 9007199254740993, "SourceFile": 18446744073709551615},
  {"vCPU": -9007199254740992, "MemoryGB": Infinity, "PricePerHourUSD": -Infinity, "Provider": 1.5},
  {"Provider": "AWS", "note": "caf\u00e9 \ud83c\udf0d", "Instance": "a\"b\\c\n", "zz": null},
  {},
  "not a map",
  [1, {"Provider": "AWS"}],
  42,
  null
])x";

TEST(PricingRecords, GivesBackEveryRecordExactlyAsItCame) {
  const Value list = json::parse(ODD_LIST);
  const Records records(list.begin(), list.end());
  const PricingRecords rows = PricingRecords::from_records(records);
  // Stops the test on a mismatch, because the loop below uses one index for both the table and the
  // records.
  ASSERT_EQ(rows.size(), records.size());
  // Text shows losses that a typed comparison would hide. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so storing it only as a real would print a different number.
  // 18446744073709551615 fits only an unsigned 64-bit integer.
  EXPECT_EQ(written_from_table(rows), written_as_values(records));
  EXPECT_EQ(written_as_values(rows.to_records()), written_as_values(records));
  // One line, and ASCII off: the writer follows its options as the generic one does.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::string out;
    rows.write_record(out, i, {json::Escape::Utf8, -1}, 0);
    EXPECT_EQ(out, json::write(records[i], {json::Escape::Utf8, -1})) << i;
  }
}

// More key orders than a table names: every subset of the columns in every order, smallest
// first, so the eight columns in order come only after the last id is taken. Records past
// it are kept whole; every record reads back as it came and says which cells it lacks.
TEST(PricingRecords, MoreKeyOrdersThanATableNamesStillReadBack) {
  // One fixed value per column, so the records differ only in which keys they have and in what
  // order.
  const Value cells[PRICE_COLUMNS] = {"AWS", "m5.large", 2, 8.0, "eu-west-1", "Linux", 0.1, "f"};
  Records records;
  for (std::size_t size = 0; size <= PRICE_COLUMNS; ++size) {
    std::vector<int> order(PRICE_COLUMNS);
    for (std::size_t c = 0; c < PRICE_COLUMNS; ++c) order[c] = c < size ? 1 : 0;
    // Ones before zeros is the largest arrangement, which is where `prev_permutation` has to start
    // to visit every mask once. For two columns it runs from 11000000 to 00000011, 28 masks in
    // all.
    std::sort(order.begin(), order.end(), std::greater<>());
    do {  // every subset of `size` columns (a mask), then every order of it
      // Filled in rising order, the starting point `next_permutation` needs to reach every order.
      // Two columns give 28 × 2 = 56 records. With no columns the loop body still runs once and
      // adds one empty record.
      std::vector<std::size_t> columns;
      for (std::size_t c = 0; c < PRICE_COLUMNS; ++c)
        if (order[c]) columns.push_back(c);
      do {
        Value record = Value::object();
        for (const std::size_t c : columns) record[PRICING_FIELDNAMES[c]] = cells[c];
        records.push_back(std::move(record));
      } while (std::next_permutation(columns.begin(), columns.end()));
    } while (std::prev_permutation(order.begin(), order.end()));
  }
  // Makes sure the input really passes 65535 orders. The loops give 109601 records, of which 69281
  // have fewer than eight columns, so every full record comes after the limit.
  ASSERT_GT(records.size(), std::size_t{0xFFFF});
  const PricingRecords rows = PricingRecords::from_records(records);
  for (std::size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(json::write(rows.record(i)), json::write(records[i])) << i;
    // The cast relies on `PriceColumn` numbering the columns in the same order as
    // `PRICING_FIELDNAMES`.
    for (std::size_t c = 0; c < PRICE_COLUMNS; ++c) {
      const bool missing = !records[i].contains(PRICING_FIELDNAMES[c]);
      ASSERT_EQ(rows.cell_kind(i, static_cast<PriceColumn>(c)) == PricingRecords::CellKind::Missing, missing)
          << i << " " << PRICING_FIELDNAMES[c];
    }
  }
}

TEST(PricingRecords, ReadsEventsAsTheWholeDocumentReaderReads) {
  // A repeated key keeps its first place and takes its last value.
  const std::string list = std::string(ODD_LIST).substr(0, std::string(ODD_LIST).size() - 1) +
                           R"(, {"Provider": "AWS", "vCPU": 1, "Provider": "Azure", "x": 1, "vCPU": 2.5, "x": [2]}])";
  // The closing bracket of `ODD_LIST` was cut off to add one more record. Its repeated keys must
  // reduce to Provider "Azure", vCPU 2.5 and x [2], in that order, both here and in the streamed
  // table.
  const Value parsed = json::parse(list);
  const Records records(parsed.begin(), parsed.end());
  const PricingRecords rows = streamed(list);
  EXPECT_EQ(written_from_table(rows), written_as_values(records));
  EXPECT_EQ(rows.provider(rows.size() - 1), PriceProvider::Azure);
  EXPECT_EQ(rows.vcpu(rows.size() - 1), 2.5);
}

TEST(PricingRecords, TypedFieldsOfEachRecord) {
  const PricingRecords rows = streamed(ODD_LIST);
  struct Case {
    std::size_t row;
    PriceProvider provider;
    double vcpu, memory, price;
    bool is_map;
  };
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  // A typed number is NaN when the cell is missing, null or not a number, as for "two" and true in
  // row 4. The provider must match exactly, so " AWS " with spaces in row 3 is `Other`. The price
  // of row 4 is compared as a double, where 9007199254740993 rounds to 9007199254740992; the exact
  // integer is checked by the written text in the tests above.
  const Case cases[] = {
      {0, PriceProvider::Aws, 2.0, 8.0, 0.107, true},
      {1, PriceProvider::Azure, 2.0, 8.0, 1.0, true},
      {2, PriceProvider::Gcp, NaN, NaN, 1e-05, true},
      {3, PriceProvider::Other, NaN, NaN, -0.0, true},
      {4, PriceProvider::Other, NaN, NaN, 9007199254740993.0, true},
      {5, PriceProvider::Other, -9007199254740992.0, inf, -inf, true},
      {8, PriceProvider::Other, NaN, NaN, NaN, false},
  };
  // Treats two NaNs as equal, which `==` does not. It does not tell -0.0 from 0.0, so the sign of
  // the price in row 3 is not checked here.
  const auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
  for (const auto& c : cases) {
    EXPECT_EQ(rows.provider(c.row), c.provider) << c.row;
    EXPECT_TRUE(same(rows.vcpu(c.row), c.vcpu)) << c.row;
    EXPECT_TRUE(same(rows.memory_gb(c.row), c.memory)) << c.row;
    EXPECT_TRUE(same(rows.price(c.row), c.price)) << c.row;
    EXPECT_EQ(rows.is_map(c.row), c.is_map) << c.row;
  }
  EXPECT_EQ(rows.text(rows.text_id(0, PriceColumn::Region)), "EU (Ireland)");
  EXPECT_EQ(rows.text_id(4, PriceColumn::Instance), PricingRecords::NO_TEXT);  // 7 is no text
  EXPECT_EQ(rows.cell(4, PriceColumn::Instance), Value(7));
  EXPECT_FALSE(rows.cell(3, PriceColumn::Region).has_value());
  // Keys outside the fixed columns are reached by name and keep their whole value, nested parts
  // included.
  EXPECT_EQ(rows.cell(3, "Extra"), json::parse(R"({"a": [1, 2.5, null]})"));
  EXPECT_EQ(rows.keys(6), (std::vector<std::string>{"Provider", "note", "Instance", "zz"}));
  // Rows 1 and 0 both give 2.0 as their typed vCPU. The kind records that one came as 2 and the
  // other as 2.0, a difference that has to survive for each to be written back as it came.
  EXPECT_EQ(rows.cell_kind(1, PriceColumn::VCpu), PricingRecords::CellKind::Integer);
  EXPECT_EQ(rows.cell_kind(0, PriceColumn::VCpu), PricingRecords::CellKind::Real);
  EXPECT_EQ(rows.cell_kind(2, PriceColumn::VCpu), PricingRecords::CellKind::Null);
  EXPECT_EQ(rows.cell_kind(3, PriceColumn::VCpu), PricingRecords::CellKind::Missing);
  EXPECT_EQ(rows.cell_kind(4, PriceColumn::VCpu), PricingRecords::CellKind::Text);
  EXPECT_EQ(rows.cell_kind(4, PriceColumn::SourceFile), PricingRecords::CellKind::Integer);
}

TEST(PricingRecords, TypedRowsWriteAsTheNormalisedRecordDoes) {
  PricingRecords rows;
  rows.add({PriceProvider::Aws, "m5.large", 2.0, std::nullopt, "EU (Ireland)", "Linux", 0.107, "aws_pricing_api"});
  const Value expected = json::parse(R"x({"Provider": "AWS", "Instance": "m5.large", "vCPU": 2.0, "MemoryGB": null,
      "Region": "EU (Ireland)", "OS": "Linux", "PricePerHourUSD": 0.107, "SourceFile": "aws_pricing_api"})x");
  EXPECT_EQ(written_from_table(rows), written_as_values({expected}));
  // An empty typed row is refused with an exception, whereas `from_records` accepts even an empty
  // map.
  EXPECT_THROW(rows.add({}), InvalidArgumentError);
}

// Generated tables: mixed integer and real cells, missing and unknown keys, repeated texts;
// the table, a copy and an appended table all write what the records write.
TEST(PricingRecords, GeneratedRowsWriteAsTheirRecords) {
  // The fixed seed makes every run build the same rows, so a failure can be repeated.
  std::mt19937 random(7);
  const char* const providers[] = {"AWS", "Azure", "GCP", "aws"};
  const char* const keys[] = {"Provider", "Instance", "vCPU", "MemoryGB", "Region", "OS", "PricePerHourUSD",
                              "SourceFile", "Other"};
  Records records;
  for (int i = 0; i < 3000; ++i) {
    Value record = Value::object();
    for (const char* key : keys) {
      // One draw decides the shape of a cell. 0 leaves the key out; for the numeric columns 1 to 3
      // give an integer, 4 to 7 a real, 8 null and 9 NaN. The other texts are null only on 9, and
      // Provider always gets a text when present.
      const unsigned pick = random() % 10;
      if (pick == 0) continue;  // missing
      // A `std::string` makes the comparisons below compare characters and not pointers.
      const std::string name = key;
      if (name == "Provider")
        record[name] = providers[random() % 4];
      else if (name == "vCPU" || name == "MemoryGB" || name == "PricePerHourUSD")
        record[name] = pick < 4 ? Value(static_cast<std::int64_t>(random() % 64))
                       : pick < 8 ? Value((random() % 100000) / 1000.0)
                       : pick < 9 ? Value(nullptr)
                                  : Value(std::numeric_limits<double>::quiet_NaN());
      else
        record[name] = pick < 9 ? Value(name + "-" + std::to_string(random() % 50)) : Value(nullptr);
    }
    records.push_back(std::move(record));
  }
  const PricingRecords rows = PricingRecords::from_records(records);
  EXPECT_EQ(written_from_table(rows), written_as_values(records));
  const PricingRecords copy = rows;
  EXPECT_EQ(written_from_table(copy), written_as_values(records));
  // Starts with one row of its own, so the appended rows land at new positions: row 0 of `rows`
  // becomes row 1 here. The first record is therefore expected twice, in 3001 rows altogether.
  PricingRecords joined = PricingRecords::from_records({records[0]});
  joined.append(rows);
  Records expected = {records[0]};
  expected.insert(expected.end(), records.begin(), records.end());
  EXPECT_EQ(written_from_table(joined), written_as_values(expected));
}

}  // namespace
}  // namespace kelvora::models
