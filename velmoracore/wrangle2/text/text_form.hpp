// The text forms: one declaration per form, from which both of its methods are made.
//
// A form (a TextForm entry) names its formula; its parameters in the order the scalar form takes
// them, each with how it is read (its kind), its declared type and default; the kind of its answer;
// its scalar rule (the answer for one host text, which the object path applies cell by cell too);
// its kernel over Arrow-held columns and pandas' own call for other columns. The signatures of its
// methods (vmr_<name> and vmr_<name>_fast: engine, row_count, then the same parameters) and the
// checks they make at the call are generated from that list, so the catalogue's entry names no
// parameter and no check a second time. The frame reads and checks the arguments once, in
// read_arguments(), in the order they stand, for every path: the scalar form; the column form on
// an Arrow-held column, on a column of host texts (dtype object or "string"), and on any other
// column pandas' own accessor takes (its call gets the arguments as read, never as given); and the
// Dask and pandas-on-Spark wrappers (engines.cpp), which check them before their partitions are
// computed. So a value that takes one path meets the rules it meets on every other, and a single
// value in place of the text meets the scalar form's check of it.
//
// A new form is one entry plus its kernels (the rule and the Arrow kernel; a pandas call for other
// columns where there is one): see text_trim.cpp, where ZFILL, LJUST, RJUST and PAD are four
// entries of one array over one rule and one kernel, each fill one row of one table. The forms
// whose items may each be a column or one value (EXACT, the joins) are ItemsForm entries, the
// forms of any one value (STR, CHAR, TYPE, ...) ValueForm entries: see text_search.cpp and
// text_join.cpp; their signatures come from the same kind of parameter list.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formulas.hpp"
#include "text_column.hpp"
#include "text_patterns.hpp"
#include "velmoracore/support/data/arrow_columns.hpp"
#include "velmoracore/support/interop/engine_parts.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace wrangle2::text {

using vmr::Answer;
using vmr::ArrowTextColumn;

// The kinds of argument a text form takes, with how each is read.
enum class Arg : std::uint8_t {
  // The text worked on: in the scalar form exactly a str or missing (None, NaN, pd.NA), checked at
  // the call; in the column form a column, or a single value that meets the scalar form's check.
  subject,
  // A pad width: an integer (int or numpy integer) or a truth value, as the host's method takes
  // it. Past the Py_ssize_t range it fails (OverflowError) at every text, as the host's method
  // does, so a column without one answers. Past kMaxRepeatLength it fails at each text it would
  // pad that far.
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
  // A whole number by the host's int() (REPLACE's start and count: a float or a number text too).
  whole,
  // A text to find or to put in: exactly a str, checked at the call as the text worked on is;
  // missing (None, NaN, pd.NA) makes every answer missing.
  text,
  pattern,     // a regular expression: None or NaN makes every answer missing
  affix,       // STARTSWITH/ENDSWITH: a text or a tuple of texts; None or NaN: every answer missing
  max_count,   // REPLACE2's count: None or a negative integer replaces every occurrence
  repeats,     // REPT's count: a number (the scalar rule's loop compares with it), or one per row
  replacement, // SLICE_REPL's text: None stands for the empty text, NaN makes every answer missing
  value,       // any value, read by the rule itself (RIGHT's count, SUBSTITUTE's instance)
  items,       // the repeating items of a join (*args), each a column or one value
};

// One parameter of a form, in the order the scalar form takes them.
struct FormParam {
  const char* name;
  Arg kind;
  const char* annotation = nullptr;     // the scalar form's declared type
  const char* default_value = nullptr;  // an expression; nullptr: the argument is required
  bool column_annotated = false;        // the column form declares the same type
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
// A refusal of the whole answer of a column before any path makes it (REPT's total).
using ColumnBound = void (*)(py::handle col, const Read& r);
// Values worked out once from the arguments read (MID's bounds from its start and count).
using Derive = void (*)(Read& r);
// The column form of a value that is no pandas column (a single text, a missing value, a numpy
// array), for a form that keeps the value's shape (TRIM); an empty object for a pandas column,
// which the frame's paths take. Without it such a value is made a column first.
using ShapedCall = py::object (*)(py::handle value, const Read& r);

struct TextForm {
  const char* name;                // the formula, as errors name it; its methods are named from it
  std::vector<FormParam> params;   // in the order the scalar form takes them, the text among them
  Answer answer;
  TextRule texts = nullptr;  // the rule of the answer's kind
  TruthRule truths = nullptr;
  CountRule counts = nullptr;
  ArrowKernel arrow = nullptr;
  PandasCall pandas = nullptr;
  Derive derive = nullptr;
  CellsLoop cells = nullptr;
  ShapedCall shaped = nullptr;
  ColumnBound bound = nullptr;
  // What a cell of an object column that is neither a text nor missing makes the loop do: answer
  // missing for it, as pandas does, or hand the column to pandas' own call (whose rule for such
  // cells differs from a missing answer, as `len` of a list cell).
  Others others = Others::fallback;
  bool column = true;                      // it has a column form
  const char* column_text = "col";         // the column form's name for the text worked on
  const char* column_returns = nullptr;    // the column form's declared result

