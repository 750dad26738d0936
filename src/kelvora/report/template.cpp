/*
 * Turns Jinja-style template text into a syntax tree and renders that tree to text against a set
 * of named values. Source passes through the lexer, which yields tokens with line numbers, then
 * through a recursive descent parser, which builds expression and statement nodes inside a shared
 * program; rendering walks those nodes and appends to one output string. TemplateValue is the
 * currency throughout: it wraps JSON, records, lists and overlay maps behind one interface, mostly
 * by sharing instead of copying. Helpers signal unsupported operations with EvalError, and the
 * node that called them turns it into a TemplateError carrying template name and line. Filters
 * must be registered before a template is built, because the parser resolves filter names and
 * keeps pointers to the program's own copies.
 */
#include "kelvora/report/template.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "kelvora/core/json_io.hpp"
#include "kelvora/core/text.hpp"

namespace kelvora::report {

// ---------------------------------------------------------------------------------------
// Values

struct TemplateValue::MapData {
  // Kept undefined when there is no object underneath; attribute() and keys() then get nothing
  // from it and only the entries count.
  TemplateValue base;  // a JSON object, or undefined
  Entries entries;
};

// Arrays and objects move behind a shared pointer, so later copies of the value share one tree.
// Scalars are stored inline and need no allocation for that pointer.
TemplateValue::TemplateValue(Value value) {
  if (value.is_array() || value.is_object()) {
    kind_ = Kind::Json;
    json_ = std::make_shared<const Value>(std::move(value));
  } else {
    kind_ = Kind::Scalar;
    scalar_ = std::move(value);
  }
}

// The kind is Json even when the referenced value is a number or a text, unlike a value built by
// the constructor. Code must therefore look at what json() returns and not take the kind Json to
// mean a container.
TemplateValue TemplateValue::borrow(const Value& value) {
  TemplateValue out;
  out.kind_ = Kind::Json;
  // An aliasing pointer with no owner: the caller keeps `value` alive.
  out.json_ = std::shared_ptr<const Value>(std::shared_ptr<const Value>(), &value);
  return out;
}

// Holds only the address of the records, so they must stay alive and in place for as long as this
// value or an element taken from it is used.
TemplateValue TemplateValue::borrow(const Records& records) {
  TemplateValue out;
  out.kind_ = Kind::Records;
  out.records_ = &records;
  return out;
}

TemplateValue TemplateValue::list(List items) {
  TemplateValue out;
  out.kind_ = Kind::List;
  out.list_ = std::make_shared<const List>(std::move(items));
  return out;
}

// Lays entries over an optional JSON object without copying that object. An entry hides a base
// member of the same name, which lets a caller add or replace a few fields of a large record
// cheaply.
TemplateValue TemplateValue::map(Entries entries, TemplateValue base) {
  TemplateValue out;
  out.kind_ = Kind::Map;
  const Value* base_json = base.json();
  // Anything other than a JSON object is dropped as a base. json() returns null for an overlay
  // map, so one overlay map cannot serve as the base of another.
  if (base_json == nullptr || !base_json->is_object()) base = TemplateValue();
  out.map_ = std::make_shared<const MapData>(MapData{std::move(base), std::move(entries)});
  return out;
}

// Marks the text as finished HTML: with autoescaping on, State::write copies it as it is. Text
// from the scanned data has to go through escape_html first, or its special characters would act
// as markup in the page.
TemplateValue TemplateValue::markup(std::string html) {
  TemplateValue out(Value(std::move(html)));
  out.safe_ = true;
  return out;
}

// The new pointer refers to the member but shares ownership with the parent, so a member stays
// valid after the parent value is gone. If the parent was borrowed there is no owner to share, and
// the caller's lifetime duty carries over to the member.
TemplateValue TemplateValue::child(const Value& member) const {
  TemplateValue out;
  out.kind_ = Kind::Json;
  out.json_ = std::shared_ptr<const Value>(json_, &member);
  return out;
}

// For a scalar the pointer leads into this very object, so it must not be kept beyond the value it
// was asked from. Records, lists, overlay maps and undefined have no single JSON value behind them
// and give null.
const Value* TemplateValue::json() const {
  switch (kind_) {
    case Kind::Scalar: return &scalar_;
    case Kind::Json: return json_.get();
    default: return nullptr;
  }
}

// Undefined is not null: it has no JSON value at all. The two are treated differently by the
// default filter, by equality and by output.
bool TemplateValue::is_null() const {
  const Value* value = json();
  return value != nullptr && value->is_null();
}

bool TemplateValue::is_sequence() const {
  if (kind_ == Kind::Records || kind_ == Kind::List) return true;
  return kind_ == Kind::Json && json_->is_array();
}

bool TemplateValue::is_mapping() const {
  if (kind_ == Kind::Map) return true;
  return kind_ == Kind::Json && json_->is_object();
}

// Counts elements, distinct keys or, for a text, code points instead of bytes. Null, numbers and
// booleans give 0 here, so a caller that wants to refuse them, such as the length filter, has to
// check first.
std::size_t TemplateValue::size() const {
  switch (kind_) {
    case Kind::Undefined: return 0;
    case Kind::Records: return records_->size();
    case Kind::List: return list_->size();
    // Base and entries may share names, so adding the two sizes would count such a name twice; the
    // merged key list is built to get the true number.
    case Kind::Map: return keys().size();
    case Kind::Scalar:
    case Kind::Json: {
      const Value& value = *json();
      if (value.is_string()) return utf8_length(value.get_ref<const std::string&>());
      if (value.is_array() || value.is_object()) return value.size();
      return 0;
    }
  }
  return 0;
}

// An index past the end, or a value that is not a sequence, gives undefined instead of failing.
// Negative indexes are resolved earlier, in Subscript.
TemplateValue TemplateValue::element(std::size_t index) const {
  switch (kind_) {
    case Kind::Records:
      return index < records_->size() ? borrow((*records_)[index]) : TemplateValue();
    case Kind::List: return index < list_->size() ? (*list_)[index] : TemplateValue();
    case Kind::Json:
      if (json_->is_array() && index < json_->size()) return child((*json_)[index]);
      return {};
    default: return {};
  }
}

// A missing key gives undefined, while a key that holds null gives a defined null. Values other
// than JSON objects and overlay maps have no attributes.
TemplateValue TemplateValue::attribute(std::string_view key) const {
  if (kind_ == Kind::Json) {
    if (!json_->is_object()) return {};
    const auto it = json_->find(key);
    return it == json_->end() ? TemplateValue() : child(*it);
  }
  if (kind_ == Kind::Map) {
    // Entries are searched before the base, which is what makes them override it. With a name
    // listed twice among the entries, the first one wins.
    for (const auto& [name, value] : map_->entries)
      if (name == key) return value;
    return map_->base.attribute(key);
  }
  return {};
}

// Base keys come first in their own order, followed by entry names not yet present. A base with a
// and b plus entries b and c gives a, b, c, and attribute() then serves b from the entries.
std::vector<std::string> TemplateValue::keys() const {
  std::vector<std::string> out;
  if (kind_ == Kind::Json && json_->is_object()) {
    for (const auto& [key, value] : json_->items()) out.push_back(key);
  } else if (kind_ == Kind::Map) {
    out = map_->base.keys();
    for (const auto& [name, value] : map_->entries)
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

// Builds an independent deep copy, which is costly for large values. Undefined members turn into
// null and the markup flag is lost, as JSON has room for neither.
Value TemplateValue::to_json() const {
  switch (kind_) {
    case Kind::Undefined: return nullptr;
    case Kind::Scalar: return scalar_;
    case Kind::Json: return *json_;
    case Kind::Records: {
      Value out = Value::array();
      for (const auto& record : *records_) out.push_back(record);
      return out;
    }
    case Kind::List: {
      Value out = Value::array();
      for (const auto& item : *list_) out.push_back(item.to_json());
      return out;
    }
    case Kind::Map: {
      Value out = Value::object();
      for (const auto& key : keys()) out[key] = attribute(key).to_json();
      return out;
    }
  }
  return nullptr;
}

// A positional argument wins over a keyword of the same meaning. The pointer leads into this
// object, and null means the argument was not given at all, which differs from given as none.
const TemplateValue* FilterArgs::find(std::size_t position, std::string_view name) const {
  if (position < positional.size()) return &positional[position];
  for (const auto& [key, value] : keyword)
    if (key == name) return &value;
  return nullptr;
}

namespace {

// ---------------------------------------------------------------------------------------
// Value semantics shared by expressions, filters and tests

/// An operation on values that do not support it; the caller adds template and line.
class EvalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Deepest nesting of blocks and parentheses a template may use.
constexpr int MAX_NESTING = 200;

// Copies the stretch between special characters in one piece instead of byte by byte. For R&D it
// stops at index 1, appends R, then the entity, sets start to 2, and the final append adds D.
void escape_into(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* entity = nullptr;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&#34;"; break;
      case '\'': entity = "&#39;"; break;
      // Leaves the switch and goes to the next character, so start stays put and the plain stretch
      // keeps growing.
      default: continue;
    }
    out.append(text, start, i - start);
    out += entity;
    start = i + 1;
  }
  out.append(text, start);
}

// Supplies the type names used in error messages. Sequences and mappings are tested first because
// records, lists and overlay maps have no JSON value to dereference below.
std::string type_name(const TemplateValue& value) {
  if (!value.is_defined()) return "undefined";
  if (value.is_sequence()) return "list";
  if (value.is_mapping()) return "dict";
  const Value& json = *value.json();
  switch (json.type()) {
    case Value::value_t::null: return "none";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "int";
    case Value::value_t::number_float: return "float";
    case Value::value_t::string: return "str";
    default: return "value";
  }
}

// The pointer leads into the value or its shared JSON, so it must not be taken from a temporary.
// Null means the value is not a text, and callers use that as their type check.
const std::string* string_of(const TemplateValue& value) {
  const Value* json = value.json();
  return json != nullptr && json->is_string() ? &json->get_ref<const std::string&>() : nullptr;
}

/// Integers, reals and booleans (which count as 1 and 0, as in Python).
struct Number {
  // Selects which of the two fields counts: integer when true, real when false. The other one is
  // left at zero.
  bool integral = false;
  std::int64_t integer = 0;
  double real = 0.0;
  double as_real() const { return integral ? static_cast<double>(integer) : real; }
};

// Booleans are accepted here, so true + true is 2 and true == 1 holds. Code that must keep
// booleans apart, such as the sort keys and the number test, asks is_number first.
std::optional<Number> number_of(const TemplateValue& value) {
  const Value* json = value.json();
  if (json == nullptr) return std::nullopt;
  switch (json->type()) {
    case Value::value_t::boolean: return Number{true, json->get<bool>() ? 1 : 0, 0.0};
    case Value::value_t::number_integer: return Number{true, json->get<std::int64_t>(), 0.0};
    case Value::value_t::number_unsigned: {
      const auto u = json->get<std::uint64_t>();
      // An unsigned value above the signed maximum does not fit the integer field, so it continues
      // as a real and may lose its lowest digits.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Number{true, static_cast<std::int64_t>(u), 0.0};
      return Number{false, 0, static_cast<double>(u)};
    }
    case Value::value_t::number_float: return Number{false, 0, json->get<double>()};
    default: return std::nullopt;
  }
}

/// A number proper: an integer or a real, not a boolean.
bool is_number(const TemplateValue& value) {
  const Value* json = value.json();
  return json != nullptr && json->is_number();
}

TemplateValue make_number(const Number& number) {
  return number.integral ? TemplateValue(Value(number.integer)) : TemplateValue(Value(number.real));
}

std::string python_real(double number) {
  if (std::isnan(number)) return "nan";
  if (std::isinf(number)) return number > 0 ? "inf" : "-inf";
  return json::format_real(number);
}

void repr_into(std::string& out, const TemplateValue& value);

/// The text a value is written as (Python's str()).
void str_into(std::string& out, const TemplateValue& value) {
  // An undefined value writes nothing, so a missing field leaves a gap in the page instead of the
  // word Undefined. Inside a list or map repr_into does write that word.
  if (!value.is_defined()) return;
  if (const std::string* text = string_of(value)) {
    out += *text;
    return;
  }
  if (value.is_sequence() || value.is_mapping()) {
    // Members of a container are written in their quoted form, so a list holding the text a and
    // null reads as a bracketed list with a quoted a and None.
    repr_into(out, value);
    return;
  }
  const Value& json = *value.json();
  switch (json.type()) {
    case Value::value_t::null: out += "None"; return;
    case Value::value_t::boolean: out += json.get<bool>() ? "True" : "False"; return;
    case Value::value_t::number_integer: out += std::to_string(json.get<std::int64_t>()); return;
    case Value::value_t::number_unsigned: out += std::to_string(json.get<std::uint64_t>()); return;
    case Value::value_t::number_float: out += python_real(json.get<double>()); return;
    default: out += json::write(json, {json::Escape::Utf8, -1}); return;
  }
}

std::string str(const TemplateValue& value) {
  std::string out;
  str_into(out, value);
  return out;
}

void repr_into(std::string& out, const TemplateValue& value) {
  if (const std::string* text = string_of(value)) {
    out += kelvora::quoted(*text);
  } else if (value.is_sequence()) {
    out += '[';
    for (std::size_t i = 0, n = value.size(); i < n; ++i) {
      if (i) out += ", ";
      repr_into(out, value.element(i));
    }
    out += ']';
  } else if (value.is_mapping()) {
    out += '{';
    bool first = true;
    for (const auto& key : value.keys()) {
      if (!first) out += ", ";
      first = false;
      out += kelvora::quoted(key);
      out += ": ";
      repr_into(out, value.attribute(key));
    }
    out += '}';
  } else if (!value.is_defined()) {
    out += "Undefined";
  } else {
    str_into(out, value);
  }
}

// Numbers compare across types, so 1 equals 1.0 and true, but a number never equals a text: 1 and
// '1' differ. Undefined equals only undefined, and null only null.
bool equals(const TemplateValue& a, const TemplateValue& b) {
  if (!a.is_defined() || !b.is_defined()) return a.is_defined() == b.is_defined();
  const auto na = number_of(a);
  const auto nb = number_of(b);
  if (na && nb) {
    if (na->integral && nb->integral) return na->integer == nb->integer;
    return na->as_real() == nb->as_real();
  }
  if (na || nb) return false;
  const std::string* sa = string_of(a);
  const std::string* sb = string_of(b);
  if (sa || sb) return sa && sb && *sa == *sb;
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  // By now both sides are containers or JSON values of some other kind. They are compared through
  // deep copies, so an equality test on large lists costs time in proportion to their size.
  return a.to_json() == b.to_json();
}

enum class Order { Less, LessEqual };

/// `a < b` or `a <= b` between two numbers or two texts; anything else cannot be ordered.
bool ordered(const TemplateValue& a, const TemplateValue& b, Order order) {
  const auto na = number_of(a);
  const auto nb = number_of(b);
  if (na && nb) {
    if (na->integral && nb->integral)
      return order == Order::Less ? na->integer < nb->integer : na->integer <= nb->integer;
    return order == Order::Less ? na->as_real() < nb->as_real() : na->as_real() <= nb->as_real();
  }
  const std::string* sa = string_of(a);
  const std::string* sb = string_of(b);
  if (sa && sb) return order == Order::Less ? *sa < *sb : *sa <= *sb;
  throw EvalError(fmt::format("'{}' not supported between '{}' and '{}'",
                              order == Order::Less ? "<" : "<=", type_name(a), type_name(b)));
}

// For a text this is a substring search, for a sequence an equality search, and for a mapping a
// search among its keys, not its values. Undefined contains nothing, whereas null or a number as
// the container is an error.
bool contains(const TemplateValue& container, const TemplateValue& item) {
  if (const std::string* text = string_of(container)) {
    const std::string* needle = string_of(item);
    if (!needle) throw EvalError(fmt::format("'in <str>' requires str, not '{}'", type_name(item)));
    return text->find(*needle) != std::string::npos;
  }
  if (container.is_sequence()) {
    for (std::size_t i = 0, n = container.size(); i < n; ++i)
      if (equals(container.element(i), item)) return true;
    return false;
  }
  if (container.is_mapping()) {
    const std::string* key = string_of(item);
    return key != nullptr && container.attribute(*key).is_defined();
  }
  if (!container.is_defined()) return false;
  throw EvalError(fmt::format("argument of type '{}' is not a container", type_name(container)));
}

/// The code points of a text, each as its own UTF-8 text.
std::vector<std::string> characters(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    next_code_point(text, pos);
    out.emplace_back(text.substr(start, pos - start));
  }
  return out;
}

/// The members a `for` loop or a sequence filter walks: elements of a sequence, keys of a
/// mapping, characters of a text; nothing for undefined or null.
TemplateValue::List items_of(const TemplateValue& value) {
  TemplateValue::List out;
  if (!value.is_defined() || value.is_null()) return out;
  if (value.is_sequence()) {
    const std::size_t n = value.size();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(value.element(i));
    return out;
  }
  if (value.is_mapping()) {
    for (auto& key : value.keys()) out.emplace_back(Value(std::move(key)));
    return out;
  }
  if (const std::string* text = string_of(value)) {
    for (auto& c : characters(*text)) out.emplace_back(Value(std::move(c)));
    return out;
  }
  throw EvalError(fmt::format("'{}' object is not iterable", type_name(value)));
}

/// Follows a dotted path ("workload.current_vm.provider"); a part made of digits indexes
/// a sequence.
TemplateValue resolve_path(TemplateValue value, std::string_view path) {
  std::size_t start = 0;
  // Equality is allowed on purpose: an empty path, or one that ends in a dot, still has one empty
  // part to look up.
  while (start <= path.size()) {
    const std::size_t dot = path.find('.', start);
    const std::string_view part =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::size_t index = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), index);
    // The whole part has to be digits, so 1a is looked up as a name. Digits applied to a mapping
    // are also used as a key, since only a sequence can be indexed.
    if (!part.empty() && ec == std::errc() && end == part.data() + part.size() &&
        value.is_sequence())
      value = value.element(index);
    else
      value = value.attribute(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return value;
}

// ---------------------------------------------------------------------------------------
// Arithmetic

enum class BinaryOp { Add, Sub, Mul, Div, FloorDiv, Mod };

const char* symbol(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add: return "+";
    case BinaryOp::Sub: return "-";
    case BinaryOp::Mul: return "*";
    case BinaryOp::Div: return "/";
    case BinaryOp::FloorDiv: return "//";
    case BinaryOp::Mod: return "%";
  }
  return "?";
}

