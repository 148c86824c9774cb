// Shared pieces of the text formula bodies: missing values, the accessor shape with its
// C++ loop and its fallback, and the tables of each family of formulas.
#pragma once

#include <span>

#include "formulas.hpp"
#include "text_column.hpp"
#include "text_kernels.hpp"
#include "velmoracore/support/data/arrow_text.hpp"
#include "velmoracore/support/interop/errors.hpp"

namespace wrangle2::text {

inline py::object steal(PyObject* r) {
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

inline py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// The accessor shape: the text argument made a column, then the C++ loop `run` on it, or, for a
// column the loop does not take, `fallback` (the pandas call) on it.
template <class Run, class Fallback>
py::object accessor_form(py::handle row_count, py::handle value, Run&& run, Fallback&& fallback) {
  py::object col = text_argument(row_count, value);
  if (auto c = view_text_column(col)) {
    py::object r = run(*c);
    if (r) return r;
  }
  return fallback(col);
}

// The same with a loop over Arrow buffers first, for columns held by Arrow; `arrow` may give an
// empty object to leave the column to the others.
template <class Arrow, class Run, class Fallback>
py::object arrow_accessor_form(py::handle row_count, py::handle value, Arrow&& arrow, Run&& run, Fallback&& fallback) {
  py::object col = text_argument(row_count, value);
  if (auto a = vmr::view_arrow_text(col)) {
    py::object r = arrow(*a);
    if (r) return r;
  }
  if (auto c = view_text_column(col)) {
    py::object r = run(*c);
    if (r) return r;
  }
  return fallback(col);
}

// Kernels over Arrow-held text columns (text_arrow.cpp); an empty object where they do not apply.
py::object arrow_len(const vmr::ArrowTextColumn& c);
py::object arrow_case(const vmr::ArrowTextColumn& c, bool to_upper);
py::object arrow_contains(const vmr::ArrowTextColumn& c, PyObject* pat);
py::object arrow_find(const vmr::ArrowTextColumn& c, PyObject* sub);
py::object arrow_cut(const vmr::ArrowTextColumn& c, Py_ssize_t start, Py_ssize_t stop);
py::object arrow_trim(const vmr::ArrowTextColumn& c);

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
