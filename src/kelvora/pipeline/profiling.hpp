#pragma once
// Profiling: raw workload records of any cloud become uniform profile rows of 29 columns,
// numbers held as fixed-point text.

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "kelvora/core/value.hpp"

namespace kelvora::pipeline {

/// The profile columns, in order.
inline constexpr const char* PROFILE_FIELDNAMES[] = {
    "workload_id",
    "provider",
    "region",
    "instance_type",
    "vcpu",
    "memory_gb",
    "avg_cpu_util",
    "peak_cpu_util",
    "pattern",
    "observation_hours",
    "datapoints",
    "min_cpu_util",
    "p50_cpu_util",
    "p95_cpu_util",
    "p99_cpu_util",
    "coefficient_of_variation",
    "data_completeness",
    "workload_type",
    "burstiness",
    "utilization_efficiency",
    "environment",
    "criticality",
    "latency_sensitivity",
    "data_residency",
    "created_time",
    "launch_time",
    "carbon_intensity_gco2e_kwh",
    "hourly_emissions_kgco2e",
    "sustainability_source",
};

/// A number as profile text with `decimals` digits after the point ("16.0", "0.12" for
/// 0.125); null gives the empty text; a text or other value gives its text form.
std::string format_profile_value(const Value& value, int decimals);

/// One profile row per raw workload, in input order, each with the id
/// `models::assign_workload_ids` gives it (unique within the list; repeated or missing
/// ids are logged as warnings). Logs "profiles_built" with `count`.
Records build_profiles(const Records& raw_workloads);

/// Writes the rows as CSV (header of the 29 columns, CRLF line ends). A row with a key
/// outside the columns is refused (InvalidArgumentError) and nothing is written. Logs
/// "profiles_csv_written" with `path` and `rows`.
void write_profiles_csv(const Records& rows, const std::filesystem::path& path);

/// Reads a JSON-lines file one value at a time: lines are trimmed, empty ones skipped,
/// each other line parsed when it is reached (a bad line fails then, after the values
/// before it were delivered). A missing file reads as empty.
class JsonLines {
 public:
  explicit JsonLines(const std::filesystem::path& path);
  /// The next value, or nullopt at the end.
  std::optional<Value> next();

  class iterator {
   public:
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(JsonLines* source) : source_(source) { ++*this; }
    const Value& operator*() const { return *current_; }
    const Value* operator->() const { return &*current_; }
    iterator& operator++();
    void operator++(int) { ++*this; }
    bool operator==(const iterator& other) const { return !current_ && !other.current_; }

   private:
    JsonLines* source_ = nullptr;
    std::optional<Value> current_;
  };
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

 private:
  bool read_line(std::string& line);
  std::unique_ptr<std::ifstream> stream_;
};

/// The values of a JSON-lines file, read lazily (see `JsonLines`).
JsonLines load_jsonl(const std::filesystem::path& path);

}  // namespace kelvora::pipeline