// Gives the result the sign of the divisor, where fmod uses that of the dividend. For 5.5 and -2,
// fmod yields 1.5; the signs differ, so -2 is added and the result is -0.5.
double python_mod(double a, double b) {
  double r = std::fmod(a, b);
  if (r != 0.0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

// Integers stay integers where the result fits, and turn into a real when it does not. Only
// addition works on anything but numbers: it joins two texts or two sequences.
TemplateValue arithmetic(BinaryOp op, const TemplateValue& a, const TemplateValue& b) {
  const auto na = number_of(a);
  const auto nb = number_of(b);
  if (!na || !nb) {
    if (op == BinaryOp::Add) {
      const std::string* sa = string_of(a);
      const std::string* sb = string_of(b);
      // The joined text is plain even when both sides were markup, so autoescaping applies to it
      // on output. The tilde operator is the one that preserves markup.
      if (sa && sb) return TemplateValue(Value(*sa + *sb));
      if (a.is_sequence() && b.is_sequence()) {
        auto items = items_of(a);
        for (auto& item : items_of(b)) items.push_back(std::move(item));
        return TemplateValue::list(std::move(items));
      }
    }
    throw EvalError(fmt::format("unsupported operand types for {}: '{}' and '{}'", symbol(op),
                                type_name(a), type_name(b)));
  }
  // Tested before either branch, because an integer division by zero is undefined behaviour in C++
  // and a real one would put inf or nan in the page.
  if ((op == BinaryOp::Div || op == BinaryOp::FloorDiv || op == BinaryOp::Mod) &&
      nb->as_real() == 0.0)
    throw EvalError("division by zero");
  // Plain division is left out so that it gives a real even for exact results: 6 / 3 is 2.0, while
  // 6 // 3 is 2.
  if (na->integral && nb->integral && op != BinaryOp::Div) {
    const std::int64_t x = na->integer;
    const std::int64_t y = nb->integer;
    std::int64_t r = 0;
    bool overflow = false;
    switch (op) {
      case BinaryOp::Add: overflow = __builtin_add_overflow(x, y, &r); break;
      case BinaryOp::Sub: overflow = __builtin_sub_overflow(x, y, &r); break;
      case BinaryOp::Mul: overflow = __builtin_mul_overflow(x, y, &r); break;
      case BinaryOp::FloorDiv:
        // The smallest integer divided by -1 exceeds the largest by one and may trap the
        // processor, so it is reported as an overflow without performing the division.
        if (x == std::numeric_limits<std::int64_t>::min() && y == -1) {
          overflow = true;
        } else {
          r = x / y;
          // C++ rounds towards zero, so an inexact quotient of operands with different signs has
          // to go down by one. For -7 // 2 the quotient is -3 with remainder -1, which gives -4.
          if ((x % y != 0) && ((x < 0) != (y < 0))) --r;
        }
        break;
      case BinaryOp::Mod:
        // The result is 0 for any dividend. Handling it apart avoids the smallest integer modulo
        // -1, which C++ leaves undefined.
        if (y == -1) {
          r = 0;
        } else {
          r = x % y;
          // Moves the remainder to the sign of the divisor. For -7 % 2 C++ gives -1, and adding 2
          // gives 1, which fits the floor quotient: -4 * 2 + 1 is -7.
          if (r != 0 && ((r < 0) != (y < 0))) r += y;
        }
        break;
      case BinaryOp::Div: break;
    }
    if (!overflow) return TemplateValue(Value(r));
  }
  // Reached for real operands, for plain division and after an integer overflow. The largest
  // 64-bit integer plus 1 therefore gives about 9.22e18 as a real instead of wrapping to a
  // negative number.
  const double x = na->as_real();
  const double y = nb->as_real();
  switch (op) {
    case BinaryOp::Add: return TemplateValue(Value(x + y));
    case BinaryOp::Sub: return TemplateValue(Value(x - y));
    case BinaryOp::Mul: return TemplateValue(Value(x * y));
    case BinaryOp::Div: return TemplateValue(Value(x / y));
    case BinaryOp::FloorDiv: return TemplateValue(Value(std::floor(x / y)));
    case BinaryOp::Mod: return TemplateValue(Value(python_mod(x, y)));
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// Tests (`x is name`), also used by `selectattr` and `rejectattr`

using TestFunction = bool (*)(const TemplateValue& value, const std::vector<TemplateValue>& args);

const TemplateValue& single_argument(const std::vector<TemplateValue>& args) {
  if (args.size() != 1) throw EvalError("this test takes exactly one argument");
  return args[0];
}

// Built once, on first use, and not changed afterwards. The entries are plain function pointers,
// so parsed templates can hold them without any link to this table. The transparent comparison
// allows lookups by string_view.
const std::map<std::string, TestFunction, std::less<>>& tests() {
  static const std::map<std::string, TestFunction, std::less<>> table = [] {
    std::map<std::string, TestFunction, std::less<>> t;
    t["defined"] = [](const TemplateValue& v, const std::vector<TemplateValue>&) {
      return v.is_defined();
    };
    t["none"] = [](const TemplateValue& v, const std::vector<TemplateValue>&) {
      return v.is_null();
    };
    t["number"] = [](const TemplateValue& v, const std::vector<TemplateValue>&) {
      return is_number(v);
    };
    const TestFunction eq = [](const TemplateValue& v, const std::vector<TemplateValue>& a) {
      return equals(v, single_argument(a));
    };
    const TestFunction ne = [](const TemplateValue& v, const std::vector<TemplateValue>& a) {
      return !equals(v, single_argument(a));
    };
    const TestFunction lt = [](const TemplateValue& v, const std::vector<TemplateValue>& a) {
      return ordered(v, single_argument(a), Order::Less);
    };
    const TestFunction le = [](const TemplateValue& v, const std::vector<TemplateValue>& a) {
      return ordered(v, single_argument(a), Order::LessEqual);
    };
    // Greater-than is less-than with the operands swapped, not the negation of less-or-equal. The
    // difference shows with NaN, where a negation would be true while every ordering should be
    // false.
    const TestFunction gt = [](const TemplateValue& v, const std::vector<TemplateValue>& a) {
      return ordered(single_argument(a), v, Order::Less);
    };
    const TestFunction ge = [](const TemplateValue& v, const std::vector<TemplateValue>& a) {
      return ordered(single_argument(a), v, Order::LessEqual);
    };
    for (const char* name : {"eq", "equalto", "=="}) t[name] = eq;
    for (const char* name : {"ne", "!="}) t[name] = ne;
    for (const char* name : {"lt", "lessthan", "<"}) t[name] = lt;
    for (const char* name : {"le", "<="}) t[name] = le;
    for (const char* name : {"gt", "greaterthan", ">"}) t[name] = gt;
    for (const char* name : {"ge", ">="}) t[name] = ge;
    return t;
  }();
  return table;
}

// ---------------------------------------------------------------------------------------
// Built-in filters

const TemplateValue* argument(const FilterArgs& args, std::size_t position, std::string_view name) {
  return args.find(position, name);
}

// A flag that was not given counts as false. One that was given goes through the usual truth
// rules, so the number 1 sets it as well.
bool flag(const FilterArgs& args, std::size_t position, std::string_view name) {
  const TemplateValue* value = argument(args, position, name);
  return value != nullptr && truthy(*value);
}

// An argument given as none or as an undefined variable is treated as if it were left out. Any
// other value that is not a text is an error and is not converted.
std::optional<std::string> text_argument(const FilterArgs& args, std::size_t position,
                                         std::string_view name) {
  const TemplateValue* value = argument(args, position, name);
  if (value == nullptr || value->is_null() || !value->is_defined()) return std::nullopt;
  const std::string* text = string_of(*value);
  if (!text) throw EvalError(fmt::format("'{}' must be a text", name));
  return *text;
}

TemplateValue key_of(const TemplateValue& item, const std::optional<std::string>& attribute) {
  return attribute ? resolve_path(item, *attribute) : item;
}

/// Sort keys: numbers first, then texts, then everything else (undefined, none, booleans,
/// lists, maps, NaN) in their input order, whichever direction is asked for.
struct SortKey {
  // Rank 0 is a number, 1 a text and 2 anything without an order. Only the field that belongs to
  // the rank is filled, so keys must be compared by rank first.
  int rank = 2;
  double number = 0.0;
  std::string text;
};

SortKey sort_key(const TemplateValue& key, bool case_sensitive) {
  SortKey out;
  if (is_number(key)) {
    const double number = number_of(key)->as_real();
    // NaN stays at rank 2. Ranked as a number it would break the strict ordering that the sort
    // algorithm depends on.
    if (!std::isnan(number)) {
      out.rank = 0;
      out.number = number;
    }
  } else if (const std::string* text = string_of(key)) {
    out.rank = 1;
    // The default key is lower case, so Web and web count as the same key for sorting, grouping
    // and max. The item itself keeps its spelling.
    out.text = case_sensitive ? *text : to_lower(*text);
  }
  return out;
}

enum class Direction { Ascending, Descending };

/// Stable order of `keys`' indices by the sort-key rules.
std::vector<std::size_t> sorted_order(const std::vector<SortKey>& keys, Direction direction) {
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
    const SortKey& a = keys[i];
    const SortKey& b = keys[j];
    // Compared before the direction is looked at, so a descending sort does not bring unordered
    // keys to the front. Keys 2, b, 5 and none come out as 5, 2, b, none.
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.rank == 2) return false;
    const bool less = a.rank == 0 ? a.number < b.number : a.text < b.text;
    const bool greater = a.rank == 0 ? b.number < a.number : b.text < a.text;
    // Descending uses a strict greater-than instead of reversing an ascending result. Ties
    // therefore keep their input order in both directions.
    return direction == Direction::Ascending ? less : greater;
  });
  return order;
}

// Positional arguments are reverse, case_sensitive and attribute, in that order. The sort keys are
// computed once per item up front, so the path is not resolved again for each comparison.
TemplateValue filter_sort(const TemplateValue& input, const FilterArgs& args) {
  const auto items = items_of(input);
  const bool case_sensitive = flag(args, 1, "case_sensitive");
  const auto attribute = text_argument(args, 2, "attribute");
  std::vector<SortKey> keys;
  keys.reserve(items.size());
  for (const auto& item : items) keys.push_back(sort_key(key_of(item, attribute), case_sensitive));
  const auto order = sorted_order(
      keys, flag(args, 0, "reverse") ? Direction::Descending : Direction::Ascending);
  TemplateValue::List out;
  out.reserve(items.size());
  for (std::size_t i : order) out.push_back(items[i]);
  return TemplateValue::list(std::move(out));
}

/// The item whose key is largest (the first of equals); items whose key is neither a
/// number nor a text are passed over.
TemplateValue filter_max(const TemplateValue& input, const FilterArgs& args) {
  const auto items = items_of(input);
  const bool case_sensitive = flag(args, 0, "case_sensitive");
  const auto attribute = text_argument(args, 1, "attribute");
  std::optional<std::size_t> best;
  SortKey best_key;
  for (std::size_t i = 0; i < items.size(); ++i) {
    SortKey key = sort_key(key_of(items[i], attribute), case_sensitive);
    if (key.rank == 2) continue;
    // Ranks of keys that were passed over do not count here. Among the remaining ones numbers and
    // texts have no common order, so a mixture is an error instead of an arbitrary winner.
    if (best && key.rank != best_key.rank) throw EvalError("cannot compare numbers with texts");
    // The comparison is strict, so a later item with an equal key does not replace the one already
    // found.
    const bool better = !best || (key.rank == 0 ? key.number > best_key.number : key.text > best_key.text);
    if (better) {
      best = i;
      best_key = std::move(key);
    }
  }
  return best ? items[*best] : TemplateValue();
}

/// The items whose attribute passes a test (`selectattr('a.b', 'lt', 0)`), or is true when
/// no test is named.
TemplateValue filter_selectattr(const TemplateValue& input, const FilterArgs& args) {
  if (args.positional.empty()) throw EvalError("an attribute name is required");
  const std::string* attribute = string_of(args.positional[0]);
  if (!attribute) throw EvalError("the attribute name must be a text");
  TestFunction test = nullptr;
  std::vector<TemplateValue> test_args;
  if (args.positional.size() > 1) {
    const std::string* test_name = string_of(args.positional[1]);
    if (!test_name) throw EvalError("the test name must be a text");
    const auto it = tests().find(*test_name);
    // The test name is an ordinary value, so it can only be checked during rendering. A test
    // written with the is operator is already checked while parsing.
    if (it == tests().end()) throw EvalError(fmt::format("no test named '{}'", *test_name));
    test = it->second;
    test_args.assign(args.positional.begin() + 2, args.positional.end());
  }
  TemplateValue::List out;
  for (auto& item : items_of(input)) {
    const TemplateValue value = resolve_path(item, *attribute);
    const bool matches = test ? test(value, test_args) : truthy(value);
    if (matches) out.push_back(std::move(item));
  }
  return TemplateValue::list(std::move(out));
}

/// Groups by a key, in the sort order of the keys; each group is a map with `grouper`
/// (the key as the first member of the group has it) and `list`.
TemplateValue filter_groupby(const TemplateValue& input, const FilterArgs& args) {
  const auto attribute = text_argument(args, 0, "attribute");
  if (!attribute) throw EvalError("groupby needs an attribute");
  const TemplateValue* fallback = argument(args, 1, "default");
  const bool case_sensitive = flag(args, 2, "case_sensitive");
  const auto items = items_of(input);
  std::vector<TemplateValue> raw_keys;
  std::vector<SortKey> keys;
  for (const auto& item : items) {
    TemplateValue key = resolve_path(item, *attribute);
    // The fallback takes the place of a missing key before the sort key is made, so such items
    // join the group that really has this value. A key that is present but null stays null.
    if (!key.is_defined() && fallback) key = *fallback;
    keys.push_back(sort_key(key, case_sensitive));
    raw_keys.push_back(std::move(key));
  }
  // Ranks are checked first, so true and 1 form separate groups here even though the equality
  // operator calls them equal. Numbers and texts use the sort key, so the case setting applies to
  // grouping too.
  const auto same = [&](std::size_t i, std::size_t j) {
    if (keys[i].rank != keys[j].rank) return false;
    if (keys[i].rank == 0) return keys[i].number == keys[j].number;
    if (keys[i].rank == 1) return keys[i].text == keys[j].text;
    return equals(raw_keys[i], raw_keys[j]);
  };
  // Keys that cannot be ordered still group together when equal.
  std::vector<std::size_t> order = sorted_order(keys, Direction::Ascending);
  std::vector<bool> taken(items.size(), false);
  TemplateValue::List groups;
  for (std::size_t pos = 0; pos < order.size(); ++pos) {
    const std::size_t first = order[pos];
    if (taken[first]) continue;
    TemplateValue::List members;
    for (std::size_t scan = pos; scan < order.size(); ++scan) {
      const std::size_t i = order[scan];
      if (taken[i] || !same(first, i)) {
        // Equal numbers and equal texts lie next to each other after sorting, so the first
        // mismatch ends the group. Unordered keys keep their input order and may be interleaved,
        // as in none, true, none, so for them the scan goes on to the end.
        if (keys[first].rank != 2) break;
        continue;
      }
      taken[i] = true;
      members.push_back(items[i]);
    }
    groups.push_back(TemplateValue::map(
        {{"grouper", raw_keys[first]}, {"list", TemplateValue::list(std::move(members))}}));
  }
  return TemplateValue::list(std::move(groups));
}

// These are the filters a new environment starts with. Errors are thrown without a position, since
// FilterCall adds the filter name, template and line.
std::map<std::string, Filter, std::less<>> builtin_filters() {
  std::map<std::string, Filter, std::less<>> f;
  f["safe"] = [](const TemplateValue& v, const FilterArgs&) {
    // Leaves text that is already markup alone, and the escape filter does the same, so applying
    // escape twice does not escape twice.
    return v.is_safe() ? v : TemplateValue::markup(str(v));
  };
  f["escape"] = [](const TemplateValue& v, const FilterArgs&) {
    return v.is_safe() ? v : TemplateValue::markup(escape_html(str(v)));
  };
  f["e"] = f["escape"];
  f["length"] = [](const TemplateValue& v, const FilterArgs&) {
    // Undefined has length 0, but null, a number or a boolean is an error. Without this check
    // size() would quietly answer 0 for them.
    if (v.is_defined() && !v.is_sequence() && !v.is_mapping() && !string_of(v))
      throw EvalError(fmt::format("object of type '{}' has no length", type_name(v)));
    return TemplateValue(Value(static_cast<std::int64_t>(v.size())));
  };
  f["count"] = f["length"];
  f["default"] = [](const TemplateValue& v, const FilterArgs& args) {
    // By default only an undefined value is replaced, and none, 0 or false pass through. With the
    // second argument true, the fallback replaces every value that counts as false.
    const bool use = !v.is_defined() || (flag(args, 1, "boolean") && !truthy(v));
    if (!use) return v;
    const TemplateValue* fallback = argument(args, 0, "default_value");
    return fallback ? *fallback : TemplateValue(Value(""));
  };
  f["d"] = f["default"];
  f["lower"] = [](const TemplateValue& v, const FilterArgs&) {
    std::string text = to_lower(str(v));
    return v.is_safe() ? TemplateValue::markup(std::move(text)) : TemplateValue(Value(text));
  };
  f["list"] = [](const TemplateValue& v, const FilterArgs&) {
    return TemplateValue::list(items_of(v));
  };
  f["sort"] = filter_sort;
  f["max"] = filter_max;
  f["map"] = [](const TemplateValue& v, const FilterArgs& args) {
    // Refused so that a call with a filter name as its first argument fails with a clear message.
    // It also means that attribute and default can only arrive as keywords below.
    if (!args.positional.empty()) throw EvalError("map takes attribute= only");
    const auto attribute = text_argument(args, 0, "attribute");
    if (!attribute) throw EvalError("map needs attribute=");
    const TemplateValue* fallback = argument(args, 1, "default");
    TemplateValue::List out;
    for (const auto& item : items_of(v)) {
      TemplateValue value = resolve_path(item, *attribute);
      if (!value.is_defined() && fallback) value = *fallback;
      out.push_back(std::move(value));
    }
    return TemplateValue::list(std::move(out));
  };
  f["selectattr"] = filter_selectattr;
  f["groupby"] = filter_groupby;
  return f;
}

// ---------------------------------------------------------------------------------------
// Lexer

enum class TokenKind { Text, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Integer, Real, Operator, End };

struct Token {
  // The line is where the token starts; errors and tree nodes take their position from it. Only
  // number tokens use integer or real.
  TokenKind kind = TokenKind::End;
  std::string text;  // text, name, string value or operator
  int line = 1;
  std::int64_t integer = 0;
  double real = 0.0;
};

std::string describe(const Token& token) {
  switch (token.kind) {
    case TokenKind::Text: return "text";
    case TokenKind::VarBegin: return "'{{'";
    case TokenKind::VarEnd: return "'}}'";
    case TokenKind::BlockBegin: return "'{%'";
    case TokenKind::BlockEnd: return "'%}'";
    case TokenKind::Name:
    case TokenKind::Operator: return kelvora::quoted(token.text);
    case TokenKind::String: return "a string";
    case TokenKind::Integer:
    case TokenKind::Real: return "a number";
    case TokenKind::End: return "the end of the template";
  }
  return "?";
}

std::string location(const std::string& name, int line) {
  return fmt::format("template {}, line {}", kelvora::quoted(name), line);
}

// Raised while a template is being built, so a syntax fault shows up before any rendering starts.
// State::fail is the counterpart for faults during rendering.
[[noreturn]] void syntax_error(const std::string& name, int line, std::string_view message) {
  throw TemplateError(fmt::format("{}: {}", location(name, line), message), "TemplateSyntaxError");
}

// Alternates between plain text and tags and goes through the source once. The source and the name
// are only referenced and must outlive run(), which gives its tokens away and so can be called
// once. The tokens own their text and do not need the source afterwards.
class Lexer {
 public:
  Lexer(std::string_view source, const std::string& name) : src_(source), name_(name) {}

  std::vector<Token> run() {
    while (pos_ < src_.size()) {
      const std::size_t tag = find_tag();
      std::string_view text = src_.substr(pos_, tag - pos_);
      const int text_lines = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
      // Applies to block tags and comments, but not to output tags, whose indentation belongs to
      // the output. Together with trim_newline() a line that holds nothing but a block tag leaves
      // no trace in the page.
      if (tag < src_.size() && src_[tag + 1] != '{') text = strip_line_start(text);
      if (!text.empty()) push(TokenKind::Text, std::string(text));
      // Added after the push, so the text token carries the line it starts on while the following
      // tag gets its own line. The count was taken from the unstripped text, but stripping removes
      // no newlines, so it stays right.
      line_ += text_lines;
      if (tag >= src_.size()) break;
      const char opener = src_[tag + 1];
      pos_ = tag + 2;
      if (opener == '#')
        comment();
      else
        tag_body(opener == '{' ? TokenKind::VarBegin : TokenKind::BlockBegin);
    }
    push(TokenKind::End, "");
    return std::move(tokens_);
  }

 private:
  std::size_t find_tag() const {
    // Stops one short of the end, so a single opening brace as the last character is plain text
    // and reading the character after a found brace stays in range.
    for (std::size_t i = pos_; i + 1 < src_.size(); ++i)
      if (src_[i] == '{' && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#'))
        return i;
    return src_.size();
  }

  // Spaces and tabs between the start of a line and a block tag go.
  std::string_view strip_line_start(std::string_view text) const {
    const std::size_t newline = text.find_last_of('\n');
    const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    // At this point pos_ still marks the start of the text, so the character before it tells
    // whether the text begins a line. A space between an output tag and a block tag on the same
    // line has a closing brace before it and is kept.
    const bool at_line_start =
        newline != std::string_view::npos || pos_ == 0 || src_[pos_ - 1] == '\n';
    if (!at_line_start) return text;
    if (text.find_first_not_of(" \t", start) != std::string_view::npos) return text;
    return text.substr(0, start);
  }

  // The first newline after a block tag or a comment goes.
  void trim_newline() {
    if (src_.compare(pos_, 2, "\r\n") == 0) {
      pos_ += 2;
      ++line_;
    } else if (pos_ < src_.size() && src_[pos_] == '\n') {
      ++pos_;
      ++line_;
    }
  }

  void comment() {
    const std::size_t end = src_.find("#}", pos_);
    if (end == std::string_view::npos) syntax_error(name_, line_, "comment is not closed");
    line_ += static_cast<int>(std::count(src_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                         src_.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
    pos_ = end + 2;
    trim_newline();
  }

  void tag_body(TokenKind begin) {
    push(begin, "");
    const std::string_view closer = begin == TokenKind::VarBegin ? "}}" : "%}";
    while (true) {
      while (pos_ < src_.size() && (src_[pos_] == ' ' || src_[pos_] == '\t' ||
                                    src_[pos_] == '\n' || src_[pos_] == '\r')) {
        if (src_[pos_] == '\n') ++line_;
        ++pos_;
      }
      if (pos_ >= src_.size())
        syntax_error(name_, line_, fmt::format("unexpected end of template, expected '{}'", closer));
      // Tested before reading a token, because the percent sign that starts the end of a block tag
      // is also the modulo operator.
      if (src_.compare(pos_, 2, closer) == 0) {
        pos_ += 2;
        if (begin == TokenKind::VarBegin) {
          push(TokenKind::VarEnd, "");
        } else {
          push(TokenKind::BlockEnd, "");
          trim_newline();
        }
        return;
      }
      token();
    }
  }

  void token() {
    const char c = src_[pos_];
    // The cast to unsigned char is needed: the character functions are undefined for negative
    // values, which bytes of UTF-8 text can be where char is signed.
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      const std::size_t start = pos_;
      while (pos_ < src_.size() &&
             (std::isalnum(static_cast<unsigned char>(src_[pos_])) || src_[pos_] == '_'))
        ++pos_;
      push(TokenKind::Name, std::string(src_.substr(start, pos_ - start)));
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      number();
    } else if (c == '\'' || c == '"') {
      string_literal(c);
    } else {
      static constexpr std::string_view TWO[] = {"//", "==", "!=", "<=", ">="};
      // Two-character operators are tried first, otherwise // would come out as two divisions and
      // <= as two separate tokens.
      for (std::string_view op : TWO) {
        if (src_.compare(pos_, 2, op) == 0) {
          pos_ += 2;
          push(TokenKind::Operator, std::string(op));
          return;
        }
      }
      if (std::string_view("+-*/%~<>=()[].,:|").find(c) == std::string_view::npos)
        syntax_error(name_, line_, fmt::format("unexpected character {}", kelvora::quoted(std::string(1, c))));
      ++pos_;
      push(TokenKind::Operator, std::string(1, c));
    }
  }

  void number() {
    const std::size_t start = pos_;
    bool real = false;
    const auto digits = [&] {
      while (pos_ < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_]))) ++pos_;
    };
    digits();
    // A dot belongs to the number only when a digit follows. Otherwise it stays an operator, and
    // the integer before it is a token of its own.
    if (pos_ + 1 < src_.size() && src_[pos_] == '.' &&
        std::isdigit(static_cast<unsigned char>(src_[pos_ + 1]))) {
      real = true;
      ++pos_;
      digits();
    }
    if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
      std::size_t look = pos_ + 1;
      if (look < src_.size() && (src_[look] == '+' || src_[look] == '-')) ++look;
      // The exponent is taken only when a digit follows the letter and its optional sign. In 12em
      // the number ends at 12 and em becomes a name, which is why the position advances through a
      // separate variable first.
      if (look < src_.size() && std::isdigit(static_cast<unsigned char>(src_[look]))) {
        real = true;
        pos_ = look;
        digits();
      }
    }
    const std::string_view text = src_.substr(start, pos_ - start);
    Token token{TokenKind::Integer, std::string(text), line_, 0, 0.0};
    if (!real) {
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), token.integer);
      // An integer literal too large for 64 bits is read again as a real instead of being refused,
      // in line with how arithmetic handles overflow.
      if (ec != std::errc()) real = true;
    }
    if (real) {
      token.kind = TokenKind::Real;
      std::from_chars(text.data(), text.data() + text.size(), token.real);
    }
    tokens_.push_back(std::move(token));
  }

  void string_literal(char quote) {
    const int start_line = line_;
    ++pos_;
    std::string value;
    while (true) {
      if (pos_ >= src_.size()) syntax_error(name_, start_line, "string is not closed");
      const char c = src_[pos_++];
      if (c == quote) break;
      if (c == '\n') ++line_;
      if (c != '\\' || pos_ >= src_.size()) {
        value += c;
        continue;
      }
      const char e = src_[pos_++];
      switch (e) {
        case 'n': value += '\n'; break;
        case 't': value += '\t'; break;
        case 'r': value += '\r'; break;
        case '\\': value += '\\'; break;
        case '\'': value += '\''; break;
        case '"': value += '"'; break;
        // An unknown escape keeps its backslash, so '\d' remains two characters.
        default:
          value += '\\';
          value += e;
      }
    }
    // Carries the line of the opening quote, since a string may span several lines and line_ has
    // moved on by now.
    tokens_.push_back(Token{TokenKind::String, std::move(value), start_line, 0, 0.0});
  }

  void push(TokenKind kind, std::string text) {
    tokens_.push_back(Token{kind, std::move(text), line_, 0, 0.0});
  }

  std::string_view src_;
  const std::string& name_;
  std::size_t pos_ = 0;
  int line_ = 1;
  std::vector<Token> tokens_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Syntax tree and evaluation

