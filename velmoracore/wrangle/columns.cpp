// Column structure and column types: delete, rename, change type (with the Boolean reading of text).
#include <pybind11/numpy.h>

#include "velmoracore/support/data/arrays.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {

constinit vmr::Import numpy_module{"numpy"};
constinit vmr::Import dask_dataframe{"dask.dataframe", nullptr, vmr::Need::optional};
constinit vmr::Import cudf_module{"cudf", nullptr, vmr::Need::optional};
constinit vmr::Import dask_cudf_module{"dask_cudf", nullptr, vmr::Need::optional};
constinit vmr::Import spark_pandas{"pyspark.pandas", nullptr, vmr::Need::optional};

py::object delete_columns(py::object df, py::handle step) {
  py::dict k;
  k["columns"] = param(step, "COLUMN_LIST");
  return df.attr("drop")(**k);
}

py::object rename_column(py::object df, py::handle step) {
  py::object from = param(step, "FROM_COLUMN_NAME");
  py::object to = param(step, "TO_COLUMN_NAME");
  py::dict mapping;
  mapping[from] = to;
  py::dict k;
  k["columns"] = mapping;
  return df.attr("rename")(**k);
}

// The library whose to_numeric and to_datetime serve the engine; imported when first needed.
py::object engine_library(Eng e) {
  switch (e) {
    case Eng::PANDAS: return ns("pd");
    case Eng::DASK: return py::reinterpret_borrow<py::object>(dask_dataframe.get());
    case Eng::RAPIDS: return py::reinterpret_borrow<py::object>(cudf_module.get());
    case Eng::RAPIDS_DASK: return py::reinterpret_borrow<py::object>(dask_cudf_module.get());
    case Eng::SPARK: return py::reinterpret_borrow<py::object>(spark_pandas.get());
    case Eng::OTHER: break;
  }
  return py::object();
}

bool is_text_dtype(py::handle column) {
  std::string dtype = py::str(py::reinterpret_borrow<py::object>(column).attr("dtype"));
  return dtype == "object" || dtype.rfind("string", 0) == 0 || dtype == "str";
}

// `astype(dtype, copy=True, errors="ignore")` where the engine's astype takes those keywords;
// Dask and pandas on Spark take the type alone.
py::object astype_lenient(py::object column, const char* dtype, Eng e) {
  if (e == Eng::DASK || e == Eng::RAPIDS_DASK || e == Eng::SPARK) return column.attr("astype")(dtype);
  py::dict k;
  k["copy"] = true;
  k["errors"] = "ignore";
  return column.attr("astype")(dtype, **k);
}

// The pandas pass: one loop over the cells, no Python call per text cell.
py::object booleans_pandas(py::object column) {
  py::object np = py::reinterpret_borrow<py::object>(numpy_module.get());
  py::dict as_object;
  as_object["dtype"] = np.attr("object_");
  py::array cells = np.attr("ascontiguousarray")(column.attr("to_numpy")(**as_object));
  const Py_ssize_t n = static_cast<Py_ssize_t>(cells.size());
  auto* data = static_cast<PyObject* const*>(cells.data());  // may be a read-only view of the column
  py::array_t<int8_t> state(n);  // 1 true, 0 false, -1 missing
  int8_t* out = state.mutable_data();
  bool any_missing = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = data[i];
    int r;
    if (PyUnicode_Check(v)) {
      r = parse_boolean_text(v);
      if (r < 0) {
        py::object label = py::reinterpret_borrow<py::object>(column.attr("index")[py::int_(i)]);
        py::object value = py::reinterpret_borrow<py::object>(v);
        vmr::raise(PyExc_ValueError, "Cannot convert %R in row %U to Boolean", value.ptr(), text_of(label).ptr());
      }
    } else if (PyBool_Check(v)) {
      r = v == Py_True ? 1 : 0;
    } else if (is_missing(v)) {
      r = -1;
    } else {
      py::object label = py::reinterpret_borrow<py::object>(column.attr("index")[py::int_(i)]);
      py::object value = py::reinterpret_borrow<py::object>(v);
      vmr::raise(PyExc_ValueError, "Cannot convert %R in row %U to Boolean", value.ptr(), text_of(label).ptr());
    }
    out[i] = static_cast<int8_t>(r);
    any_missing |= r < 0;
  }
  py::dict k;
  k["index"] = column.attr("index");
  k["name"] = column.attr("name");
  py::object series = ns("pd").attr("Series");
  if (!any_missing) return series(state.attr("astype")(np.attr("bool_")), **k);
  // Missing cells stay missing (NaN), as a dictionary map of the texts would leave them.
  py::array result = vmr::new_object_array(n);
  PyObject** cells_out = static_cast<PyObject**>(result.mutable_data());
  py::object nan = np.attr("nan");
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = out[i] < 0 ? nan.ptr() : (out[i] ? Py_True : Py_False);
    Py_INCREF(v);
    cells_out[i] = v;
  }
  return series(result, **k);
}

