/*
 * Pins down the template engine's behaviour by rendering small sources and comparing the exact
 * output or the exact error. Two parameterized tests carry most of it: one renders tables of
 * sources against a shared sample context, the other runs failing sources against the same context
 * and checks kind, line and message. Separate tests cover escaping, whitespace around tags,
 * borrowed values, custom filters and loading by name. Because whole strings are compared, a
 * change to the sample data or to an error text has to be matched in the tables.
 */
#include "kelvora/report/template.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace kelvora::report {
namespace {

// With no loader, these environments take templates only through from_string().
Environment plain_env() { return Environment(nullptr); }

// The temporary environment lives until the end of the full expression, so it is still there while
// render() runs. The default name ends in .txt, which leaves escaping off; tests that need it pass
// another name.
std::string render(std::string_view source, const Context& context = {},
                   std::string name = "test.txt") {
  return plain_env().from_string(source, std::move(name)).render(context);
}

// Shared by the Renders and Fails tables. The name "nope" is absent on purpose of those tables:
// they use it as the undefined value, in contrast to "n", which is defined but null.
Context sample_context() {
  Context context;
  context.emplace("r", Value::parse(R"({"a": {"b": "x"}, "n": null, "items": [1, 2, 3]})"));
  context.emplace("xs", Value::parse("[1, 2, 3]"));
  context.emplace("m", Value::parse(R"({"k": 1, "j": 2})"));
  context.emplace("n", Value(nullptr));
  context.emplace("s", Value("<a href='x'>&\"</a>"));
  context.emplace("nan", Value(std::numeric_limits<double>::quiet_NaN()));
  // The tables lean on the irregular spots: bo and di tie at cost 3, Al has a null cost, cy has no
  // team, and "AWS" and "aws" differ only in case. Row order matters too, since ties are expected
  // to keep it.
  context.emplace("people", Value::parse(R"([
      {"name": "bo", "cloud": "AWS", "cost": 3, "team": {"id": 2}},
      {"name": "Al", "cloud": "Azure", "cost": null, "team": {"id": 1}},
      {"name": "cy", "cloud": "aws", "cost": 1.5},
      {"name": "di", "cloud": "Azure", "cost": 3, "team": {"id": 1}}])"));
  return context;
}

struct Case {
  const char* source;
  const char* expected;
};

// Empty fixture that lets several tables share one test body; the first argument of each
// instantiation keeps their test names apart.
class Renders : public ::testing::TestWithParam<Case> {};

TEST_P(Renders, AsExpected) {
  EXPECT_EQ(render(GetParam().source, sample_context()), GetParam().expected) << GetParam().source;
}

// Some results are easy to misjudge. Floor division rounds down, so -7 // 2 is -4 and -7 % 3 is 2,
// while / gives a float even for 4 / 2. A filter binds tighter than +, so xs | length + 1 is 3 +
// 1. The chain 1 < 3 < 2 means 1 < 3 and 3 < 2, hence False. Strings are indexed by character, not
// byte, as 'héllo'[1] shows. Undefined does not equal none, true is not a number but NaN is, and a
// conditional without else gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Expressions, Renders,
    ::testing::Values(
        // Literals and how values are written.
        Case{"{{ 'a' ~ 1 ~ 2.5 ~ none ~ true ~ false }}", "a12.5NoneTrueFalse"},
        Case{"{{ \"dq\" 'sq' }}|{{ 'it\\'s' }}|{{ 1e3 }}|{{ 730.0 }}|{{ nan }}", "dqsq|it's|1000.0|730.0|nan"},
        Case{"{{ [1, 'a', none] }}|{{ m }}", "[1, 'a', None]|{'k': 1, 'j': 2}"},
        // Attribute, index and slice access; missing levels are undefined, not errors.
        Case{"{{ r.a.b }}|{{ r['a']['b'] }}|{{ xs[0] }}{{ xs[-1] }}|{{ xs[1:] }}|{{ xs[::-1] }}",
             "x|x|13|[2, 3]|[3, 2, 1]"},
        Case{"{{ 'abcdef'[1:3] }}|{{ 'abcdef'[-2:] }}|{{ 'héllo'[1] }}", "bc|ef|é"},
        Case{"[{{ r.missing.deeper }}][{{ n.x }}][{{ xs[9] }}][{{ nope }}][{{ r.a['zz'].q }}]",
             "[][][][][]"},
        // Arithmetic with Python's rules.
        Case{"{{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ -7 % 3 }} {{ 1 / 4 }} {{ 2 * 3 + 1 }} "
             "{{ 10 - 2 - 3 }} {{ -(2) }} {{ 7.5 // 2 }} {{ 4 / 2 }}",
             "3 -4 1 2 0.25 7 5 -2 3.0 2.0"},
        Case{"{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ xs | length + 1 }} {{ 'a' + 'b' }} {{ xs + [4] }}",
             "7 9 4 ab [1, 2, 3, 4]"},
        // Comparisons (chained), membership, logic and the conditional expression.
        Case{"{{ 1 < 2 < 3 }} {{ 1 < 3 < 2 }} {{ 'a' == 'a' }} {{ 1 == 1.0 }} {{ 2 >= 2 }} {{ 'b' > 'a' }}",
             "True False True True True True"},
        Case{"{{ 2 in xs }} {{ 'x' not in 'abc' }} {{ 'k' in m }} {{ 'q' in m }} {{ none == none }} {{ nope == none }}",
             "True True True False True False"},
        Case{"{{ none or 'd' }} {{ 0 and 1 }} {{ not [] }} {{ not 1 == 2 }} {{ nan == nan }} {{ nan > 0 }}",
             "d 0 True True False False"},
        Case{"{{ 'y' if 0 else 'n' }}[{{ 'y' if 0 }}]{{ 'a' if 1 else 'b' if 1 else 'c' }}", "n[]a"},
        // Tests.
        Case{"{{ r is defined }} {{ nope is defined }} {{ nope is not defined }} {{ n is none }} {{ r is not none }}",
             "True False True True True"},
        Case{"{{ 3 is number }} {{ 2.5 is number }} {{ true is number }} {{ '3' is number }} {{ nan is number }}",
             "True True False False True"},
        Case{"{{ 5 is gt 3 }} {{ 5 is lt(3) }} {{ 3 is le 3 }} {{ 3 is ge(4) }} {{ 2 is eq 2.0 }} {{ 'a' is ne 'b' }}",
             "True False True False True True"}));

