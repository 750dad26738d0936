#pragma once
// The filters every template may use (`x | sort`, `x | default('—')`); an environment
// starts with these and adds its own.

#include <functional>
#include <map>
#include <string>

#include "kelvora/report/template/value.hpp"

namespace kelvora::report::detail {

using FilterTable = std::map<std::string, Filter, std::less<>>;

/// `safe`, `escape` (`e`), `length` (`count`), `default` (`d`), `lower`, `list`, `sort`,
/// `max`, `map`, `selectattr` and `groupby`, with Jinja's arguments.
FilterTable builtin_filters();

}  // namespace kelvora::report::detail
