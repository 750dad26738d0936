/*
 * Turns template source into a flat token list in one forward pass. run() alternates between
 * literal text up to the next tag opener and the tag itself, which comment() skips or tag_body()
 * splits into tokens. The methods share the read position and the line counter, so code that moves
 * past a newline has to count it as well, or later tokens and errors carry the wrong line. White
 * space around block tags and comments is trimmed on both sides: before the tag by
 * strip_line_start(), after it by trim_newline().
 */
#include "kelvora/report/template/lexer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "kelvora/core/text.hpp"
#include "kelvora/report/template/errors.hpp"

namespace kelvora::report::detail {

std::string describe(const Token& token) {
  switch (token.kind) {
    case TokenKind::Text: return "text";
    case TokenKind::VarBegin: return "'{{'";
    case TokenKind::VarEnd: return "'}}'";
    case TokenKind::BlockBegin: return "'{%'";
    case TokenKind::BlockEnd: return "'%}'";
    case TokenKind::Name:
    case TokenKind::Operator: return kelvora::quoted(token.text);
    case TokenKind::String: return "a string";
    case TokenKind::Integer:
    case TokenKind::Real: return "a number";
    case TokenKind::End: return "the end of the template";
  }
  // Reached only if kind holds a value outside the enumeration, as the switch covers every
  // enumerator.
  return "?";
}

namespace {

// Good for one run: run() moves the token list out. The source and the name are borrowed and must
// outlive the lexer, while the tokens own their text.
class Lexer {
 public:
  Lexer(std::string_view source, const std::string& name) : src_(source), name_(name) {}

  std::vector<Token> run() {
    while (pos_ < src_.size()) {
      const std::size_t tag = find_tag();
      std::string_view text = src_.substr(pos_, tag - pos_);
      const int text_lines = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
      // find_tag() returns either the source size or a position with a character after it, so
      // reading tag + 1 is in range here. Output tags keep the white space before them, since it
      // belongs to the printed line.
      if (tag < src_.size() && src_[tag + 1] != '{') text = strip_line_start(text);
      if (!text.empty()) push(TokenKind::Text, std::string(text));
      // Added after the push, so the text token carries the line where it starts and the tag gets
      // the line where it opens.
      line_ += text_lines;
      if (tag >= src_.size()) break;
      const char opener = src_[tag + 1];
      pos_ = tag + 2;
      if (opener == '#')
        comment();
      else
        tag_body(opener == '{' ? TokenKind::VarBegin : TokenKind::BlockBegin);
    }
    push(TokenKind::End, "");
    return std::move(tokens_);
  }

