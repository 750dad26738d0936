#pragma once
// How template values behave in expressions, filters and tests: their text, their numbers,
// equality and order, membership, iteration. The rules are Jinja's (and so Python's), which
// the report template was first written for.
//
// Functions that refuse their operands throw `EvalError`; the caller adds template and line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/report/template/value.hpp"

namespace kelvora::report::detail {

/// Appends `text` HTML-escaped.
void escape_into(std::string& out, std::string_view text);

/// The type a message names: "undefined", "list", "dict", "none", "bool", "int", "float",
/// "str".
std::string type_name(const TemplateValue& value);

/// The text a text value holds; nullptr for any other value.
const std::string* string_of(const TemplateValue& value);

/// The text a value is written as (Python's str()): nothing for undefined, texts as they
/// stand, lists and maps in their literal form.
std::string str(const TemplateValue& value);

/// Integers, reals and booleans (which count as 1 and 0, as in Python).
struct Number {
  bool integral = false;
  std::int64_t integer = 0;
  double real = 0.0;
  double as_real() const { return integral ? static_cast<double>(integer) : real; }
};

std::optional<Number> number_of(const TemplateValue& value);
/// A number proper: an integer or a real, not a boolean.
bool is_number(const TemplateValue& value);
TemplateValue make_number(const Number& number);
/// An integer value (not a boolean, not a real); an unsigned one past the signed range
/// reads as the largest signed integer.
std::optional<std::int64_t> integer_of(const TemplateValue& value);

bool equals(const TemplateValue& a, const TemplateValue& b);

enum class Order { Less, LessEqual };
/// `a < b` or `a <= b` between two numbers or two texts; anything else cannot be ordered.
bool ordered(const TemplateValue& a, const TemplateValue& b, Order order);

/// `item in container`: a part of a text, an element of a sequence, a key of a mapping;
/// false for undefined.
bool contains(const TemplateValue& container, const TemplateValue& item);

/// The code points of a text, each as its own UTF-8 text.
std::vector<std::string> characters(std::string_view text);

/// The members a `for` loop or a sequence filter walks: elements of a sequence, keys of a
/// mapping, characters of a text; nothing for undefined or null.
TemplateValue::List items_of(const TemplateValue& value);

/// Follows a dotted path ("workload.current_vm.provider"); a part made of digits indexes
/// a sequence.
TemplateValue resolve_path(TemplateValue value, std::string_view path);

}  // namespace kelvora::report::detail
