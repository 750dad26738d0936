#pragma once
// Template texts compiled into the program (generated at build time from templates/).

#include <string_view>

namespace kelvora::report {

/// The text of templates/scan_report.html.j2.
extern const std::string_view SCAN_REPORT_TEMPLATE;

}  // namespace kelvora::report
