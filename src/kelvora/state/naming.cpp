#include "kelvora/state/naming.hpp"

#include <array>

#include "kelvora/core/text.hpp"

namespace kelvora::state {

namespace {

constexpr std::array<std::string_view, 4> KEY_PROVIDERS = {"aws", "azure", "gcp", "all"};
constexpr std::string_view FALLBACK_PROVIDER = "all";
constexpr std::string_view KEY_SUFFIX = ".json";

}  // namespace

std::string key_provider(std::string_view provider) {
  const std::string lowered = to_lower(provider);
  for (const auto known : KEY_PROVIDERS) {
    if (lowered == known) return lowered;
  }
  return std::string(FALLBACK_PROVIDER);
}

std::string scan_key_for(std::string_view provider, std::optional<Instant> when) {
  const Instant at = when.value_or(default_clock().now());
  return std::string(SCAN_PREFIX) + format_iso_compact_z(at) + "-" + key_provider(provider) + std::string(KEY_SUFFIX);
}

}  // namespace kelvora::state
