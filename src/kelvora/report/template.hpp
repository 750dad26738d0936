#pragma once
// A compact Jinja-style template engine over `Value`.
//
// Syntax: `{{ expression }}` writes a value, `{% statement %}` controls the output,
// `{# comment #}` is dropped. Statements: `if`/`elif`/`else`/`endif`, `for x in xs` with
// `else` and the `loop` variable (`index`, `index0`, `first`, `last`), and
// `set name = expression`. Expressions: string, integer, real and list literals, `true`,
// `false`, `none`; names; attribute (`a.b`), index (`a[0]`, `a['k']`) and slice
// (`a[1:3]`) access; `+ - * / // %`, `~` (text join), comparisons (chainable), `in`,
// `not in`, `and`, `or`, `not`; `a if c else b`; filters `x | f(1, key=2)` and tests
// `x is [not] t(arg)`.
//
// Block tags on a line of their own leave no trace: spaces and tabs before a `{% %}` or
// `{# #}` tag on its line are dropped, and so is the first newline after one.
//
// Undefined values: a missing name, key or index gives an undefined value; reading an
// attribute of an undefined or null value gives undefined again, so a template can look
// deep into records that may lack a level. Undefined writes nothing, is false, iterates
// as an empty sequence and has length 0; arithmetic and ordering on it fail.

#include "kelvora/report/template/environment.hpp"
#include "kelvora/report/template/errors.hpp"
#include "kelvora/report/template/value.hpp"
