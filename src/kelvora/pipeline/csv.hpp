#pragma once
// The CSV dialect of the pipeline's files: "," between fields, a field quoted only when it
// holds a comma, a double quote or a line break (inner quotes doubled).

#include <string>
#include <string_view>
#include <vector>

namespace kelvora::pipeline::csv {

/// Appends one field, quoted when it needs to be.
void append_field(std::string& out, std::string_view field);

/// Appends the fields separated by commas, then `line_end`.
void append_row(std::string& out, const std::vector<std::string>& fields,
                std::string_view line_end);

}  // namespace kelvora::pipeline::csv
