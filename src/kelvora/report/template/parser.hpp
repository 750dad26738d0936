#pragma once
// Builds the syntax tree of a template from its tokens, by recursive descent: statements
// first, then expressions from the loosest binding (`x if c else y`) to the tightest
// (literals, names, `.attr`, `[index]`), with filters and tests binding tighter than any
// operator.

#include <string_view>

#include "kelvora/report/template/syntax_tree.hpp"

namespace kelvora::report::detail {

/// Deepest nesting of blocks and parentheses a template may use.
constexpr int MAX_NESTING = 200;

/// Parses `source` into `program.body`; filter calls are resolved against
/// `program.filters`, so an unknown filter or test fails here, not while rendering.
/// Throws a syntax `TemplateError` naming `program.name` and the line.
void parse(std::string_view source, Program& program);

}  // namespace kelvora::report::detail
