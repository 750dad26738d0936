/*
 * Builds the syntax tree from the token list by recursive descent. parse() tokenizes the source,
 * and parse_body() then collects nodes, handing block tags to their own methods, which call it
 * again for nested bodies. Expressions run through a ladder of methods, each calling the next
 * tighter-binding one: conditional, or, and, not, comparison, sum, concatenation, product, unary,
 * postfix. Filters and tests are looked up while parsing, so an unknown name fails even in a
 * branch that would never render. Errors leave as exceptions through fail(), with no recovery.
 */
#include "kelvora/report/template/parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvora/core/text.hpp"
#include "kelvora/report/template/errors.hpp"
#include "kelvora/report/template/lexer.hpp"

namespace kelvora::report::detail {

namespace {

// Holds a reference to the Program, whose name and filters it reads, so both must be filled in
// before parsing starts.
class Parser {
 public:
  Parser(std::vector<Token> tokens, Program& program)
      : tokens_(std::move(tokens)), program_(program) {}

  Body parse_template() {
    std::string_view found;
    return parse_body({}, found, "", 0);
  }

 private:
  // Clamps to the last token, so looking past the end keeps giving the End token. The list must
  // not be empty, or size() - 1 would wrap around; tokenize() guarantees this by always adding
  // End.
  const Token& peek(std::size_t ahead = 0) const {
    return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)];
  }
  // Returns a copy, so callers may move the text out of it. The position never passes the End
  // token, which lets loops keep asking without a bounds check.
  Token take() {
    Token token = peek();
    if (pos_ < tokens_.size() - 1) ++pos_;
    return token;
  }
  bool at_op(std::string_view op, std::size_t ahead = 0) const {
    return peek(ahead).kind == TokenKind::Operator && peek(ahead).text == op;
  }
  bool at_name(std::string_view name, std::size_t ahead = 0) const {
    return peek(ahead).kind == TokenKind::Name && peek(ahead).text == name;
  }
  bool skip_op(std::string_view op) {
    if (!at_op(op)) return false;
    take();
    return true;
  }
  bool skip_name(std::string_view name) {
    if (!at_name(name)) return false;
    take();
    return true;
  }
  [[noreturn]] void fail(int line, std::string_view message) const {
    syntax_error(program_.name, line, message);
  }
  [[noreturn]] void unexpected(std::string_view expected) const {
    fail(peek().line, fmt::format("expected {}, got {}", expected, describe(peek())));
  }
  void expect_op(std::string_view op) {
    if (!skip_op(op)) unexpected(kelvora::quoted(op));
  }
  void expect(TokenKind kind, std::string_view what) {
    if (peek().kind != kind) unexpected(what);
    take();
  }
  std::string expect_name() {
    if (peek().kind != TokenKind::Name) unexpected("a name");
    return take().text;
  }

  // Counts nesting for as long as it is in scope, which bounds the parser's recursion and so its
  // stack use. It guards the methods through which recursion passes: bodies, expressions, `not`
  // and unary signs. One pair of parentheses costs two levels, one in parse_expression() and one
  // in parse_unary().
  struct Depth {
    explicit Depth(Parser& p) : parser(p) {
      if (++parser.depth_ > MAX_NESTING) parser.fail(parser.peek().line, "nesting is too deep");
    }
    ~Depth() { --parser.depth_; }
    Parser& parser;
  };

  // Statements ----------------------------------------------------------------------

