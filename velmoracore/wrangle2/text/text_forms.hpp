// Shared pieces of the text formula bodies: the kernels over Arrow-held columns, the pandas
// accessor's call, and the declarations of each family of formulas.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "formulas.hpp"
#include "text_form.hpp"
#include "text_column.hpp"
#include "text_kernels.hpp"
#include "text_patterns.hpp"
#include "velmoracore/support/data/arrow_builder.hpp"
#include "velmoracore/support/data/arrow_columns.hpp"
#include "velmoracore/support/interop/errors.hpp"

namespace wrangle2::text {

inline py::object steal(PyObject* r) {
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

inline py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// Kernels over Arrow-held text columns (text_arrow*.cpp), with the answers of the host's own text
// methods; an empty object where they do not apply, so that the form takes its other paths.
using vmr::ArrowTextColumn;
enum class Padding : std::uint8_t { zeros, ljust, rjust, center };
py::object arrow_len(ArrowTextColumn& c);
py::object arrow_case(ArrowTextColumn& c, const CaseRule& rule);
py::object arrow_class(ArrowTextColumn& c, const ClassTest& test);
// FIND (`from_one`: positions from 1, 0 when absent) and SEARCH (`fold`: the cell and `sub`
// upper-cased first) between the code points `start` and `end` as str.find reads them.
py::object arrow_find(ArrowTextColumn& c, PyObject* sub, Py_ssize_t start, Py_ssize_t end, bool fold, bool from_one);
// EXACT of each cell and a text (or a missing value), and of two columns row by row.
py::object arrow_exact(ArrowTextColumn& c, PyObject* text);
py::object arrow_exact_columns(ArrowTextColumn& a, ArrowTextColumn& b, py::handle name);
py::object arrow_contains(ArrowTextColumn& c, PyObject* pat, const Pattern& p);
py::object arrow_count(ArrowTextColumn& c, PyObject* pat, const Pattern& p);
py::object arrow_tail(ArrowTextColumn& c, PyObject* pat, bool end);
py::object arrow_cut(ArrowTextColumn& c, Py_ssize_t start, Py_ssize_t stop, Py_ssize_t step);
py::object arrow_slice_replace(ArrowTextColumn& c, PyObject* start, PyObject* stop, PyObject* repl);
py::object arrow_repeat(ArrowTextColumn& c, PyObject* n);
// REPLACE2 and SUBSTITUTE2: a cell that would grow past kMaxRepeatLength is refused naming `formula`.
py::object arrow_replace(ArrowTextColumn& c, PyObject* old, PyObject* repl, Py_ssize_t count, const char* formula);
py::object arrow_trim(ArrowTextColumn& c);
py::object arrow_strip(ArrowTextColumn& c, PyObject* chars, Side side);
// ZFILL, LJUST, RJUST and PAD to `width` code points with `fillchar` (a text of one code point;
// ignored for zeros); a pad past kMaxRepeatLength is refused naming `formula`.
py::object arrow_pad(ArrowTextColumn& c, Padding how, Py_ssize_t width, PyObject* fillchar, const char* formula);
// The joins: each row the pieces one after another (a column's cell, or one text for every row),
// missing where a column's cell is missing. `rows` rows labelled by `index`.
struct ArrowJoinPart {
  ArrowTextColumn* column = nullptr;
  std::string text;
  bool missing = false;  // a missing single value: every row is missing
};
py::object arrow_join(std::vector<ArrowJoinPart>& parts, Py_ssize_t rows, py::handle index, py::handle name);
// Every row missing, in the answer kind's type (the cells are still checked to be texts).
py::object arrow_all_missing(ArrowTextColumn& c, vmr::Answer kind);

// col.str.<method>(args...)
template <class... A>
py::object str_call(py::handle col, const char* method, A&&... args) {
  return col.attr("str").attr(method)(std::forward<A>(args)...);
}

std::span<const BodyDef> case_bodies();
std::span<const BodyDef> trim_bodies();
std::span<const BodyDef> search_bodies();
std::span<const BodyDef> slice_bodies();
std::span<const BodyDef> join_bodies();

}  // namespace wrangle2::text
