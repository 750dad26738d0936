#pragma once
// Reading the JSON that `az` and the Azure web services answer with, defensively: any
// field may be missing, null, of another type or a number written as text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvora/core/value.hpp"

namespace kelvora::cloud::azure {

/// The member `key` of `object`, or nullptr when `object` is not a map or lacks it.
const Value* member(const Value& object, std::string_view key);

/// The member read as a finite number: JSON numbers and numeric texts; nothing else.
std::optional<double> number_of(const Value& object, std::string_view key);

/// Parses the standard output of `command`; a parse failure names the command and
/// never quotes the output.
Value parse_az_json(const std::string& output, std::string_view command);

/// vCPU count and memory in MB of one entry of `az vm list-sizes`.
struct SizeFigures {
  std::int64_t cores = 0;
  double memory_mb = 0;
};

/// `numberOfCores` (a whole number) and the memory from `memoryInMB`, or from
/// `memoryInMb` when that is missing or 0 (releases of `az` built on the older SDK print
/// the second spelling); nothing when either figure is missing.
std::optional<SizeFigures> size_figures(const Value& entry);

}  // namespace kelvora::cloud::azure
