#pragma once
// Renders a parsed template: walks the syntax tree with the caller's variables and the
// names the template sets itself.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvora/report/template/syntax_tree.hpp"
#include "kelvora/report/template/value.hpp"

namespace kelvora::report::detail {

/// One render in progress: the output so far and the names in scope.
struct State {
  const Program& program;
  const Context& context;
  std::string& out;
  // Innermost last. Each `for` iteration has its own frame; names point into the tree.
  std::vector<std::vector<std::pair<std::string_view, TemplateValue>>> frames;

  /// Throws a runtime `TemplateError` naming the template and `line`.
  [[noreturn]] void fail(int line, std::string_view message) const;
  /// The innermost frame's value for `name`, else the context's; undefined when neither has it.
  TemplateValue lookup(std::string_view name) const;
  /// Binds `name` in the innermost frame.
  void assign(std::string_view name, TemplateValue value);
  /// Writes a value as text, escaped when the template autoescapes and it is not markup.
  void write(const TemplateValue& value);
};

void render_body(const Body& body, State& state);

/// The output of `program` with the variables in `context`. Throws `TemplateError`.
std::string render(const Program& program, const Context& context);

}  // namespace kelvora::report::detail
