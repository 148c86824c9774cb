// LOGIC formulas on whole columns.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "logic.hpp"
#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/data/arrays.hpp"
#include "velmoracore/support/data/columns.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace wrangle2::logic {
namespace {

using vmr::Args;

py::object borrow(PyObject* v) { return py::reinterpret_borrow<py::object>(v); }
py::object steal(PyObject* v) {
  if (!v) vmr::rethrow();
  return py::reinterpret_steal<py::object>(v);
}

constinit vmr::Import pandas_series{"pandas", "Series"};
constinit vmr::Import pandas_range_index{"pandas", "RangeIndex"};
constinit vmr::Import numpy_module{"numpy"};

bool is_series(PyObject* v) { return vmr::is_pandas_series(v); }

// Labels 0 .. n-1: what a single value widened to a column carries.
bool default_labels(py::handle index) {
  const int r = PyObject_IsInstance(index.ptr(), pandas_range_index.ptr());
  if (r < 0) vmr::rethrow();
  if (!r) return false;
  const py::object start = index.attr("start"), step = index.attr("step");
  return start.equal(py::int_(0)) && step.equal(py::int_(1));
}

bool same_labels(py::handle a, py::handle b) { return a.is(b) || py::cast<bool>(a.attr("equals")(b)); }

// Lines up the pandas columns among `values` by position. When they do not all carry the same
// row labels (a widened value has 0 .. n-1, a filtered frame others), each column whose labels
// differ from the anchor's is replaced by its values; the anchor is the first column with labels
// other than 0 .. n-1, else the first column, and the result carries its labels.
void line_up(std::vector<py::object>& values) {
  std::vector<size_t> columns;
  for (size_t i = 0; i < values.size(); ++i)
    if (is_series(values[i].ptr())) columns.push_back(i);
  if (columns.size() < 2) return;
  std::vector<py::object> labels;
  for (size_t i : columns) labels.push_back(values[i].attr("index"));
  size_t anchor = 0;
  for (size_t j = 0; j < columns.size(); ++j) {
    if (!default_labels(labels[j])) {
      anchor = j;
      break;
    }
  }
  for (size_t j = 0; j < columns.size(); ++j) {
    if (j == anchor || same_labels(labels[j], labels[anchor])) continue;
    values[columns[j]] = values[columns[j]].attr("values");
  }
}

std::vector<py::object> values_of(const Args& a, Py_ssize_t first) {
  std::vector<py::object> out;
  for (Py_ssize_t i = first; i < a.count; ++i) out.push_back(borrow(a[i].ptr()));
  const Py_ssize_t n = a.varargs ? PyTuple_GET_SIZE(a.varargs) : 0;
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(borrow(PyTuple_GET_ITEM(a.varargs, i)));
  return out;
}

// numpy, or CuPy for a cuDF column or CuPy array when CuPy can be loaded.
py::object array_module(py::handle first) { return borrow(vmr::array_module(first).ptr()); }

// A column of Python objects as the truth value of each cell, as the scalar forms take them
// (None false, a NaN true; a cell that refuses a truth value raises its error): numpy's logical
// functions on objects answer with the operands themselves (1.5 and 2 give 2), or fail on a float.
// pandas' text types and Arrow's types: each cell as the scalar form is given it (a text, NaN or
// pandas' NA, an Arrow number), whose truth value is taken the same way; their own logical
// operators answer the operands (a NaN-marked text column) or treat NA otherwise than the scalar
// form, which refuses it.
// `masked_too`: pandas' nullable numbers and Booleans as well, whose NA numpy reads as NaN (true)
// or refuses by the column's type.
bool cells_as_objects(py::handle dtype, bool masked_too) {
  const std::string kind = py::str(py::type::handle_of(dtype).attr("__name__"));
  if (kind == "StringDtype" || kind == "ArrowDtype") return true;
  return masked_too && !py::isinstance<py::dtype>(dtype) && vmr::has_attr(dtype, "numpy_dtype");
}

py::object as_truth_values(py::object v, bool masked_too = false) {
  const bool series = is_series(v.ptr());
  if (!series && !py::isinstance<py::array>(v)) return v;
  py::object dtype = v.attr("dtype");
  const bool objects = series && cells_as_objects(dtype, masked_too);
  const bool numpy_objects = py::isinstance<py::dtype>(dtype) && py::reinterpret_borrow<py::dtype>(dtype).kind() == 'O';
  if (!objects && !numpy_objects) return v;
  py::array cells = py::reinterpret_borrow<py::array>(
      objects ? v.attr("to_numpy")(py::arg("dtype") = "object") : series ? v.attr("to_numpy")() : v);
  if (cells.ndim() != 1) return v;
  cells = py::array::ensure(cells, py::array::c_style);
  const Py_ssize_t n = cells.shape(0);
  py::array_t<bool> out(n);
  auto* const* in = static_cast<PyObject* const*>(cells.data());
  bool* flags = out.mutable_data();
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object cell = borrow(in[i]);  // held across the cell's own __bool__
    const int t = PyObject_IsTrue(cell.ptr());
    if (t < 0) vmr::rethrow();
    flags[i] = t != 0;
  }
  if (!series) return out;
  return pandas_series.get()(out, py::arg("index") = v.attr("index"), py::arg("name") = v.attr("name"),
                             py::arg("copy") = false);
}