namespace detail {

struct State;

// Base of the expression nodes. Evaluation leaves the node unchanged and keeps whatever varies in
// State, so one tree can be rendered many times.
struct Expr {
  explicit Expr(int at) : line(at) {}
  virtual ~Expr() = default;
  virtual TemplateValue eval(State& state) const = 0;
  int line;
};
using ExprPtr = std::unique_ptr<Expr>;

struct Node {
  explicit Node(int at) : line(at) {}
  virtual ~Node() = default;
  virtual void render(State& state) const = 0;
  int line;
};
using Body = std::vector<std::unique_ptr<Node>>;

// Holds all that a rendering needs from the source. FilterCall nodes point into the filters map,
// so its entries must not be removed or replaced once parsing has begun; the map's stable element
// addresses make those pointers possible.
struct Program {
  std::string name;
  bool autoescape = false;
  std::map<std::string, Filter, std::less<>> filters;
  Body body;
};

// Belongs to a single rendering. Program, context and output are references that must outlive it.
// After an error the frames are not unwound, which does no harm because the state is discarded
// with it.
struct State {
  const Program& program;
  const Context& context;
  std::string& out;
  // Innermost last. Each `for` iteration has its own frame; names point into the tree.
  std::vector<std::vector<std::pair<std::string_view, TemplateValue>>> frames;

