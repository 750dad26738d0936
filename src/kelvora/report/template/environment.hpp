#pragma once
// The front of the template engine: an environment loads and parses templates, a parsed
// template renders with a context.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelvora/report/template/errors.hpp"
#include "kelvora/report/template/value.hpp"

namespace kelvora::report {

/// The source of the template called `name`, or nothing when there is none.
using TemplateLoader = std::function<std::optional<std::string>(std::string_view name)>;

namespace detail {
struct Program;
}  // namespace detail

/// A parsed template, ready to render any number of times.
class Template {
 public:
  const std::string& name() const;
  /// Renders with `context`. Throws `TemplateError` naming the template and the line.
  std::string render(const Context& context) const;

 private:
  friend class Environment;
  explicit Template(std::shared_ptr<const detail::Program> program) : program_(std::move(program)) {}
  std::shared_ptr<const detail::Program> program_;
};

/// Where templates come from and which filters they may use. Built-in filters: `safe`,
/// `escape` (`e`), `length` (`count`), `default` (`d`), `lower`, `list`,
/// `sort(reverse, case_sensitive, attribute)`, `max(case_sensitive, attribute)`,
/// `map(attribute, default)`, `selectattr(attribute, test, args…)`,
/// `groupby(attribute, default, case_sensitive)`. Tests: `defined`, `none`, `number`
/// (integers and reals, not booleans), and the comparisons `eq`, `ne`, `lt`, `le`, `gt`,
/// `ge` (also `==`, `equalto`, `lessthan`, …).
class Environment {
 public:
  explicit Environment(TemplateLoader loader);

  /// Registers (or replaces) a filter for templates loaded afterwards.
  void add_filter(std::string name, Filter filter);

  /// Loads and parses the template `name`. Autoescaping is on when the name ends in
  /// ".html" or ".j2".
  Template get_template(std::string_view name) const;
  /// Parses `source` as a template called `name` (which also decides autoescaping).
  Template from_string(std::string_view source, std::string name) const;

 private:
  TemplateLoader loader_;
  std::map<std::string, Filter, std::less<>> filters_;
};

}  // namespace kelvora::report