// Null and undefined loop like an empty list and reach the else branch. In the nested case the
// inner loop variable hides the outer one only until its endfor: "11x 21y " is inner index, a and
// b, and the "1;" after it is the outer index again. In the scope case the body prints 5 and 6,
// then the outer a is still 1, giving "561". Maps are walked by key in their written order, k
// before j.
INSTANTIATE_TEST_SUITE_P(
    Statements, Renders,
    ::testing::Values(
        Case{"{% if 0 %}a{% elif none %}b{% elif 'x' %}c{% else %}d{% endif %}", "c"},
        Case{"{% if 0 %}a{% else %}d{% endif %}{% if [] %}e{% endif %}", "d"},
        Case{"{% for x in xs %}{{ loop.index }}{{ loop.index0 }}{{ loop.first }}{{ loop.last }}|{% endfor %}",
             "10TrueFalse|21FalseFalse|32FalseTrue|"},
        Case{"{% for x in [] %}x{% else %}empty{% endfor %}|{% for x in nope %}x{% else %}undef{% endfor %}|"
             "{% for x in n %}x{% else %}null{% endfor %}",
             "empty|undef|null"},
        Case{"{% for k in m %}{{ k }}={{ m[k] }};{% endfor %}{% for c in 'hé' %}[{{ c }}]{% endfor %}", "k=1;j=2;[h][é]"},
        Case{"{% for a in [1, 2] %}{% for b in 'xy' %}{{ loop.index }}{{ a }}{{ b }} {% endfor %}{{ loop.index }};{% endfor %}",
             "11x 21y 1;12x 22y 2;"},
        // A set inside a loop stays in its iteration; a set inside an if does not.
        Case{"{% set a = 1 %}{% for x in [5, 6] %}{% set a = x %}{{ a }}{% endfor %}{{ a }}", "561"},
        Case{"{% if true %}{% set b = 2 %}{% endif %}{{ b }}{% set b = b + 1 %}{{ b }}", "23"},
        Case{"a{# a comment {{ not rendered }} #}b", "ab"}));

