/*
 * Evaluates one arithmetic operator on two template values. Operands that are not both numbers can
 * only be joined, by `+`; a zero divisor is refused next; two integers are then computed in 64
 * bits, and an overflow falls through to the same operator on doubles. The order matters, because
 * the integer branch divides without a zero check of its own.
 */
#include "kelvora/report/template/arithmetic.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "kelvora/report/template/errors.hpp"
#include "kelvora/report/template/value_rules.hpp"

namespace kelvora::report::detail {

namespace {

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

// `fmod` gives a result with the sign of `a`; adding `b` moves it to the sign of `b`. For -7.5 and
// 2.0 that is -1.5, then 0.5.
double python_mod(double a, double b) {
  double r = std::fmod(a, b);
  if (r != 0.0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

}  // namespace

TemplateValue arithmetic(BinaryOp op, const TemplateValue& a, const TemplateValue& b) {
  const auto na = number_of(a);
  const auto nb = number_of(b);
  if (!na || !nb) {
    if (op == BinaryOp::Add) {
      const std::string* sa = string_of(a);
      const std::string* sb = string_of(b);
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
  if ((op == BinaryOp::Div || op == BinaryOp::FloorDiv || op == BinaryOp::Mod) &&
      nb->as_real() == 0.0)
    throw EvalError("division by zero");
  // `/` stays out of the integer path so that 7 / 2 gives 3.5 and 6 / 2 gives the real 3.0.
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
        // This quotient is one more than the largest 64-bit integer, so dividing would be
        // undefined behaviour; it is left to the real path.
        if (x == std::numeric_limits<std::int64_t>::min() && y == -1) {
          overflow = true;
        } else {
          r = x / y;
          // C++ truncates toward zero, so an inexact quotient of operands with opposite signs goes
          // one lower: -7 // 2 gives -3, then -4.
          if ((x % y != 0) && ((x < 0) != (y < 0))) --r;
        }
        break;
      case BinaryOp::Mod:
        // Every remainder by -1 is 0, yet `x % y` is undefined for the smallest integer.
        if (y == -1) {
          r = 0;
        } else {
          r = x % y;
          if (r != 0 && ((r < 0) != (y < 0))) r += y;
        }
        break;
      case BinaryOp::Div: break;
    }
    if (!overflow) return TemplateValue(Value(r));
  }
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

}  // namespace kelvora::report::detail
