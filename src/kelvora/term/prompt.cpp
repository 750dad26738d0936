/*
 * Writes a question without a line break, flushes it so it shows before the read blocks, then
 * takes one line as the answer. When input ends, both functions print a line break first, so later
 * output does not continue on the prompt's line.
 */
#include "kelvora/term/prompt.hpp"

#include <istream>

#include "kelvora/core/text.hpp"

namespace kelvora::term {

bool confirm(Console& out, std::istream& in, std::string_view question) {
  while (true) {
    out.write(std::string(question) + " " + out.styled("[Y/n]", Style{.bold = true, .color = Color::Magenta}) + ": ");
    out.flush();
    std::string line;
    if (!std::getline(in, line)) {
      out.print();
      return false;
    }
    // Trimming comes before the test for empty, so a line of only blanks counts as yes.
    const std::string answer = to_lower(trim(line));
    if (answer.empty() || answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
    out.print("Please answer y or n.");
  }
}

std::string ask(Console& out, std::istream& in, std::string_view question, std::string_view default_value) {
  std::string prompt(question);
  if (!default_value.empty()) prompt += " " + out.styled("(" + std::string(default_value) + ")", Style{.color = Color::Cyan});
  out.write(prompt + ": ");
  out.flush();
  std::string line;
  if (!std::getline(in, line)) {
    out.print();
    return std::string(default_value);
  }
  const std::string_view answer = trim(line);
  return answer.empty() ? std::string(default_value) : std::string(answer);
}

}  // namespace kelvora::term
