#pragma once
// A compact Jinja-style template engine over `Value`.
//
// Syntax: `{{ expression }}` writes a value, `{% statement %}` controls the output,
// `{# comment #}` is dropped. Statements: `if`/`elif`/`else`/`endif`, `for x in xs` with
// `else` and the `loop` variable (`index`, `index0`, `first`, `last`), and
// `set name = expression`. Expressions: string, integer, real and list literals, `true`,
// `false`, `none`; names; attribute (`a.b`), index (`a[0]`, `a['k']`) and slice
// (`a[1:3]`) access; `+ - * / // %`, `~` (text join), comparisons (chainable), `in`,
// `not in`, `and`, `or`, `not`; `a if c else b`; filters `x | f(1, key=2)` and tests
// `x is [not] t(arg)`.
//
// Block tags on a line of their own leave no trace: spaces and tabs before a `{% %}` or
// `{# #}` tag on its line are dropped, and so is the first newline after one.
//
// Undefined values: a missing name, key or index gives an undefined value; reading an
// attribute of an undefined or null value gives undefined again, so a template can look
// deep into records that may lack a level. Undefined writes nothing, is false, iterates
// as an empty sequence and has length 0; arithmetic and ordering on it fail.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/value.hpp"

namespace kelvora::report {

/// A template that cannot be found (kind "TemplateNotFound"), does not parse
/// ("TemplateSyntaxError") or fails while rendering ("TemplateRuntimeError"). The message
/// names the template and the line.
class TemplateError : public Error {
 public:
  TemplateError(const std::string& message, std::string kind) : Error(message, std::move(kind)) {}
};

/// A value as a template sees it: a JSON value (its own, or borrowed from the caller, who
/// keeps it alive for the render), a borrowed list of records, or a list or map built for
/// the template whose members may borrow. Copies are cheap: containers are shared.
class TemplateValue {
 public:
  using List = std::vector<TemplateValue>;
  using Entries = std::vector<std::pair<std::string, TemplateValue>>;

  /// The undefined value.
  TemplateValue() = default;
  /// A value of its own.
  TemplateValue(Value value);
  TemplateValue(const char* text) : TemplateValue(Value(text)) {}

  /// Refers to `value` without copying it.
  static TemplateValue borrow(const Value& value);
  /// Refers to a list of records without copying it.
  static TemplateValue borrow(const Records& records);
  static TemplateValue list(List items);
  /// A map whose keys are those of the JSON object `base` (when given) followed by
  /// `entries`; an entry whose key `base` also has replaces that key's value in place.
  /// `base` is shared, not copied.
  static TemplateValue map(Entries entries, TemplateValue base);
  static TemplateValue map(Entries entries) { return map(std::move(entries), TemplateValue()); }
  /// Text that is written as it stands even when autoescaping is on.
  static TemplateValue markup(std::string html);

  bool is_defined() const { return kind_ != Kind::Undefined; }
  bool is_null() const;
  bool is_safe() const { return safe_; }
  /// The JSON value underneath; nullptr for undefined and for built lists and maps.
  const Value* json() const;
  bool is_sequence() const;
  bool is_mapping() const;
  /// Elements of a sequence, keys of a mapping, characters of a text; 0 otherwise.
  std::size_t size() const;
  /// Element `index` of a sequence (undefined when out of range or not a sequence).
  TemplateValue element(std::size_t index) const;
  /// Member `key` of a mapping (undefined when absent or not a mapping).
  TemplateValue attribute(std::string_view key) const;
  /// Keys of a mapping in their order.
  std::vector<std::string> keys() const;
  /// A deep copy as plain JSON; undefined becomes null.
  Value to_json() const;

 private:
  enum class Kind : std::uint8_t { Undefined, Scalar, Json, Records, List, Map };
  struct MapData;

  Kind kind_ = Kind::Undefined;
  bool safe_ = false;
  Value scalar_;                           // Kind::Scalar
  std::shared_ptr<const Value> json_;      // Kind::Json (owning, or aliasing a borrowed value)
  const Records* records_ = nullptr;       // Kind::Records
  std::shared_ptr<const List> list_;       // Kind::List
  std::shared_ptr<const MapData> map_;     // Kind::Map

  // A member of a JSON container, sharing the container's ownership.
  TemplateValue child(const Value& member) const;
};

/// The named variables a template is rendered with.
using Context = std::map<std::string, TemplateValue, std::less<>>;

/// The arguments of one filter call besides its input.
struct FilterArgs {
  std::vector<TemplateValue> positional;
  std::vector<std::pair<std::string, TemplateValue>> keyword;

  /// The argument at `position`, else the keyword argument `name`; nullptr when the call
  /// gave neither.
  const TemplateValue* find(std::size_t position, std::string_view name) const;
};

/// A named filter. An exception it throws fails the render with the template's name and
/// line added.
using Filter = std::function<TemplateValue(const TemplateValue& input, const FilterArgs& args)>;

/// The source of the template called `name`, or nothing when there is none.
using TemplateLoader = std::function<std::optional<std::string>(std::string_view name)>;

namespace detail {
struct Program;
}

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

/// Truth as a template tests it: undefined, null, false, zero, and empty texts, lists and
/// maps are false; everything else (not-a-number included) is true.
bool truthy(const TemplateValue& value);

/// `text` with &, <, >, " and ' replaced by HTML character references.
std::string escape_html(std::string_view text);

}  // namespace kelvora::report
