/*
 * Reads numpy arrays and pandas columns as raw memory, picks numpy or CuPy for a column, and
 * checks converted arrays and row counts before they are used. buffer_of reduces a column to a
 * numpy array and masked_buffers_of finds a values array and a mask array; both leave the layout
 * checks to buffer_of_array. An empty optional means the column has another layout, while a
 * failing Python call surfaces as an exception. A Buffer holds a reference to its array, and its
 * numeric() has to be true before real_at() can read cells.
 */
#include "velmoracore/support/data/columns.hpp"

#include <limits>
#include <string_view>

#include "velmoracore/support/data/missing.hpp"
#include "velmoracore/support/interop/engine_parts.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace vmr {
namespace {

constinit Import numpy_module{"numpy"};
constinit Import numpy_asarray{"numpy", "asarray"};
constinit Import cupy_module{"cupy", nullptr, Need::optional};
constinit Import pandas_series{"pandas", "Series"};
constinit Import pandas_na_value{"pandas", "NA"};

bool starts_gpu(std::string_view s) { return s.starts_with("cudf") || s.starts_with("cupy"); }

// The view points into UTF-8 text cached inside the str object, so it is valid only while `text`
// lives. A string with lone surrogates cannot be encoded and raises.
std::string_view utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (!utf8) rethrow();
  return {utf8, static_cast<size_t>(size)};
}

// Takes over a new reference from the C API; null means a Python error is already set, which is
// raised as a C++ exception.
py::object own(PyObject* result) {
  if (!result) rethrow();
  return py::reinterpret_steal<py::object>(result);
}

// Falls back to numpy both when the optional import yields a null handle and when it fails with an
// ordinary error; other errors go on to the caller.
py::handle cupy_or_numpy() {
  try {
    if (py::handle cupy = cupy_module.get_optional()) return cupy;
  } catch (py::error_already_set& e) {
    // Any failure to import CuPy (no device, broken install) means numpy.
    if (!vmr::is_ordinary_error(e)) throw;
  }
  return numpy();
}

}  // namespace

py::handle numpy() { return numpy_module.get(); }

PyObject* pandas_na() { return pandas_na_value.ptr(); }

bool is_ndarray(py::handle v) { return py::isinstance<py::array>(v); }

// Subclasses of Series count too, unlike the exact type test in view_arrow_text. The check can run
// Python code, so -1 has to be told apart from a plain no.
bool is_pandas_series(py::handle v) {
  const int r = PyObject_IsInstance(v.ptr(), pandas_series.ptr());
  if (r < 0) rethrow();
  return r != 0;
}

py::object series_of_values(py::handle values, py::handle index, py::handle name) {
  return engine_parts::pandas_series_of(values, index, name);
}

// Half and extended precision floats are refused here because real_at takes any float that is not
// 8 bytes wide for a 4-byte one.
bool Buffer::numeric() const {
  switch (kind) {
    case 'f': return itemsize == 8 || itemsize == 4;
    case 'i': case 'u': return itemsize == 1 || itemsize == 2 || itemsize == 4 || itemsize == 8;
    case 'b': return itemsize == 1;
    default: return false;
  }
}

// Requires numeric() and 0 <= i < size: a kind not listed would be read as an unsigned integer.
// 64-bit integers beyond 2^53 are rounded, so 9007199254740993 comes back as 9007199254740992.
double Buffer::real_at(Py_ssize_t i) const {
  // The stride is in bytes and may be negative: in a reversed int64 array `data` is the last
  // element in memory and the stride is -8, so row 2 lies at data - 16.
  const char* p = data + i * stride;
  switch (kind) {
    case 'f': return itemsize == 8 ? *reinterpret_cast<const double*>(p) : *reinterpret_cast<const float*>(p);
    case 'b': return *reinterpret_cast<const bool*>(p) ? 1.0 : 0.0;
    case 'i':
      switch (itemsize) {
        case 1: return *reinterpret_cast<const std::int8_t*>(p);
        case 2: return *reinterpret_cast<const std::int16_t*>(p);
        case 4: return *reinterpret_cast<const std::int32_t*>(p);
        default: return static_cast<double>(*reinterpret_cast<const std::int64_t*>(p));
      }
    default:
      switch (itemsize) {
        case 1: return *reinterpret_cast<const std::uint8_t*>(p);
        case 2: return *reinterpret_cast<const std::uint16_t*>(p);
        case 4: return *reinterpret_cast<const std::uint32_t*>(p);
        default: return static_cast<double>(*reinterpret_cast<const std::uint64_t*>(p));
      }
  }
}

std::optional<Buffer> buffer_of_array(py::handle obj) {
  if (!is_ndarray(obj)) return std::nullopt;
  auto arr = py::reinterpret_borrow<py::array>(obj);
  if (arr.ndim() != 1) return std::nullopt;
  py::dtype dt = arr.dtype();
  if (dt.byteorder() == '>') return std::nullopt;  // the machines this runs on are little-endian
  Buffer b;
  b.kind = dt.kind();
  b.itemsize = static_cast<int>(dt.itemsize());
  b.data = static_cast<const char*>(arr.data());
  b.stride = arr.strides(0);
  b.size = arr.shape(0);
  // The reference keeps the memory behind `data` alive; it is moved last because the lines above
  // still read `arr`.
  b.owner = std::move(arr);
  return b;
}

