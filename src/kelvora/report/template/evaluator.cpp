/*
 * Renders a parsed template by walking its tree: expression nodes return values, and statement
 * nodes append to the one output string. The tree stays const during the walk; what changes lives
 * in the State passed to each node, which holds the output and a stack of name frames. render()
 * sets up that state with one bottom frame, and a loop adds another while it runs. The value rules
 * throw EvalError without a place, so the nodes that call them catch it and use State::fail to add
 * template and line.
 */
#include "kelvora/report/template/evaluator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>

#include "kelvora/report/template/errors.hpp"
#include "kelvora/report/template/value_rules.hpp"

namespace kelvora::report::detail {

void State::fail(int line, std::string_view message) const {
  runtime_error(program.name, line, message);
}

// Searches from the newest frame outwards and stops at the first match, so a loop variable hides
// an outer name or a context variable of the same name. A name bound to an undefined value still
// counts as a match.
TemplateValue State::lookup(std::string_view name) const {
  for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame)
    for (const auto& [key, value] : *frame)
      if (key == name) return value;
  const auto it = context.find(name);
  return it == context.end() ? TemplateValue() : it->second;
}

// Looks at the last frame alone, so a `set` inside a loop shadows an outer name and does not
// change it: after `set x = 1` and a loop that sets x to 5, x is 1 again once the loop's frame is
// popped. At least one frame must exist. A new entry keeps just a view of `name`, so the
// characters must outlive the frame.
void State::assign(std::string_view name, TemplateValue value) {
  auto& frame = frames.back();
  for (auto& [key, existing] : frame) {
    if (key == name) {
      existing = std::move(value);
      return;
    }
  }
  frame.emplace_back(name, std::move(value));
}

void State::write(const TemplateValue& value) {
  // An undefined value prints nothing, so a missing variable leaves a gap in the output and raises
  // no error.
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
    out += str(value);
}

void render_body(const Body& body, State& state) {
  for (const auto& node : body) node->render(state);
}

// Partial output is never handed back: if a node throws, `out` and the state are dropped with the
// exception.
std::string render(const Program& program, const Context& context) {
  std::string out;
  State state{program, context, out, {}};
  // Top-level `set` statements need a frame to write to, because assign() uses frames.back()
  // unchecked.
  state.frames.emplace_back();
  render_body(program.body, state);
  return out;
}

// Expressions ---------------------------------------------------------------------------

TemplateValue Literal::eval(State&) const {
  return value;
}

TemplateValue ListLiteral::eval(State& state) const {
  TemplateValue::List out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(item->eval(state));
  return TemplateValue::list(std::move(out));
}

TemplateValue NameRef::eval(State& state) const {
  return state.lookup(name);
}

TemplateValue AttributeRef::eval(State& state) const {
  return object->eval(state).attribute(name);
}

