#pragma once
// The parsed form of a template: a body of statement nodes (text, output, `if`, `for`,
// `set`) over expression nodes. The parser builds it once; the evaluator walks it for each
// render, and the tree itself never changes after parsing.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kelvora/report/template/arithmetic.hpp"
#include "kelvora/report/template/builtin_filters.hpp"
#include "kelvora/report/template/builtin_tests.hpp"
#include "kelvora/report/template/value.hpp"

namespace kelvora::report::detail {

struct State;

struct Expr {
  explicit Expr(int at) : line(at) {}
  virtual ~Expr() = default;
  virtual TemplateValue eval(State& state) const = 0;
  int line;
};
using ExprPtr = std::unique_ptr<Expr>;

struct Node {
  explicit Node(int at) : line(at) {}
  virtual ~Node() = default;
  virtual void render(State& state) const = 0;
  int line;
};
using Body = std::vector<std::unique_ptr<Node>>;

/// A whole template: its name, whether output is escaped, the filters it was parsed with
/// (filter calls in the tree point into this table) and its body.
struct Program {
  std::string name;
  bool autoescape = false;
  FilterTable filters;
  Body body;
};

// Expressions ---------------------------------------------------------------------------

struct Literal final : Expr {
  Literal(int at, TemplateValue v) : Expr(at), value(std::move(v)) {}
  TemplateValue eval(State& state) const override;
  TemplateValue value;
};

struct ListLiteral final : Expr {
  explicit ListLiteral(int at) : Expr(at) {}
  TemplateValue eval(State& state) const override;
  std::vector<ExprPtr> items;
};

struct NameRef final : Expr {
  NameRef(int at, std::string n) : Expr(at), name(std::move(n)) {}
  TemplateValue eval(State& state) const override;
  std::string name;
};

/// `object.name`
struct AttributeRef final : Expr {
  AttributeRef(int at, ExprPtr o, std::string n) : Expr(at), object(std::move(o)), name(std::move(n)) {}
  TemplateValue eval(State& state) const override;
  ExprPtr object;
  std::string name;
};

/// `object[key]`: a key of a mapping, or a position (negative from the end) in a sequence
/// or a text.
struct Subscript final : Expr {
  Subscript(int at, ExprPtr o, ExprPtr k) : Expr(at), object(std::move(o)), key(std::move(k)) {}
  TemplateValue eval(State& state) const override;
  ExprPtr object;
  ExprPtr key;
};

/// `object[start:stop:step]`, each bound optional.
struct Slice final : Expr {
  Slice(int at, ExprPtr o) : Expr(at), object(std::move(o)) {}
  TemplateValue eval(State& state) const override;
  ExprPtr object, start, stop, step;
};

enum class UnaryOp { Not, Negate, Plus };

struct Unary final : Expr {
  Unary(int at, UnaryOp o, ExprPtr e) : Expr(at), op(o), operand(std::move(e)) {}
  TemplateValue eval(State& state) const override;
  UnaryOp op;
  ExprPtr operand;
};

struct Binary final : Expr {
  Binary(int at, BinaryOp o, ExprPtr l, ExprPtr r) : Expr(at), op(o), lhs(std::move(l)), rhs(std::move(r)) {}
  TemplateValue eval(State& state) const override;
  BinaryOp op;
  ExprPtr lhs, rhs;
};

/// `lhs ~ rhs`: the two texts joined.
struct Concat final : Expr {
  Concat(int at, ExprPtr l, ExprPtr r) : Expr(at), lhs(std::move(l)), rhs(std::move(r)) {}
  TemplateValue eval(State& state) const override;
  ExprPtr lhs, rhs;
};

/// `and` / `or`, giving the operand that decided, as Python does.
struct Logic final : Expr {
  enum class Kind { And, Or };
  Logic(int at, Kind k, ExprPtr l, ExprPtr r) : Expr(at), kind(k), lhs(std::move(l)), rhs(std::move(r)) {}
  TemplateValue eval(State& state) const override;
  Kind kind;
  ExprPtr lhs, rhs;
};

enum class CompareOp { Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual, In, NotIn };

/// A chain of comparisons (`a < b <= c`): true when every link holds.
struct Compare final : Expr {
  Compare(int at, ExprPtr f) : Expr(at), first(std::move(f)) {}
  TemplateValue eval(State& state) const override;
  ExprPtr first;
  std::vector<std::pair<CompareOp, ExprPtr>> rest;
};

/// `then if test else otherwise`; without `else` it gives undefined.
struct Conditional final : Expr {
  Conditional(int at, ExprPtr t, ExprPtr c, ExprPtr o)
      : Expr(at), then(std::move(t)), test(std::move(c)), otherwise(std::move(o)) {}
  TemplateValue eval(State& state) const override;
  ExprPtr then, test, otherwise;
};

/// The arguments of a filter call as written.
struct Arguments {
  std::vector<ExprPtr> positional;
  std::vector<std::pair<std::string, ExprPtr>> keyword;

  FilterArgs eval(State& state) const;
};

struct FilterCall final : Expr {
  FilterCall(int at, ExprPtr i, std::string n, const Filter* f, Arguments a)
      : Expr(at), input(std::move(i)), name(std::move(n)), filter(f), args(std::move(a)) {}
  TemplateValue eval(State& state) const override;
  ExprPtr input;
  std::string name;
  const Filter* filter;  // in the program's filter table
  Arguments args;
};

/// `input is [not] name(args)`
struct TestCall final : Expr {
  TestCall(int at, ExprPtr i, std::string n, TestFunction f, std::vector<ExprPtr> a, bool neg)
      : Expr(at), input(std::move(i)), name(std::move(n)), test(f), args(std::move(a)), negated(neg) {}
  TemplateValue eval(State& state) const override;
  ExprPtr input;
  std::string name;
  TestFunction test;
  std::vector<ExprPtr> args;
  bool negated;
};

// Statements ----------------------------------------------------------------------------

struct TextNode final : Node {
  TextNode(int at, std::string t) : Node(at), text(std::move(t)) {}
  void render(State& state) const override;
  std::string text;
};

/// `{{ expr }}`
struct OutputNode final : Node {
  OutputNode(int at, ExprPtr e) : Node(at), expr(std::move(e)) {}
  void render(State& state) const override;
  ExprPtr expr;
};

struct IfNode final : Node {
  explicit IfNode(int at) : Node(at) {}
  void render(State& state) const override;
  std::vector<std::pair<ExprPtr, Body>> branches;  // `if` and each `elif`
  Body otherwise;
};

struct ForNode final : Node {
  explicit ForNode(int at) : Node(at) {}
  void render(State& state) const override;
  std::string target;
  ExprPtr iterable;
  Body body;
  Body otherwise;  // rendered when there is nothing to iterate
  bool uses_loop = false;  // the body names `loop`, so each pass builds it
};

struct SetNode final : Node {
  SetNode(int at, std::string n, ExprPtr e) : Node(at), name(std::move(n)), expr(std::move(e)) {}
  void render(State& state) const override;
  std::string name;
  ExprPtr expr;
};

}  // namespace kelvora::report::detail
