#pragma once
// The tests a template names after `is` (`x is defined`, `x is lt(0)`), which `selectattr`
// also applies.

#include <string_view>
#include <vector>

#include "kelvora/report/template/value.hpp"

namespace kelvora::report::detail {

/// Applies a test to `value` with the test's own arguments. Throws `EvalError` when the
/// arguments do not fit.
using TestFunction = bool (*)(const TemplateValue& value, const std::vector<TemplateValue>& args);

/// The built-in test called `name`, or nullptr when there is none.
TestFunction find_test(std::string_view name);

}  // namespace kelvora::report::detail
