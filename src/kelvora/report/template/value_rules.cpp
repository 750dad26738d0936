/*
 * Gives template values their language semantics: type names, numeric views, text forms, equality,
 * ordering, membership, iteration and dotted paths. The helpers string_of and number_of classify
 * an operand first, and the comparisons then try numbers, then texts, before anything else.
 * Operand types that an operation cannot handle raise EvalError with a message built from
 * type_name. Escaping for HTML sits alongside and works on raw text only.
 */
#include "kelvora/report/template/value_rules.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "kelvora/core/text.hpp"
#include "kelvora/core/text_forms.hpp"
#include "kelvora/report/template/errors.hpp"

namespace kelvora::report {

namespace detail {

namespace {

// A built list or map (or a borrowed list of records) in its literal form; JSON values
// underneath take the shared literal form of records.
void repr_into(std::string& out, const TemplateValue& value) {
  // Tested first so that JSON arrays and objects take the shared form whole; only containers
  // without JSON underneath are walked here, recursing per member.
  if (const Value* json = value.json()) {
    out += literal_form(*json);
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
  } else {
    // Reached for an undefined member inside a container, as str returns empty text for a value
    // that is itself undefined.
    out += "Undefined";
  }
}

}  // namespace

// Copies unescaped runs in one piece and writes an entity between them. For a<b, the < at index 1
// appends "a", then the entity, and moves start to 2; the final append adds "b". Each input byte
// is looked at once, so the & of an inserted entity is not escaped again. The text must not view
// into the output, whose buffer may move as it grows.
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
      default: continue;
    }
    out.append(text, start, i - start);
    out += entity;
    start = i + 1;
  }
  out.append(text, start);
}

std::string type_name(const TemplateValue& value) {
  if (!value.is_defined()) return "undefined";
  if (value.is_sequence()) return "list";
  if (value.is_mapping()) return "dict";
  // Safe to dereference only after the checks above: undefined values and built containers, which
  // have no JSON, have already returned.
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

// The pointer refers to storage held or borrowed by the value, so keep that value alive while
// using it.
const std::string* string_of(const TemplateValue& value) {
  const Value* json = value.json();
  return json != nullptr && json->is_string() ? &json->get_ref<const std::string&>() : nullptr;
}

// Booleans count as numbers here, true being 1, which lets them compare equal to integers. An
// unsigned value above the signed 64-bit maximum cannot be held as an integer and becomes a real,
// with the rounding that brings.
std::optional<Number> number_of(const TemplateValue& value) {
  const Value* json = value.json();
  if (json == nullptr) return std::nullopt;
  switch (json->type()) {
    case Value::value_t::boolean: return Number{true, json->get<bool>() ? 1 : 0, 0.0};
    case Value::value_t::number_integer: return Number{true, json->get<std::int64_t>(), 0.0};
    case Value::value_t::number_unsigned: {
      const auto u = json->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Number{true, static_cast<std::int64_t>(u), 0.0};
      return Number{false, 0, static_cast<double>(u)};
    }
    case Value::value_t::number_float: return Number{false, 0, json->get<double>()};
    default: return std::nullopt;
  }
}

// Unlike number_of, this rejects booleans.
bool is_number(const TemplateValue& value) {
  const Value* json = value.json();
  return json != nullptr && json->is_number();
}

TemplateValue make_number(const Number& number) {
  return number.integral ? TemplateValue(Value(number.integer)) : TemplateValue(Value(number.real));
}

std::optional<std::int64_t> integer_of(const TemplateValue& value) {
  const Value* json = value.json();
  // The JSON integer test covers signed and unsigned alike but not booleans or reals, so true and
  // 2.0 both give nothing.
  if (json == nullptr || !(json->is_number_integer())) return std::nullopt;
  if (json->is_number_unsigned()) {
    const auto u = json->get<std::uint64_t>();
    // Too large for the signed range: clamped to the maximum instead of wrapping to a negative
    // number.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(u);
  }
  return json->get<std::int64_t>();
}

std::string str(const TemplateValue& value) {
  if (!value.is_defined()) return {};
  if (const Value* json = value.json()) return text_form(*json);
  std::string out;
  repr_into(out, value);
  return out;
}

bool equals(const TemplateValue& a, const TemplateValue& b) {
  // Undefined equals only undefined, not null.
  if (!a.is_defined() || !b.is_defined()) return a.is_defined() == b.is_defined();
  const auto na = number_of(a);
  const auto nb = number_of(b);
  if (na && nb) {
    // Two integers are compared exactly; going through reals would merge neighbouring values
    // beyond 2^53. A mixed pair is compared as reals, so 1 equals 1.0.
    if (na->integral && nb->integral) return na->integer == nb->integer;
    return na->as_real() == nb->as_real();
  }
  // Only one side is a number, so there is no conversion: 1 and "1" differ.
  if (na || nb) return false;
  const std::string* sa = string_of(a);
  const std::string* sb = string_of(b);
  if (sa || sb) return sa && sb && *sa == *sb;
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  // Only containers normally get this far. Both are copied in full, so a built list can equal a
  // JSON array with the same content, at a cost that grows with their size.
  return a.to_json() == b.to_json();
}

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
  // Anything but two numbers or two texts ends here, undefined included; 1 < "2" reports int and
  // str.
  throw EvalError(fmt::format("'{}' not supported between '{}' and '{}'",
                              order == Order::Less ? "<" : "<=", type_name(a), type_name(b)));
}

