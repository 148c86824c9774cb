// What the math formulas share: calling host functions, lining two operands up by position, and
// the numpy buffer views and array-module choice of the support code for the loops that replace
// multi-step numpy chains.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <optional>

#include "velmoracore/support/data/columns.hpp"
#include "velmoracore/support/interop/function.hpp"

namespace wrangle2::math {

using vmr::numpy;

// Throws the error the interpreter holds when `result` is null; otherwise owns it.
inline py::object own(PyObject* result) {
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}
inline py::object call(py::handle fn, py::handle a) { return own(PyObject_CallOneArg(fn.ptr(), a.ptr())); }
py::object call(py::handle fn, py::handle a, py::handle b);
bool truth(py::handle v);

using vmr::array_module;
using vmr::from_gpu_package;
using vmr::is_ndarray;
using vmr::is_pandas_series;

// Two operands of one element-wise call. When both are pandas Series of the same length whose
// labels differ, one of them is a single value widened to 0 .. n-1 beside a frame column that was
// filtered or sampled: pandas would line them up by label and lose every row. The widened one (or,
// when neither is, the second) is then handed on as its values, so rows meet by position and the
// result keeps the frame column's labels.
void line_up_by_position(py::object& a, py::object& b);

using vmr::Buffer;
using vmr::buffer_of;
using vmr::buffer_of_array;

py::array_t<double> new_doubles(Py_ssize_t n);

// Exact results (integer powers, fractions rounded to many digits) are bounded: a cell value must
// not make the process build a number of unbounded size. 2**20 bits is some 315,000 decimal digits.
constexpr long long kMaxExactBits = 1LL << 20;

// Refuses (OverflowError naming `formula`) a host power base ** exponent whose exact result would
// pass the bound: an int or a fraction raised to a whole exponent (an int, or a fraction whose
// denominator is 1).
void check_power(py::handle base, py::handle exponent, const char* formula = "POWER");
// The same for each pair of cells that numpy's power of `col` and `p` hands to the host's power:
// the cells of object columns, and single values numpy keeps as host objects (fractions).
void check_power_cells(py::handle col, py::handle p, const char* formula = "POWER");
// Refuses (OverflowError naming `formula`) a host product a * b of exact numbers (ints and
// fractions) whose result would pass the bound, for single values and for each pair of cells of
// object columns that numpy and pandas multiply with the host's product.
void check_product(py::handle a, py::handle b, const char* formula);
// The same for the host's own power base ** exponent, single values or columns (which pandas
// lines up by label).
void check_host_power(py::handle base, py::handle exponent);

// The decimals to hand numpy's round for `d`: numpy scales by 10 ** |d| made one factor at a time,
// infinite from 309 on, so a count past 400 (however large: numpy reads a C int) gives the answer
// of 400 and is handed on as 400; any other `d` as it is.
py::object numpy_decimals(py::handle d);

// The host's float() of a text or any other value, as numpy reads an object cell as a float:
// None is NaN. Plain ASCII number texts are read without making a float object.
double cell_to_double(PyObject* v);

}  // namespace wrangle2::math