// A plain default replaces undefined only; null, empty text and other false values need the second
// argument. A mixed sort puts numbers first, then texts, then none and undefined. Reversing by
// cost gives bo, di, cy, Al: the tie keeps its order and the null stays last. max also takes the
// first of a tie, bo. The 'number' test has to come before 'gt', because it drops Al's null cost
// before the comparison. Grouping by team.id puts cy, who has no team, in a last group with an
// empty name.
INSTANTIATE_TEST_SUITE_P(
    Filters, Renders,
    ::testing::Values(
        Case{"{{ nope | default('d') }} {{ n | default('d') }} {{ n | default('d', true) }} "
             "{{ '' | d('e', boolean=true) }} {{ 0 | default(5) }} [{{ nope | default }}]",
             "d None d e 0 []"},
        Case{"{{ 'héllo' | length }} {{ xs | count }} {{ m | length }} {{ nope | length }} {{ '' | length }}", "5 3 2 0 0"},
        Case{"{{ 'MiXed' | lower }} {{ none | lower }} {{ '<B>' | safe | lower }}", "mixed none <b>"},
        Case{"{{ [3, 1, 2] | sort }} {{ [3, 1, 2] | sort(reverse=true) }} {{ ['b', 'C', 'a'] | sort }} "
             "{{ ['b', 'C', 'a'] | sort(case_sensitive=true) }} {{ [2, none, 1, 'x', nope] | sort }}",
             "[1, 2, 3] [3, 2, 1] ['a', 'b', 'C'] ['C', 'a', 'b'] [1, 2, 'x', None, Undefined]"},
        // Sorting by a path is stable, and values that cannot be ordered go last, in order.
        Case{"{{ people | sort(attribute='cost') | map(attribute='name') | list }} "
             "{{ people | sort(attribute='cost', reverse=true) | map(attribute='name') | list }} "
             "{{ people | sort(attribute='team.id') | map(attribute='name') | list }}",
             "['cy', 'bo', 'di', 'Al'] ['bo', 'di', 'cy', 'Al'] ['Al', 'di', 'bo', 'cy']"},
        Case{"{{ people | map(attribute='team.id', default=0) | list }} {{ people | map(attribute='cloud') | list }}",
             "[2, 1, 0, 1] ['AWS', 'Azure', 'aws', 'Azure']"},
        Case{"{{ (people | max(attribute='cost')).name }} {{ [2, 9, 4] | max }} {{ ['b', 'C', 'a'] | max }} "
             "{{ ['b', 'C', 'a'] | max(case_sensitive=true) }} [{{ [] | max }}] [{{ [none, nope] | max }}]",
             "bo 9 C b [] []"},
        Case{"{{ people | selectattr('team') | map(attribute='name') | list }} "
             "{{ people | selectattr('cost', 'number') | selectattr('cost', 'gt', 2) | map(attribute='name') | list }} "
             "{{ people | selectattr('cloud', 'equalto', 'Azure') | list | length }} "
             "{{ people | selectattr('cost', 'none') | map(attribute='name') | list }}",
             "['bo', 'Al', 'di'] ['bo', 'di'] 2 ['Al']"},
        // Groups come in key order; without case sensitivity "AWS" and "aws" are one group
        // named as its first member spells it.
        Case{"{% for g in people | groupby('cloud') %}{{ g.grouper }}:{{ g.list | map(attribute='name') | list }};{% endfor %}",
             "AWS:['bo', 'cy'];Azure:['Al', 'di'];"},
        Case{"{% for g in people | groupby('team.id') %}{{ g.grouper }}={{ g.list | length }};{% endfor %}",
             "1=2;2=1;=1;"},
        Case{"{{ xs | list }} {{ 'ab' | list }} {{ m | list }} {{ nope | list }}", "[1, 2, 3] ['a', 'b'] ['k', 'j'] []"}));