const char* const kBooleanTexts[][2] = {{"true", "1"}, {"false", "0"}, {"1", "1"}, {"0", "0"}, {"yes", "1"}, {"no", "0"}};

// Partitioned and remote engines: the same reading through the column's own text operations.
py::object booleans_generic(py::object column, Eng e) {
  py::dict mapping;
  for (const auto& row : kBooleanTexts) mapping[py::str(row[0])] = py::bool_(row[1][0] == '1');
  py::object lowered = column.attr("str").attr("strip")().attr("str").attr("lower")();
  py::object mapped;
  if (e == Eng::DASK || e == Eng::RAPIDS_DASK) {
    py::dict k;
    k["meta"] = py::make_tuple(column.attr("name"), "object");
    mapped = lowered.attr("map")(mapping, **k);
  } else {
    mapped = lowered.attr("map")(mapping);
  }
  py::object bad = column.attr("notnull")().attr("__and__")(mapped.attr("isnull")());
  py::object offending = column.attr("__getitem__")(bad);
  py::object first;
  if (e == Eng::DASK || e == Eng::RAPIDS_DASK) {
    py::dict k;
    k["npartitions"] = -1;
    first = offending.attr("head")(1, **k);
  } else {
    first = offending.attr("head")(1);
  }
  if (vmr::has_attr(first, "to_pandas")) first = first.attr("to_pandas")();
  if (py::len(first) > 0) {
    py::object label = first.attr("index")[py::int_(0)];
    py::object value = first.attr("iloc")[py::int_(0)];
    vmr::raise(PyExc_ValueError, "Cannot convert %R in row %U to Boolean", value.ptr(), text_of(label).ptr());
  }
  py::object any_missing = column.attr("isnull")().attr("any")();
  if (vmr::has_attr(any_missing, "compute")) any_missing = any_missing.attr("compute")();
  if (!truthy(any_missing)) return mapped.attr("astype")("bool");
  return mapped;
}

py::object to_boolean(py::object column, Eng e) {
  if (!is_text_dtype(column)) return astype_lenient(column, "bool", e);
  if (e == Eng::PANDAS) return booleans_pandas(column);
  return booleans_generic(column, e);
}

