#pragma once
// Logging set-up for programs that embed the engine. kelvora's own commands never call it.

#include <iosfwd>
#include <string_view>

namespace kelvora::settings {

/// Routes every log event at or above `level` (DEBUG, INFO, WARNING, ERROR, CRITICAL in
/// any letter case; anything else means INFO) to standard output, rendered as one JSON
/// object per line when `format` is exactly "json", else as text lines.
void setup_logging(std::string_view level = "INFO", std::string_view format = "text");
/// The same, writing to `out` (tests).
void setup_logging(std::string_view level, std::string_view format, std::ostream& out);

}  // namespace kelvora::settings