 private:
  std::size_t find_tag() const {
    for (std::size_t i = pos_; i + 1 < src_.size(); ++i)
      if (src_[i] == '{' && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#'))
        return i;
    return src_.size();
  }

  // Spaces and tabs between the start of a line and a block tag go.
  std::string_view strip_line_start(std::string_view text) const {
    const std::size_t newline = text.find_last_of('\n');
    const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    // When the text holds no newline, the character before it decides. A newline there was
    // consumed by trim_newline() after an earlier tag, so `{% endif %}` and an indented tag on the
    // next line both vanish without a trace. After `}}` the blanks are kept.
    const bool at_line_start =
        newline != std::string_view::npos || pos_ == 0 || src_[pos_ - 1] == '\n';
    if (!at_line_start) return text;
    // Anything but blanks before the tag means it shares its line with text, and nothing is
    // removed.
    if (text.find_first_not_of(" \t", start) != std::string_view::npos) return text;
    return text.substr(0, start);
  }

  // The first newline after a block tag or a comment goes.
  void trim_newline() {
    if (src_.compare(pos_, 2, "\r\n") == 0) {
      pos_ += 2;
      ++line_;
    } else if (pos_ < src_.size() && src_[pos_] == '\n') {
      ++pos_;
      ++line_;
    }
  }

  void comment() {
    // The search starts behind the opener, so `{#}` does not close itself.
    const std::size_t end = src_.find("#}", pos_);
    if (end == std::string_view::npos) syntax_error(name_, line_, "comment is not closed");
    line_ += static_cast<int>(std::count(src_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                         src_.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
    pos_ = end + 2;
    trim_newline();
  }

  void tag_body(TokenKind begin) {
    push(begin, "");
    const std::string_view closer = begin == TokenKind::VarBegin ? "}}" : "%}";
    while (true) {
      while (pos_ < src_.size() && (src_[pos_] == ' ' || src_[pos_] == '\t' ||
                                    src_[pos_] == '\n' || src_[pos_] == '\r')) {
        if (src_[pos_] == '\n') ++line_;
        ++pos_;
      }
      if (pos_ >= src_.size())
        syntax_error(name_, line_, fmt::format("unexpected end of template, expected '{}'", closer));
      // The closer is tested before an operator is read; otherwise the % of `%}` would be taken as
      // the modulo operator. Closers inside a string literal do not end the tag, because
      // string_literal() consumes the whole literal.
      if (src_.compare(pos_, 2, closer) == 0) {
        pos_ += 2;
        if (begin == TokenKind::VarBegin) {
          push(TokenKind::VarEnd, "");
        } else {
          push(TokenKind::BlockEnd, "");
          trim_newline();
        }
        return;
      }
      token();
    }
  }

  // Reads one token at pos_, which must lie inside the source and not on white space.
  void token() {
    const char c = src_[pos_];
    // The cast matters: passing a negative char to the <cctype> functions is undefined behaviour,
    // and bytes above 127 can be negative.
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      const std::size_t start = pos_;
      while (pos_ < src_.size() &&
             (std::isalnum(static_cast<unsigned char>(src_[pos_])) || src_[pos_] == '_'))
        ++pos_;
      push(TokenKind::Name, std::string(src_.substr(start, pos_ - start)));
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      number();
    } else if (c == '\'' || c == '"') {
      string_literal(c);
    } else {
      static constexpr std::string_view TWO[] = {"//", "==", "!=", "<=", ">="};
      // Two-character operators go first, or `<=` would come out as `<` and `=`.
      for (std::string_view op : TWO) {
        if (src_.compare(pos_, 2, op) == 0) {
          pos_ += 2;
          push(TokenKind::Operator, std::string(op));
          return;
        }
      }
      if (std::string_view("+-*/%~<>=()[].,:|").find(c) == std::string_view::npos)
        syntax_error(name_, line_, fmt::format("unexpected character {}", kelvora::quoted(std::string(1, c))));
      ++pos_;
      push(TokenKind::Operator, std::string(1, c));
    }
  }

  // Reads digits, then a fraction and an exponent if they are complete. A sign is not part of the
  // number; the parser handles it as a unary operator.
  void number() {
    const std::size_t start = pos_;
    bool real = false;
    const auto digits = [&] {
      while (pos_ < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_]))) ++pos_;
    };
    digits();
    // The dot needs a digit after it, so `3.x` gives the integer 3, a dot and the name x.
    if (pos_ + 1 < src_.size() && src_[pos_] == '.' &&
        std::isdigit(static_cast<unsigned char>(src_[pos_ + 1]))) {
      real = true;
      ++pos_;
      digits();
    }
    if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
      // Looks ahead without moving pos_, so in `2e` or `2e+` the letter is left for the next token
      // and 2 stays an integer.
      std::size_t look = pos_ + 1;
      if (look < src_.size() && (src_[look] == '+' || src_[look] == '-')) ++look;
      if (look < src_.size() && std::isdigit(static_cast<unsigned char>(src_[look]))) {
        real = true;
        pos_ = look;
        digits();
      }
    }
    const std::string_view text = src_.substr(start, pos_ - start);
    Token token{TokenKind::Integer, std::string(text), line_, 0, 0.0};
    if (!real) {
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), token.integer);
      // An integer too large for 64 bits becomes a real: 9223372036854775808 is one above the
      // maximum and is read again as a double.
      if (ec != std::errc()) real = true;
    }
    if (real) {
      token.kind = TokenKind::Real;
      std::from_chars(text.data(), text.data() + text.size(), token.real);
    }
    tokens_.push_back(std::move(token));
  }

  void string_literal(char quote) {
    // A string may span lines, so its token and the error for a missing quote name the line of the
    // opening quote.
    const int start_line = line_;
    ++pos_;
    std::string value;
    while (true) {
      if (pos_ >= src_.size()) syntax_error(name_, start_line, "string is not closed");
      const char c = src_[pos_++];
      if (c == quote) break;
      if (c == '\n') ++line_;
      // A backslash that ends the source is kept as a plain character, and the next pass reports
      // the unclosed string.
      if (c != '\\' || pos_ >= src_.size()) {
        value += c;
        continue;
      }
      const char e = src_[pos_++];
      switch (e) {
        case 'n': value += '\n'; break;
        case 't': value += '\t'; break;
        case 'r': value += '\r'; break;
        case '\\': value += '\\'; break;
        case '\'': value += '\''; break;
        case '"': value += '"'; break;
        default:
          // An unknown escape keeps its backslash, so `\d` stays two characters.
          value += '\\';
          value += e;
      }
    }
    tokens_.push_back(Token{TokenKind::String, std::move(value), start_line, 0, 0.0});
  }

  void push(TokenKind kind, std::string text) {
    tokens_.push_back(Token{kind, std::move(text), line_, 0, 0.0});
  }

  std::string_view src_;
  const std::string& name_;
  std::size_t pos_ = 0;
  int line_ = 1;
  std::vector<Token> tokens_;
};

}  // namespace

std::vector<Token> tokenize(std::string_view source, const std::string& name) {
  return Lexer(source, name).run();
}

}  // namespace kelvora::report::detail