  Body parse_body(std::initializer_list<std::string_view> ends, std::string_view& found,
                  std::string_view open_tag, int open_line) {
    Depth depth(*this);
    Body body;
    while (true) {
      const Token& token = peek();
      switch (token.kind) {
        case TokenKind::Text: {
          Token text = take();
          body.push_back(std::make_unique<TextNode>(text.line, std::move(text.text)));
          break;
        }
        case TokenKind::VarBegin: {
          const int line = take().line;
          if (peek().kind == TokenKind::VarEnd) fail(line, "expected an expression");
          auto expr = parse_expression();
          expect(TokenKind::VarEnd, "'}}'");
          body.push_back(std::make_unique<OutputNode>(line, std::move(expr)));
          break;
        }
        case TokenKind::BlockBegin: {
          const int line = take().line;
          if (peek().kind != TokenKind::Name) unexpected("a tag name");
          const std::string tag = peek().text;
          if (std::find(ends.begin(), ends.end(), tag) != ends.end()) {
            take();
            // Taken from `ends`, whose views refer to string literals, because `tag` is a local
            // that dies on return.
            found = *std::find(ends.begin(), ends.end(), tag);
            return body;
          }
          take();
          if (tag == "if")
            body.push_back(parse_if(line));
          else if (tag == "for")
            body.push_back(parse_for(line));
          else if (tag == "set")
            body.push_back(parse_set(line));
          else if (tag == "elif" || tag == "else" || tag == "endif" || tag == "endfor")
            fail(line, fmt::format("unexpected tag {}", kelvora::quoted(tag)));
          else
            fail(line, fmt::format("unknown tag {}", kelvora::quoted(tag)));
          break;
        }
        case TokenKind::End:
          if (ends.size() == 0) return body;
          fail(token.line, fmt::format("unexpected end of template: the {} block opened at line {} "
                                       "is not closed",
                                       kelvora::quoted(open_tag), open_line));
        default: unexpected("text or a tag");
      }
    }
  }

  std::unique_ptr<Node> parse_if(int line) {
    auto node = std::make_unique<IfNode>(line);
    auto test = parse_expression();
    expect(TokenKind::BlockEnd, "'%}'");
    std::string_view found;
    Body body = parse_body({"elif", "else", "endif"}, found, "if", line);
    node->branches.emplace_back(std::move(test), std::move(body));
    // Each call to parse_body() overwrites `found`, so the loop goes on as long as another `elif`
    // ended the last body.
    while (found == "elif") {
      auto next_test = parse_expression();
      expect(TokenKind::BlockEnd, "'%}'");
      Body next = parse_body({"elif", "else", "endif"}, found, "if", line);
      node->branches.emplace_back(std::move(next_test), std::move(next));
    }
    if (found == "else") {
      expect(TokenKind::BlockEnd, "'%}'");
      // With `endif` as the sole end tag, an `elif` after `else` is rejected.
      node->otherwise = parse_body({"endif"}, found, "if", line);
    }
    expect(TokenKind::BlockEnd, "'%}'");
    return node;
  }

  std::unique_ptr<Node> parse_for(int line) {
    auto node = std::make_unique<ForNode>(line);
    node->target = expect_name();
    if (!skip_name("in")) unexpected("'in'");
    node->iterable = parse_expression();
    expect(TokenKind::BlockEnd, "'%}'");
    // The count is taken after the iterable and compared before the else body, as both are
    // evaluated outside this loop's frame and a `loop` there means an outer one. A running count
    // rather than a flag lets loops nest: with 2 before the body and 3 after it, the body holds
    // one reference. References in an inner loop also count for the outer one.
    const int loop_refs = loop_refs_;
    std::string_view found;
    node->body = parse_body({"else", "endfor"}, found, "for", line);
    node->uses_loop = loop_refs_ != loop_refs;
    if (found == "else") {
      expect(TokenKind::BlockEnd, "'%}'");
      node->otherwise = parse_body({"endfor"}, found, "for", line);
    }
    expect(TokenKind::BlockEnd, "'%}'");
    return node;
  }

  std::unique_ptr<Node> parse_set(int line) {
    std::string name = expect_name();
    expect_op("=");
    auto expr = parse_expression();
    expect(TokenKind::BlockEnd, "'%}'");
    return std::make_unique<SetNode>(line, std::move(name), std::move(expr));
  }

  // Expressions, loosest binding first --------------------------------------------------