bool is_column(PyObject* v);

// Each row's truth value of a value as the scalar forms take it: 1 true, 0 false, -1 where the
// cell refuses one (pandas' NA), whose error is raised only where the scalar form asks that cell
// (AND stops at the first false value, OR at the first true one).
struct TruthRows {
  std::vector<signed char> state;  // one per row, or one for a single value
  py::object cells;                // the cells as objects (or the single value), for a refusal's error
  bool single = false;
  signed char at(Py_ssize_t i) const { return state[single ? 0 : static_cast<size_t>(i)]; }
  [[noreturn]] void refuse(Py_ssize_t i) const {
    py::object cell = single ? cells : py::object(cells[py::int_(i)]);
    if (PyObject_IsTrue(cell.ptr()) < 0) vmr::rethrow();
    vmr::raise(PyExc_TypeError, "the truth value of %R changed", cell.ptr());
  }
};

int truth_of(PyObject* cell) {
  const int t = PyObject_IsTrue(cell);
  if (t < 0) vmr::discard_ordinary_error();
  return t;
}

// A column of objects, of pandas' text or nullable types or of Arrow's: numpy's logical functions
// answer their operands, or read NA as NaN (true), or pandas answers NA by Kleene's rules, where
// the scalar form takes each cell's truth value.
bool read_by_cells(py::handle v) {
  if (!is_series(v.ptr()) && !py::isinstance<py::array>(v)) return false;
  py::object dtype = v.attr("dtype");
  if (py::isinstance<py::dtype>(dtype)) return py::reinterpret_borrow<py::dtype>(dtype).kind() == 'O';
  return is_series(v.ptr()) && cells_as_objects(dtype, true);
}

std::optional<TruthRows> truth_rows(py::handle v) {
  TruthRows t;
  if (!is_series(v.ptr()) && !py::isinstance<py::array>(v)) {
    if (is_column(v.ptr())) return std::nullopt;  // another engine's column
    t.single = true;
    t.cells = borrow(v.ptr());
    t.state.push_back(static_cast<signed char>(truth_of(v.ptr())));
    return t;
  }
  py::object dtype = v.attr("dtype");
  py::object values;
  // pandas' or Arrow's numbers and Booleans with no missing cell: their values' truth, as numpy's.
  bool complete_numbers = is_series(v.ptr()) && !py::isinstance<py::dtype>(dtype) && vmr::has_attr(dtype, "numpy_dtype");
  if (complete_numbers) {
    const char kind = py::reinterpret_borrow<py::dtype>(dtype.attr("numpy_dtype")).kind();
    complete_numbers = std::string_view("biuf").find(kind) != std::string_view::npos && !py::cast<bool>(v.attr("hasnans"));
  }
  if (complete_numbers) {
    values = v.attr("to_numpy")(py::arg("dtype") = dtype.attr("numpy_dtype")).attr("astype")("bool");
  } else if (read_by_cells(v)) {
    values = is_series(v.ptr()) ? v.attr("to_numpy")(py::arg("dtype") = "object") : borrow(v.ptr());
  } else if (py::isinstance<py::dtype>(dtype)) {
    py::object numbers = is_series(v.ptr()) ? v.attr("to_numpy")() : borrow(v.ptr());
    values = numpy_module.get().attr("asarray")(numbers).attr("astype")("bool");
  } else {
    return std::nullopt;
  }
  py::array cells = py::array::ensure(values, py::array::c_style);
  if (!cells || cells.ndim() != 1) return std::nullopt;
  const Py_ssize_t n = cells.shape(0);
  t.state.resize(static_cast<size_t>(n));
  if (cells.dtype().kind() == 'b') {
    const auto* flags = static_cast<const bool*>(cells.data());
    for (Py_ssize_t i = 0; i < n; ++i) t.state[static_cast<size_t>(i)] = flags[i] ? 1 : 0;
  } else {
    auto* const* in = static_cast<PyObject* const*>(cells.data());
    for (Py_ssize_t i = 0; i < n; ++i) {
      py::object cell = borrow(in[i]);  // held across the cell's own __bool__
      t.state[static_cast<size_t>(i)] = static_cast<signed char>(truth_of(cell.ptr()));
    }
  }
  t.cells = cells;
  return t;
}

