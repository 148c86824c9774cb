// The column engine of the text formulas: loops in C++ over the cells of a pandas text column
// (dtype object, or "string" held as host texts) and rebuilds exactly the column the pandas text
// accessor would return (dtype, index, name, missing markers). Inputs the loop does not take
// (other engines, other storages, cells that are neither texts nor missing) are left to the
// caller's fallback: the map functions then return an empty object.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

#include <pybind11/numpy.h>

#include "velmoracore/support/data/missing.hpp"
#include "velmoracore/support/data/text_column.hpp"
#include "velmoracore/support/interop/py.hpp"

namespace wrangle2::text {

// Modules and attributes the text formulas use: entries of the import cache, loaded on first use.
struct Imports {
  py::handle pandas, numpy, Series, StringDtype, NA, BooleanArray, IntegerArray, re_compile;
};
Imports imports();

using vmr::is_missing_scalar;
using vmr::is_nan_float;

using vmr::TextColumn;
using vmr::view_text_column;

// The text argument of an accessor-shaped column form: a column passes, a single value becomes a
// "string" column of `row_count` entries labelled 0 .. row_count - 1.
py::object text_argument(py::handle row_count, py::handle value);

// What a cell that is neither a text nor missing makes the loop do.
enum class Others : std::uint8_t {
  fallback,  // hand the whole column to the caller's fallback
  missing,   // answer missing for that cell, as the pandas accessor does for non-texts
};

// Text results: `f(PyObject* text) -> PyObject*` (a new reference; nullptr with an error set
// fails the column, nullptr without one makes the cell missing).
template <class F>
py::object map_text(const TextColumn& c, Others others, F&& f);
// Truth-value results: `f(PyObject* text) -> int` (0, 1, -1 with an error set, -2 for missing).
template <class F>
py::object map_bool(const TextColumn& c, Others others, F&& f);
// Integer results of `kind` (counts or positions): `f(PyObject* text, std::int64_t& out) -> bool`
// (false: an error when one is set, else a missing cell).
template <class F>
py::object map_int(const TextColumn& c, Others others, F&& f, vmr::Answer kind = vmr::Answer::counts);

// Result builders shared by the templates.
namespace detail {
// A cell of a str subclass (numpy's str_, a caller's own class) is the text it holds, as pandas'
// accessor reads it: the rules get it as an exact str.
enum class CellKind : std::uint8_t { text, subclass, missing, other };
inline CellKind classify(PyObject* v, PyObject* na) {
  if (PyUnicode_CheckExact(v)) return CellKind::text;
  if (v == Py_None || v == na || (PyFloat_CheckExact(v) && std::isnan(PyFloat_AS_DOUBLE(v)))) return CellKind::missing;
  if (PyUnicode_Check(v)) return CellKind::subclass;
  return CellKind::other;
}
// The exact str a cell of a subclass holds (a copy: no code of the subclass runs).
inline py::object exact_copy(PyObject* v) {
  PyObject* t = PyUnicode_FromObject(v);
  if (!t) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(t);
}
// Raises the accessor's own error when pandas does not take the column for text.
void check_accessor(const TextColumn& c);
py::object wrap(const TextColumn& c, py::handle values);
py::array object_array(Py_ssize_t n);
py::object finish_text(const TextColumn& c, py::array out);
py::object finish_bool(const TextColumn& c, py::array values, py::array mask, Py_ssize_t missing);
py::object finish_int(const TextColumn& c, py::array values, py::array mask, Py_ssize_t missing,
                      vmr::Answer kind = vmr::Answer::counts);
}  // namespace detail

template <class F>
py::object map_text(const TextColumn& c, Others others, F&& f) {
  PyObject* na = imports().NA.ptr();
  py::array out = detail::object_array(c.size);
  auto** res = static_cast<PyObject**>(out.mutable_data());
  PyObject* previous_in = nullptr;
  PyObject* previous_out = nullptr;
  bool checked = false;
  for (Py_ssize_t i = 0; i < c.size; ++i) {
    PyObject* v = c.cell(i);
    switch (const auto kind = detail::classify(v, na)) {
      case detail::CellKind::text:
      case detail::CellKind::subclass:
        if (v == previous_in) {
          res[i] = Py_NewRef(previous_out);  // a repeated cell (a widened value) is worked once
        } else {
          py::object exact = kind == detail::CellKind::subclass ? detail::exact_copy(v) : py::object();
          PyObject* r = f(exact ? exact.ptr() : v);
          if (!r) {
            if (PyErr_Occurred()) throw py::error_already_set();
            r = c.string_dtype ? Py_NewRef(na) : PyFloat_FromDouble(NAN);
          }
          res[i] = r;
          previous_in = v;
          previous_out = r;
        }
        break;
      case detail::CellKind::missing:
        res[i] = Py_NewRef(c.string_dtype ? na : v);
        break;
      case detail::CellKind::other:
        if (others == Others::fallback) return py::object();
        if (!checked) {
          detail::check_accessor(c);
          checked = true;
        }
        res[i] = PyFloat_FromDouble(NAN);
        break;
    }
  }
  return detail::finish_text(c, std::move(out));
}

template <class Value, class Cell>
py::object map_typed(const TextColumn& c, Others others, Cell&& cell, vmr::Answer kind) {
  PyObject* na = imports().NA.ptr();
  py::array_t<Value> values(c.size);
  py::array_t<bool> mask(c.size);
  Value* val = values.mutable_data();
  bool* msk = mask.mutable_data();
  Py_ssize_t missing = 0;
  bool checked = false;
  PyObject* previous_in = nullptr;  // the last text worked on: a widened value is worked once
  Py_ssize_t previous_row = 0;
  for (Py_ssize_t i = 0; i < c.size; ++i) {
    PyObject* v = c.cell(i);
    switch (const auto kind = detail::classify(v, na)) {
      case detail::CellKind::text:
      case detail::CellKind::subclass: {
        if (v == previous_in) {
          val[i] = val[previous_row];
          msk[i] = msk[previous_row];
          missing += msk[i];
          break;
        }
        previous_in = v;
        previous_row = i;
        py::object exact = kind == detail::CellKind::subclass ? detail::exact_copy(v) : py::object();
        if (cell(exact ? exact.ptr() : v, val[i])) {
          msk[i] = false;
          break;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        val[i] = Value{};
        msk[i] = true;
        ++missing;
        break;
      }
      case detail::CellKind::other:
        if (others == Others::fallback) return py::object();
        if (!checked) {
          detail::check_accessor(c);
          checked = true;
        }
        [[fallthrough]];
      case detail::CellKind::missing:
        val[i] = Value{};
        msk[i] = true;
        ++missing;
        break;
    }
  }
  return kind == vmr::Answer::truths ? detail::finish_bool(c, std::move(values), std::move(mask), missing)
                                     : detail::finish_int(c, std::move(values), std::move(mask), missing, kind);
}

template <class F>
py::object map_bool(const TextColumn& c, Others others, F&& f) {
  return map_typed<bool>(
      c, others,
      [&](PyObject* v, bool& out) {
        const int r = f(v);
        if (r < 0) return false;  // -2: missing, no error set
        out = r != 0;
        return true;
      },
      vmr::Answer::truths);
}

template <class F>
py::object map_int(const TextColumn& c, Others others, F&& f, vmr::Answer kind) {
  return map_typed<std::int64_t>(c, others, f, kind);
}

}  // namespace wrangle2::text