py::object change_column_type(py::object df, py::handle step) {
  Eng e = engine_of(df);
  py::object name = param(step, "COLUMN_NAME");
  py::object type_text = param(step, "COLUMN_TYPE");
  if (e == Eng::OTHER) {
    py::str shown = formatted(engine_member(df));
    vmr::raise(PyExc_AttributeError, "Unsupported engine type %U", shown.ptr());
  }
  py::object lib = engine_library(e);
  auto is = [&](const char* a, const char* b) { return equals(type_text, py::str(a)) || equals(type_text, py::str(b)); };
  py::object column = df.attr("__getitem__")(name);
  py::object converted;
  if (is("Text", "String")) {
    converted = astype_lenient(column, "str", e);
  } else if (is("Integer", "Integer")) {
    assign_computed(df, name, column.attr("astype")(py::module_::import("builtins").attr("int")), py::handle(), e,
                    PyExc_ValueError);
    return df;
  } else if (is("Decimal", "Double")) {
    assign_computed(df, name, lib.attr("to_numeric")(column), py::handle(), e, PyExc_ValueError);
    return df;
  } else if (is("Date Time", "DateTime")) {
    const bool texts = is_text_dtype(column);
    // The texts are looked at for their format before their reading is built: the frame is kept
    // first, so that its source is read once for both.
    const bool kept = texts && keep_on_cluster(df, e);
    if (kept) column = df.attr("__getitem__")(name);
    DateReading reading = read_dates(column, lib, e, texts, kept);
    const long long lost = vmr::guard_exception(
        [&] { return assign_computed(df, name, reading.values, reading.lost_cells, e, nullptr); },
        [&](py::error_already_set& err) -> long long {
          // Spark's timestamps hold microseconds: pandas' reading of a finer fraction fails deep in
          // the Arrow conversion of its workers, where it would lose the digits.
          py::str text = text_of(err.value());
          if (e != Eng::SPARK || !truthy(text.attr("__contains__")("would lose data"))) throw;
          py::str shown = text_of(name);
          vmr::raise(PyExc_ValueError,
                     "Column %U holds date texts with fractions of a second finer than microseconds, which "
                     "pandas on Spark cannot keep",
                     shown.ptr());
        });
    if (lost > 0) {
      py::str read_with =
          reading.format.is_none() ? py::str("") : py::str(" with the format ") + text_of(reading.format);
      step_note(py::str("{} {} of column {} could not be read as dates{} and became missing")
                    .format(lost, lost == 1 ? "value" : "values", text_of(name), read_with));
    }
    return df;
  } else if (is("Boolean", "Boolean")) {
    converted = to_boolean(column, e);
  } else {
    py::str shown = text_of(type_text);
    vmr::raise(PyExc_AttributeError, "Unknown data type %U ", shown.ptr());
  }
  set_column(df, name, converted);
  return df;
}

}  // namespace

int parse_boolean_text(PyObject* text) {
  const Py_ssize_t len = PyUnicode_GET_LENGTH(text);
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  Py_ssize_t start = 0, end = len;
  while (start < end && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, start))) ++start;
  while (end > start && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;
  const Py_ssize_t n = end - start;
  if (n < 1 || n > 5) return -1;
  char word[6] = {0};
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, start + i);
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if (c > 127) return -1;
    word[i] = static_cast<char>(c);
  }
  for (const auto& row : kBooleanTexts)
    if (std::string_view(word) == row[0]) return row[1][0] == '1' ? 1 : 0;
  return -1;
}

void add_column_ops(vmr::ClassBuilder& cls) {
  cls.static_method({"_step_delete_columns", {{"df", kFrame}, {"step", "Step"}}, nullptr, vmr::typed<delete_columns>(),
                     "Handler of DELETE_COLUMNS: the frame without the columns of COLUMN_LIST."})
      .static_method({"_step_rename_column", {{"df", kFrame}, {"step", "Step"}}, nullptr, vmr::typed<rename_column>(),
                      "Handler of RENAME_COLUMN: the frame with FROM_COLUMN_NAME renamed to TO_COLUMN_NAME."})
      .static_method({"_step_change_column_type", {{"df", kFrame}, {"step", "Step"}}, nullptr,
                      vmr::typed<change_column_type>(),
                      "Handler of CHANGE_COLUMN_TYPE: converts one column in place to Text/String, Integer, "
                      "Decimal/Double, Date Time/DateTime (texts read on every engine with the format of the column's "
                      "first text that has one; the count of values that could not be read, now missing, goes "
                      "with the step's outcome) or Boolean (texts true/false, 1/0, yes/no in any case; "
                      "missing stays missing; any other text is an error naming it and its row)."});
}

}  // namespace wrangle
