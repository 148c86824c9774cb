/*
 * Gives an empty pandas Series or DataFrame two made-up rows, keeping its column names and attrs,
 * so that code can be tried on values of the right types. The index is made first, then each
 * column's values from its dtype, then the column around them. The index and value helpers answer
 * an unfamiliar case with an empty object; one such answer drops the whole result, and the given
 * object goes to Dask's helper instead.
 */
#include "velmoracore/support/data/made_up_rows.hpp"

#include <string>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"

namespace vmr {

namespace {

constinit Import pandas_frame{"pandas", "DataFrame"};
constinit Import pandas_series{"pandas", "Series"};
constinit Import pandas_array{"pandas", "array"};
constinit Import pandas_timestamp{"pandas", "Timestamp"};
constinit Import pandas_categorical{"pandas", "Categorical"};
constinit Import pandas_range_index{"pandas", "RangeIndex"};
constinit Import datetime_tz_dtype{"pandas", "DatetimeTZDtype"};
constinit Import categorical_dtype{"pandas", "CategoricalDtype"};
constinit Import string_dtype{"pandas", "StringDtype"};
constinit Import boolean_dtype{"pandas", "BooleanDtype"};
constinit Import integer_dtype{"pandas.core.arrays.integer", "IntegerDtype"};
constinit Import floating_dtype{"pandas.core.arrays.floating", "FloatingDtype"};
constinit Import numpy_dtype_class{"numpy", "dtype"};
constinit Import numpy_array{"numpy", "array"};
constinit Import numpy_datetime64{"numpy", "datetime64"};
constinit Import numpy_timedelta64{"numpy", "timedelta64"};
constinit Import dask_meta_nonempty{"dask.dataframe.utils", "meta_nonempty"};

bool is_a(py::handle value, Import& cls) {
  const int found = PyObject_IsInstance(value.ptr(), cls.ptr());
  // A failed check is -1 with a Python error set; without this test it would count as true.
  if (found < 0) rethrow();
  return found != 0;
}

// The two made-up values of one column of type `dtype`, or an empty object where only Dask's
// helper knows the type.
py::object made_up_values(py::handle column, py::handle dtype) {
  // A column that does hold rows lends its first value, taken twice, whatever its dtype.
  if (py::len(column) > 0) {
    py::list first;
    py::object value = column.attr("iloc")[py::int_(0)];
    first.append(value);
    first.append(value);
    return first;
  }
  if (is_a(dtype, datetime_tz_dtype)) {
    py::object entry = pandas_timestamp.get()("1970-01-01", py::arg("tz") = dtype.attr("tz"));
    return pandas_array.get()(py::make_tuple(entry, entry), py::arg("dtype") = dtype);
  }
  if (is_a(dtype, categorical_dtype)) {
    // Code 0 is the first category. Without categories only -1, pandas' code for missing, is
    // valid, so both rows are then missing.
    const int code = py::len(dtype.attr("categories")) > 0 ? 0 : -1;
    return pandas_categorical.get().attr("from_codes")(py::make_tuple(code, code), py::arg("dtype") = dtype);
  }
  // Nullable dtypes get one value and one missing entry, so both cases occur: here 1 and pd.NA.
  if (is_a(dtype, integer_dtype)) return pandas_array.get()(py::make_tuple(1, py::none()), py::arg("dtype") = dtype);
  if (is_a(dtype, floating_dtype)) return pandas_array.get()(py::make_tuple(1.0, py::none()), py::arg("dtype") = dtype);
  if (is_a(dtype, string_dtype)) return pandas_array.get()(py::make_tuple("a", py::none()), py::arg("dtype") = dtype);
  if (is_a(dtype, boolean_dtype)) return pandas_array.get()(py::make_tuple(true, py::none()), py::arg("dtype") = dtype);
  // Other extension dtypes stop here; the kinds below are read from NumPy dtypes only.
  if (!is_a(dtype, numpy_dtype_class)) return py::object();
  const std::string kind = py::str(dtype.attr("kind"));
  py::object entry;
  if (kind == "i" || kind == "u" || kind == "f") {
    // The dtype's own scalar type keeps the width: int8 gives np.int8(1).
    entry = dtype.attr("type")(1);
  } else if (kind == "b") {
    entry = py::bool_(true);
  } else if (kind == "M") {
    entry = numpy_datetime64.get()("1970-01-01").attr("astype")(dtype);
  } else if (kind == "m") {
    // The cast moves the value to the column's unit: 1 us becomes 1000 ns.
    entry = numpy_timedelta64.get()(1, "us").attr("astype")(dtype);
  } else if (kind == "O" || kind == "U" || kind == "S") {
    entry = py::str("foo");
  } else {
    // Complex numbers, for one, end here and are left to Dask.
    return py::object();
  }
  return numpy_array.get()(py::make_tuple(entry, entry), py::arg("dtype") = dtype);
}

// The made-up rows as a column of `dtype`: pandas would read texts of an object column as its
// own text dtype where that is its default, and the rows would stand for another column.
py::object made_up_column(py::handle values, py::handle dtype, py::handle name, py::handle index) {
  if (is_a(dtype, numpy_dtype_class) && std::string(py::str(dtype.attr("kind"))) == "O")
    return pandas_series.get()(values, py::arg("name") = name, py::arg("index") = index, py::arg("dtype") = dtype);
  return pandas_series.get()(values, py::arg("name") = name, py::arg("index") = index);
}

// Two rows' index in place of the empty `index`, or an empty object where it is not a range.
py::object made_up_index(py::handle index) {
  // The exact type is compared, so a subclass of RangeIndex also counts as unfamiliar.
  if (Py_TYPE(index.ptr()) != reinterpret_cast<PyTypeObject*>(pandas_range_index.ptr())) return py::object();
  return pandas_range_index.get()(2, py::arg("name") = index.attr("name"), py::arg("dtype") = index.attr("dtype"));
}

}  // namespace

py::object made_up_rows(py::handle empty) {
  py::object index = made_up_index(empty.attr("index"));
  if (index && is_a(empty, pandas_series)) {
    py::object values = made_up_values(empty, empty.attr("dtype"));
    if (values) {
      py::object out = made_up_column(values, empty.attr("dtype"), empty.attr("name"), index);
      out.attr("attrs") = empty.attr("attrs");
      return out;
    }
  } else if (index && is_a(empty, pandas_frame)) {
    const Py_ssize_t n = py::len(empty.attr("columns"));
    py::dict data;
    bool known = true;
    py::object iloc = empty.attr("iloc");
    for (Py_ssize_t i = 0; i < n && known; ++i) {
      // Taken by position, since a label that occurs twice would select a frame, not one column.
      py::object column = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
      py::object values = made_up_values(column, column.attr("dtype"));
      known = static_cast<bool>(values);
      // Keyed by position too: equal names would overwrite each other in the dict.
      if (known) data[py::int_(i)] = made_up_column(values, column.attr("dtype"), column.attr("name"), index);
    }
    if (known) {
      // The labels 0 to n-1 match the dict's keys and fix the column order.
      py::object out = pandas_frame.get()(data, py::arg("index") = index, py::arg("columns") = pandas_range_index.get()(n));
      // The real labels return only now, duplicates included.
      out.attr("columns") = empty.attr("columns");
      out.attr("attrs") = empty.attr("attrs");
      return out;
    }
  }
  return py::reinterpret_borrow<py::object>(dask_meta_nonempty.get()(empty));
}

}  // namespace vmr
