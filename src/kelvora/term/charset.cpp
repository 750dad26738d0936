#include "kelvora/term/charset.hpp"

#include <array>
#include <cstdlib>
#include <utility>

#include "kelvora/core/text.hpp"

namespace kelvora::term {

namespace {

struct Fallback {
  char32_t code_point;
  std::string_view ascii;
};

// Box lines keep their width of one column, so a laid-out table keeps its shape; the wider
// replacements ("...", "->") are applied before a table is laid out (see Table::render).
constexpr std::array<Fallback, 27> FALLBACKS = {{
    {U'—', "-"},  {U'–', "-"},  {U'…', "..."}, {U'→', "->"}, {U'←', "<-"}, {U'✓', "OK"}, {U'✔', "OK"},
    {U'✗', "x"},  {U'✘', "x"},  {U'•', "*"},   {U'─', "-"},  {U'━', "-"},  {U'│', "|"},  {U'┃', "|"},
    {U'┏', "+"},  {U'┓', "+"},  {U'┗', "+"},   {U'┛', "+"},  {U'┌', "+"},  {U'┐', "+"},  {U'└', "+"},
    {U'┘', "+"},  {U'┳', "+"},  {U'┴', "+"},   {U'╇', "+"},  {U'┡', "+"},  {U'┩', "+"},
}};

// The spinner's braille dots.
constexpr char32_t BRAILLE_FIRST = 0x2800, BRAILLE_LAST = 0x28FF;

std::string_view codeset_of(std::string_view locale) {
  const auto dot = locale.find('.');
  if (dot == std::string_view::npos) return {};
  std::string_view codeset = locale.substr(dot + 1);
  return codeset.substr(0, codeset.find('@'));
}

std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view{} : std::string_view(value);
}

}  // namespace

Charset charset_from_locale(std::string_view lc_all, std::string_view lc_ctype, std::string_view lang) {
  std::string_view locale;
  for (const std::string_view setting : {lc_all, lc_ctype, lang}) {
    if (!setting.empty()) {
      locale = setting;
      break;
    }
  }
  const std::string codeset = to_lower(codeset_of(locale));
  return codeset == "utf-8" || codeset == "utf8" ? Charset::Utf8 : Charset::Ascii;
}

Charset locale_charset() { return charset_from_locale(env("LC_ALL"), env("LC_CTYPE"), env("LANG")); }

std::string ascii_decoration(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      out += text[pos++];
      continue;
    }
    const std::size_t start = pos;
    const char32_t code_point = next_code_point(text, pos);
    if (code_point >= BRAILLE_FIRST && code_point <= BRAILLE_LAST) {
      out += '*';
      continue;
    }
    std::string_view replacement = text.substr(start, pos - start);
    for (const auto& fallback : FALLBACKS)
      if (fallback.code_point == code_point) replacement = fallback.ascii;
    out += replacement;
  }
  return out;
}

}  // namespace kelvora::term
