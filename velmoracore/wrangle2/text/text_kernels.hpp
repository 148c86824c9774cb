// Per-text kernels of the text formulas. Each works on one host text (exactly str) through the
// C API and the interpreter's own Unicode database, so the scalar and column forms of a formula
// share one answer. Kernels returning PyObject* give a new reference, or nullptr with the host
// error set; those returning int give -1 with the error set.
#pragma once

#include <cstdint>

#include "bounds.hpp"
#include "velmoracore/support/interop/py.hpp"

namespace wrangle2::text {

// The case rule `rule`, an entry of kCaseRules (text_case_rules.hpp), on one text.
struct CaseRule;
PyObject* change_case(PyObject* s, const CaseRule& rule);
// The host's str.upper (SEARCH's folding).
PyObject* upper(PyObject* s);

// The character-class test `test`, an entry of kClassTests (text_class_tests.hpp), on one text, as
// the host's str method answers it.
struct ClassTest;
bool is_class(PyObject* s, const ClassTest& test);

// Both ends stripped of white space, inner runs of spaces made one space.
PyObject* trim(PyObject* s);
// Ends stripped of the code points of `chars` (a text), or of white space when `chars` is None.
enum class Side : std::uint8_t { left, right, both };
PyObject* strip(PyObject* s, PyObject* chars, Side side);
// Only the code points that are no control character (general category Cc).
PyObject* clean(PyObject* s);

// The slice s[start:stop:step] with bounds already read as slice indices.
PyObject* slice(PyObject* s, Py_ssize_t start, Py_ssize_t stop, Py_ssize_t step);
// Reads a slice bound the way the host reads one: None keeps `absent`, an integer (or a value
// with __index__) is clamped to the Py_ssize_t range, anything else is the host's TypeError.
bool slice_index(PyObject* v, Py_ssize_t& out);
// pandas' slice_replace on one text; `start`/`stop` may be None; repl is a text.
PyObject* slice_replace(PyObject* s, PyObject* start, PyObject* stop, PyObject* repl);

// The number of copies the scalar REPT loop makes for `n` (the whole numbers from 0 below it);
// -1 with the error set when `n` cannot be compared, or when the result would be too long.
Py_ssize_t repeat_count(PyObject* n, Py_ssize_t text_length, bool& missing);
PyObject* repeat(PyObject* s, Py_ssize_t copies);

// SUBSTITUTE with an instance number: the n-th non-overlapping occurrence from the left.
PyObject* substitute_instance(PyObject* s, PyObject* old_text, PyObject* new_text, Py_ssize_t n);

// Whether the host's replacement of the first `count` (every one for a negative count) occurrences
// of `old_text` in `s` by `new_text`, all three texts, would make a text that grows past
// kMaxRepeatLength characters; -1 with the error set when the occurrences cannot be counted. They
// are counted only when their most possible number could pass the bound.
int replacement_too_long(PyObject* s, PyObject* old_text, PyObject* new_text, Py_ssize_t count);

// A regular-expression pattern that matches only itself (no metacharacter), so a plain search
// gives the pattern's answer.
bool is_literal_pattern(PyObject* pat);

}  // namespace wrangle2::text