std::optional<Buffer> buffer_of(py::handle col) {
  if (is_ndarray(col)) return buffer_of_array(col);
  if (!is_pandas_series(col)) return std::nullopt;
  py::object dtype = col.attr("dtype");
  if (!py::isinstance<py::dtype>(dtype)) return std::nullopt;  // an extension type: pandas decides
  // `values` may be a temporary array, which lives on through the Buffer's owner.
  return buffer_of_array(col.attr("values"));
}

std::optional<MaskedBuffers> masked_buffers_of(py::handle col) {
  if (!is_pandas_series(col)) return std::nullopt;
  py::object dtype = col.attr("dtype");
  // An Arrow-backed dtype can offer `numpy_dtype` as well, so having `pyarrow_dtype` rules it out.
  if (py::isinstance<py::dtype>(dtype) || !has_attr(dtype, "numpy_dtype") || has_attr(dtype, "pyarrow_dtype"))
    return std::nullopt;
  py::object array = col.attr("array");
  // pandas' masked arrays keep both in `_data` and `_mask`; checked here, the one place they are read.
  if (!has_attr(array, "_data") || !has_attr(array, "_mask")) return std::nullopt;
  std::optional<Buffer> values = buffer_of_array(array.attr("_data")), mask = buffer_of_array(array.attr("_mask"));
  if (!values || !mask || mask->kind != 'b' || mask->itemsize != 1) return std::nullopt;
  const Py_ssize_t n = py::len(col);
  // Equal lengths let one row number index both the values and the mask.
  if (values->size != n || mask->size != n) return std::nullopt;
  const auto want = py::reinterpret_borrow<py::dtype>(dtype.attr("numpy_dtype"));
  // Values stored in another type than the dtype declares are turned down, so the Buffer's kind
  // and itemsize agree with the column's dtype.
  if (!py::reinterpret_borrow<py::dtype>(values->owner.attr("dtype")).equal(want)) return std::nullopt;
  return MaskedBuffers{std::move(*values), std::move(*mask)};
}

bool from_gpu_package(py::handle col) {
  PyObject* obj = col.ptr();
  // The common cases, without looking at the class's names.
  if (PyFloat_CheckExact(obj) || PyLong_CheckExact(obj) || PyUnicode_CheckExact(obj) || obj == Py_None ||
      is_ndarray(col) || is_pandas_series(col))
    return false;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  py::object module = own(PyObject_GetAttrString(type, "__module__"));
  if (!PyUnicode_Check(module.ptr())) return false;
  std::string_view m = utf8_of(module.ptr());
  if (m.size() >= 4) return starts_gpu(m);
  // A module name shorter than the prefixes: the prefix may run on into ".ClassName".
  py::object qualname = own(PyObject_GetAttrString(type, "__qualname__"));
  if (!PyUnicode_Check(qualname.ptr())) return false;
  std::string full(m);
  full += '.';
  full += utf8_of(qualname.ptr());
  return starts_gpu(full);
}

py::handle array_module(py::handle col) { return from_gpu_package(col) ? cupy_or_numpy() : numpy(); }

// Both inputs must come from a GPU package; a mixed pair is handled by numpy.
py::handle array_module(py::handle a, py::handle b) {
  return from_gpu_package(a) && from_gpu_package(b) ? cupy_or_numpy() : numpy();
}

// Converts to `dtype` and returns a one-dimensional, C-contiguous array; a negative `n` accepts
// any length.
py::array checked_array(py::handle values, const char* dtype, Py_ssize_t n, const char* what) {
  py::object converted = numpy_asarray.get()(values, py::arg("dtype") = dtype);
  if (!is_ndarray(converted)) raise(PyExc_TypeError, "%s: the column's values are no array", what);
  auto arr = py::reinterpret_borrow<py::array>(converted);
  if (arr.ndim() != 1 || (n >= 0 && arr.shape(0) != n))
    raise(PyExc_ValueError, "%s: the column's values are not %zd rows (got an array of shape %R)", what, n,
          arr.attr("shape").ptr());
  // A stepped view such as a[::2] is copied, so that callers can walk the data without strides.
  if (!(arr.flags() & py::array::c_style)) arr = numpy().attr("ascontiguousarray")(arr);
  return arr;
}

Py_ssize_t checked_row_count(py::handle row_count, size_t cell_size) {
  // Accepts whatever Python takes as an index, numpy integers included, and raises TypeError for a
  // float such as 3.0.
  PyObject* index = PyNumber_Index(row_count.ptr());
  if (!index) rethrow();
  py::object owned = py::reinterpret_steal<py::object>(index);
  const Py_ssize_t n = PyLong_AsSsize_t(index);
  // -1 is also a legitimate value, so only a pending error marks a failure. `owned` keeps the
  // integer alive for the message below.
  if (n == -1 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) rethrow();
    PyErr_Clear();
    raise(PyExc_MemoryError, "cannot make %R rows: the count is too large", index);
  }
  if (n < 0) return 0;  // as range() of it: no rows
  // Dividing the limit avoids the overflow that n * cell_size could cause: with 8-byte cells up to
  // 1152921504606846975 rows pass. A cell size of 0 counts as 1 to avoid dividing by zero.
  if (static_cast<size_t>(n) > static_cast<size_t>(std::numeric_limits<Py_ssize_t>::max()) / (cell_size ? cell_size : 1))
    raise(PyExc_MemoryError, "cannot make %zd rows of %zu bytes each", n, cell_size);
  return n;
}

}  // namespace vmr
