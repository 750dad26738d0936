#pragma once
// The unified price table, typed and indexed for candidate generation.
//
// A scan's price table can hold a million rows and a fleet ten thousand workloads, so the
// per-workload questions are answered from indexes built once: the baseline by hash on
// trimmed (AWS) or squashed (Azure) region and instance keys, and the cheapest offers of a
// resource band from per-OS pools grouped by VM shape and kept in price order. Ties in
// price are always broken by table order, so every answer equals the one a scan of the
// whole table in order would give.
//
// The table reads the rows it was built from: they must outlive it and stay unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelvora/core/value.hpp"
#include "kelvora/models/pricing_records.hpp"

namespace kelvora::pipeline {

/// An inclusive resource range of a band; a NaN bound admits nothing.
struct ResourceBand {
  double vcpu_min = 0.0;
  double vcpu_max = 0.0;
  double memory_min = 0.0;
  double memory_max = 0.0;
  /// Memory is not looked at (rows without a memory size pass too).
  bool any_memory = false;
};

/// The clouds whose offers may become candidates. Google rows are machine-type prices,
/// which a scan has only when asked for; without them Google rows are not looked at.
struct OfferedClouds {
  bool aws = true;
  bool azure = true;
  bool gcp = false;

  bool operator==(const OfferedClouds&) const = default;
};

class PriceTable {
 public:
  /// Which indexes a table builds: all of them, or only those that find baselines (half
  /// the work, for callers that never ask for offers).
  enum class Indexes : std::uint8_t { All, BaselinesOnly };

  /// Indexes `records` (unified pricing records). Keeps a reference to them.
  explicit PriceTable(const models::PricingRecords& records, OfferedClouds offered = {},
                      Indexes indexes = Indexes::All);
  PriceTable(models::PricingRecords&&, OfferedClouds = {}, Indexes = Indexes::All) = delete;  // it would outlive its rows
  PriceTable(const PriceTable&) = delete;
  PriceTable& operator=(const PriceTable&) = delete;
  PriceTable(PriceTable&&) = default;

  std::size_t size() const { return records_->size(); }
  /// Column names in order of first appearance.
  const std::vector<std::string>& columns() const { return columns_; }
  bool has_column(std::string_view name) const;

  /// The cell of row `index` in column `column` (an index into `columns()`): the record's
  /// value as it is, NaN when empty in a numeric column, null when empty in another. In a
  /// numeric column holding any real or empty cell, integers read as reals.
  Value cell(std::size_t index, std::size_t column) const;
  /// Row `index` as a record of every column.
  Value row(std::size_t index) const;

  /// Numeric cells of a row; NaN when empty or not a number.
  double price(std::size_t index) const { return records_->price(index); }
  double vcpu(std::size_t index) const { return records_->vcpu(index); }
  double memory_gb(std::size_t index) const { return records_->memory_gb(index); }
  /// Text form of a cell (NaN for an empty numeric cell reads "nan", null "None").
  std::string text(std::size_t index, std::string_view column) const;

  /// Cheapest AWS row with this exact trimmed `Region` and `Instance` and a positive
  /// price, Linux rows first when there are any.
  std::optional<std::size_t> aws_baseline(std::string_view region, std::string_view instance) const;
  /// The same for Azure, by squashed region and by any of the squashed instance keys.
  std::optional<std::size_t> azure_baseline(std::string_view region_key,
                                            const std::vector<std::string>& instance_keys) const;

  /// The same for a Google machine type (exact region code and name); none unless Google
  /// is offered.
  std::optional<std::size_t> gcp_baseline(std::string_view region, std::string_view instance) const;
  bool gcp_offered() const { return offered_.gcp; }

  /// The offers of the offered clouds that may become candidates for a baseline whose OS is
  /// `baseline_os`: only that OS (compared without case) when the table has AWS or Azure
  /// rows of it and the OS is known, otherwise all; no spot or low-priority offers,
  /// positive prices only. Returns an opaque pool handle for `cheapest`. Not for a table
  /// of baselines only.
  std::size_t pool_for(std::string_view baseline_os) const;

  /// Bytes held by the indexes, roughly (the rows themselves not counted).
  std::size_t index_bytes() const;

  /// Up to `limit` rows of `pool` inside `band`, ascending by price (ties in table order).
  std::vector<std::size_t> cheapest(std::size_t pool, const ResourceBand& band,
                                    std::size_t limit) const;

 private:
  enum class Cloud : std::uint8_t { Other, Aws, Azure, Gcp };

  // Offers of one VM shape in one pool, by (price, table position).
  struct Shape {
    double vcpu;
    double memory;
    std::vector<std::uint32_t> rows;
  };

  struct Pool {
    std::vector<Shape> shapes;  // by vCPU, then memory (unknown memory last)
  };

  // Best row per baseline key: among Linux rows, and among all rows.
  struct BaselineChoice {
    std::int64_t linux = -1;
    std::int64_t any = -1;
  };

  // Google rows are indexed only when Google is offered; AWS and Azure rows always are, for
  // baselines, and join the offer pools only when their cloud is offered.
  bool is_offered(Cloud cloud) const {
    return (cloud == Cloud::Aws && offered_.aws) || (cloud == Cloud::Azure && offered_.azure) || cloud == Cloud::Gcp;
  }
  bool cheaper(std::size_t a, std::size_t b) const;
  void offer(BaselineChoice& choice, std::size_t index, bool is_linux) const;
  std::optional<std::size_t> resolve(const std::vector<const BaselineChoice*>& choices) const;
  void build_pools(const std::vector<std::uint32_t>& os_of_row, const std::vector<Cloud>& cloud,
                   const std::vector<char>& spot, const std::vector<std::string>& os_lower);

  // A column: a known one, or a key no known column has.
  struct Column {
    std::optional<models::PriceColumn> known;
    std::string name;
  };

  const models::PricingRecords* records_;
  std::vector<std::string> columns_;
  std::vector<Column> column_keys_;
  std::vector<char> numeric_column_;
  std::vector<char> real_column_;
  std::unordered_map<std::string, BaselineChoice> aws_keys_;
  std::unordered_map<std::string, BaselineChoice> azure_keys_;
  std::unordered_map<std::string, BaselineChoice> gcp_keys_;
  OfferedClouds offered_;
  std::vector<Pool> pools_;                                // [0]: every OS
  std::unordered_map<std::string, std::size_t> os_pools_;  // lower-cased OS → pool
  std::unordered_set<std::string> os_present_;             // lower-cased OS of offered rows
};

}  // namespace kelvora::pipeline