// AND, OR and XOR row by row as the scalar forms take each row's values, where a value's cells are
// read by cells; empty where the array module is to answer.
py::object by_rows(const char* fn, std::vector<py::object>& values) {
  bool any = false;
  for (const py::object& v : values) any = any || read_by_cells(v);
  if (!any) return py::object();
  line_up(values);
  std::vector<TruthRows> rows;
  Py_ssize_t n = -1;
  py::object labelled;
  for (const py::object& v : values) {
    std::optional<TruthRows> t = truth_rows(v);
    if (!t) return py::object();
    if (!t->single) {
      const auto len = static_cast<Py_ssize_t>(t->state.size());
      if (n >= 0 && len != n) return py::object();  // numpy's own error for shapes that differ
      n = len;
      if (!labelled && is_series(v.ptr())) labelled = v;
    }
    rows.push_back(std::move(*t));
  }
  const std::string_view op(fn);
  const bool is_xor = op == "logical_xor";
  const signed char stop = op == "logical_and" ? 0 : 1;  // AND stops at a false value, OR at a true one
  bool refusing = false;
  for (const TruthRows& t : rows)
    refusing = refusing || std::find(t.state.begin(), t.state.end(), static_cast<signed char>(-1)) != t.state.end();
  py::array_t<bool> out(n);
  bool* answer = out.mutable_data();
  if (!refusing) {
    // No cell refuses a truth value: the fold of each value in turn, in one pass per value.
    std::fill(answer, answer + n, is_xor ? false : stop == 0);
    for (const TruthRows& t : rows) {
      const signed char* st = t.state.data();
      if (t.single && is_xor) {
        if (st[0] == 1) std::transform(answer, answer + n, answer, [](bool b) { return !b; });
      } else if (t.single) {
        if (st[0] == stop) std::fill(answer, answer + n, stop == 1);
      } else if (is_xor) {
        for (Py_ssize_t i = 0; i < n; ++i) answer[i] ^= st[i] == 1;
      } else if (stop == 0) {
        for (Py_ssize_t i = 0; i < n; ++i) answer[i] = answer[i] && st[i] == 1;
      } else {
        for (Py_ssize_t i = 0; i < n; ++i) answer[i] = answer[i] || st[i] == 1;
      }
    }
  } else {
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (is_xor) {
        bool odd = false;
        for (const TruthRows& t : rows) {
          if (t.at(i) < 0) t.refuse(i);
          odd ^= t.at(i) == 1;
        }
        answer[i] = odd;
        continue;
      }
      bool stopped = false;
      for (const TruthRows& t : rows) {
        if (t.at(i) < 0) t.refuse(i);
        if (t.at(i) == stop) {
          stopped = true;
          break;
        }
      }
      answer[i] = stopped ? stop == 1 : stop == 0;
    }
  }
  if (!labelled) return out;
  // pandas' name for an answer of several columns: theirs where they share it.
  py::object name = labelled.attr("name");
  for (const py::object& v : values) {
    if (!is_series(v.ptr()) || name.is_none()) continue;
    py::object other = v.attr("name");
    const int same = other.is(name) ? 1 : PyObject_RichCompareBool(other.ptr(), name.ptr(), Py_EQ);
    if (same < 0) vmr::discard_ordinary_error();
    if (same != 1) name = py::none();
  }
  return pandas_series.get()(out, py::arg("index") = labelled.attr("index"), py::arg("name") = name,
                             py::arg("copy") = false);
}

py::object fold(const char* fn, std::vector<py::object> values) {
  if (py::object rows = by_rows(fn, values)) return rows;
  py::object module = array_module(values[0]);
  py::object f = module.attr(fn);
  for (py::object& v : values) v = as_truth_values(std::move(v));
  line_up(values);
  py::object result = values[0];
  for (size_t i = 1; i < values.size(); ++i) result = f(result, values[i]);
  return result;
}

py::object and_or(const Args& a, const char* fn) {
  std::vector<py::object> values = values_of(a, 2);
  if (values.empty()) vmr::raise(PyExc_IndexError, "tuple index out of range");
  if (values.size() == 1) return values[0];
  return fold(fn, std::move(values));
}

py::object host_cell(py::handle v, Py_ssize_t row, bool single);

