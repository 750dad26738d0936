#pragma once
// The values a template works on: JSON values, owned or borrowed from the caller, and the
// lists and maps a template builds from them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvora/core/value.hpp"

namespace kelvora::report {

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

/// Truth as a template tests it: undefined, null, false, zero, and empty texts, lists and
/// maps are false; everything else (not-a-number included) is true.
bool truthy(const TemplateValue& value);

/// `text` with &, <, >, " and ' replaced by HTML character references.
std::string escape_html(std::string_view text);

}  // namespace kelvora::report