// Names ending in .html, .html.j2 and .j2 turn escaping on, .txt and .htm do not. The same value
// is rendered under each name, so only the name can explain a difference.
TEST(Template, AutoescapeFollowsTheTemplateName) {
  const Context context = sample_context();
  const std::string escaped = "&lt;a href=&#39;x&#39;&gt;&amp;&#34;&lt;/a&gt;";
  EXPECT_EQ(render("{{ s }}", context, "page.html"), escaped);
  EXPECT_EQ(render("{{ s }}", context, "page.html.j2"), escaped);
  EXPECT_EQ(render("{{ s }}", context, "page.txt"), "<a href='x'>&\"</a>");
  EXPECT_EQ(render("{{ s }}", context, "page.htm"), "<a href='x'>&\"</a>");
  // Marked safe: as it stands; escaped: only once.
  EXPECT_EQ(render("{{ s | safe }}", context, "page.j2"), "<a href='x'>&\"</a>");
  EXPECT_EQ(render("{{ s | e | e }}|{{ s | escape }}", context, "page.j2"), escaped + "|" + escaped);
  // Joining markup with text escapes the text and keeps the markup.
  EXPECT_EQ(render("{{ '<b>' | safe ~ s ~ '</b>' | safe }}", context, "page.j2"), "<b>" + escaped + "</b>");
  // A string literal in a template is plain text, not markup, so it is escaped unless it passes
  // through safe.
  EXPECT_EQ(render("{{ '<b>' ~ 1 }}", context, "page.j2"), "&lt;b&gt;1");
  // Numbers, none and lists go through the same path.
  EXPECT_EQ(render("{{ ['<'] }}", context, "page.j2"), "[&#39;&lt;&#39;]");
}

// A block tag or comment alone on its line takes the indentation, spaces or tab, and the newline
// with it, so the list comes out without blank lines. A carriage return plus newline after a tag
// counts as one newline, which is why the "\r\n" after the set tag disappears as well.
TEST(Template, BlockTagsOnTheirOwnLineLeaveNoTrace) {
  const std::string source =
      "<ul>\n"
      "  {% for x in xs %}\n"
      "  <li>{{ x }}</li>\n"
      "\t{% if loop.last %}\n"
      "  <li>end</li>\n"
      "  {% endif %}\n"
      "  {% endfor %}\n"
      "  {# a comment on its own line #}\n"
      "</ul>\n";
  EXPECT_EQ(render(source, sample_context()),
            "<ul>\n  <li>1</li>\n  <li>2</li>\n  <li>3</li>\n  <li>end</li>\n</ul>\n");
  // Inline tags keep the text around them; only the newline right after a tag goes.
  EXPECT_EQ(render("a {% if true %}b{% endif %} c\nd {{ 1 }}\n{% set q = 1 %}\r\ne"), "a b c\nd 1\ne");
  // A variable tag is not a block tag: its line keeps its indentation and newline.
  EXPECT_EQ(render("  {{ 1 }}\n  x"), "  1\n  x");
  // Text before a block tag on the same line is kept.
  EXPECT_EQ(render("x  {% if true %}y{% endif %}"), "x  y");
}