// pandas' NaN-marked text type orders a missing cell below nothing (False), where the scalar form's
// ordering of a text and NaN refuses: the scalar form's refusal of the first such row.
void refuse_unordered_missing(const std::vector<py::object>& values, int op) {
  auto nan_marked = [](const py::object& v) {
    return is_series(v.ptr()) && std::string(py::str(v.attr("dtype"))) == "str";
  };
  if (!nan_marked(values[0]) && !nan_marked(values[1])) return;
  py::object missing[2];
  for (int k = 0; k < 2; ++k) {
    const py::object& v = values[static_cast<size_t>(k)];
    if (is_series(v.ptr())) missing[k] = v.attr("isna")().attr("to_numpy")(py::arg("dtype") = "bool");
    else if (!is_column(v.ptr())) missing[k] = py::bool_(is_missing_cell(v.ptr()));
    else return;  // numpy's own arrays: their comparison's rules
  }
  py::handle np = numpy_module.get();
  py::object rows = np.attr("flatnonzero")(np.attr("not_equal")(missing[0], missing[1]));
  if (py::len(rows) == 0) return;
  const Py_ssize_t i = py::cast<Py_ssize_t>(rows[py::int_(0)]);
  py::object x = host_cell(values[0], i, !is_series(values[0].ptr()));
  py::object y = host_cell(values[1], i, !is_series(values[1].ptr()));
  steal(PyObject_RichCompare(x.ptr(), y.ptr(), op));
}

// The rows of an operand that hold None: a pandas column of objects (pandas compares None as a
// missing cell, False, where the host's None equals None and orders with nothing), or a single None.
// Empty where the operand is neither.
std::vector<char> none_rows(const py::object& v, Py_ssize_t n) {
  if (v.is_none()) return std::vector<char>(static_cast<size_t>(n), 1);
  if (!is_series(v.ptr())) return {};
  py::object dtype = v.attr("dtype");
  if (!py::isinstance<py::dtype>(dtype) || py::reinterpret_borrow<py::dtype>(dtype).kind() != 'O') return {};
  py::array cells = py::array::ensure(v.attr("to_numpy")(), py::array::c_style);
  if (!cells || cells.ndim() != 1 || cells.shape(0) != n) return {};
  std::vector<char> rows(static_cast<size_t>(n));
  auto* const* in = static_cast<PyObject* const*>(cells.data());
  for (Py_ssize_t i = 0; i < n; ++i) rows[static_cast<size_t>(i)] = in[i] == Py_None;
  return rows;
}

template <int Op>
py::object compare_columns(const Args& a) {
  std::vector<py::object> values = values_of(a, 2);
  line_up(values);
  constexpr bool ordering = Op == Py_LT || Op == Py_LE || Op == Py_GT || Op == Py_GE;
  if (ordering) refuse_unordered_missing(values, Op);
  const Py_ssize_t n = is_series(values[0].ptr())   ? static_cast<Py_ssize_t>(py::len(values[0]))
                       : is_series(values[1].ptr()) ? static_cast<Py_ssize_t>(py::len(values[1]))
                                                    : -1;
  std::vector<char> none[2];
  if (n >= 0) none[0] = none_rows(values[0], n), none[1] = none_rows(values[1], n);
  if (ordering && n >= 0 && (!none[0].empty() || !none[1].empty())) {
    // The host's ordering of None refuses: the scalar form's error for the first such row.
    auto at = [&](int k, Py_ssize_t i) { return !none[k].empty() && none[k][static_cast<size_t>(i)]; };
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!at(0, i) && !at(1, i)) continue;
      py::object x = host_cell(values[0], i, !is_series(values[0].ptr()));
      py::object y = host_cell(values[1], i, !is_series(values[1].ptr()));
      steal(PyObject_RichCompare(x.ptr(), y.ptr(), Op));
    }
  }
  // None equals None in the host's equality, where pandas' says False.
  py::object result = steal(PyObject_RichCompare(values[0].ptr(), values[1].ptr(), Op));
  if (ordering || n < 0 || none[0].empty() || none[1].empty() || !is_series(result.ptr())) return result;
  py::array_t<bool> both(n);
  bool any = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    both.mutable_data()[i] = none[0][static_cast<size_t>(i)] && none[1][static_cast<size_t>(i)];
    any = any || both.mutable_data()[i];
  }
  if (!any) return result;
  return result.attr("mask")(both, py::bool_(Op == Py_EQ));
}

// ---- IFNA -------------------------------------------------------------------------------------

// A column for IFNA: anything with a dtype except a numpy scalar or 0-d array.
bool is_column(PyObject* v) {
  PyObject* dtype = PyObject_GetAttrString(v, "dtype");
  if (!dtype) {
    vmr::discard_ordinary_error();
    return false;
  }
  Py_DECREF(dtype);
  PyObject* ndim = PyObject_GetAttrString(v, "ndim");
  if (!ndim) {
    vmr::discard_ordinary_error();
    return true;
  }
  const long d = PyLong_Check(ndim) ? PyLong_AsLong(ndim) : 1;
  Py_DECREF(ndim);
  if (d == -1 && PyErr_Occurred()) vmr::rethrow();
  return d != 0;
}

