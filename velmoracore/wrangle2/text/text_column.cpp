/*
 * Turns the raw results of the map templates into the pandas column the text accessor would give,
 * and predicts that column's dtype for a meta object. The loops in the header fill a values array
 * and, for truths and integers, a mask with its missing count; the finish functions then choose
 * the storage from the source column's kind. Text dtypes keep their extension arrays, while object
 * columns change dtype according to which cells are missing. The builders hold no state between
 * calls beyond the cached imports.
 */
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

}  // namespace

Imports imports() {
  return {pandas_module.get(), numpy_module.get(), pandas_series.get(), string_dtype.get(), pandas_na.get(),
          boolean_array.get(), integer_array.get(), re_compile.get()};
}

// Must agree with what finish_bool and finish_int build. An integer answer cannot hold NaN, so
// object columns and NaN-marked string columns declare float64; truths from an object column
// declare object, since missing markers may sit beside True and False. Other combinations keep
// `meta` as given.
py::object declared_meta(vmr::Answer kind, py::handle text_meta, py::handle meta) {
  py::object own = py::reinterpret_borrow<py::object>(meta);
  if (!vmr::has_attr(text_meta, "dtype") || !vmr::has_attr(meta, "astype")) return own;
  py::object dtype = text_meta.attr("dtype");
  // Extension dtypes are not numpy dtypes, so the type is tested before the borrow that reads
  // `kind()`.
  const bool objects = py::isinstance<py::dtype>(dtype) && py::reinterpret_borrow<py::dtype>(dtype).kind() == 'O';
  const bool nan_marked = py::isinstance(dtype, imports().StringDtype) &&
                          !py::object(dtype.attr("na_value")).is(imports().NA);
  if (kind == vmr::Answer::counts || kind == vmr::Answer::positions) {
    if (objects || nan_marked) return own.attr("astype")("float64");
  } else if (kind == vmr::Answer::truths && objects) {
    return own.attr("astype")("object");
  }
  return own;
}

py::object text_argument(py::handle row_count, py::handle value) {
  const Imports& im = imports();
  return get_column(im.pandas, row_count, py::str("string"), value);
}

namespace detail {

// The lookup is itself the check: pandas validates the column when `str` is read and raises
// AttributeError, so the accessor is dropped unused.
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
  // Both branches return a new reference, which the result array's slot takes over.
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

// A missing count equal to the size does not prove this, because non-text cells and texts whose
// rule answered missing are counted too. For [None, 5] under Others::missing the count is 2, yet
// this is false.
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

// Columns of pandas' text dtypes answer in masked arrays (Arrow-held ones in the kind of the
// table of arrow_columns.hpp); object columns in plain arrays, or objects where a cell is missing.
py::object finish_bool(const TextColumn& c, py::array values, py::array mask, Py_ssize_t missing) {
  if (c.string_dtype)
    return wrap(c, vmr::arrow_answer_array(c.arrow ? c.holder : vmr::ArrowHolder::string_dtype, vmr::Answer::truths,
                                           values, mask));
  // An empty column also leaves here, with its plain typed array.
  if (missing == 0) return wrap(c, values);
  if (missing == c.size && all_missing(c)) return wrap(c, markers_array(c));
  py::array out = object_array(c.size);
  auto** res = static_cast<PyObject**>(out.mutable_data());
  const bool* val = static_cast<const bool*>(values.data());
  const bool* msk = static_cast<const bool*>(mask.data());
  for (Py_ssize_t i = 0; i < c.size; ++i) res[i] = msk[i] ? object_missing(c, i) : Py_NewRef(val[i] ? Py_True : Py_False);
  return wrap(c, out);
}

py::object finish_int(const TextColumn& c, py::array values, py::array mask, Py_ssize_t missing, vmr::Answer kind) {
  if (c.string_dtype)
    return wrap(c, vmr::arrow_answer_array(c.arrow ? c.holder : vmr::ArrowHolder::string_dtype, kind, values, mask));
  if (missing == 0) return wrap(c, values);
  if (missing == c.size && all_missing(c)) return wrap(c, markers_array(c));
  // Doubles make room for NaN: counts over ["ab", None] become [2.0, NaN], and None's own marker
  // survives only in the all-missing case above.
  py::array_t<double> out(c.size);
  double* res = out.mutable_data();
  const auto* val = static_cast<const std::int64_t*>(values.data());
  const bool* msk = static_cast<const bool*>(mask.data());
  for (Py_ssize_t i = 0; i < c.size; ++i) res[i] = msk[i] ? NAN : static_cast<double>(val[i]);
  return wrap(c, out);
}

}  // namespace detail
}  // namespace wrangle2::text
