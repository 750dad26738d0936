#pragma once
// Small text helpers shared across modules. Texts are UTF-8.

#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

/// White space at both ends removed (ASCII white space, as the clouds' tools emit).
std::string_view trim(std::string_view text);
/// Everything before the first line break.
std::string_view first_line(std::string_view text);
/// ASCII letters lower-cased; other bytes unchanged.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
std::vector<std::string> split(std::string_view text, char separator);
std::string join(const std::vector<std::string>& parts, std::string_view separator);
bool starts_with_icase(std::string_view text, std::string_view prefix);
bool equals_icase(std::string_view a, std::string_view b);

/// Decodes one code point at `pos`, advancing it; malformed bytes give U+FFFD and
/// advance by one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t code_point);
/// The first `max_chars` characters (code points) of `text`.
std::string utf8_prefix(std::string_view text, std::size_t max_chars);
std::size_t utf8_length(std::string_view text);
/// Columns a character takes on a terminal: 0 for combining marks, 2 for wide East Asian
/// characters and emoji, else 1.
int char_width(char32_t code_point);
/// Terminal columns of a whole text.
std::size_t display_width(std::string_view text);

/// Python-style quoted literal of a text: 'value' (used in messages that quote input).
std::string quoted(std::string_view text);

}  // namespace kelvora