  ExprPtr parse_expression() {
    Depth depth(*this);
    ExprPtr expr = parse_or();
    while (at_name("if")) {
      const int line = take().line;
      ExprPtr test = parse_or();
      ExprPtr otherwise = skip_name("else") ? parse_expression() : nullptr;
      expr = std::make_unique<Conditional>(line, std::move(expr), std::move(test), std::move(otherwise));
    }
    return expr;
  }

  ExprPtr parse_or() {
    ExprPtr expr = parse_and();
    while (at_name("or")) {
      const int line = take().line;
      // Folding in a loop makes the operator group to the left. The order in which the arguments
      // are evaluated does not matter: std::move is only a cast, and `expr` is emptied when the
      // node is constructed, after parse_and() has returned.
      expr = std::make_unique<Logic>(line, Logic::Kind::Or, std::move(expr), parse_and());
    }
    return expr;
  }

  ExprPtr parse_and() {
    ExprPtr expr = parse_not();
    while (at_name("and")) {
      const int line = take().line;
      expr = std::make_unique<Logic>(line, Logic::Kind::And, std::move(expr), parse_not());
    }
    return expr;
  }

  // Binds looser than comparison, so `not a == b` means `not (a == b)`. Recursion allows `not not
  // a`, and the Depth guard limits it.
  ExprPtr parse_not() {
    if (at_name("not")) {
      Depth depth(*this);
      const int line = take().line;
      return std::make_unique<Unary>(line, UnaryOp::Not, parse_not());
    }
    return parse_compare();
  }

  // Consumes a comparison operator if one is next, else leaves the position alone. Testing `<`
  // before `<=` does no harm, as the lexer has already made them separate tokens.
  std::optional<CompareOp> compare_op() {
    static const std::pair<std::string_view, CompareOp> OPS[] = {
        {"==", CompareOp::Equal}, {"!=", CompareOp::NotEqual},  {"<", CompareOp::Less},
        {"<=", CompareOp::LessEqual}, {">", CompareOp::Greater}, {">=", CompareOp::GreaterEqual}};
    for (const auto& [text, op] : OPS) {
      if (at_op(text)) {
        take();
        return op;
      }
    }
    if (skip_name("in")) return CompareOp::In;
    // Both words must be there before either is taken; a lone `not` stays put and fails in the
    // caller.
    if (at_name("not") && at_name("in", 1)) {
      take();
      take();
      return CompareOp::NotIn;
    }
    return std::nullopt;
  }

  // Collects a whole chain such as a < b < c in one node, so that evaluation can link neighbouring
  // operands. The node is created at the first operator, and a plain operand comes back unwrapped.
  ExprPtr parse_compare() {
    const int line = peek().line;
    ExprPtr expr = parse_additive();
    std::unique_ptr<Compare> compare;
    while (const auto op = compare_op()) {
      if (!compare) compare = std::make_unique<Compare>(line, std::move(expr));
      compare->rest.emplace_back(*op, parse_additive());
    }
    if (compare) return compare;
    return expr;
  }

  ExprPtr parse_additive() {
    ExprPtr expr = parse_concat();
    while (at_op("+") || at_op("-")) {
      const Token op = take();
      expr = std::make_unique<Binary>(op.line, op.text == "+" ? BinaryOp::Add : BinaryOp::Sub,
                                      std::move(expr), parse_concat());
    }
    return expr;
  }

  // `~` binds tighter than + and looser than *, so `1 ~ 2 * 3` joins 1 and 6 into the text 16, and
  // `a + b ~ c` means `a + (b ~ c)`.
  ExprPtr parse_concat() {
    ExprPtr expr = parse_multiplicative();
    while (at_op("~")) {
      const int line = take().line;
      expr = std::make_unique<Concat>(line, std::move(expr), parse_multiplicative());
    }
    return expr;
  }

