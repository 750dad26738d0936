#include "kelvora/bootstrap/local_config.hpp"

#include <fmt/format.h>

#include <sstream>

#include "kelvora/bootstrap/types.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/state/discovery.hpp"

namespace kelvora::bootstrap {

namespace {

constexpr std::string_view BUCKET_TABLE = "bucket";

bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string basic_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string key_text(std::string_view key) { return is_bare_key(key) ? std::string(key) : basic_string(key); }

std::string type_name(const state::TomlValue& value) {
  std::ostringstream out;
  out << value.type();
  return out.str();
}

}  // namespace

std::filesystem::path default_config_path() { return state::default_config_path(); }

std::string render_toml(const state::TomlValue& document) {
  std::string text;
  if (document.is_table()) {
    for (const auto& [section, table] : document.as_table()) {
      if (!table.is_table()) throw ConfigShapeError(fmt::format("local config section [{}] must be a table", section));
      text += "[" + key_text(section) + "]\n";
      for (const auto& [key, value] : table.as_table()) {
        if (!value.is_string()) {
          throw ConfigShapeError(
              fmt::format("local config key [{}].{} must be a string, got {}", section, key, type_name(value)));
        }
        text += key_text(key) + " = " + basic_string(value.as_string().str) + "\n";
      }
      text += "\n";
    }
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text + "\n";
}

std::filesystem::path upsert_local_bucket_uri(const std::string& provider, const std::string& uri,
                                              const std::optional<std::filesystem::path>& config_path) {
  if (std::find(VALID_PROVIDERS.begin(), VALID_PROVIDERS.end(), provider) == VALID_PROVIDERS.end()) {
    throw InvalidArgumentError("unknown provider " + kelvora::quoted(provider) +
                               "; expected one of ('aws', 'azure', 'gcp')");
  }
  const std::filesystem::path path = config_path ? *config_path : default_config_path();
  state::TomlValue document(state::TomlTable{});
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    try {
      document = state::parse_config_text(files::read(path), path);
    } catch (const std::exception&) {
      throw Error("refusing to overwrite unparseable config at " + path.string());
    }
  }
  auto& root = document.as_table();
  const std::string section(BUCKET_TABLE);
  state::TomlTable bucket;
  if (const auto existing = root.find(section); existing != root.end()) {
    // A `bucket` entry that is not a table is the writer's to refuse, not to replace.
    if (!existing->second.is_table()) {
      throw ConfigShapeError(fmt::format("local config section [{}] must be a table", section));
    }
    bucket = existing->second.as_table();
  }
  bucket[provider] = state::TomlValue(std::string(trim(uri)));
  root[section] = state::TomlValue(bucket);
  // Rendered before anything is written: a document the writer cannot express stays as it is.
  const std::string text = render_toml(document);
  files::write_atomic(path, text);
  return path;
}

}  // namespace kelvora::bootstrap
