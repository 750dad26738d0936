#pragma once
// The arithmetic operators of template expressions, with Python's rules: integers stay
// exact until they overflow (then the result is a real), `//` and `%` round toward minus
// infinity, `+` also joins two texts or two sequences.

#include "kelvora/report/template/value.hpp"

namespace kelvora::report::detail {

enum class BinaryOp { Add, Sub, Mul, Div, FloorDiv, Mod };

/// `a op b`. Throws `EvalError` for operands the operator does not take and for division
/// by zero.
TemplateValue arithmetic(BinaryOp op, const TemplateValue& a, const TemplateValue& b);

}  // namespace kelvora::report::detail
