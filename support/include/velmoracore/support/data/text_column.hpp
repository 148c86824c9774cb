// A view of the cells of a pandas text column (dtype object, or "string" held as host texts with
// pd.NA), for loops in C++ over its cells that rebuild the column pandas' text accessor would give.
#pragma once

#include <optional>

#include "velmoracore/support/data/arrow_columns.hpp"
#include "velmoracore/support/interop/py.hpp"

namespace vmr {

// A text column the loops can read: the cells of a pandas Series of dtype object, or of dtype
// "string" with pd.NA, or of pd.ArrowDtype(pa.string()) or pd.ArrowDtype(pa.large_string()).
struct TextColumn {
  py::object series;
  py::object array;   // the StringArray of a "string" column
  py::object values;  // the 1-d object ndarray behind the column
  PyObject** cells = nullptr;
  Py_ssize_t size = 0;
  Py_ssize_t stride = 1;  // in cells
  bool string_dtype = false;
  bool arrow = false;  // held by pyarrow: cells copied out as host texts
  ArrowHolder holder = ArrowHolder::string_dtype;  // how, when `arrow`
  PyObject* cell(Py_ssize_t i) const { return cells[i * stride]; }
};
// The view of `col` when it is exactly a pandas Series of such a column; nothing otherwise.
std::optional<TextColumn> view_text_column(py::handle col);

// A column of pandas' NaN-marked "str" dtype (either storage) or of a Series subclass, read as the
// plain Series of the pd.NA "string" dtype of the same storage over the same texts, so that the
// loops and kernels read it as they read that one; answers on it are given back in the kind pandas'
// accessor gives for the column (`in_kind`).
struct PlainText {
  py::object col;        // the plain Series the forms read
  py::object nan_dtype;  // the NaN-marked dtype given, or None
  py::object given;      // the column given (its _constructor makes a subclass's answers)
};
std::optional<PlainText> plain_text_column(py::handle col);
// An answer of `kind` on `p.col` as pandas' accessor types it on the column given: on the NaN-marked
// dtype texts stay of that dtype, truths are bool (a missing cell false), counts int64, float64
// with NaN where a cell is missing.
py::object in_kind(const PlainText& p, Answer kind, py::object answer);

}  // namespace vmr
