#include "velmoracore/support/data/text_column.hpp"

#include <pybind11/numpy.h>

#include "velmoracore/support/data/missing.hpp"
#include "velmoracore/support/interop/imports.hpp"

namespace vmr {
namespace {

constinit Import pandas_series{"pandas", "Series"};
constinit Import string_dtype{"pandas", "StringDtype"};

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
  } else if (const std::optional<ArrowHolder> held = arrow_holder_of(dtype)) {
    // Held by Arrow: the cells are copied out as host texts (Arrow keeps UTF-8 bytes and cases
    // texts its own way), and the answers are of the column's own kind.
    c.array = col.attr("array");
    c.values = col.attr("to_numpy")(py::arg("dtype") = "O", py::arg("na_value") = py::handle(pandas_na()));
    c.arrow = true;
    c.holder = *held;
    c.string_dtype = true;
  } else if (py::isinstance(dtype, string_dtype.get())) {
    // The pd.NA variant of storage python only; the NaN-marked "str" dtype goes to the accessor.
    if (!py::object(dtype.attr("na_value")).is(py::handle(pandas_na()))) return std::nullopt;
    if (!py::str(dtype.attr("storage")).equal(py::str("python"))) return std::nullopt;
    c.array = col.attr("array");
    c.values = c.array.attr("_ndarray");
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
