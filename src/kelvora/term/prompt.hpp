#pragma once
// Questions on the console.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "kelvora/term/console.hpp"

namespace kelvora::term {

/// "{question} [Y/n]: " — an empty answer means yes; y/yes and n/no in any letter case;
/// anything else asks again. End of input means no.
bool confirm(Console& out, std::istream& in, std::string_view question);

/// "{question} ({default}): " — the trimmed answer, or `default_value` when empty.
/// End of input gives the default.
std::string ask(Console& out, std::istream& in, std::string_view question, std::string_view default_value = {});

}  // namespace kelvora::term
