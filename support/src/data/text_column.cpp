#include "velmoracore/support/data/text_column.hpp"

#include <pybind11/numpy.h>

#include <cmath>

#include "velmoracore/support/data/columns.hpp"
#include "velmoracore/support/data/missing.hpp"
#include "velmoracore/support/interop/engine_parts.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/imports.hpp"

namespace vmr {
namespace {

constinit Import pandas_series{"pandas", "Series"};
constinit Import string_dtype{"pandas", "StringDtype"};
constinit Import arrow_string_array{"pandas", "arrays.ArrowStringArray"};

bool object_dtype(py::handle dtype) {
  return py::isinstance<py::dtype>(dtype) && py::reinterpret_borrow<py::dtype>(dtype).kind() == 'O';
}

// The NaN-marked variant of pandas' "string" dtype (na_value NaN: "str").
bool nan_marked(py::handle dtype) {
  if (!py::isinstance(dtype, string_dtype.get())) return false;
  return !py::object(dtype.attr("na_value")).is(py::handle(pandas_na()));
}

}  // namespace

std::optional<PlainText> plain_text_column(py::handle col) {
  if (Py_TYPE(col.ptr()) == reinterpret_cast<PyTypeObject*>(pandas_series.ptr())) {
    if (!nan_marked(col.attr("dtype"))) return std::nullopt;
  } else if (!is_instance(col, pandas_series.get())) {
    return std::nullopt;
  }
  PlainText p;
  p.given = py::reinterpret_borrow<py::object>(col);
  p.nan_dtype = py::none();
  py::object dtype = col.attr("dtype");
  py::object array = col.attr("_values");  // an object column's own ndarray
  if (nan_marked(dtype)) {
    p.nan_dtype = dtype;
    py::object storage = dtype.attr("storage");
    py::object plain = string_dtype.get()(storage);
    // Arrow storage: the same chunks under the pd.NA array; the host's: its texts, NaN made pd.NA.
    array = py::str(storage).equal(py::str("pyarrow")) ? arrow_string_array.get()(array.attr("_pa_array"))
                                                       : array.attr("astype")(plain);
  }
  p.col = series_of_values(array, col.attr("index"), col.attr("name"));
  return p;
}

py::object in_kind(const PlainText& p, Answer kind, py::object answer) {
  if (!is_instance(answer, pandas_series.get())) return answer;
  if (!p.nan_dtype.is_none()) {
    py::object values;
    py::object dtype = answer.attr("dtype");
    if (kind == Answer::texts) {
      if (py::isinstance(dtype, string_dtype.get())) values = answer.attr("array").attr("astype")(p.nan_dtype);
    } else if (!py::isinstance<py::dtype>(dtype)) {  // a masked or Arrow answer of truths or counts
      py::object missing = answer.attr("isna")();
      const bool any = truthy(missing.attr("any")());
      if (kind == Answer::truths) values = answer.attr("to_numpy")("bool", py::arg("na_value") = false);
      else if (any) values = answer.attr("to_numpy")("float64", py::arg("na_value") = NAN);
      else values = answer.attr("to_numpy")("int64");
    }
    if (values) answer = series_of_values(values, answer.attr("index"), answer.attr("name"));
  }
  if (Py_TYPE(p.given.ptr()) == reinterpret_cast<PyTypeObject*>(pandas_series.ptr())) return answer;
  // pandas' accessor makes a subclass's answers with its _constructor.
  return engine_parts::pandas_constructor(p.given)(answer, py::arg("copy") = false);
}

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
