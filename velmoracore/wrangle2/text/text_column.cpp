#include "text_column.hpp"

#include <pybind11/numpy.h>

#include "helpers.hpp"
#include "velmoracore/support/data/arrays.hpp"
#include "velmoracore/support/data/columns.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace wrangle2::text {

namespace {

constinit vmr::Import pandas_module{"pandas"};
constinit vmr::Import numpy_module{"numpy"};
constinit vmr::Import pandas_series{"pandas", "Series"};
constinit vmr::Import string_dtype{"pandas", "StringDtype"};
constinit vmr::Import pandas_na{"pandas", "NA"};
constinit vmr::Import boolean_array{"pandas", "arrays.BooleanArray"};
constinit vmr::Import integer_array{"pandas", "arrays.IntegerArray"};
constinit vmr::Import re_compile{"re", "compile"};
constinit vmr::Import arrow_extension_array{"pandas", "arrays.ArrowExtensionArray"};
constinit vmr::Import pa_array{"pyarrow", "array"};
constinit vmr::Import pa_bool{"pyarrow", "bool_"};
constinit vmr::Import pa_int32{"pyarrow", "int32"};
constinit vmr::Import pa_int64{"pyarrow", "int64"};

}  // namespace

Imports imports() {
  return {pandas_module.get(), numpy_module.get(), pandas_series.get(), string_dtype.get(), pandas_na.get(),
          boolean_array.get(), integer_array.get(), re_compile.get()};
}

py::object text_argument(py::handle row_count, py::handle value) {
  const Imports& im = imports();
  return get_column(im.pandas, row_count, py::str("string"), value);
}

namespace detail {

void check_accessor(const TextColumn& c) { py::object accessor = c.series.attr("str"); }

py::array object_array(Py_ssize_t n) { return vmr::new_object_array(n); }

py::object wrap(const TextColumn& c, py::handle values) {
  // Object arrays keep their dtype as given: the general constructor would scan them for dates.
  return vmr::series_of_values(values, c.series.attr("index"), c.series.attr("name"));
}

namespace {

// How pandas' object-column map leaves a cell it did not compute: a missing cell keeps its own
// marker, a cell that held no text becomes NaN.
PyObject* object_missing(const TextColumn& c, Py_ssize_t i) {
  PyObject* v = c.cell(i);
  if (classify(v, imports().NA.ptr()) == CellKind::missing) return Py_NewRef(v);
  return PyFloat_FromDouble(NAN);
}

py::array markers_array(const TextColumn& c) {
  py::array out = object_array(c.size);
  auto** res = static_cast<PyObject**>(out.mutable_data());
  for (Py_ssize_t i = 0; i < c.size; ++i) res[i] = object_missing(c, i);
  return out;
}

bool all_missing(const TextColumn& c) {
  for (Py_ssize_t i = 0; i < c.size; ++i)
    if (classify(c.cell(i), imports().NA.ptr()) != CellKind::missing) return false;
  return true;
}

}  // namespace

py::object finish_text(const TextColumn& c, py::array out) {
  if (c.arrow) return wrap(c, imports().pandas.attr("array")(out, py::arg("dtype") = c.series.attr("dtype")));
  if (c.string_dtype) return wrap(c, c.array.attr("_from_backing_data")(out));
  return wrap(c, out);
}

namespace {

// A masked array's values in pandas' Arrow dtype of `type`, as the Arrow dtype's own methods give.
py::object arrow_values(py::handle masked, py::handle type) {
  return arrow_extension_array.get()(pa_array.get()(masked, py::arg("type") = type));
}

bool arrow_dtype(const TextColumn& c) { return c.arrow && c.holder != vmr::ArrowHolder::string_dtype; }

}  // namespace

py::object widen_positions(py::object result) {
  py::object dtype = result.attr("dtype");
  if (!vmr::has_attr(dtype, "pyarrow_dtype") || !py::object(dtype.attr("pyarrow_dtype")).equal(pa_int32.get()()))
    return result;
  py::object values = arrow_extension_array.get()(result.attr("array").attr("_pa_array").attr("cast")(pa_int64.get()()));
  return vmr::series_of_values(values, result.attr("index"), result.attr("name"));
}

py::object finish_bool(const TextColumn& c, py::array values, py::array mask, Py_ssize_t missing) {
  const Imports& im = imports();
  if (arrow_dtype(c)) return wrap(c, arrow_values(im.BooleanArray(values, mask, py::arg("copy") = false), pa_bool.get()()));
  if (c.string_dtype) return wrap(c, im.BooleanArray(values, mask, py::arg("copy") = false));
  if (missing == 0) return wrap(c, values);
  if (missing == c.size && all_missing(c)) return wrap(c, markers_array(c));
  py::array out = object_array(c.size);
  auto** res = static_cast<PyObject**>(out.mutable_data());
  const bool* val = static_cast<const bool*>(values.data());
  const bool* msk = static_cast<const bool*>(mask.data());
  for (Py_ssize_t i = 0; i < c.size; ++i) res[i] = msk[i] ? object_missing(c, i) : Py_NewRef(val[i] ? Py_True : Py_False);
  return wrap(c, out);
}

py::object finish_int(const TextColumn& c, py::array values, py::array mask, Py_ssize_t missing) {
  const Imports& im = imports();
  if (arrow_dtype(c)) {
    // Arrow's counts of a text type are of its offsets' width.
    py::object type = c.holder == vmr::ArrowHolder::arrow_string ? pa_int32.get()() : pa_int64.get()();
    return wrap(c, arrow_values(im.IntegerArray(values, mask, py::arg("copy") = false), type));
  }
  if (c.string_dtype) return wrap(c, im.IntegerArray(values, mask, py::arg("copy") = false));
  if (missing == 0) return wrap(c, values);
  if (missing == c.size && all_missing(c)) return wrap(c, markers_array(c));
  py::array_t<double> out(c.size);
  double* res = out.mutable_data();
  const auto* val = static_cast<const std::int64_t*>(values.data());
  const bool* msk = static_cast<const bool*>(mask.data());
  for (Py_ssize_t i = 0; i < c.size; ++i) res[i] = msk[i] ? NAN : static_cast<double>(val[i]);
  return wrap(c, out);
}

}  // namespace detail
}  // namespace wrangle2::text
