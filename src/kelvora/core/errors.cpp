#include "kelvora/core/errors.hpp"

#include <new>
#include <nlohmann/json.hpp>

#include "kelvora/core/redact.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora {

Error::Error(const std::string& message, std::string kind)
    : std::runtime_error(redact::redact(escape_nul(message))), kind_(std::move(kind)) {}

std::string escape_nul(std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 2);
  for (const char c : text) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string error_kind(const std::exception& error) {
  if (const auto* own = dynamic_cast<const Error*>(&error)) return own->kind();
  if (dynamic_cast<const std::invalid_argument*>(&error)) return "ValueError";
  if (dynamic_cast<const std::out_of_range*>(&error)) return "IndexError";
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "MemoryError";
  if (dynamic_cast<const nlohmann::json::type_error*>(&error)) return "TypeError";
  if (dynamic_cast<const nlohmann::json::exception*>(&error)) return "ValueError";
  if (dynamic_cast<const std::system_error*>(&error)) return "OSError";
  return "RuntimeError";
}

std::string short_error(std::string_view kind, std::string_view message) {
  const std::string escaped = redact::redact(escape_nul(message));
  const std::string line{first_line(trim(escaped))};
  if (line.empty()) return std::string{kind};
  return utf8_prefix(std::string{kind} + ": " + line, SHORT_ERROR_LIMIT);
}

std::string short_error(const std::exception& error) {
  return short_error(error_kind(error), error.what());
}

}  // namespace kelvora