// The fill, one value for every row or a column taken by position.
struct Fill {
  PyObject* single = nullptr;  // borrowed
  py::array cells;             // object cells, when the fill is a column
  py::array reals;             // float64 values, when the fill is a numeric column

  PyObject* at(Py_ssize_t i) const {
    return single ? single : static_cast<PyObject* const*>(cells.data())[i];
  }
};

char dtype_kind(py::handle arr) { return py::str(arr.attr("dtype").attr("kind")).cast<std::string>()[0]; }

py::array positional_values(py::handle column) {
  if (is_series(column.ptr())) return column.attr("to_numpy")();
  return numpy_module.get().attr("asarray")(column);
}

Fill make_fill(PyObject* fill, Py_ssize_t rows) {
  Fill f;
  if (!is_column(fill)) {
    f.single = fill;
    return f;
  }
  py::array values = positional_values(fill);
  if (values.ndim() != 1 || values.shape(0) != rows)
    vmr::raise(PyExc_ValueError, "IFNA needs one fill value or a fill column of %zd rows, got %zd rows", rows,
               values.ndim() == 1 ? static_cast<Py_ssize_t>(values.shape(0)) : static_cast<Py_ssize_t>(values.size()));
  const char kind = dtype_kind(values);
  if (kind == 'f' || kind == 'i' || kind == 'u') f.reals = vmr::checked_array(values, "float64", rows, "IFNA's fill");
  f.cells = values.attr("astype")("O");
  if (!(f.cells.flags() & py::array::c_style)) f.cells = numpy_module.get().attr("ascontiguousarray")(f.cells);
  return f;
}

bool is_plain_number(PyObject* v) { return PyFloat_CheckExact(v) || PyLong_CheckExact(v); }

// Missing entries of a float64 column replaced by a numeric fill; nullptr when the fill is not
// numeric (the result then is no longer a float column).
py::object fill_reals(const py::array& column, const Fill& fill) {
  double single = 0.0;
  if (fill.single) {
    if (!is_plain_number(fill.single)) return py::object();
    single = PyFloat_AsDouble(fill.single);
    if (single == -1.0 && PyErr_Occurred()) {
      vmr::discard_ordinary_error();
      return py::object();
    }
  } else if (!fill.reals) {
    return py::object();
  }
  auto in = vmr::checked_array_of<double>(column, "float64", fill.single ? -1 : fill.reals.shape(0), "IFNA's column");
  const Py_ssize_t n = in.shape(0);
  py::array_t<double> out(n);
  const double* src = in.data();
  double* dst = out.mutable_data();
  const double* fv = fill.single ? nullptr : static_cast<const double*>(fill.reals.data());
  vmr::without_lock_if(n, [&] {
    if (!fv) {
      for (Py_ssize_t i = 0; i < n; ++i) dst[i] = std::isnan(src[i]) ? single : src[i];
    } else {
      for (Py_ssize_t i = 0; i < n; ++i) dst[i] = std::isnan(src[i]) ? fv[i] : src[i];
    }
  });
  return out;
}

// Missing cells of an object column replaced; `all_text` tells whether every cell of the result
// is a text or missing (so a "string" column can stay one).
py::array fill_cells(const py::array& cells, const Fill& fill, bool& all_text) {
  const Py_ssize_t n = cells.shape(0);
  py::array out = vmr::new_object_array(n);
  PyObject* const* src = static_cast<PyObject* const*>(cells.data());
  PyObject** dst = static_cast<PyObject**>(out.mutable_data());
  all_text = true;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Held first: telling a missing cell may run code of pandas or of the cell.
    PyObject* v = Py_NewRef(src[i]);
    if (is_missing_cell(v)) Py_SETREF(v, Py_NewRef(fill.at(i)));
    dst[i] = v;
    if (all_text && !PyUnicode_Check(v) && !is_missing_cell(v)) all_text = false;
  }
  return out;
}

// The cells of `column` as `rows` host objects; whatever its conversion gave is checked first.
py::array object_cells(py::handle column, Py_ssize_t rows) {
  py::object cells = is_series(column.ptr()) ? column.attr("to_numpy")("O") : column.attr("astype")("O");
  return vmr::checked_array(cells, "O", rows, "IFNA's column");
}

py::object series(py::handle values, py::handle index, py::handle name) {
  return pandas_series.get()(values, py::arg("index") = index, py::arg("name") = name, py::arg("copy") = false);
}

