#include "kelvora/state/config_toml.hpp"

#include <sstream>

namespace kelvora::state {

TomlValue parse_config_text(const std::string& text, const std::filesystem::path& path) {
  std::istringstream stream(text);
  return toml::parse<toml::discard_comments, tsl::ordered_map, std::vector>(stream, path.string());
}

}  // namespace kelvora::state
