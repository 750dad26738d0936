#pragma once
// Reading the XML answers of the query and REST-XML protocols.

#include <pugixml.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvora/core/value.hpp"

namespace kelvora::cloud::aws::sdk {

/// Parses an answer; throws `ResponseParseError` naming `what` when it is not XML.
std::unique_ptr<pugi::xml_document> parse_xml(std::string_view body, std::string_view what);

/// The text of the first child element with that local name (namespaces ignored).
std::optional<std::string> child_text(const pugi::xml_node& node, std::string_view name);
/// The first child element with that local name.
pugi::xml_node child(const pugi::xml_node& node, std::string_view name);
/// The first descendant element with that local name, depth first.
pugi::xml_node descendant(const pugi::xml_node& node, std::string_view name);

/// Sets `target[key]` to the child's text, when the child exists.
void copy_text(Value& target, const char* key, const pugi::xml_node& node, std::string_view name);
/// The same, read as an integer / a real / a boolean ("true"/"false"). A child whose text
/// does not read as the type throws `ResponseParseError`.
void copy_int(Value& target, const char* key, const pugi::xml_node& node, std::string_view name);
void copy_real(Value& target, const char* key, const pugi::xml_node& node, std::string_view name);
void copy_bool(Value& target, const char* key, const pugi::xml_node& node, std::string_view name);
/// A timestamp child rewritten as ISO 8601 with "+00:00".
void copy_time(Value& target, const char* key, const pugi::xml_node& node, std::string_view name);

/// XML text with &, <, >, " escaped.
std::string xml_escape(std::string_view text);

}  // namespace kelvora::cloud::aws::sdk