bool contains(const TemplateValue& container, const TemplateValue& item) {
  if (const std::string* text = string_of(container)) {
    const std::string* needle = string_of(item);
    if (!needle) throw EvalError(fmt::format("'in <str>' requires str, not '{}'", type_name(item)));
    // An empty needle is found in every text.
    return text->find(*needle) != std::string::npos;
  }
  if (container.is_sequence()) {
    // Membership uses the template's own equality, so 1 is found in a list holding 1.0 or true.
    for (std::size_t i = 0, n = container.size(); i < n; ++i)
      if (equals(container.element(i), item)) return true;
    return false;
  }
  if (container.is_mapping()) {
    const std::string* key = string_of(item);
    // A key whose value is null is present, since null is defined; a key that is not text is
    // simply absent.
    return key != nullptr && container.attribute(*key).is_defined();
  }
  if (!container.is_defined()) return false;
  throw EvalError(fmt::format("argument of type '{}' is not a container", type_name(container)));
}

std::vector<std::string> characters(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // Moves pos past one code point, which is what ends the loop; each piece keeps its original
    // bytes.
    next_code_point(text, pos);
    out.emplace_back(text.substr(start, pos - start));
  }
  return out;
}

TemplateValue::List items_of(const TemplateValue& value) {
  TemplateValue::List out;
  // Null and undefined iterate as empty, while numbers and booleans reach the throw at the end.
  if (!value.is_defined() || value.is_null()) return out;
  if (value.is_sequence()) {
    const std::size_t n = value.size();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(value.element(i));
    return out;
  }
  if (value.is_mapping()) {
    // Iterating a mapping yields its keys, not its values.
    for (auto& key : value.keys()) out.emplace_back(Value(std::move(key)));
    return out;
  }
  if (const std::string* text = string_of(value)) {
    for (auto& c : characters(*text)) out.emplace_back(Value(std::move(c)));
    return out;
  }
  throw EvalError(fmt::format("'{}' object is not iterable", type_name(value)));
}

TemplateValue resolve_path(TemplateValue value, std::string_view path) {
  std::size_t start = 0;
  // The bound includes the end of the path, so an empty path or a trailing dot still looks up one
  // empty key.
  while (start <= path.size()) {
    const std::size_t dot = path.find('.', start);
    const std::string_view part =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::size_t index = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), index);
    // A part is an index only if all of it is digits and the current value is a sequence. In
    // "rows.0.name" the 0 picks the first element of a list, but on a mapping it is the key "0". A
    // step that finds nothing gives undefined, and later steps keep it undefined.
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
}  // namespace detail

std::string escape_html(std::string_view text) {
  std::string out;
  // Exact when nothing needs escaping, otherwise a lower bound, as each entity is longer than its
  // character.
  out.reserve(text.size());
  detail::escape_into(out, text);
  return out;
}

}  // namespace kelvora::report