// A string key reads an attribute, so x['name'] and x.name give the same result. An integer picks
// an element of a sequence or a character of a string. Misses give an undefined value, not an
// error.
TemplateValue Subscript::eval(State& state) const {
  const TemplateValue target = object->eval(state);
  const TemplateValue index = key->eval(state);
  if (const std::string* name = string_of(index)) return target.attribute(*name);
  const auto position = integer_of(index);
  if (!position) return {};
  if (target.is_sequence()) {
    const auto n = static_cast<std::int64_t>(target.size());
    // Negative positions count from the end: with n = 3, -1 becomes 2, while -4 becomes -1 and
    // fails the range test below.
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

// Start, stop and step are evaluated and checked before the target's type, so a bad bound is an
// error even when the target is undefined. An undefined target gives an undefined result; other
// values that are neither sequence nor string are an error.
TemplateValue Slice::eval(State& state) const {
  const TemplateValue target = object->eval(state);
  const auto bound = [&](const ExprPtr& expr) -> std::optional<std::int64_t> {
    if (!expr) return std::nullopt;
    const TemplateValue value = expr->eval(state);
    // A bound of none counts as left out, so x[none:2] equals x[:2] and a step of none means 1.
    if (value.is_null()) return std::nullopt;
    const auto integer = integer_of(value);
    if (!integer) state.fail(line, "slice indices must be integers or none");
    return integer;
  };
  const auto first = bound(start);
  const auto last = bound(stop);
  const std::int64_t by = bound(step).value_or(1);
  // With a step of zero the loop below would never advance.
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
    if (!v) return fallback;
    std::int64_t i = *v < 0 ? *v + n : *v;
    if (by > 0) return std::clamp<std::int64_t>(i, 0, n);
    return std::clamp<std::int64_t>(i, -1, n - 1);
  };
  const std::int64_t from = clamp(first, by > 0 ? 0 : n - 1);
  const std::int64_t to = clamp(last, by > 0 ? n : -1);
  std::string joined;
  for (std::int64_t i = from; by > 0 ? i < to : i > to; i += by) {
    if (text)
      joined += chars[static_cast<std::size_t>(i)];
    else
      items.push_back(target.element(static_cast<std::size_t>(i)));
  }
  if (text) return TemplateValue(Value(std::move(joined)));
  return TemplateValue::list(std::move(items));
}

TemplateValue Unary::eval(State& state) const {
  const TemplateValue value = operand->eval(state);
  if (op == UnaryOp::Not) return TemplateValue(Value(!truthy(value)));
  const auto number = number_of(value);
  if (!number)
    state.fail(line, fmt::format("bad operand type for unary {}: '{}'",
                                 op == UnaryOp::Negate ? "-" : "+", type_name(value)));
  if (op == UnaryOp::Plus) return make_number(*number);
  // The smallest 64-bit integer has no positive counterpart, so negating it would overflow; it is
  // negated as a real instead.
  if (number->integral && number->integer != std::numeric_limits<std::int64_t>::min())
    return TemplateValue(Value(-number->integer));
  return TemplateValue(Value(-number->as_real()));
}

// The operands are evaluated outside the try block, so it covers arithmetic() alone, and the line
// reported for its EvalError is this node's.
TemplateValue Binary::eval(State& state) const {
  const TemplateValue a = lhs->eval(state);
  const TemplateValue b = rhs->eval(state);
  try {
    return arithmetic(op, a, b);
  } catch (const EvalError& e) {
    state.fail(line, e.what());
  }
}

TemplateValue Concat::eval(State& state) const {
  const TemplateValue a = lhs->eval(state);
  const TemplateValue b = rhs->eval(state);
  // With autoescaping, joining markup escapes the plain side and stays markup.
  if (state.program.autoescape && (a.is_safe() || b.is_safe())) {
    const auto part = [](const TemplateValue& v) { return v.is_safe() ? str(v) : escape_html(str(v)); };
    return TemplateValue::markup(part(a) + part(b));
  }
  // The result stays plain here, and write() escapes it if the template autoescapes. Escaping it
  // at this point too would do it twice.
  return TemplateValue(Value(str(a) + str(b)));
}

// Yields the deciding operand itself, not a boolean: `a or b` is a when a is truthy, else b. The
// right side is not evaluated once the left has decided.
TemplateValue Logic::eval(State& state) const {
  TemplateValue a = lhs->eval(state);
  const bool decided = kind == Kind::And ? !truthy(a) : truthy(a);
  return decided ? a : rhs->eval(state);
}

// Evaluates a chain pair by pair and stops at the first false one. In 1 < 3 < 2, 1 < 3 holds, 3
// moves to the left side, and 3 < 2 ends the chain with false. Each middle operand is therefore
// evaluated once.
TemplateValue Compare::eval(State& state) const {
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
        // Greater-than swaps the operands and reuses the less-than orders, so ordered() is asked
        // for two orders only.
        case CompareOp::Greater: holds = ordered(right, left, Order::Less); break;
        case CompareOp::GreaterEqual: holds = ordered(right, left, Order::LessEqual); break;
        case CompareOp::In: holds = contains(right, left); break;
        case CompareOp::NotIn: holds = !contains(right, left); break;
      }
    } catch (const EvalError& e) {
      state.fail(line, e.what());
    }
    if (!holds) return TemplateValue(Value(false));
    left = std::move(right);
  }
  return TemplateValue(Value(true));
}

TemplateValue Conditional::eval(State& state) const {
  if (truthy(test->eval(state))) return then->eval(state);
  return otherwise ? otherwise->eval(state) : TemplateValue();
}

FilterArgs Arguments::eval(State& state) const {
  FilterArgs out;
  out.positional.reserve(positional.size());
  for (const auto& expr : positional) out.positional.push_back(expr->eval(state));
  for (const auto& [name, expr] : keyword) out.keyword.emplace_back(name, expr->eval(state));
  return out;
}

TemplateValue FilterCall::eval(State& state) const {
  const TemplateValue value = input->eval(state);
  const FilterArgs call_args = args.eval(state);
  try {
    // The parser stored a pointer to the filter function, so no name lookup happens while
    // rendering.
    return (*filter)(value, call_args);
  } catch (const TemplateError&) {
    // Such an error already names its template and line, so it passes on without a second prefix.
    throw;
  } catch (const std::exception& e) {
    state.fail(line, fmt::format("filter '{}': {}", name, e.what()));
  }
}

TemplateValue TestCall::eval(State& state) const {
  const TemplateValue value = input->eval(state);
  std::vector<TemplateValue> values;
  for (const auto& arg : args) values.push_back(arg->eval(state));
  try {
    // Comparing with `negated` flips the result for `is not`: true != true gives false.
    return TemplateValue(Value(test(value, values) != negated));
  } catch (const EvalError& e) {
    state.fail(line, fmt::format("test '{}': {}", name, e.what()));
  }
}

// Statements ----------------------------------------------------------------------------

void TextNode::render(State& state) const {
  state.out += text;
}

void OutputNode::render(State& state) const {
  state.write(expr->eval(state));
}

// No frame is pushed, so a name set inside a branch stays visible after the block.
void IfNode::render(State& state) const {
  for (const auto& [test, body] : branches) {
    if (truthy(test->eval(state))) {
      render_body(body, state);
      return;
    }
  }
  render_body(otherwise, state);
}

// The iterable is evaluated once, in the enclosing scope, before the loop's frame exists. With no
// items the else body runs, also without a frame of its own.
void ForNode::render(State& state) const {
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
    // The reference is fetched again on each pass because a nested loop may grow `frames` and move
    // its storage. Clearing the frame drops what the previous pass set, so values do not carry
    // over between iterations.
    auto& frame = state.frames.back();
    frame.clear();
    frame.emplace_back(target, std::move(items[static_cast<std::size_t>(i)]));
    // The map is built only when the parser saw the name `loop` in the body. For the last of three
    // items, i = 2 gives index 3, index0 2, first false and last true.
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

void SetNode::render(State& state) const {
  state.assign(name, expr->eval(state));
}
}  // namespace kelvora::report::detail