TEST(Template, ValuesAreBorrowedAndMapsOverlayTheirBase) {
  const Value pack = Value::parse(R"({"id": "p1", "cost": 2, "extra": "kept"})");
  // Compared by address, not by content: a borrowed value and its attributes must point into pack
  // itself. So pack has to outlive every value made from it here.
  const TemplateValue borrowed = TemplateValue::borrow(pack);
  EXPECT_EQ(borrowed.json(), &pack);
  EXPECT_EQ(borrowed.attribute("cost").json(), &pack["cost"]);

  // The overlay replaces cost in its old position and appends added at the end, so the keys are
  // the base's three in order plus one. Keys it does not name still resolve to the base's own
  // storage, and the base stays unchanged, as the last comparison with pack confirms.
  const TemplateValue view = TemplateValue::map({{"cost", Value(5)}, {"added", Value(true)}}, borrowed);
  EXPECT_EQ(view.keys(), (std::vector<std::string>{"id", "cost", "extra", "added"}));
  EXPECT_EQ(view.size(), 4u);
  EXPECT_EQ(view.to_json(), Value::parse(R"({"id": "p1", "cost": 5, "extra": "kept", "added": true})"));
  EXPECT_EQ(view.attribute("id").json(), &pack["id"]);
  EXPECT_FALSE(view.attribute("missing").is_defined());
  EXPECT_EQ(pack, Value::parse(R"({"id": "p1", "cost": 2, "extra": "kept"})"));

  Context context;
  context.emplace("p", view);
  EXPECT_EQ(render("{{ p.id }} {{ p.cost }} {{ p['added'] }} {{ p | length }}", context), "p1 5 True 4");

  // The context only borrows this list, so it must stay in scope until the render below is done.
  const Records records{Value::parse(R"({"n": 1})"), Value::parse(R"({"n": 2})")};
  context.emplace("rows", TemplateValue::borrow(records));
  EXPECT_EQ(render("{% for r in rows %}{{ r.n }}{% endfor %} {{ rows[-1].n }} {{ rows | length }}", context), "12 2 2");
}

TEST(Template, CustomFiltersTakePositionalAndKeywordArguments) {
  Environment env(nullptr);
  // find() looks an argument up by position or by name and yields a null pointer when it was given
  // neither way. That lets wrap(right='>', left='<') put each text on its proper side despite the
  // swapped order.
  env.add_filter("wrap", [](const TemplateValue& input, const FilterArgs& args) {
    const TemplateValue* left = args.find(0, "left");
    const TemplateValue* right = args.find(1, "right");
    // Falls back to "?" for an absent or non-text argument, so the call without arguments shows up
    // as "?x?".
    const auto text = [](const TemplateValue* v) {
      return v && v->json() && v->json()->is_string() ? v->json()->get<std::string>() : std::string("?");
    };
    return TemplateValue(Value(text(left) + input.json()->get<std::string>() + text(right)));
  });
  Context context;
  EXPECT_EQ(env.from_string("{{ 'x' | wrap('[', ']') }} {{ 'x' | wrap(right='>', left='<') }} {{ 'x' | wrap }}", "t")
                .render(context),
            "[x] <x> ?x?");
}

// The loader signals an unknown name with nullopt, and get_template() turns that into an error
// without a line number. The name hello.html also switches escaping on: the <p> of the template
// text stays, the value "<you>" is escaped.
TEST(Template, LoadsByNameAndReportsAMissingTemplate) {
  Environment env([](std::string_view name) -> std::optional<std::string> {
    if (name == "hello.html") return std::string("<p>{{ who }}</p>");
    return std::nullopt;
  });
  Context context;
  context.emplace("who", Value("<you>"));
  const Template page = env.get_template("hello.html");
  EXPECT_EQ(page.name(), "hello.html");
  EXPECT_EQ(page.render(context), "<p>&lt;you&gt;</p>");
  // Caught by hand because both kind and message are checked. FAIL() reports the case where
  // nothing was thrown, which would otherwise pass unnoticed.
  try {
    env.get_template("gone.j2");
    FAIL() << "no error";
  } catch (const TemplateError& e) {
    EXPECT_EQ(e.kind(), "TemplateNotFound");
    EXPECT_STREQ(e.what(), "template 'gone.j2' not found");
  }
}

struct ErrorCase {
  const char* source;
  const char* kind;
  const char* message;  // the whole text after "template 't.j2', line N: "
  // Counted from 1, and the line where the error is noticed, which may lie after the start of the
  // tag.
  int line;
};

class Fails : public ::testing::TestWithParam<ErrorCase> {};