  [[noreturn]] void fail(int line, std::string_view message) const {
    throw TemplateError(fmt::format("{}: {}", location(program.name, line), message),
                        "TemplateRuntimeError");
  }

  TemplateValue lookup(std::string_view name) const {
    // The innermost frame is searched first, so a loop variable hides an outer name, and any
    // template variable hides one from the context. An unknown name is undefined, not an error.
    for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame)
      for (const auto& [key, value] : *frame)
        if (key == name) return value;
    const auto it = context.find(name);
    return it == context.end() ? TemplateValue() : it->second;
  }

  // Writes to the innermost frame only. A set inside a loop body creates or changes a name for
  // that iteration and leaves an outer variable of the same name untouched. The key is a view, so
  // the name must live in the tree or be a literal.
  void assign(std::string_view name, TemplateValue value) {
    auto& frame = frames.back();
    for (auto& [key, existing] : frame) {
      if (key == name) {
        existing = std::move(value);
        return;
      }
    }
    frame.emplace_back(name, std::move(value));
  }

  // The single place where output tags are escaped. Only text can carry the markup flag; numbers
  // and containers are first turned into text and then escaped, which also covers the quotes
  // around texts in a list.
  void write(const TemplateValue& value) {
    if (!value.is_defined()) return;
    if (const std::string* text = string_of(value)) {
      if (program.autoescape && !value.is_safe())
        escape_into(out, *text);
      else
        out += *text;
      return;
    }
    if (program.autoescape)
      escape_into(out, str(value));
    else
      str_into(out, value);
  }
};

}  // namespace detail

