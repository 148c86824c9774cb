#include "helpers.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "velmoracore/support/data/arrays.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace wrangle2 {
namespace {

constinit vmr::Import pandas_module{"pandas"};
constinit vmr::Import builtin_str{"builtins", "str"};
constinit vmr::Import builtin_range{"builtins", "range"};

bool truthy(py::handle v) {
  int t = PyObject_IsTrue(v.ptr());
  if (t < 0) vmr::rethrow();
  return t != 0;
}

bool is_text(py::handle v, std::string_view text) {
  if (!PyUnicode_Check(v.ptr())) return false;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(v.ptr(), &size);
  if (!utf8) vmr::rethrow();
  return std::string_view(utf8, static_cast<size_t>(size)) == text;
}

py::object range_index(py::handle pdx, Py_ssize_t length) { return pdx.attr("RangeIndex")(length); }

py::object series_of(py::handle pdx, py::object values, Py_ssize_t length) {
  return pdx.attr("Series")(std::move(values), py::arg("index") = range_index(pdx, length), py::arg("copy") = false);
}

// A single value widened to `length` rows without going through the Series constructor's own
// conversion, for the element types the column forms ask for most. Gives an empty object where
// the general constructor must decide.
py::object widen_directly(py::handle pdx, Py_ssize_t length, py::handle dtype, py::handle value) {
  PyObject* v = value.ptr();
  const bool to_text = !truthy(dtype);
  if (to_text && PyUnicode_CheckExact(v)) {
    // In the type pandas gives texts (objects, or its own text dtype where that is its default).
    return pdx.attr("Series")(vmr::object_array_filled(length, value), py::arg("index") = range_index(pdx, length),
                              py::arg("dtype") = builtin_str.get(), py::arg("copy") = false);
  }
  if (to_text) return py::object();
  if (is_text(dtype, "float") && (PyFloat_CheckExact(v) || PyLong_CheckExact(v))) {
    const double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) {
      vmr::discard_ordinary_error();  // an integer too large for a double: the constructor says so in its own words
      return py::object();
    }
    py::array_t<double> column(length);
    column.attr("fill")(py::float_(d));  // numpy's own fill is the fastest store loop for large columns
    return series_of(pdx, column, length);
  }
  if (is_text(dtype, "int") && PyLong_CheckExact(v)) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow || (n == -1 && PyErr_Occurred())) {
      vmr::discard_ordinary_error();
      return py::object();
    }
    py::array_t<std::int64_t> column(length);
    column.attr("fill")(py::int_(n));
    return series_of(pdx, column, length);
  }
  return py::object();
}

}  // namespace

// Turns an argument of a column form into a column: a column (anything with a dtype) passes
// through, converted to dates when a date type is asked for; a single value is widened to
// `length` rows labelled 0 .. length - 1.
py::object get_column(py::handle pdx, py::handle length, py::handle dtype, py::handle value) {
  bool is_column = false;
  try {
    py::object probe = value.attr("dtype");
    is_column = true;
    if (truthy(dtype) && truthy(dtype.attr("startswith")("datetime"))) return pdx.attr("to_datetime")(value);
    return py::reinterpret_borrow<py::object>(value);
  } catch (py::error_already_set& e) {
    if (!vmr::is_ordinary_error(e)) throw;
  }
  py::object element_type = truthy(dtype) ? py::reinterpret_borrow<py::object>(dtype)
                                          : py::reinterpret_borrow<py::object>(builtin_str.get());
  if (is_column) {
    // The column as it stands could not be taken: build the Series from its values by position,
    // so a column whose labels are not 0 .. length - 1 keeps its values.
    py::object values = vmr::has_attr(value, "to_numpy") ? value.attr("to_numpy")() : py::reinterpret_borrow<py::object>(value);
    py::object name = py::none();
    if (vmr::has_attr(value, "name")) name = value.attr("name");
    return pdx.attr("Series")(values, py::arg("dtype") = element_type,
                              py::arg("index") = builtin_range.get()(length),
                              py::arg("name") = name);
  }
  if (PyLong_CheckExact(length.ptr())) {
    const Py_ssize_t n = PyLong_AsSsize_t(length.ptr());
    if (n >= 0) {
      py::object widened = widen_directly(pdx, n, dtype, value);
      if (widened) return widened;
    } else if (PyErr_Occurred()) {
      vmr::discard_ordinary_error();
    }
  }
  return pdx.attr("Series")(value, py::arg("dtype") = element_type,
                            py::arg("index") = builtin_range.get()(length));
}

py::object get_column_n(py::handle, py::handle, py::handle value) { return py::reinterpret_borrow<py::object>(value); }

py::object get_pdx(py::handle) { return py::reinterpret_borrow<py::object>(pandas_module.get()); }

}  // namespace wrangle2
