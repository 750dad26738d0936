/*
 * Appends CSV text to a string the caller owns, so rows build up in it and earlier content stays.
 */
#include "kelvora/pipeline/csv.hpp"

namespace kelvora::pipeline::csv {

void append_field(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    // An inner quote is written twice, so a"b ends as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void append_row(std::string& out, const std::vector<std::string>& fields,
                std::string_view line_end) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    append_field(out, fields[i]);
  }
  out += line_end;
}

}  // namespace kelvora::pipeline::csv