namespace {

using detail::Body;
using detail::Expr;
using detail::ExprPtr;
using detail::Node;
using detail::State;

void render_body(const Body& body, State& state) {
  for (const auto& node : body) node->render(state);
}

struct Literal final : Expr {
  Literal(int at, TemplateValue v) : Expr(at), value(std::move(v)) {}
  TemplateValue eval(State&) const override { return value; }
  TemplateValue value;
};

struct ListLiteral final : Expr {
  explicit ListLiteral(int at) : Expr(at) {}
  TemplateValue eval(State& state) const override {
    TemplateValue::List out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(item->eval(state));
    return TemplateValue::list(std::move(out));
  }
  std::vector<ExprPtr> items;
};

struct NameRef final : Expr {
  NameRef(int at, std::string n) : Expr(at), name(std::move(n)) {}
  TemplateValue eval(State& state) const override { return state.lookup(name); }
  std::string name;
};

struct AttributeRef final : Expr {
  AttributeRef(int at, ExprPtr o, std::string n) : Expr(at), object(std::move(o)), name(std::move(n)) {}
  TemplateValue eval(State& state) const override { return object->eval(state).attribute(name); }
  ExprPtr object;
  std::string name;
};

// Accepts integers only: a boolean or a real gives no value, even 2.0. Unsigned values beyond the
// signed range are held at the maximum, which as a position lies past the end of any sequence.
std::optional<std::int64_t> integer_of(const TemplateValue& value) {
  const Value* json = value.json();
  if (json == nullptr || !(json->is_number_integer())) return std::nullopt;
  if (json->is_number_unsigned()) {
    const auto u = json->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(u);
  }
  return json->get<std::int64_t>();
}

struct Subscript final : Expr {
  Subscript(int at, ExprPtr o, ExprPtr k) : Expr(at), object(std::move(o)), key(std::move(k)) {}
  TemplateValue eval(State& state) const override {
    const TemplateValue target = object->eval(state);
    const TemplateValue index = key->eval(state);
    // A text index acts as an attribute name, so row['name'] and row.name do the same. The
    // brackets are needed for keys that are not valid names.
    if (const std::string* name = string_of(index)) return target.attribute(*name);
    const auto position = integer_of(index);
    if (!position) return {};
    if (target.is_sequence()) {
      const auto n = static_cast<std::int64_t>(target.size());
      // Negative positions count from the end: with 3 elements, -1 becomes 2. What is still
      // negative after that, such as -4, is out of range and gives undefined.
      const std::int64_t i = *position < 0 ? *position + n : *position;
      return i < 0 || i >= n ? TemplateValue() : target.element(static_cast<std::size_t>(i));
    }
    if (const std::string* text = string_of(target)) {
      const auto chars = characters(*text);
      const auto n = static_cast<std::int64_t>(chars.size());
      const std::int64_t i = *position < 0 ? *position + n : *position;
      return i < 0 || i >= n ? TemplateValue() : TemplateValue(Value(chars[static_cast<std::size_t>(i)]));
    }
    return {};
  }
  ExprPtr object;
  ExprPtr key;
};

struct Slice final : Expr {
  Slice(int at, ExprPtr o) : Expr(at), object(std::move(o)) {}
  TemplateValue eval(State& state) const override {
    const TemplateValue target = object->eval(state);
    // A bound that is absent and one that evaluates to none both mean the default for the
    // direction. An undefined bound is neither and stops the rendering.
    const auto bound = [&](const ExprPtr& expr) -> std::optional<std::int64_t> {
      if (!expr) return std::nullopt;
      const TemplateValue value = expr->eval(state);
      if (value.is_null()) return std::nullopt;
      const auto integer = integer_of(value);
      if (!integer) state.fail(line, "slice indices must be integers or none");
      return integer;
    };
    const auto first = bound(start);
    const auto last = bound(stop);
    const std::int64_t by = bound(step).value_or(1);
    // A zero step would keep the loop below from ever advancing.
    if (by == 0) state.fail(line, "slice step cannot be zero");
    const std::string* text = string_of(target);
    if (!target.is_sequence() && !text) {
      if (!target.is_defined()) return {};
      state.fail(line, fmt::format("'{}' object cannot be sliced", type_name(target)));
    }
    TemplateValue::List items;
    std::vector<std::string> chars;
    std::int64_t n = 0;
    if (text) {
      chars = characters(*text);
      n = static_cast<std::int64_t>(chars.size());
    } else {
      n = static_cast<std::int64_t>(target.size());
    }
    // Python's rules for clamping slice bounds.
    const auto clamp = [&](std::optional<std::int64_t> v, std::int64_t fallback) {
      // The fallback returns before the negative adjustment, because for a negative step it can be
      // -1 in the sense of just before the first element. Adding n to it would make it the last
      // element and leave a reversed slice empty.
      if (!v) return fallback;
      std::int64_t i = *v < 0 ? *v + n : *v;
      if (by > 0) return std::clamp<std::int64_t>(i, 0, n);
      // Walking backwards, the limits shift by one: n - 1 is the last readable position and -1 the
      // end marker, so the first element can still be reached.
      return std::clamp<std::int64_t>(i, -1, n - 1);
    };
    const std::int64_t from = clamp(first, by > 0 ? 0 : n - 1);
    const std::int64_t to = clamp(last, by > 0 ? n : -1);
    std::string joined;
    // For six characters, [1:-1] gives from 1 and to 5 and yields positions 1 to 4. For three,
    // [::-1] gives from 2 and to -1 and yields 2, 1, 0.
    for (std::int64_t i = from; by > 0 ? i < to : i > to; i += by) {
      if (text)
        joined += chars[static_cast<std::size_t>(i)];
      else
        items.push_back(target.element(static_cast<std::size_t>(i)));
    }
    if (text) return TemplateValue(Value(std::move(joined)));
    return TemplateValue::list(std::move(items));
  }
  ExprPtr object, start, stop, step;
};

enum class UnaryOp { Not, Negate, Plus };

struct Unary final : Expr {
  Unary(int at, UnaryOp o, ExprPtr e) : Expr(at), op(o), operand(std::move(e)) {}
  TemplateValue eval(State& state) const override {
    const TemplateValue value = operand->eval(state);
    if (op == UnaryOp::Not) return TemplateValue(Value(!truthy(value)));
    const auto number = number_of(value);
    if (!number)
      state.fail(line, fmt::format("bad operand type for unary {}: '{}'",
                                   op == UnaryOp::Negate ? "-" : "+", type_name(value)));
    // Goes through make_number instead of returning the operand, so +true becomes the integer 1.
    if (op == UnaryOp::Plus) return make_number(*number);
    // The smallest integer has no positive counterpart in 64 bits, so it is negated as a real.
    if (number->integral && number->integer != std::numeric_limits<std::int64_t>::min())
      return TemplateValue(Value(-number->integer));
    return TemplateValue(Value(-number->as_real()));
  }
  UnaryOp op;
  ExprPtr operand;
};

struct Binary final : Expr {
  Binary(int at, BinaryOp o, ExprPtr l, ExprPtr r) : Expr(at), op(o), lhs(std::move(l)), rhs(std::move(r)) {}
  TemplateValue eval(State& state) const override {
    const TemplateValue a = lhs->eval(state);
    const TemplateValue b = rhs->eval(state);
    try {
      return arithmetic(op, a, b);
    } catch (const EvalError& e) {
      state.fail(line, e.what());
    }
  }
  BinaryOp op;
  ExprPtr lhs, rhs;
};

struct Concat final : Expr {
  Concat(int at, ExprPtr l, ExprPtr r) : Expr(at), lhs(std::move(l)), rhs(std::move(r)) {}
  TemplateValue eval(State& state) const override {
    const TemplateValue a = lhs->eval(state);
    const TemplateValue b = rhs->eval(state);
    // With autoescaping, joining markup escapes the plain side and stays markup.
    if (state.program.autoescape && (a.is_safe() || b.is_safe())) {
      // Each side is judged by itself: joining a finished tag with a machine name from the data
      // leaves the tag intact and escapes the name. The result can then be marked as markup
      // without being escaped again on output.
      const auto part = [](const TemplateValue& v) { return v.is_safe() ? str(v) : escape_html(str(v)); };
      return TemplateValue::markup(part(a) + part(b));
    }
    return TemplateValue(Value(str(a) + str(b)));
  }
  ExprPtr lhs, rhs;
};

struct Logic final : Expr {
  enum class Kind { And, Or };
  Logic(int at, Kind k, ExprPtr l, ExprPtr r) : Expr(at), kind(k), lhs(std::move(l)), rhs(std::move(r)) {}
  TemplateValue eval(State& state) const override {
    TemplateValue a = lhs->eval(state);
    // The deciding operand is returned itself, not as a boolean, so name or 'unknown' gives the
    // name when it is not empty. The right side is evaluated only if the left does not decide.
    const bool decided = kind == Kind::And ? !truthy(a) : truthy(a);
    return decided ? a : rhs->eval(state);
  }
  Kind kind;
  ExprPtr lhs, rhs;
};

enum class CompareOp { Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual, In, NotIn };

// Holds a whole chain, so 1 < x < 5 is one node with two links that both have to hold.
struct Compare final : Expr {
  Compare(int at, ExprPtr f) : Expr(at), first(std::move(f)) {}
  TemplateValue eval(State& state) const override {
    TemplateValue left = first->eval(state);
    for (const auto& [op, expr] : rest) {
      TemplateValue right = expr->eval(state);
      bool holds = false;
      try {
        switch (op) {
          case CompareOp::Equal: holds = equals(left, right); break;
          case CompareOp::NotEqual: holds = !equals(left, right); break;
          case CompareOp::Less: holds = ordered(left, right, Order::Less); break;
          case CompareOp::LessEqual: holds = ordered(left, right, Order::LessEqual); break;
          case CompareOp::Greater: holds = ordered(right, left, Order::Less); break;
          case CompareOp::GreaterEqual: holds = ordered(right, left, Order::LessEqual); break;
          case CompareOp::In: holds = contains(right, left); break;
          case CompareOp::NotIn: holds = !contains(right, left); break;
        }
      } catch (const EvalError& e) {
        state.fail(line, e.what());
      }
      if (!holds) return TemplateValue(Value(false));
      // The right operand becomes the left one of the next link, so the middle of a chain is
      // evaluated once. An earlier false link ends the chain before later operands are evaluated.
      left = std::move(right);
    }
    return TemplateValue(Value(true));
  }
  ExprPtr first;
  std::vector<std::pair<CompareOp, ExprPtr>> rest;
};

struct Conditional final : Expr {
  Conditional(int at, ExprPtr t, ExprPtr c, ExprPtr o)
      : Expr(at), then(std::move(t)), test(std::move(c)), otherwise(std::move(o)) {}
  TemplateValue eval(State& state) const override {
    if (truthy(test->eval(state))) return then->eval(state);
    // Without an else part a false condition gives undefined, which prints as nothing.
    return otherwise ? otherwise->eval(state) : TemplateValue();
  }
  ExprPtr then, test, otherwise;
};

struct Arguments {
  std::vector<ExprPtr> positional;
  std::vector<std::pair<std::string, ExprPtr>> keyword;

