#pragma once
// The local configuration file as a TOML document whose tables keep their order, so a
// writer can put every table and key back where it found it.

#include <toml.hpp>
#include <tsl/ordered_map.h>

#include <filesystem>
#include <string>

namespace kelvora::state {

using TomlValue = toml::basic_value<toml::discard_comments, tsl::ordered_map, std::vector>;
using TomlTable = TomlValue::table_type;

/// Parses `text` read from `path` (the name appears in parser messages). Throws
/// `toml::syntax_error` for text that is not TOML.
TomlValue parse_config_text(const std::string& text, const std::filesystem::path& path);

}  // namespace kelvora::state