  ExprPtr parse_multiplicative() {
    ExprPtr expr = parse_unary(true);
    while (at_op("*") || at_op("/") || at_op("//") || at_op("%")) {
      const Token op = take();
      const BinaryOp kind = op.text == "*"   ? BinaryOp::Mul
                            : op.text == "/" ? BinaryOp::Div
                            : op.text == "//" ? BinaryOp::FloorDiv
                                              : BinaryOp::Mod;
      expr = std::make_unique<Binary>(op.line, kind, std::move(expr), parse_unary(true));
    }
    return expr;
  }

  // Filters and tests apply to the signed operand: the inner call passes false, so `-x|f` means
  // `(-x)|f`. They bind tighter than the binary operators, so `a * b|f` means `a * (b|f)`.
  ExprPtr parse_unary(bool with_filters) {
    Depth depth(*this);
    ExprPtr expr;
    if (at_op("-") || at_op("+")) {
      const Token op = take();
      expr = std::make_unique<Unary>(op.line, op.text == "-" ? UnaryOp::Negate : UnaryOp::Plus,
                                     parse_unary(false));
    } else {
      expr = parse_postfix(parse_primary());
    }
    return with_filters ? parse_filters(std::move(expr)) : std::move(expr);
  }

  ExprPtr parse_primary() {
    const Token& token = peek();
    switch (token.kind) {
      case TokenKind::Name: {
        Token name = take();
        if (name.text == "true" || name.text == "True") return std::make_unique<Literal>(name.line, Value(true));
        if (name.text == "false" || name.text == "False") return std::make_unique<Literal>(name.line, Value(false));
        if (name.text == "none" || name.text == "None") return std::make_unique<Literal>(name.line, Value(nullptr));
        // parse_for() compares this count to learn whether a body needs the loop variable.
        if (name.text == "loop") ++loop_refs_;
        return std::make_unique<NameRef>(name.line, std::move(name.text));
      }
      case TokenKind::String: {
        const int line = token.line;
        std::string text;
        while (peek().kind == TokenKind::String) text += take().text;
        return std::make_unique<Literal>(line, Value(std::move(text)));
      }
      case TokenKind::Integer: {
        const Token number = take();
        return std::make_unique<Literal>(number.line, Value(number.integer));
      }
      case TokenKind::Real: {
        const Token number = take();
        return std::make_unique<Literal>(number.line, Value(number.real));
      }
      case TokenKind::Operator:
        if (token.text == "(") {
          take();
          // Parentheses only group. A comma inside them fails at the expected `)`.
          ExprPtr expr = parse_expression();
          expect_op(")");
          return expr;
        }
        if (token.text == "[") {
          auto list = std::make_unique<ListLiteral>(take().line);
          while (!at_op("]")) {
            list->items.push_back(parse_expression());
            // Leaving after a missing comma, and testing for `]` before each item, allows both an
            // empty list and a trailing comma.
            if (!skip_op(",")) break;
          }
          expect_op("]");
          return list;
        }
        break;
      default: break;
    }
    unexpected("an expression");
  }

  // Applies attributes, subscripts and slices from left to right, so in `a.b[0]` the subscript
  // works on `a.b`. Filters come later, so taking an attribute of a filtered value needs
  // parentheses: `(x|f).y`.
  ExprPtr parse_postfix(ExprPtr expr) {
    while (true) {
      if (at_op(".")) {
        const int line = take().line;
        if (peek().kind != TokenKind::Name) unexpected("an attribute name");
        expr = std::make_unique<AttributeRef>(line, std::move(expr), take().text);
      } else if (at_op("[")) {
        const int line = take().line;
        // A colon straight after the bracket means a slice without a start. Otherwise the first
        // expression is read, and the token after it decides between subscript and slice.
        ExprPtr first = at_op(":") ? nullptr : parse_expression();
        if (!at_op(":")) {
          expect_op("]");
          expr = std::make_unique<Subscript>(line, std::move(expr), std::move(first));
          continue;
        }
        auto slice = std::make_unique<Slice>(line, std::move(expr));
        slice->start = std::move(first);
        // Takes the first colon. In x[::2] the next token is again a colon, so stop stays null,
        // the second colon is skipped and 2 becomes the step.
        take();
        if (!at_op(":") && !at_op("]")) slice->stop = parse_expression();
        if (skip_op(":") && !at_op("]")) slice->step = parse_expression();
        expect_op("]");
        expr = std::move(slice);
      } else if (at_op("(")) {
        fail(peek().line, "calling a value is not supported");
      } else {
        return expr;
      }
    }
  }

