// The text forms: one definition per form, read by one frame for both of its methods.
//
// A form (a TextForm entry) names its formula and methods, which argument holds the text worked
// on, the kinds of its other arguments, the kind of its answer, its scalar rule (the answer for one
// host text, which the object path applies cell by cell too) and its kernel over Arrow-held
// columns. The frame reads and checks the arguments once, in read_arguments(), for every path: the
// scalar form; the column form on an Arrow-held column, on a column of host texts (dtype object or
// "string"), and on any other column pandas' own accessor takes (its call gets the arguments as
// read, never as given); and the Dask and pandas-on-Spark wrappers (engines.cpp), which check them
// before their partitions are computed. So a value that takes one path meets the rules it meets on
// every other.
//
// A new form is one entry plus its kernels (the rule and the Arrow kernel; a pandas call for other
// columns where there is one): see text_trim.cpp, where LJUST, RJUST and PAD are three entries
// over one rule and one kernel, and TRIM one entry whose column form keeps an array's shape. The
// forms whose items may each be a column or one value (EXACT, the joins) are ItemsForm entries,
// below: see text_search.cpp and text_join.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formulas.hpp"
#include "text_column.hpp"
#include "text_patterns.hpp"
#include "velmoracore/support/data/arrow_columns.hpp"

namespace wrangle2::text {

using vmr::Answer;
using vmr::ArrowTextColumn;

// The kinds of argument a text form takes beside its text, with how each is read.
enum class Arg : std::uint8_t {
  // A pad width: an integer (int or numpy integer). Truth values as the host's method takes them
  // in the scalar form, refused in the column form as pandas' accessor refuses them. Past the
  // Py_ssize_t range it fails (OverflowError) at every text, as the host's method does, so a column
  // without one answers. Past kMaxRepeatLength it fails at each text it would pad that far.
  width,
  fill,        // a fill character: a text (str or a subclass) of one code point
  side,        // PAD's side: "left", "right" or "both"
  strip_set,   // a strip set: None (white space) or a text (str or a subclass)
  // A slice bound, an offset from 0: None (open), an integer or a truth value (0 or 1), as a
  // Python number, clamped to the Py_ssize_t range as the host's slicing clamps it.
  offset,
  step,        // a slice step: as an offset, 0 refused
  // A number the host's arithmetic works on first (MID's start and count, FIND's start): an
  // integer or a truth value as a Python int (numpy's own arithmetic and its overflow warnings
  // never meet it); any other value as given, to fail in the arithmetic as the host fails.
  number,
  text,        // a text to find or to put in: None (or a missing value) makes every answer missing
  pattern,     // a regular expression: None or NaN makes every answer missing
  affix,       // STARTSWITH/ENDSWITH: a text or a tuple of texts; None or NaN: every answer missing
  max_count,   // REPLACE2's count: None or a negative integer replaces every occurrence
  repeats,     // REPT's count: a number (the scalar rule's loop compares with it), or one per row
  replacement, // SLICE_REPL's text: None stands for the empty text, NaN makes every answer missing
};

struct ArgSpec {
  const char* name;
  Arg kind;
};

// One argument as read.
struct Value {
  PyObject* given = nullptr;  // as the call gave it (borrowed from the call)
  py::object object;          // as the kernels take it: an exact str, a Python int, a tuple of str
  std::string utf8;           // the UTF-8 of a text (`has_utf8` false for one with lone surrogates)
  bool has_utf8 = false;
  Py_ssize_t index = 0;       // an integer, clamped to the Py_ssize_t range
  bool absent = false;        // None where the kind allows it: an open bound, no strip set
};

struct Read;
struct TextForm;

// The answer for one host text (exactly str) by the form's rule: a new reference, or nullptr with
// the host's error set, or nullptr without one for a missing answer.
using TextRule = PyObject* (*)(PyObject* text, const Read& r);
// 1 or 0, -1 with the error set, -2 for a missing answer.
using TruthRule = int (*)(PyObject* text, const Read& r);
// false with the error set, or without one for a missing answer.
using CountRule = bool (*)(PyObject* text, const Read& r, std::int64_t& out);
// The answer of an Arrow-held column; an empty object where the kernel does not take the
// arguments (the column's cells then go the object path, as host texts).
using ArrowKernel = py::object (*)(ArrowTextColumn& c, const Read& r);
// pandas' own call for a column neither path takes (another dtype, a Series subclass, ...), given
// the arguments as read: only there pandas or Arrow computes the answer.
using PandasCall = py::object (*)(py::handle col, const Read& r);
// The object loop of a form whose rule needs more than one cell (REPT's count per row); the
// generic loop of the answer's kind otherwise.
using CellsLoop = py::object (*)(const TextColumn& c, const Read& r);
// Values worked out once from the arguments read (MID's bounds from its start and count).
using Derive = void (*)(Read& r);
// The column form of a value that is no pandas column (a single text, a missing value, a numpy
// array), for a form that keeps the value's shape (TRIM); an empty object for a pandas column,
// which the frame's paths take. Without it such a value is made a column first.
using ShapedCall = py::object (*)(py::handle value, const Read& r);

struct TextForm {
  const char* name;     // the formula, as errors name it
  const char* scalar;   // the scalar method
  const char* column;   // the column method, or nullptr
  int text_at;          // where the text stands among the scalar form's arguments
  std::vector<ArgSpec> args;  // the others, in the order they stand
  Answer answer;
  TextRule texts = nullptr;  // the rule of the answer's kind
  TruthRule truths = nullptr;
  CountRule counts = nullptr;
  ArrowKernel arrow = nullptr;
  PandasCall pandas = nullptr;
  Derive derive = nullptr;
  CellsLoop cells = nullptr;
  ShapedCall shaped = nullptr;
  // What a cell of an object column that is neither a text nor missing makes the loop do: answer
  // missing for it, as pandas does, or hand the column to pandas' own call (whose rule for such
  // cells differs from a missing answer, as `len` of a list cell).
  Others others = Others::fallback;
};

// The arguments of one call, read.
struct Read {
  const TextForm& form;
  bool column;  // read for the column form (pandas' accessor's checks and messages)
  std::array<Value, 4> v;
  // The column form's text as given and its row count (-1 when it is none): values given one per
  // row (REPT's counts) must be as many as the rows a single text or an engine's column stands for.
  PyObject* subject = nullptr;
  Py_ssize_t rows = -1;
  // An argument that makes every answer missing (a missing text to find, pattern, ...).
  bool every_missing = false;
  // The error the host's method raises at every text (a width past the Py_ssize_t range): raised
  // at the first text, never for a column without one.
  py::object text_error;
  // Worked out once: slice bounds, a side, a compiled pattern, and an object the form keeps (the
  // slice, a pattern's search, SEARCH's upper-cased text).
  Py_ssize_t start = 0, stop = PY_SSIZE_T_MAX, step = 1;
  int mode = 0;
  std::optional<Pattern> pattern;
  py::object extra;