py::object ifna_series(py::handle df, PyObject* fill_arg) {
  const Py_ssize_t rows = py::len(df);
  Fill fill = make_fill(fill_arg, rows);
  py::object index = df.attr("index"), name = df.attr("name");
  py::object dtype = df.attr("dtype");
  const std::string dtype_text = py::str(dtype);
  const bool pandas_text = dtype_text == "str" || dtype_text.rfind("string", 0) == 0;  // "str": NaN-marked
  const bool text_column = dtype_text == "object" || pandas_text;
  // A missing fill changes nothing.
  if (fill.single && is_missing_cell(fill.single)) return df.attr("copy")();
  if (dtype_text == "float64") {
    py::object reals = fill_reals(df.attr("to_numpy")(), fill);
    if (reals) return series(reals, index, name);
  }
  if (text_column || dtype_text == "float64") {
    bool all_text = false;
    py::array cells = fill_cells(object_cells(df, rows), fill, all_text);
    py::object result = series(cells, index, name);
    if (pandas_text && all_text) result = result.attr("astype")(dtype);
    return result;
  }
  // Numbers, booleans, dates, categories: no empty texts, pandas' own fill by position.
  if (fill.single) return df.attr("fillna")(py::handle(fill.single));
  return df.attr("fillna")(series(fill.cells, index, py::none()));
}

py::object ifna_array(py::handle df, PyObject* fill_arg) {
  py::array arr = py::reinterpret_borrow<py::array>(df);
  if (arr.ndim() != 1) arr = arr.attr("ravel")();
  Fill fill = make_fill(fill_arg, arr.shape(0));
  const char kind = dtype_kind(arr);
  const bool missing_fill = fill.single && is_missing_cell(fill.single);
  if (kind == 'i' || kind == 'u' || kind == 'b' || (missing_fill && kind != 'O' && kind != 'U'))
    return arr.attr("copy")();
  if (kind == 'f') {
    py::object reals = fill_reals(arr, fill);
    if (reals) return reals;
  }
  bool all_text = false;
  return fill_cells(object_cells(arr, arr.shape(0)), fill, all_text);
}

// A single value stands for every row: kept with its own type, or the fill where it is missing.
py::object ifna_single(PyObject* value, PyObject* fill, Py_ssize_t rows) {
  PyObject* chosen = is_missing_cell(value) ? fill : value;
  if (is_column(chosen)) {
    if (is_series(chosen)) return borrow(chosen).attr("copy")();
    py::array values = positional_values(chosen);
    return series(values, pandas_range_index.get()(values.shape(0)), py::none());
  }
  py::object index = pandas_range_index.get()(rows);
  if (is_column(fill) && is_series(fill)) index = borrow(fill).attr("index");
  return pandas_series.get()(py::handle(chosen), py::arg("index") = index);
}

// numpy.where of a test of numpy Booleans between two texts: an array of fixed-width texts as wide
// as the longer text (one code point for two empty ones), each row's text copied in. An empty
// object where numpy itself is to answer (other tests, other values, a Series of a subclass).
py::object texts_where(py::handle test, py::handle yes, py::handle no) {
  if (!PyUnicode_CheckExact(yes.ptr()) || !PyUnicode_CheckExact(no.ptr())) return py::object();
  py::object values;
  if (py::isinstance<py::array>(test)) {
    values = borrow(test.ptr());
  } else if (Py_IS_TYPE(test.ptr(), reinterpret_cast<PyTypeObject*>(pandas_series.get().ptr()))) {
    // numpy's own Booleans only: pandas' and Arrow's may hold missing cells, which numpy reads otherwise.
    py::object dtype = borrow(test.ptr()).attr("dtype");
    if (!py::isinstance<py::dtype>(dtype) || py::reinterpret_borrow<py::dtype>(dtype).kind() != 'b') return py::object();
    values = borrow(test.ptr()).attr("to_numpy")();
  } else {
    return py::object();
  }
  if (!py::isinstance<py::array>(values)) return py::object();
  auto tests = py::reinterpret_borrow<py::array>(values);
  if (tests.ndim() != 1 || tests.dtype().kind() != 'b' || tests.itemsize() != 1) return py::object();
  const Py_ssize_t width = std::max<Py_ssize_t>({PyUnicode_GET_LENGTH(yes.ptr()), PyUnicode_GET_LENGTH(no.ptr()), 1});
  std::vector<Py_UCS4> yes_points(static_cast<size_t>(width), 0), no_points(static_cast<size_t>(width), 0);
  if (!PyUnicode_AsUCS4(yes.ptr(), yes_points.data(), width, 0) || !PyUnicode_AsUCS4(no.ptr(), no_points.data(), width, 0))
    vmr::rethrow();
  const Py_ssize_t n = tests.shape(0);
  const Py_ssize_t stride = tests.strides(0);
  py::array out(py::dtype("<U" + std::to_string(width)), std::vector<Py_ssize_t>{n});
  const auto* flags = static_cast<const char*>(tests.data());
  auto* cells = static_cast<char*>(out.mutable_data());
  const size_t bytes = static_cast<size_t>(width) * sizeof(Py_UCS4);
  vmr::without_lock_if(n, [&] {
    for (Py_ssize_t i = 0; i < n; ++i)
      std::memcpy(cells + static_cast<size_t>(i) * bytes, flags[i * stride] ? yes_points.data() : no_points.data(), bytes);
  });
  return out;
}

}  // namespace

