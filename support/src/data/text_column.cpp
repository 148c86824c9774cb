#include "velmoracore/support/data/text_column.hpp"

#include <pybind11/numpy.h>

#include "velmoracore/support/data/missing.hpp"
#include "velmoracore/support/interop/imports.hpp"

namespace vmr {
namespace {

constinit Import pandas_series{"pandas", "Series"};
constinit Import string_dtype{"pandas", "StringDtype"};
constinit Import arrow_dtype{"pandas", "ArrowDtype"};
constinit Import pa_string{"pyarrow", "string"};
constinit Import pa_large_string{"pyarrow", "large_string"};

bool object_dtype(py::handle dtype) {
  return py::isinstance<py::dtype>(dtype) && py::reinterpret_borrow<py::dtype>(dtype).kind() == 'O';
}

}  // namespace

std::optional<TextColumn> view_text_column(py::handle col) {
  if (Py_TYPE(col.ptr()) != reinterpret_cast<PyTypeObject*>(pandas_series.ptr())) return std::nullopt;
  TextColumn c;
  c.series = py::reinterpret_borrow<py::object>(col);
  py::object dtype = col.attr("dtype");
  if (object_dtype(dtype)) {
    c.values = col.attr("_values");
  } else if (py::isinstance(dtype, string_dtype.get())) {
    // The pd.NA variants only; the NaN-marked "str" dtype goes to the accessor.
    if (!py::object(dtype.attr("na_value")).is(py::handle(pandas_na()))) return std::nullopt;
    const py::str storage(dtype.attr("storage"));
    c.array = col.attr("array");
    if (storage.equal(py::str("python"))) {
      c.values = c.array.attr("_ndarray");
    } else if (storage.equal(py::str("pyarrow"))) {
      // Arrow keeps UTF-8 bytes and cases texts its own way: the cells are read as host texts.
      c.values = col.attr("to_numpy")(py::arg("dtype") = "O", py::arg("na_value") = py::handle(pandas_na()));
      c.arrow = true;
    } else {
      return std::nullopt;
    }
    c.string_dtype = true;
  } else if (Py_TYPE(dtype.ptr()) == reinterpret_cast<PyTypeObject*>(arrow_dtype.ptr())) {
    // pandas' Arrow dtype of a text type: read as "string[pyarrow]" is, answered in its own kind.
    py::object type = dtype.attr("pyarrow_dtype");
    if (type.equal(pa_string.get()())) c.holder = ArrowHolder::arrow_string;
    else if (type.equal(pa_large_string.get()())) c.holder = ArrowHolder::arrow_large_string;
    else return std::nullopt;
    c.array = col.attr("array");
    c.values = col.attr("to_numpy")(py::arg("dtype") = "O", py::arg("na_value") = py::handle(pandas_na()));
    c.arrow = true;
    c.string_dtype = true;
  } else {
    return std::nullopt;
  }
  if (!py::isinstance<py::array>(c.values)) return std::nullopt;
  auto arr = py::reinterpret_borrow<py::array>(c.values);
  if (arr.ndim() != 1 || arr.dtype().kind() != 'O' || arr.strides(0) % static_cast<Py_ssize_t>(sizeof(PyObject*)))
    return std::nullopt;
  c.size = arr.shape(0);
  c.stride = arr.strides(0) / static_cast<Py_ssize_t>(sizeof(PyObject*));
  c.cells = static_cast<PyObject**>(const_cast<void*>(arr.data()));
  return c;
}

}  // namespace vmr