  // Where the text worked on stands among the scalar form's arguments.
  int text_at() const;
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
  // The value read for the form's first parameter of `kind`: nullptr where it has none; of() where
  // it must have one.
  const Value* find(Arg kind) const;
  const Value& of(Arg kind) const;
  // The error of text_error raised (a call at a text that meets it).
  [[noreturn]] void raise_text_error() const;
  // Sets the host's error of text_error and gives nullptr, for the rules.
  PyObject* set_text_error() const;
};

// PAD's side as the row of the pad family's table of fills (text_trim.cpp); -1 for no side.
int fill_of_side(std::string_view side);

// Values one per row given as host values (a list, a tuple, a 1-d numpy array, a pandas Series),
// as REPT's counts may be.
bool one_per_row(PyObject* x);

// A slice bound as the host's slicing reads it: None absent, an integer or a truth value as a
// Python int, clamped to the Py_ssize_t range; the host's TypeError for anything else.
void read_offset(Value& v, PyObject* x);

// The arguments of a call of `form`'s scalar (`column` false) or column method, read and checked
// (the host's or pandas' errors raised), in the order they stand; `v` holds the ones beside the
// text, in their order.
void read_arguments(Read& r, const vmr::Args& a);

// The refusal of a value given for a text parameter that is neither exactly a str nor missing, in
// the words of the scalar form's check at the call.
[[noreturn]] void refuse_text(const char* param, PyObject* v);
// A single value (no column): what has no dtype, and numpy's scalars.
bool is_single_value(PyObject* v);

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
// The type of a form's answers of `kind` on the parts of a lazy column of type `text_meta` (its
// empty pandas part), `meta` the type pandas gives on made-up rows of it: counts on object
// and NaN-marked text columns are float64 (int64 where no cell is missing), truths on object
// columns objects (bool where none is).
py::object declared_meta(Answer kind, py::handle text_meta, py::handle meta);

template <const TextForm& F>
py::object declared_body(const vmr::Args& a, py::handle meta) {
  // The text column as its empty pandas part (a Dask column by its meta).
  py::handle given = a[F.text_at() + 2];
  return declared_meta(F.answer, vmr::engine_parts::dask_meta_or_itself(given), meta);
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
  const char* name;                // the formula, as errors name it; its methods are named from it
  // The items: named ones (EXACT's t1 and t2, of kind subject), or one repeating one (kind items).
  std::vector<FormParam> params;
  Answer answer;
  ItemCheck check = nullptr;
  RowRule rule = nullptr;
  ItemsPath arrow = nullptr;  // every column held by Arrow
  ItemsPath cells = nullptr;  // every column read by position (the rule applied row by row)
  ItemsPath other = nullptr;  // columns neither path takes: the column library's own operation
  vmr::Body spark = nullptr;  // on pandas-on-Spark columns, Spark's own expression (BodyDef::spark)
  bool repeating() const { return params.size() == 1 && params[0].kind == Arg::items; }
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

// The signatures a parameter list declares: the scalar form's (a text or a text to find checked
// at the call: exactly a str or missing) and the column form's (engine, row_count, then the same
// parameters, the one at `text_at` named `column_text`, the types only where `column_annotated`).
std::vector<vmr::Param> scalar_signature(const std::vector<FormParam>& params);
std::vector<vmr::Param> column_signature(const std::vector<FormParam>& params, int text_at = -1,
                                         const char* column_text = nullptr);
// The declared result of an answer of `kind` ("str", "bool", "int").
const char* declared_result(Answer kind);

// The BodyDef entries of the forms, in order: each method with its body, its signature and, for
// a column form, the check the Dask and pandas-on-Spark wrappers run and the argument that may
// hold one value per row.
template <const TextForm&... F>
std::vector<BodyDef> bodies_of() {
  std::vector<BodyDef> out;
  using Declared = py::object (*)(const vmr::Args&, py::handle);
  auto add = [&](const TextForm& f, vmr::Body scalar, vmr::Body column, vmr::Body check, Declared declared) {
    out.push_back({.method = method_name(f.name, false), .body = scalar,
                   .params = scalar_signature(f.params), .returns = declared_result(f.answer)});
    if (!f.column) return;
    int rows_at = -1;
    for (size_t k = 0; k < f.params.size(); ++k)
      if (f.params[k].kind == Arg::repeats) rows_at = static_cast<int>(k) + 2;
    out.push_back({.method = method_name(f.name, true), .body = column, .check = check, .rows_at = rows_at,
                   .text_subject = f.text_at() < 0 ? -1 : f.text_at() + 2, .declared = declared,
                   .params = column_signature(f.params, f.text_at(), f.column_text),
                   .returns = f.column_returns});
  };
  (add(F, scalar_body<F>, column_body<F>, check_body<F>, declared_body<F>), ...);
  return out;
}

// The same for the forms of one array, in its order.
template <const auto& Forms, size_t... I>
std::vector<BodyDef> array_bodies_of(std::index_sequence<I...>) {
  return bodies_of<Forms[I]...>();
}
template <const auto& Forms>
std::vector<BodyDef> array_bodies_of() {
  return array_bodies_of<Forms>(std::make_index_sequence<std::size(Forms)>{});
}

template <const ItemsForm&... F>
std::vector<BodyDef> items_bodies_of() {
  std::vector<BodyDef> out;
  auto add = [&](const ItemsForm& f, vmr::Body scalar, vmr::Body column, vmr::Body check) {
    out.push_back({.method = method_name(f.name, false), .body = scalar,
                   .params = scalar_signature(f.params), .returns = declared_result(f.answer)});
    out.push_back({.method = method_name(f.name, true), .body = column, .check = check,
                   .params = column_signature(f.params), .spark = f.spark});
  };
  (add(F, items_scalar_body<F>, items_column_body<F>, items_check_body<F>), ...);
  return out;
}

}  // namespace wrangle2::text
