#include "kelvora/cloud/azure/az_json.hpp"

#include <fmt/format.h>

#include <cmath>

#include "kelvora/core/text_forms.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/json_io.hpp"

namespace kelvora::cloud::azure {

namespace {

// Far above any VM size; keeps a nonsense figure from overflowing the integer.
constexpr double MAX_CORES = 1 << 20;

}  // namespace

const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<double> number_of(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  std::optional<double> number;
  if (value->is_number())
    number = value->get<double>();
  else if (value->is_string())
    number = parse_real(value->get_ref<const std::string&>());
  if (number && !std::isfinite(*number)) return std::nullopt;
  return number;
}

Value parse_az_json(const std::string& output, std::string_view command) {
  try {
    return json::parse(output);
  } catch (const std::exception&) {
    throw Error(fmt::format("{}: the output is not JSON", command), "JSONDecodeError");
  }
}

std::optional<SizeFigures> size_figures(const Value& entry) {
  const auto cores = number_of(entry, "numberOfCores");
  auto memory = number_of(entry, "memoryInMB");
  if (!memory || *memory == 0) memory = number_of(entry, "memoryInMb");
  if (!cores || !memory || *cores != std::floor(*cores) || *cores < 0 || *cores > MAX_CORES) return std::nullopt;
  return SizeFigures{static_cast<std::int64_t>(*cores), *memory};
}

}  // namespace kelvora::cloud::azure