  FilterArgs eval(State& state) const {
    FilterArgs out;
    out.positional.reserve(positional.size());
    for (const auto& expr : positional) out.positional.push_back(expr->eval(state));
    for (const auto& [name, expr] : keyword) out.keyword.emplace_back(name, expr->eval(state));
    return out;
  }
};

// The filter is resolved by the parser and called through a pointer into the program. It receives
// its input and arguments already evaluated, the input first.
struct FilterCall final : Expr {
  FilterCall(int at, ExprPtr i, std::string n, const Filter* f, Arguments a)
      : Expr(at), input(std::move(i)), name(std::move(n)), filter(f), args(std::move(a)) {}
  TemplateValue eval(State& state) const override {
    const TemplateValue value = input->eval(state);
    const FilterArgs call_args = args.eval(state);
    try {
      return (*filter)(value, call_args);
    } catch (const TemplateError&) {
      throw;
    } catch (const std::exception& e) {
      state.fail(line, fmt::format("filter '{}': {}", name, e.what()));
    }
  }
  ExprPtr input;
  std::string name;
  const Filter* filter;
  Arguments args;
};

struct TestCall final : Expr {
  TestCall(int at, ExprPtr i, std::string n, TestFunction f, std::vector<ExprPtr> a, bool neg)
      : Expr(at), input(std::move(i)), name(std::move(n)), test(f), args(std::move(a)), negated(neg) {}
  TemplateValue eval(State& state) const override {
    const TemplateValue value = input->eval(state);
    std::vector<TemplateValue> values;
    for (const auto& arg : args) values.push_back(arg->eval(state));
    try {
      // Comparing with negated flips the result for is not: for a missing value, is not defined
      // compares false with true and gives true.
      return TemplateValue(Value(test(value, values) != negated));
    } catch (const EvalError& e) {
      state.fail(line, fmt::format("test '{}': {}", name, e.what()));
    }
  }
  ExprPtr input;
  std::string name;
  TestFunction test;
  std::vector<ExprPtr> args;
  bool negated;
};

struct TextNode final : Node {
  TextNode(int at, std::string t) : Node(at), text(std::move(t)) {}
  void render(State& state) const override { state.out += text; }
  std::string text;
};

struct OutputNode final : Node {
  OutputNode(int at, ExprPtr e) : Node(at), expr(std::move(e)) {}
  void render(State& state) const override { state.write(expr->eval(state)); }
  ExprPtr expr;
};

// Opens no frame, so a variable set inside a branch is still visible after the endif.
struct IfNode final : Node {
  explicit IfNode(int at) : Node(at) {}
  void render(State& state) const override {
    for (const auto& [test, body] : branches) {
      if (truthy(test->eval(state))) {
        render_body(body, state);
        return;
      }
    }
    render_body(otherwise, state);
  }
  std::vector<std::pair<ExprPtr, Body>> branches;
  Body otherwise;
};

// Evaluates the iterable once, before the first iteration, so a set in the body cannot change what
// is being walked. One frame is pushed for the loop and cleared for each iteration, which also
// drops variables set in the previous one.
struct ForNode final : Node {
  explicit ForNode(int at) : Node(at) {}
  void render(State& state) const override {
    const TemplateValue sequence = iterable->eval(state);
    TemplateValue::List items;
    try {
      items = items_of(sequence);
    } catch (const EvalError& e) {
      state.fail(line, e.what());
    }
    if (items.empty()) {
      render_body(otherwise, state);
      return;
    }
    const auto n = static_cast<std::int64_t>(items.size());
    state.frames.emplace_back();
    for (std::int64_t i = 0; i < n; ++i) {
      // Fetched anew each time, since an inner loop pushes a frame and may move the vector's
      // storage, leaving an older reference dangling.
      auto& frame = state.frames.back();
      frame.clear();
      frame.emplace_back(target, std::move(items[static_cast<std::size_t>(i)]));
      // The loop map is rebuilt for each iteration, so it is skipped when the parser saw no
      // mention of loop in the body. With three items, the last iteration has index 3, index0 2,
      // first false and last true.
      if (uses_loop) {
        frame.emplace_back(
            "loop", TemplateValue::map({{"index", Value(i + 1)},
                                        {"index0", Value(i)},
                                        {"first", Value(i == 0)},
                                        {"last", Value(i == n - 1)}}));
      }
      render_body(body, state);
    }
    state.frames.pop_back();
  }
  std::string target;
  ExprPtr iterable;
  Body body;
  Body otherwise;
  bool uses_loop = false;
};

struct SetNode final : Node {
  SetNode(int at, std::string n, ExprPtr e) : Node(at), name(std::move(n)), expr(std::move(e)) {}
  void render(State& state) const override { state.assign(name, expr->eval(state)); }
  std::string name;
  ExprPtr expr;
};

// ---------------------------------------------------------------------------------------
// Parser

class Parser {
 public:
  Parser(std::vector<Token> tokens, detail::Program& program)
      : tokens_(std::move(tokens)), program_(program) {}