py::object if_fast(const Args& a) {
  // A test of pandas' or Arrow's types by each cell's truth value, as the scalar form takes it
  // (pandas' NA refused: numpy's where read it as NaN, true).
  py::object test = as_truth_values(borrow(a[2].ptr()), true);
  // Two texts between which numpy's where converts each row's pick; copied here, the same array.
  py::object texts = texts_where(test, a[3], a[4]);
  return texts ? texts : numpy_module.get().attr("where")(test, a[3], a[4]);
}
py::object and_fast(const Args& a) { return and_or(a, "logical_and"); }
py::object or_fast(const Args& a) { return and_or(a, "logical_or"); }

py::object xor_fast(const Args& a) {
  std::vector<py::object> values = values_of(a, 2);
  if (values.size() < 2) vmr::raise(PyExc_NotImplementedError, "XOR needs at least 2 arguments");
  return fold("logical_xor", std::move(values));
}

py::object not_fast(const Args& a) {
  return array_module(a[2]).attr("logical_not")(as_truth_values(borrow(a[2].ptr()), true));
}

py::object islogical_fast(const Args& a) {
  PyObject* x = a[2].ptr();
  PyObject* dtype = PyObject_GetAttrString(x, "dtype");
  if (!dtype) {
    vmr::discard_ordinary_error();
    dtype = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(x)));
  }
  py::object d = steal(dtype);
  int eq = PyObject_RichCompareBool(dtype, reinterpret_cast<PyObject*>(&PyBool_Type), Py_EQ);
  if (eq < 0) vmr::rethrow();
  // pandas' nullable and Arrow Booleans hold the host's truth values (or gaps) as numpy's do.
  if (!eq && !PyType_Check(dtype) && vmr::has_attr(d, "numpy_dtype")) {
    eq = PyObject_RichCompareBool(py::object(d.attr("numpy_dtype")).ptr(), reinterpret_cast<PyObject*>(&PyBool_Type), Py_EQ);
    if (eq < 0) vmr::rethrow();
  }
  return borrow(eq ? Py_True : Py_False);
}

namespace {

// A row's value of a column lined up by position (or the single value), as the host number the
// scalar form is given.
py::object host_cell(py::handle v, Py_ssize_t row, bool single) {
  py::object cell = single ? borrow(v.ptr()) : is_series(v.ptr()) ? v.attr("iloc")[py::int_(row)] : v[py::int_(row)];
  if (vmr::is_instance(cell, numpy_module.get().attr("generic"))) return cell.attr("item")();
  return cell;
}

// The host's remainder refuses a zero divisor (ZeroDivisionError; a text's formatting its own
// error) where the column type's operator answers one (numpy 0, pandas NaN, so False): the
// scalar form's refusal of the first such row is the column form's. Rows the scalar form answers
// (a missing cell of pandas' own, whose remainder is missing) keep the column's answer.
void refuse_zero_divisors(py::handle col, py::handle nth) {
  const bool col_single = !is_column(col.ptr()), nth_single = !is_column(nth.ptr());
  if (!nth_single && !is_series(nth.ptr()) && !py::isinstance<py::array>(nth)) return;  // another engine's column
  if (!col_single && !is_series(col.ptr()) && !py::isinstance<py::array>(col)) return;
  py::object zero = py::int_(0);
  py::object rows;
  if (nth_single) {
    const int is_zero = PyObject_RichCompareBool(nth.ptr(), zero.ptr(), Py_EQ);
    if (is_zero < 0) {
      vmr::discard_ordinary_error();
      return;
    }
    if (!is_zero) return;
    const Py_ssize_t n = col_single ? 1 : PyObject_Length(col.ptr());
    if (n < 0) vmr::rethrow();
    rows = numpy_module.get().attr("arange")(n);
  } else {
    py::object equal = steal(PyObject_RichCompare(nth.ptr(), zero.ptr(), Py_EQ));
    if (is_series(equal.ptr())) equal = equal.attr("to_numpy")(py::arg("dtype") = "bool", py::arg("na_value") = false);
    rows = numpy_module.get().attr("flatnonzero")(numpy_module.get().attr("asarray")(equal, py::arg("dtype") = "bool"));
  }
  for (py::handle row : rows) {
    const Py_ssize_t i = row.cast<Py_ssize_t>();
    PyObject* rem = PyNumber_Remainder(host_cell(col, i, col_single).ptr(), host_cell(nth, i, nth_single).ptr());
    if (!rem) vmr::rethrow();
    Py_DECREF(rem);
    if (col_single && nth_single) return;
  }
}

}  // namespace