  // The parentheses are optional; without them the result is empty, as for `x|f`. A trailing comma
  // is accepted.
  Arguments parse_arguments() {
    Arguments args;
    if (!skip_op("(")) return args;
    while (!at_op(")")) {
      // Two tokens of lookahead tell a keyword argument from an expression that starts with a
      // name. `f(a == b)` stays positional because the lexer makes `==` a single token.
      if (peek().kind == TokenKind::Name && at_op("=", 1)) {
        std::string name = take().text;
        take();
        args.keyword.emplace_back(std::move(name), parse_expression());
      } else {
        if (!args.keyword.empty()) fail(peek().line, "a positional argument follows a keyword argument");
        args.positional.push_back(parse_expression());
      }
      if (!skip_op(",")) break;
    }
    expect_op(")");
    return args;
  }

  // Decides whether the token after a test name starts an argument written without parentheses, as
  // in `x is t 3`. Words that continue the surrounding expression are excluded, so `x is t and y`
  // joins two conditions. A minus does not qualify either: `x is t -1` subtracts 1 from the result
  // of the test.
  bool starts_bare_test_argument() const {
    const Token& token = peek();
    if (token.kind == TokenKind::String || token.kind == TokenKind::Integer ||
        token.kind == TokenKind::Real)
      return true;
    if (token.kind != TokenKind::Name) return false;
    static constexpr std::string_view STOP[] = {"else", "or", "and", "if", "is", "not", "in"};
    return std::find(std::begin(STOP), std::end(STOP), token.text) == std::end(STOP);
  }

  // Wraps the expression in filters and tests in the order written, so `x|f|g` passes the result
  // of f to g.
  ExprPtr parse_filters(ExprPtr expr) {
    while (true) {
      if (at_op("|")) {
        const int line = take().line;
        std::string name = expect_name();
        const auto it = program_.filters.find(name);
        if (it == program_.filters.end()) fail(line, fmt::format("no filter named {}", kelvora::quoted(name)));
        // The node keeps a pointer into program_.filters, so the entry must stay at its address
        // for as long as the tree is used.
        expr = std::make_unique<FilterCall>(line, std::move(expr), std::move(name), &it->second,
                                            parse_arguments());
      } else if (at_name("is")) {
        const int line = take().line;
        const bool negated = skip_name("not");
        std::string name = expect_name();
        const TestFunction test = find_test(name);
        if (!test) fail(line, fmt::format("no test named {}", kelvora::quoted(name)));
        std::vector<ExprPtr> args;
        if (at_op("(")) {
          Arguments parsed = parse_arguments();
          if (!parsed.keyword.empty()) fail(line, "tests take no keyword arguments");
          args = std::move(parsed.positional);
        } else if (starts_bare_test_argument()) {
          // The bare argument is read without filters, so in `x is t y|f` the filter works on the
          // result of the test, not on y.
          args.push_back(parse_postfix(parse_primary()));
        }
        expr = std::make_unique<TestCall>(line, std::move(expr), std::move(name), test,
                                          std::move(args), negated);
      } else {
        return expr;
      }
    }
  }

  std::vector<Token> tokens_;
  Program& program_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  // Grows over the whole parse and is never reset; parse_for() relies on differences alone.
  int loop_refs_ = 0;
};

}  // namespace

// The whole source is tokenized first, so a lexical error near the end is reported before a syntax
// error near the start. The body is assigned after parsing succeeds, and a throw leaves the
// previous one in place.
void parse(std::string_view source, Program& program) {
  Parser parser(tokenize(source, program.name), program);
  program.body = parser.parse_template();
}

}  // namespace kelvora::report::detail