  Body parse_template() {
    std::string_view found;
    return parse_body({}, found, "", 0);
  }

 private:
  const Token& peek(std::size_t ahead = 0) const {
    // Looking past the end yields the final End token, so lookahead needs no bounds checks.
    return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)];
  }
  Token take() {
    Token token = peek();
    // The End token is never consumed, so each method that runs out of input still sees it and can
    // report it.
    if (pos_ < tokens_.size() - 1) ++pos_;
    return token;
  }
  bool at_op(std::string_view op, std::size_t ahead = 0) const {
    return peek(ahead).kind == TokenKind::Operator && peek(ahead).text == op;
  }
  bool at_name(std::string_view name, std::size_t ahead = 0) const {
    return peek(ahead).kind == TokenKind::Name && peek(ahead).text == name;
  }
  bool skip_op(std::string_view op) {
    if (!at_op(op)) return false;
    take();
    return true;
  }
  bool skip_name(std::string_view name) {
    if (!at_name(name)) return false;
    take();
    return true;
  }
  [[noreturn]] void fail(int line, std::string_view message) const {
    syntax_error(program_.name, line, message);
  }
  [[noreturn]] void unexpected(std::string_view expected) const {
    fail(peek().line, fmt::format("expected {}, got {}", expected, describe(peek())));
  }
  void expect_op(std::string_view op) {
    if (!skip_op(op)) unexpected(kelvora::quoted(op));
  }
  void expect(TokenKind kind, std::string_view what) {
    if (peek().kind != kind) unexpected(what);
    take();
  }
  std::string expect_name() {
    if (peek().kind != TokenKind::Name) unexpected("a name");
    return take().text;
  }

  struct Depth {
    explicit Depth(Parser& p) : parser(p) {
      // Guards the recursion against exhausting the stack. The count covers method entries, not
      // brackets: each parenthesis passes parse_expression and parse_unary and costs two. With one
      // level for the body, an output tag may nest 98 pairs, reaching 199; the next pair would
      // reach 201.
      if (++parser.depth_ > MAX_NESTING) parser.fail(parser.peek().line, "nesting is too deep");
    }
    ~Depth() { --parser.depth_; }
    Parser& parser;
  };

  // Statements ----------------------------------------------------------------------

  Body parse_body(std::initializer_list<std::string_view> ends, std::string_view& found,
                  std::string_view open_tag, int open_line) {
    Depth depth(*this);
    Body body;
    while (true) {
      const Token& token = peek();
      switch (token.kind) {
        case TokenKind::Text: {
          Token text = take();
          body.push_back(std::make_unique<TextNode>(text.line, std::move(text.text)));
          break;
        }
        case TokenKind::VarBegin: {
          const int line = take().line;
          if (peek().kind == TokenKind::VarEnd) fail(line, "expected an expression");
          auto expr = parse_expression();
          expect(TokenKind::VarEnd, "'}}'");
          body.push_back(std::make_unique<OutputNode>(line, std::move(expr)));
          break;
        }
        case TokenKind::BlockBegin: {
          const int line = take().line;
          if (peek().kind != TokenKind::Name) unexpected("a tag name");
          const std::string tag = peek().text;
          if (std::find(ends.begin(), ends.end(), tag) != ends.end()) {
            take();
            // Taken from the ending list and not from tag, which is a local string: a view of that
            // would dangle after the return. The listed names are literals and last.
            found = *std::find(ends.begin(), ends.end(), tag);
            return body;
          }
          take();
          if (tag == "if")
            body.push_back(parse_if(line));
          else if (tag == "for")
            body.push_back(parse_for(line));
          else if (tag == "set")
            body.push_back(parse_set(line));
          else if (tag == "elif" || tag == "else" || tag == "endif" || tag == "endfor")
            fail(line, fmt::format("unexpected tag {}", kelvora::quoted(tag)));
          else
            fail(line, fmt::format("unknown tag {}", kelvora::quoted(tag)));
          break;
        }
        case TokenKind::End:
          if (ends.size() == 0) return body;
          fail(token.line, fmt::format("unexpected end of template: the {} block opened at line {} "
                                       "is not closed",
                                       kelvora::quoted(open_tag), open_line));
        default: unexpected("text or a tag");
      }
    }
  }

  std::unique_ptr<Node> parse_if(int line) {
    auto node = std::make_unique<IfNode>(line);
    auto test = parse_expression();
    expect(TokenKind::BlockEnd, "'%}'");
    std::string_view found;
    Body body = parse_body({"elif", "else", "endif"}, found, "if", line);
    node->branches.emplace_back(std::move(test), std::move(body));
    // Each pass handles one elif and lets found name the tag that follows, so the loop runs on to
    // an else or endif. After an else only endif is accepted, so a second else is reported as an
    // unexpected tag.
    while (found == "elif") {
      auto next_test = parse_expression();
      expect(TokenKind::BlockEnd, "'%}'");
      Body next = parse_body({"elif", "else", "endif"}, found, "if", line);
      node->branches.emplace_back(std::move(next_test), std::move(next));
    }
    if (found == "else") {
      expect(TokenKind::BlockEnd, "'%}'");
      node->otherwise = parse_body({"endif"}, found, "if", line);
    }
    expect(TokenKind::BlockEnd, "'%}'");
    return node;
  }

  std::unique_ptr<Node> parse_for(int line) {
    auto node = std::make_unique<ForNode>(line);
    node->target = expect_name();
    if (!skip_name("in")) unexpected("'in'");
    node->iterable = parse_expression();
    expect(TokenKind::BlockEnd, "'%}'");
    // Remembered after the iterable has been parsed, since a loop mentioned there means the
    // enclosing loop and not this one.
    const int loop_refs = loop_refs_;
    std::string_view found;
    node->body = parse_body({"else", "endfor"}, found, "for", line);
    // Any mention in the body counts, including one inside a nested loop. This may build the map
    // without need, but never leaves it out where the body reads it.
    node->uses_loop = loop_refs_ != loop_refs;
    if (found == "else") {
      expect(TokenKind::BlockEnd, "'%}'");
      node->otherwise = parse_body({"endfor"}, found, "for", line);
    }
    expect(TokenKind::BlockEnd, "'%}'");
    return node;
  }

  std::unique_ptr<Node> parse_set(int line) {
    std::string name = expect_name();
    expect_op("=");
    auto expr = parse_expression();
    expect(TokenKind::BlockEnd, "'%}'");
    return std::make_unique<SetNode>(line, std::move(name), std::move(expr));
  }

  // Expressions, loosest binding first --------------------------------------------------

  ExprPtr parse_expression() {
    Depth depth(*this);
    ExprPtr expr = parse_or();
    while (at_name("if")) {
      const int line = take().line;
      // Parsed one level below the conditional, so the following else is left for this expression.
      // In x if a else y if b else z the else part takes all of y if b else z, which makes the
      // chain read from left to right.
      ExprPtr test = parse_or();
      ExprPtr otherwise = skip_name("else") ? parse_expression() : nullptr;
      expr = std::make_unique<Conditional>(line, std::move(expr), std::move(test), std::move(otherwise));
    }
    return expr;
  }

  ExprPtr parse_or() {
    ExprPtr expr = parse_and();
    while (at_name("or")) {
      const int line = take().line;
      expr = std::make_unique<Logic>(line, Logic::Kind::Or, std::move(expr), parse_and());
    }
    return expr;
  }

  ExprPtr parse_and() {
    ExprPtr expr = parse_not();
    while (at_name("and")) {
      const int line = take().line;
      expr = std::make_unique<Logic>(line, Logic::Kind::And, std::move(expr), parse_not());
    }
    return expr;
  }

  // Looser than a comparison, so not a == b negates the whole comparison. It calls itself for
  // repeated nots and therefore counts towards the nesting limit.
  ExprPtr parse_not() {
    if (at_name("not")) {
      Depth depth(*this);
      const int line = take().line;
      return std::make_unique<Unary>(line, UnaryOp::Not, parse_not());
    }
    return parse_compare();
  }

  std::optional<CompareOp> compare_op() {
    static const std::pair<std::string_view, CompareOp> OPS[] = {
        {"==", CompareOp::Equal}, {"!=", CompareOp::NotEqual},  {"<", CompareOp::Less},
        {"<=", CompareOp::LessEqual}, {">", CompareOp::Greater}, {">=", CompareOp::GreaterEqual}};
    for (const auto& [text, op] : OPS) {
      if (at_op(text)) {
        take();
        return op;
      }
    }
    if (skip_name("in")) return CompareOp::In;
    // Needs two tokens of lookahead: nothing may be consumed unless in really follows the not.
    if (at_name("not") && at_name("in", 1)) {
      take();
      take();
      return CompareOp::NotIn;
    }
    return std::nullopt;
  }

  ExprPtr parse_compare() {
    const int line = peek().line;
    ExprPtr expr = parse_additive();
    std::unique_ptr<Compare> compare;
    while (const auto op = compare_op()) {
      // The node is created only once an operator turns up, so an expression without a comparison
      // passes through without an extra layer.
      if (!compare) compare = std::make_unique<Compare>(line, std::move(expr));
      compare->rest.emplace_back(*op, parse_additive());
    }
    if (compare) return compare;
    return expr;
  }

  // Looser than the tilde: 'a' ~ 1 + 2 first makes the text a1 and then fails on adding 2. To join
  // a sum, the template has to put it in parentheses.
  ExprPtr parse_additive() {
    ExprPtr expr = parse_concat();
    while (at_op("+") || at_op("-")) {
      const Token op = take();
      expr = std::make_unique<Binary>(op.line, op.text == "+" ? BinaryOp::Add : BinaryOp::Sub,
                                      std::move(expr), parse_concat());
    }
    return expr;
  }

  ExprPtr parse_concat() {
    ExprPtr expr = parse_multiplicative();
    while (at_op("~")) {
      const int line = take().line;
      expr = std::make_unique<Concat>(line, std::move(expr), parse_multiplicative());
    }
    return expr;
  }

  ExprPtr parse_multiplicative() {
    ExprPtr expr = parse_unary(true);
    while (at_op("*") || at_op("/") || at_op("//") || at_op("%")) {
      const Token op = take();
      const BinaryOp kind = op.text == "*"   ? BinaryOp::Mul
                            : op.text == "/" ? BinaryOp::Div
                            : op.text == "//" ? BinaryOp::FloorDiv
                                              : BinaryOp::Mod;
      expr = std::make_unique<Binary>(op.line, kind, std::move(expr), parse_unary(true));
    }
    return expr;
  }

  ExprPtr parse_unary(bool with_filters) {
    Depth depth(*this);
    ExprPtr expr;
    if (at_op("-") || at_op("+")) {
      const Token op = take();
      // The operand is parsed without filters, which then apply to the signed value: -x|f filters
      // the negated x. In 2 * x|f, by contrast, the filter takes only x, since each factor is
      // parsed with its own filters.
      expr = std::make_unique<Unary>(op.line, op.text == "-" ? UnaryOp::Negate : UnaryOp::Plus,
                                     parse_unary(false));
    } else {
      expr = parse_postfix(parse_primary());
    }
    return with_filters ? parse_filters(std::move(expr)) : std::move(expr);
  }

  ExprPtr parse_primary() {
    const Token& token = peek();
    switch (token.kind) {
      case TokenKind::Name: {
        Token name = take();
        // These spellings are always constants, so a context variable with one of these names
        // cannot be reached by name.
        if (name.text == "true" || name.text == "True") return std::make_unique<Literal>(name.line, Value(true));
        if (name.text == "false" || name.text == "False") return std::make_unique<Literal>(name.line, Value(false));
        if (name.text == "none" || name.text == "None") return std::make_unique<Literal>(name.line, Value(nullptr));
        // Counted for parse_for, which compares the number before and after a body to see whether
        // its loop map is needed.
        if (name.text == "loop") ++loop_refs_;
        return std::make_unique<NameRef>(name.line, std::move(name.text));
      }
      case TokenKind::String: {
        const int line = token.line;
        std::string text;
        while (peek().kind == TokenKind::String) text += take().text;
        return std::make_unique<Literal>(line, Value(std::move(text)));
      }
      case TokenKind::Integer: {
        const Token number = take();
        return std::make_unique<Literal>(number.line, Value(number.integer));
      }
      case TokenKind::Real: {
        const Token number = take();
        return std::make_unique<Literal>(number.line, Value(number.real));
      }
      case TokenKind::Operator:
        if (token.text == "(") {
          take();
          ExprPtr expr = parse_expression();
          expect_op(")");
          return expr;
        }
        if (token.text == "[") {
          auto list = std::make_unique<ListLiteral>(take().line);
          while (!at_op("]")) {
            list->items.push_back(parse_expression());
            // The comma is followed by another look for the closing bracket, so a trailing comma
            // is allowed here, and in argument lists likewise.
            if (!skip_op(",")) break;
          }
          expect_op("]");
          return list;
        }
        break;
      default: break;
    }
    unexpected("an expression");
  }

  // Applies attributes, subscripts and slices from left to right, so a.b[0].c reads c from the
  // first element of a.b.
  ExprPtr parse_postfix(ExprPtr expr) {
    while (true) {
      if (at_op(".")) {
        const int line = take().line;
        if (peek().kind != TokenKind::Name) unexpected("an attribute name");
        expr = std::make_unique<AttributeRef>(line, std::move(expr), take().text);
      } else if (at_op("[")) {
        const int line = take().line;
        // Nothing before the colon means an omitted start. Whether this is a subscript or a slice
        // is only known after the first expression, by whether a colon comes next.
        ExprPtr first = at_op(":") ? nullptr : parse_expression();
        if (!at_op(":")) {
          expect_op("]");
          expr = std::make_unique<Subscript>(line, std::move(expr), std::move(first));
          continue;
        }
        auto slice = std::make_unique<Slice>(line, std::move(expr));
        slice->start = std::move(first);
        take();
        if (!at_op(":") && !at_op("]")) slice->stop = parse_expression();
        if (skip_op(":") && !at_op("]")) slice->step = parse_expression();
        expect_op("]");
        expr = std::move(slice);
      } else if (at_op("(")) {
        fail(peek().line, "calling a value is not supported");
      } else {
        return expr;
      }
    }
  }

  Arguments parse_arguments() {
    Arguments args;
    if (!skip_op("(")) return args;
    while (!at_op(")")) {
      // A name followed by an equals sign is a keyword. The lexer makes == a token of its own, so
      // a comparison as a positional argument is not mistaken for one.
      if (peek().kind == TokenKind::Name && at_op("=", 1)) {
        std::string name = take().text;
        take();
        args.keyword.emplace_back(std::move(name), parse_expression());
      } else {
        if (!args.keyword.empty()) fail(peek().line, "a positional argument follows a keyword argument");
        args.positional.push_back(parse_expression());
      }
      if (!skip_op(",")) break;
    }
    expect_op(")");
    return args;
  }

  // Tells whether a value follows a test written without parentheses, as in x is eq 3. The listed
  // words continue the surrounding expression, so in x is defined and y the test takes no
  // argument.
  bool starts_bare_test_argument() const {
    const Token& token = peek();
    if (token.kind == TokenKind::String || token.kind == TokenKind::Integer ||
        token.kind == TokenKind::Real)
      return true;
    if (token.kind != TokenKind::Name) return false;
    static constexpr std::string_view STOP[] = {"else", "or", "and", "if", "is", "not", "in"};
    return std::find(std::begin(STOP), std::end(STOP), token.text) == std::end(STOP);
  }

  // Filters and tests form one chain that binds tighter than any arithmetic, each step wrapping
  // the one before. In a + b is defined the test looks at b alone.
  ExprPtr parse_filters(ExprPtr expr) {
    while (true) {
      if (at_op("|")) {
        const int line = take().line;
        std::string name = expect_name();
        const auto it = program_.filters.find(name);
        // Unknown filters are refused while parsing, even in a branch that would never be
        // rendered.
        if (it == program_.filters.end()) fail(line, fmt::format("no filter named {}", kelvora::quoted(name)));
        expr = std::make_unique<FilterCall>(line, std::move(expr), std::move(name), &it->second,
                                            parse_arguments());
      } else if (at_name("is")) {
        const int line = take().line;
        const bool negated = skip_name("not");
        std::string name = expect_name();
        const auto it = tests().find(name);
        if (it == tests().end()) fail(line, fmt::format("no test named {}", kelvora::quoted(name)));
        std::vector<ExprPtr> args;
        if (at_op("(")) {
          Arguments parsed = parse_arguments();
          if (!parsed.keyword.empty()) fail(line, "tests take no keyword arguments");
          args = std::move(parsed.positional);
        } else if (starts_bare_test_argument()) {
          // Takes a primary with its attributes and subscripts but no filters. In x is eq y|lower
          // the filter therefore applies to the result of the test; filtering y first takes
          // parentheses.
          args.push_back(parse_postfix(parse_primary()));
        }
        expr = std::make_unique<TestCall>(line, std::move(expr), std::move(name), it->second,
                                          std::move(args), negated);
      } else {
        return expr;
      }
    }
  }

  std::vector<Token> tokens_;
  detail::Program& program_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  int loop_refs_ = 0;
};