// Arrow's numbers and Booleans as pandas' nullable ones, whose remainder Arrow does not implement
// ("mod not implemented"): the same cells, a missing one missing.
py::object remainder_operand(py::object v) {
  if (!is_series(v.ptr())) return v;
  py::object dtype = v.attr("dtype");
  if (!vmr::has_attr(dtype, "pyarrow_dtype") || !vmr::has_attr(dtype, "numpy_dtype")) return v;
  const char kind = py::reinterpret_borrow<py::dtype>(dtype.attr("numpy_dtype")).kind();
  const char* nullable = kind == 'b'   ? "boolean"
                         : kind == 'i' ? "Int64"
                         : kind == 'u' ? "UInt64"
                         : kind == 'f' ? "Float64"
                                       : nullptr;
  return nullable ? v.attr("astype")(nullable) : v;
}

py::object is_nth_element_fast(const Args& a) {
  std::vector<py::object> values = values_of(a, 2);
  line_up(values);
  refuse_zero_divisors(values[0], values[1]);
  // None among objects, which pandas' remainder answers NaN (so False): the host's refusal.
  const Py_ssize_t n = is_series(values[0].ptr())   ? static_cast<Py_ssize_t>(py::len(values[0]))
                       : is_series(values[1].ptr()) ? static_cast<Py_ssize_t>(py::len(values[1]))
                                                    : -1;
  if (n >= 0) {
    const std::vector<char> none[2] = {none_rows(values[0], n), none_rows(values[1], n)};
    for (Py_ssize_t i = 0; i < n && (!none[0].empty() || !none[1].empty()); ++i) {
      if (!(!none[0].empty() && none[0][static_cast<size_t>(i)]) && !(!none[1].empty() && none[1][static_cast<size_t>(i)]))
        continue;
      py::object x = host_cell(values[0], i, !is_series(values[0].ptr()));
      py::object y = host_cell(values[1], i, !is_series(values[1].ptr()));
      steal(PyNumber_Remainder(x.ptr(), y.ptr()));
      break;  // the host answers this None (a None on the right of a text's formatting)
    }
  }
  for (py::object& v : values) v = remainder_operand(std::move(v));
  py::object rem = steal(PyNumber_Remainder(values[0].ptr(), values[1].ptr()));
  return steal(PyObject_RichCompare(rem.ptr(), py::int_(0).ptr(), Py_EQ));
}

py::object na_fast(const Args&) { return numpy_module.get().attr("nan"); }
py::object true_fast(const Args&) { return borrow(Py_True); }
py::object false_fast(const Args&) { return borrow(Py_False); }

py::object is_equal_fast(const Args& a) { return compare_columns<Py_EQ>(a); }
py::object is_unequal_fast(const Args& a) { return compare_columns<Py_NE>(a); }
py::object is_lt_or_eq_fast(const Args& a) { return compare_columns<Py_LE>(a); }
py::object is_gt_or_eq_fast(const Args& a) { return compare_columns<Py_GE>(a); }
py::object is_greater_than_fast(const Args& a) { return compare_columns<Py_GT>(a); }
py::object is_less_than_fast(const Args& a) { return compare_columns<Py_LT>(a); }

py::object ifna_fast(const Args& a) {
  PyObject* df = a[2].ptr();
  PyObject* fill = a[3].ptr();
  if (!is_column(df)) {
    const Py_ssize_t rows = PyNumber_AsSsize_t(a[1].ptr(), PyExc_OverflowError);
    if (rows == -1 && PyErr_Occurred()) vmr::rethrow();
    return ifna_single(df, fill, rows);
  }
  if (is_series(df)) return ifna_series(a[2], fill);
  if (py::isinstance<py::array>(a[2])) return ifna_array(a[2], fill);
  // Dask, pandas-on-Spark, cuDF: the engine's own fill.
  return borrow(df).attr("fillna")(py::handle(fill));
}

}  // namespace wrangle2::logic
