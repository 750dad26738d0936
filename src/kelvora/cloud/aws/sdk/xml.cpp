#include "kelvora/cloud/aws/sdk/xml.hpp"

#include <charconv>
#include <cstdlib>

#include "kelvora/cloud/aws/sdk/errors.hpp"
#include "kelvora/core/time.hpp"

namespace kelvora::cloud::aws::sdk {

namespace {

std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

[[noreturn]] void bad_value(std::string_view name, std::string_view text) {
  throw ResponseParseError("unexpected value of <" + std::string(name) + ">: '" + std::string(text.substr(0, 64)) + "'");
}

}  // namespace

std::unique_ptr<pugi::xml_document> parse_xml(std::string_view body, std::string_view what) {
  auto document = std::make_unique<pugi::xml_document>();
  // An element's text is kept in the element itself rather than in a child node of its own:
  // half the nodes for answers such as GetMetricData's, which are one text element per datapoint.
  const auto result = document->load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_embed_pcdata,
                                            pugi::encoding_utf8);
  if (!result || !document->document_element()) {
    throw ResponseParseError("malformed XML in the " + std::string(what) + " answer: " +
                             (result ? std::string("no root element") : std::string(result.description())) +
                             " at offset " + std::to_string(result.offset));
  }
  return document;
}

pugi::xml_node child(const pugi::xml_node& node, std::string_view name) {
  for (const auto& item : node.children()) {
    if (item.type() == pugi::node_element && local_name(item) == name) return item;
  }
  return {};
}

pugi::xml_node descendant(const pugi::xml_node& node, std::string_view name) {
  for (const auto& item : node.children()) {
    if (item.type() != pugi::node_element) continue;
    if (local_name(item) == name) return item;
    if (auto found = descendant(item, name)) return found;
  }
  return {};
}

std::optional<std::string> child_text(const pugi::xml_node& node, std::string_view name) {
  const auto found = child(node, name);
  if (!found) return std::nullopt;
  return std::string(found.text().get());
}

void copy_text(Value& target, const char* key, const pugi::xml_node& node, std::string_view name) {
  if (auto text = child_text(node, name)) target[key] = *text;
}

void copy_int(Value& target, const char* key, const pugi::xml_node& node, std::string_view name) {
  const auto text = child_text(node, name);
  if (!text) return;
  long long number = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), number);
  if (error != std::errc() || end != text->data() + text->size()) bad_value(name, *text);
  target[key] = number;
}

void copy_real(Value& target, const char* key, const pugi::xml_node& node, std::string_view name) {
  const auto text = child_text(node, name);
  if (!text) return;
  char* end = nullptr;
  const double number = std::strtod(text->c_str(), &end);
  if (text->empty() || end != text->c_str() + text->size()) bad_value(name, *text);
  target[key] = number;
}

void copy_bool(Value& target, const char* key, const pugi::xml_node& node, std::string_view name) {
  const auto text = child_text(node, name);
  if (!text) return;
  if (*text != "true" && *text != "false") bad_value(name, *text);
  target[key] = *text == "true";
}

void copy_time(Value& target, const char* key, const pugi::xml_node& node, std::string_view name) {
  const auto text = child_text(node, name);
  if (!text) return;
  try {
    target[key] = format_iso(parse_iso(*text));
  } catch (const Error&) {
    bad_value(name, *text);
  }
}

std::string xml_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace kelvora::cloud::aws::sdk
