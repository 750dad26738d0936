/*
 * Builds the two located template errors: both put the text from location() before the message and
 * throw a TemplateError, differing only in the kind string, which tells a parse failure from a
 * rendering one.
 */
#include "kelvora/report/template/errors.hpp"

#include <fmt/format.h>

#include "kelvora/core/text.hpp"

namespace kelvora::report::detail {

namespace {

std::string location(const std::string& name, int line) {
  return fmt::format("template {}, line {}", kelvora::quoted(name), line);
}

}  // namespace

void syntax_error(const std::string& name, int line, std::string_view message) {
  throw TemplateError(fmt::format("{}: {}", location(name, line), message), "TemplateSyntaxError");
}

void runtime_error(const std::string& name, int line, std::string_view message) {
  throw TemplateError(fmt::format("{}: {}", location(name, line), message), "TemplateRuntimeError");
}

}  // namespace kelvora::report::detail