// Decided by the suffix of the name alone: page.html and page.txt.j2 are escaped, page.txt is not.
// The same source given under another name can thus produce different output.
bool autoescape_for(std::string_view name) {
  return name.ends_with(".html") || name.ends_with(".j2");
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Environment and Template

bool truthy(const TemplateValue& value) {
  if (!value.is_defined()) return false;
  if (value.is_sequence() || value.is_mapping()) return value.size() > 0;
  const Value& json = *value.json();
  switch (json.type()) {
    case Value::value_t::null: return false;
    case Value::value_t::boolean: return json.get<bool>();
    case Value::value_t::number_integer: return json.get<std::int64_t>() != 0;
    case Value::value_t::number_unsigned: return json.get<std::uint64_t>() != 0;
    case Value::value_t::number_float: return json.get<double>() != 0.0;  // NaN is true
    case Value::value_t::string: return !json.get_ref<const std::string&>().empty();
    default: return true;
  }
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escape_into(out, text);
  return out;
}

Environment::Environment(TemplateLoader loader)
    : loader_(std::move(loader)), filters_(builtin_filters()) {}

// Replaces a filter of the same name, built-in ones included. Templates made earlier keep the set
// they were built with.
void Environment::add_filter(std::string name, Filter filter) {
  filters_[std::move(name)] = std::move(filter);
}

Template Environment::get_template(std::string_view name) const {
  // An environment without a loader treats every name as not found instead of calling an empty
  // function, which would throw an unrelated exception. Templates can then still be made with
  // from_string().
  std::optional<std::string> source = loader_ ? loader_(name) : std::nullopt;
  if (!source)
    throw TemplateError(fmt::format("template {} not found", kelvora::quoted(name)), "TemplateNotFound");
  return from_string(*source, std::string(name));
}

Template Environment::from_string(std::string_view source, std::string name) const {
  auto program = std::make_shared<detail::Program>();
  program->name = std::move(name);
  program->autoescape = autoescape_for(program->name);
  // Copied before parsing, as the parser looks names up in it and stores pointers to its entries.
  // Owning the copy keeps the template usable after the environment has changed or is gone.
  program->filters = filters_;
  // Lexer and parser refer to the name stored in the program, so it has to be set before this
  // point. The lexer is a temporary, which is fine because run() hands over tokens that own their
  // text.
  Parser parser(Lexer(source, program->name).run(), *program);
  program->body = parser.parse_template();
  return Template(std::move(program));
}

const std::string& Template::name() const { return program_->name; }

// Each call starts with a fresh state and output, so renderings do not affect one another and the
// context is not changed. If an error is thrown, the text produced so far is discarded and the
// caller gets no partial page.
std::string Template::render(const Context& context) const {
  std::string out;
  detail::State state{*program_, context, out, {}};
  // The outermost frame holds variables set outside any loop. Without it State::assign would call
  // back() on an empty vector at the first such set.
  state.frames.emplace_back();
  render_body(program_->body, state);
  return out;
}

}  // namespace kelvora::report
