// Read-only views of the numpy buffers behind columns (an ndarray, or the ndarray behind a pandas
// Series), the choice of array module for a column (numpy or CuPy), and checked conversions of
// objects handed in from outside into arrays the C++ loops can read.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <optional>

#include "velmoracore/support/interop/py.hpp"

namespace vmr {

py::handle numpy();

bool is_ndarray(py::handle v);
// An instance of pandas.Series (subclasses included).
bool is_pandas_series(py::handle v);

// The Series pandas.Series(values, index=index, name=name, dtype=values.dtype, copy=False) gives,
// for a one-dimensional ndarray or pandas extension array `values` as long as `index`: built
// straight from its block manager, which skips the constructor's checks and conversions (half of
// a column form's fixed cost on small columns).
py::object series_of_values(py::handle values, py::handle index, py::handle name);

// A one-dimensional numpy buffer of a column.
struct Buffer {
  py::object owner;  // keeps the memory alive
  const char* data = nullptr;
  Py_ssize_t stride = 0;
  Py_ssize_t size = 0;
  char kind = 0;     // numpy's dtype kind: 'f', 'i', 'u', 'b', 'O', ...
  int itemsize = 0;

  PyObject* object_at(Py_ssize_t i) const { return *reinterpret_cast<PyObject* const*>(data + i * stride); }
  // For kinds 'f', 'i', 'u' and 'b' of the usual widths (see numeric()).
  double real_at(Py_ssize_t i) const;
  bool numeric() const;
};

// The buffer of `col` when it is a one-dimensional native-order ndarray or a pandas Series backed
// by one; nothing for every other kind of column (Dask, pandas-on-Spark, extension arrays, ...).
std::optional<Buffer> buffer_of(py::handle col);
std::optional<Buffer> buffer_of_array(py::handle arr);

// The values and the missing cells' mask behind a pandas Series of a nullable (masked) dtype such
// as Int64, as pandas keeps them: the values under a missing cell are any. Nothing for any other
// column, or where the pandas at hand keeps them otherwise (the caller then takes the public way).
struct MaskedBuffers {
  Buffer values;  // of the dtype's numpy_dtype
  Buffer mask;    // Booleans, true at a missing cell
};
std::optional<MaskedBuffers> masked_buffers_of(py::handle col);

// The array module for a column: CuPy when the column's class comes from the cudf or cupy package
// and CuPy can be imported, numpy otherwise.
bool from_gpu_package(py::handle col);
py::handle array_module(py::handle col);
// Two operands: CuPy only when both come from those packages.
py::handle array_module(py::handle a, py::handle b);

// A contiguous one-dimensional array of `dtype` holding exactly `n` elements (any number when `n`
// is negative), made by numpy from `values` (what a column's to_numpy() gave). Anything else (not
// array-like, another shape or length) is refused with numpy's error, or TypeError or ValueError
// naming `what`: the caller never reads past the end of what it was given.
py::array checked_array(py::handle values, const char* dtype, Py_ssize_t n, const char* what);

template <class T>
py::array_t<T> checked_array_of(py::handle values, const char* dtype, Py_ssize_t n, const char* what) {
  return py::reinterpret_borrow<py::array_t<T>>(checked_array(values, dtype, n, what));
}

// Rows of a column form asked for by a caller's count: the count as a length, refused with the
// host's own errors (TypeError for a non-integer, MemoryError for more rows than the process can
// hold cells of `cell_size` bytes); a negative count is no rows, as range() of it.
Py_ssize_t checked_row_count(py::handle row_count, size_t cell_size);

}  // namespace vmr
