/*
 * Maps test names to plain functions that judge a value, with their arguments in a vector. The
 * table is built on first use and then only read; a lookup hands out a function pointer, which the
 * caller applies to as many values as it likes. Comparisons delegate to the shared equality and
 * ordering rules and insist on exactly one argument, while the type checks ignore theirs.
 */
#include "kelvora/report/template/builtin_tests.hpp"

#include <functional>
#include <map>
#include <string>

#include "kelvora/report/template/errors.hpp"
#include "kelvora/report/template/value_rules.hpp"

namespace kelvora::report::detail {

namespace {

// The result refers into `args`, so it is valid only as long as that vector.
const TemplateValue& single_argument(const std::vector<TemplateValue>& args) {
  if (args.size() != 1) throw EvalError("this test takes exactly one argument");
  return args[0];
}

const std::map<std::string, TestFunction, std::less<>>& tests() {
  // A function-local static is initialised once, even with concurrent first calls, and does not
  // depend on initialisation order between source files. The lambdas must stay free of captures to
  // convert to `TestFunction`.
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
    // Swapping the operands expresses "greater" through `Order::Less`: `5 is gt(3)` asks whether 3
    // is less than 5.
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

}  // namespace

TestFunction find_test(std::string_view name) {
  // `std::less<>` lets the map compare a `string_view` directly, without building a `std::string`.
  const auto it = tests().find(name);
  return it == tests().end() ? nullptr : it->second;
}

}  // namespace kelvora::report::detail