  Read(const TextForm& f, bool c) : form(f), column(c) {}
  Read(const Read&) = delete;
  // The error of text_error raised (a call at a text that meets it).
  [[noreturn]] void raise_text_error() const;
  // Sets the host's error of text_error and gives nullptr, for the rules.
  PyObject* set_text_error() const;
};

// Values one per row given as host values (a list, a tuple, a 1-d numpy array, a pandas Series),
// as REPT's counts may be.
bool one_per_row(PyObject* x);

// A slice bound as the host's slicing reads it: None absent, an integer or a truth value as a
// Python int, clamped to the Py_ssize_t range; the host's TypeError for anything else.
void read_offset(Value& v, PyObject* x);

// The arguments of a call of `form`'s scalar (`column` false) or column method, read and checked
// (the host's or pandas' errors raised), in the order they stand.
void read_arguments(Read& r, const vmr::Args& a);

// The bodies of a form's two methods (the column one also when it is given a Dask or
// pandas-on-Spark column: engines.cpp runs it on the partitions), and the argument check that
// engines.cpp runs once before them.
py::object scalar_form(const TextForm& f, const vmr::Args& a);
py::object column_form(const TextForm& f, const vmr::Args& a);
void check_column_arguments(const TextForm& f, const vmr::Args& a);

template <const TextForm& F>
py::object scalar_body(const vmr::Args& a) {
  return scalar_form(F, a);
}
template <const TextForm& F>
py::object column_body(const vmr::Args& a) {
  return column_form(F, a);
}
template <const TextForm& F>
py::object check_body(const vmr::Args& a) {
  check_column_arguments(F, a);
  return py::object();
}

// --- forms over items --------------------------------------------------------------------------
//
// EXACT and the joins take items each of which may be a column or one value for every row. An
// ItemsForm entry names the formula and methods, its items (two named ones, or as many as the
// call gives), the check a single value meets, its scalar rule over one row of values (which the
// object path applies row by row too) and its kernels. read_items() reads and classifies the
// items once for every path: the scalar form, the Arrow kernel, the object loop, the fallback for
// columns neither takes, and the Dask and pandas-on-Spark wrappers' check.

enum class ItemKind : std::uint8_t {
  value,   // one value for every row (numpy scalars too: they have a dtype but are no column)
  series,  // exactly a pandas Series
  array,   // a 1-d numpy array of another dtype than dates and durations, read by position
  other,   // a column the loops do not read (another engine, a Series subclass, ...)
};

struct Item {
  py::object given;  // as the call gave it, held for the call
  ItemKind kind = ItemKind::value;
  bool missing = false;  // a single missing value
  std::optional<ArrowTextColumn> arrow;  // a Series held by Arrow as texts
  // The cells read by position (made by cells_of(), after the Arrow kernel has declined).
  std::optional<TextColumn> cells;
  bool column() const { return kind != ItemKind::value; }
  PyObject* at(Py_ssize_t i) const { return cells ? cells->cell(i) : given.ptr(); }
};

struct ItemsForm;
struct ItemsRead {
  const ItemsForm& form;
  bool column;  // read for the column form
  std::vector<Item> items;
  bool any_column = false;
  bool any_other = false;    // some column the loops do not read
  bool any_missing = false;  // some single value missing
  ItemsRead(const ItemsForm& f, bool c) : form(f), column(c) {}
  ItemsRead(const ItemsRead&) = delete;
  // Every column item read by position; false where one cannot be (the fallback decides).
  bool cells_of();
};

// The host's error for a single value the form refuses (raised at the call), or nothing.
using ItemCheck = void (*)(const ItemsRead& r, size_t at, PyObject* v);
// The answer for one row of values: a new reference; nullptr with the error set, or nullptr
// without one for a missing answer.
using RowRule = PyObject* (*)(const ItemsRead& r, PyObject* const* row);
// A column answer of the items as read; an empty object where the path does not take them.
using ItemsPath = py::object (*)(ItemsRead& r);

struct ItemsForm {
  const char* name;    // the formula, as errors name it
  const char* scalar;  // the scalar method
  const char* column;  // the column method
  std::vector<const char*> params;  // the named items (EXACT's t1, t2); empty: the call's *args
  ItemCheck check = nullptr;
  RowRule rule = nullptr;
  ItemsPath arrow = nullptr;  // every column held by Arrow
  ItemsPath cells = nullptr;  // every column read by position (the rule applied row by row)
  ItemsPath other = nullptr;  // columns neither path takes: the column library's own operation
};

void read_items(ItemsRead& r, const vmr::Args& a);
py::object items_scalar_form(const ItemsForm& f, const vmr::Args& a);
py::object items_column_form(const ItemsForm& f, const vmr::Args& a);
void check_items(const ItemsForm& f, const vmr::Args& a);

template <const ItemsForm& F>
py::object items_scalar_body(const vmr::Args& a) {
  return items_scalar_form(F, a);
}
template <const ItemsForm& F>
py::object items_column_body(const vmr::Args& a) {
  return items_column_form(F, a);
}
template <const ItemsForm& F>
py::object items_check_body(const vmr::Args& a) {
  check_items(F, a);
  return py::object();
}

// The BodyDef entries of the forms, in order.
template <const TextForm&... F>
std::vector<BodyDef> bodies_of() {
  std::vector<BodyDef> out;
  auto add = [&](const TextForm& f, vmr::Body scalar, vmr::Body column, vmr::Body check) {
    out.push_back({f.scalar, scalar});
    if (!f.column) return;
    int rows_at = -1;  // the column form's argument that may hold one value per row
    for (size_t k = 0, at = 0; k < f.args.size(); ++k, ++at) {
      if (static_cast<int>(at) == f.text_at) ++at;
      if (f.args[k].kind == Arg::repeats) rows_at = static_cast<int>(at) + 2;
    }
    out.push_back({f.column, column, check, rows_at});
  };
  (add(F, scalar_body<F>, column_body<F>, check_body<F>), ...);
  return out;
}

template <const ItemsForm&... F>
std::vector<BodyDef> items_bodies_of() {
  std::vector<BodyDef> out;
  ((out.push_back({F.scalar, items_scalar_body<F>}),
    out.push_back({F.column, items_column_body<F>, items_check_body<F>})), ...);
  return out;
}

}  // namespace wrangle2::text