// Parsing and rendering sit in the same try block, so one body serves both the syntax and the
// runtime table. The "boom" filter is registered for each case though only one uses it; its plain
// runtime_error must arrive as a TemplateError, with the filter's name put before its text.
TEST_P(Fails, NamingTheTemplateAndTheLine) {
  const ErrorCase& c = GetParam();
  Environment env(nullptr);
  env.add_filter("boom", [](const TemplateValue&, const FilterArgs&) -> TemplateValue {
    throw std::runtime_error("it broke");
  });
  try {
    env.from_string(c.source, "t.j2").render(sample_context());
    FAIL() << "no error for " << c.source;
  } catch (const TemplateError& e) {
    EXPECT_EQ(e.kind(), c.kind) << c.source;
    EXPECT_EQ(std::string(e.what()),
              "template 't.j2', line " + std::to_string(c.line) + ": " + c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, Fails,
    ::testing::Values(
        ErrorCase{"a\n{% for x in xs %}\n{{ x }}\n", "TemplateSyntaxError",
                  "unexpected end of template: the 'for' block opened at line 2 is not closed", 4},
        ErrorCase{"{% if 1 %}\n{% endfor %}", "TemplateSyntaxError", "unexpected tag 'endfor'", 2},
        ErrorCase{"\n\n{% include 'x' %}", "TemplateSyntaxError", "unknown tag 'include'", 3},
        ErrorCase{"{{ }}", "TemplateSyntaxError", "expected an expression", 1},
        ErrorCase{"x\n{{ 1 +\n }}", "TemplateSyntaxError", "expected an expression, got '}}'", 3},
        ErrorCase{"{{ xs | nosuch }}", "TemplateSyntaxError", "no filter named 'nosuch'", 1},
        ErrorCase{"{{ 1 is odd }}", "TemplateSyntaxError", "no test named 'odd'", 1},
        ErrorCase{"{{ 'open }}", "TemplateSyntaxError", "string is not closed", 1},
        ErrorCase{"a {# never closed", "TemplateSyntaxError", "comment is not closed", 1},
        ErrorCase{"{{ x", "TemplateSyntaxError", "unexpected end of template, expected '}}'", 1},
        ErrorCase{"{{ f() }}", "TemplateSyntaxError", "calling a value is not supported", 1},
        ErrorCase{"{% set = 1 %}", "TemplateSyntaxError", "expected a name, got '='", 1},
        ErrorCase{"{% for x of xs %}{% endfor %}", "TemplateSyntaxError", "expected 'in', got 'of'", 1},
        ErrorCase{"{{ 1 ! 2 }}", "TemplateSyntaxError", "unexpected character '!'", 1}));

// These mark where leniency ends. Undefined prints as nothing and loops as empty, but using it in
// arithmetic is an error, as is ordering null with <. Looping over a number fails too. sort
// accepts numbers mixed with texts, whereas max refuses them. Errors raised inside a filter or
// test carry its name in front.
INSTANTIATE_TEST_SUITE_P(
    Runtime, Fails,
    ::testing::Values(
        ErrorCase{"ok\nok\n{{ 1 / 0 }}", "TemplateRuntimeError", "division by zero", 3},
        ErrorCase{"{{ 'a' - 1 }}", "TemplateRuntimeError", "unsupported operand types for -: 'str' and 'int'", 1},
        ErrorCase{"{{ nope * 2 }}", "TemplateRuntimeError",
                  "unsupported operand types for *: 'undefined' and 'int'", 1},
        ErrorCase{"{% if n < 1 %}{% endif %}", "TemplateRuntimeError",
                  "'<' not supported between 'none' and 'int'", 1},
        ErrorCase{"\n{% for x in 5 %}{% endfor %}", "TemplateRuntimeError", "'int' object is not iterable", 2},
        ErrorCase{"{{ -'a' }}", "TemplateRuntimeError", "bad operand type for unary -: 'str'", 1},
        ErrorCase{"{{ xs[1:2:0] }}", "TemplateRuntimeError", "slice step cannot be zero", 1},
        ErrorCase{"\n\n\n{{ 1 | boom }}", "TemplateRuntimeError", "filter 'boom': it broke", 4},
        ErrorCase{"{{ 5 | length }}", "TemplateRuntimeError", "filter 'length': object of type 'int' has no length", 1},
        ErrorCase{"{{ 1 is gt }}", "TemplateRuntimeError", "test 'gt': this test takes exactly one argument", 1},
        ErrorCase{"{{ [1, 'a'] | max }}", "TemplateRuntimeError", "filter 'max': cannot compare numbers with texts", 1}));

}  // namespace
}  // namespace kelvora::report
