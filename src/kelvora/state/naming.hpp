#pragma once
// Keys of the scan dumps kept in a state bucket: "scans/<UTC time>-<provider>.json".
// Every field has a fixed width and runs from most to least significant, so ascending text
// order of the keys is chronological order and the last key is the newest scan.

#include <optional>
#include <string>
#include <string_view>

#include "kelvora/core/time.hpp"

namespace kelvora::state {

/// Folder of the scan dumps, relative to a backend's own prefix.
inline constexpr std::string_view SCAN_PREFIX = "scans/";

/// The provider part of a key: the text lower-cased when it is "aws", "azure", "gcp" or
/// "all", else "all". A dump's provider is outside input; letting it through would put
/// "/", ".." or terminal escapes into object names that `sync list` prints later.
std::string key_provider(std::string_view provider);

/// "scans/2026-04-09T10:11:12Z-aws.json" for `when` (else now), fields taken as they are.
std::string scan_key_for(std::string_view provider, std::optional<Instant> when = std::nullopt);

}  // namespace kelvora::state
