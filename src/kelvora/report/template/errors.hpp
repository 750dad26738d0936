#pragma once
// The errors a template raises, and the place in a template they name.

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "kelvora/core/errors.hpp"

namespace kelvora::report {

/// A template that cannot be found (kind "TemplateNotFound"), does not parse
/// ("TemplateSyntaxError") or fails while rendering ("TemplateRuntimeError"). The message
/// names the template and the line.
class TemplateError : public Error {
 public:
  TemplateError(const std::string& message, std::string kind) : Error(message, std::move(kind)) {}
};

namespace detail {

/// An operation on values that do not support it; the caller adds template and line.
class EvalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Throw a `TemplateError` whose message starts "template 'name', line N: ".
[[noreturn]] void syntax_error(const std::string& name, int line, std::string_view message);
[[noreturn]] void runtime_error(const std::string& name, int line, std::string_view message);

}  // namespace detail

}  // namespace kelvora::report
