#pragma once
// Splits template source into tokens: runs of literal text, the `{{ }}` and `{% %}` tag
// delimiters, and the names, literals and operators inside tags. Comments go here, and so
// does the white space that block tags on a line of their own leave behind.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::report::detail {

enum class TokenKind { Text, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Integer, Real, Operator, End };

struct Token {
  TokenKind kind = TokenKind::End;
  std::string text;  // text, name, string value or operator
  int line = 1;
  std::int64_t integer = 0;
  double real = 0.0;
};

/// The token as a syntax error names it ("'%}'", "a number", "the end of the template").
std::string describe(const Token& token);

/// The tokens of `source`, ending with one `End` token. Throws a syntax `TemplateError`
/// naming `name` for an unclosed tag, comment or string and for a stray character.
std::vector<Token> tokenize(std::string_view source, const std::string& name);

}  // namespace kelvora::report::detail
