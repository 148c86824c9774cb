// Column structure and column types: delete, rename, change type (with the Boolean reading of text).
#include <pybind11/numpy.h>

#include "velmoracore/support/data/arrays.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "step_engines.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {

constinit vmr::Import numpy_module{"numpy"};
constinit vmr::Import dask_dataframe{"dask.dataframe", nullptr, vmr::Need::optional};
constinit vmr::Import cudf_module{"cudf", nullptr, vmr::Need::optional};
constinit vmr::Import dask_cudf_module{"dask_cudf", nullptr, vmr::Need::optional};
constinit vmr::Import spark_pandas{"pyspark.pandas", nullptr, vmr::Need::optional};

// The names a column list parameter gives: the list's names, or the one name given alone.
py::list names_in(py::handle given) {
  if (PyList_Check(given.ptr()) || PyTuple_Check(given.ptr())) return py::list(py::reinterpret_borrow<py::object>(given));
  py::list one;
  one.append(given);
  return one;
}

py::object delete_columns(py::object df, py::handle step) {
  py::object names = param(step, "COLUMN_LIST");
  check_columns_exist(df, names_in(names));
  py::dict k;
  k["columns"] = names;
  return df.attr("drop")(**k);
}

// pandas on Spark names the Spark column after the new label, so a label the frame has already
// would name two Spark columns alike, which it cannot bring back: the label alone is changed.
py::object spark_relabelled(py::handle df, py::handle from, py::handle to) {
  py::list labels;
  py::list given = spark_column_labels(df);  // a copy: the comparisons run Python code
  for (py::handle label : given) {
    const bool renamed = py::len(label) == 1 && equals(label[py::int_(0)], from);
    labels.append(renamed ? py::make_tuple(to) : py::reinterpret_borrow<py::object>(label));
  }
  return spark_labelled(df, labels, to);
}

py::object rename_column(py::object df, py::handle step) {
  py::object from = param(step, "FROM_COLUMN_NAME");
  py::object to = param(step, "TO_COLUMN_NAME");
  const Eng e = engine_of(df);
  if ((e == Eng::SPARK || e == Eng::DASK) && !equals(from, to)) {
    py::object columns = df.attr("columns");
    if (e == Eng::SPARK && vmr::contains(columns, from) && !truthy(columns.attr("is_unique")))
      return spark_relabelled(df, from, to);  // pandas on Spark renames neither of two alike
    if (vmr::contains(columns, from) && vmr::contains(columns, to)) {
      if (e == Eng::SPARK) return spark_relabelled(df, from, to);
      if (py::int_(df.attr("npartitions")).cast<long>() > 1 && has_categorical_column(df))
        refuse_dask_namesakes(to, "rename the column to a name the frame does not have");
    }
  }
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

// Texts held by Arrow: pandas' "string[pyarrow]" and Arrow's own string type.
bool is_arrow_text(py::handle dtype) {
  const std::string text = py::str(dtype);
  if (text == "string") return starts_with(vmr::attr_or(dtype, "storage", py::str("")), "pyarrow");
  return text == "string[pyarrow]" || text == "large_string[pyarrow]";
}

char kind_of_dtype(py::handle column) {
  return py::str(column.attr("dtype").attr("kind")).cast<std::string>()[0];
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
  const bool rapids = e == Eng::RAPIDS || e == Eng::RAPIDS_DASK;
  auto here = [&](py::object value) -> py::object {
    value = known_at_step(value);
    return rapids ? py::object(value.attr("to_pandas")()) : value;
  };
  // Whether a text is no Boolean and whether a cell is missing, found in one pass over the column.
  py::dict missing;
  missing["missing"] = column.attr("isnull")();
  py::object found = here(bad.attr("to_frame")(py::arg("name") = "bad").attr("assign")(**missing).attr("any")());
  if (truthy(found.attr("__getitem__")("bad"))) {
    // The first such text, in the column's order, found in another pass only on the way to the error.
    py::object offending = column.attr("__getitem__")(bad);
    py::dict k;
    if (e == Eng::DASK || e == Eng::RAPIDS_DASK) k["npartitions"] = -1;
    py::object first = here(offending.attr("head")(1, **k));
    py::object label = first.attr("index")[py::int_(0)];
    py::object value = first.attr("iloc")[py::int_(0)];
    vmr::raise(PyExc_ValueError, "Cannot convert %R in row %U to Boolean", value.ptr(), text_of(label).ptr());
  }
  py::object any_missing = found.attr("__getitem__")("missing");
  if (!truthy(any_missing)) return mapped.attr("astype")("bool");
  // A partition without a missing cell would map its texts to a column of Booleans.
  if (e == Eng::DASK || e == Eng::RAPIDS_DASK) return mapped.attr("astype")("object");
  return e == Eng::SPARK ? declared_as_objects(mapped) : mapped;
}

py::object to_boolean(py::object column, Eng e) {
  if (!is_text_dtype(column)) {
    py::object whole = e == Eng::DASK || e == Eng::SPARK ? lazy_booleans(column, e) : py::object();
    return whole ? whole : astype_lenient(column, "bool", e);
  }
  if (e == Eng::PANDAS) return booleans_pandas(column);
  return booleans_generic(column, e);
}

// The column's astype(int).
py::object whole_numbers(py::object column, Eng e) {
  py::object as_int = py::module_::import("builtins").attr("int");
  if (e != Eng::SPARK || kind_of_dtype(column) != 'f') return column.attr("astype")(as_int);
  // pandas on Spark refuses a missing decimal in words of its own, where pandas raises its
  // IntCastingNaNError.
  return vmr::guard_exception(
      [&]() -> py::object { return column.attr("astype")(as_int); },
      [&](py::error_already_set& err) -> py::object {
        if (!err.matches(PyExc_ValueError) || !truthy(text_of(err.value()).attr("__contains__")("missing values")))
          throw;
        py::object cast_error = vmr::import_module("pandas.errors").attr("IntCastingNaNError");
        vmr::raise_object(cast_error.ptr(), py::str("Cannot convert non-finite values (NA or inf) to integer"));
      });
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
  if (!is("Text", "String") && !is("Integer", "Integer") && !is("Decimal", "Double") && !is("Date Time", "DateTime") &&
      !is("Boolean", "Boolean")) {
    py::str shown = text_of(type_text);
    vmr::raise(PyExc_AttributeError,
               "Unknown data type %U (the types are: Text or String, Integer, Decimal or Double, Date Time or "
               "DateTime, Boolean)", shown.ptr());
  }
  py::list named;
  named.append(name);
  check_columns_exist(df, named);
  py::object column = df.attr("__getitem__")(name);
  py::object converted;
  if (is("Text", "String")) {
    if (e == Eng::DASK || e == Eng::SPARK) converted = lazy_texts(column, e);
    else if (e == Eng::PANDAS && has_time_text(column.attr("dtype"))) converted = written_times(column, text_level_of(column));
    if (!converted) converted = astype_lenient(column, "str", e);
  } else if (is("Integer", "Integer") || is("Decimal", "Double")) {
    const bool whole = is("Integer", "Integer");
    py::object values = e == Eng::SPARK ? spark_numbers(column, whole) : py::object();
    if (values) {
      set_column(df, name, values);  // pandas' conversion made, or refused, already
      return df;
    }
    // pandas refuses Arrow texts with a missing cell for that cell, wherever it stands; a lazy
    // engine's first refused cell (of a partition, or of the column) may be another text before it.
    auto refused_as_pandas = [&](const std::function<void()>& work) {
      vmr::guard_exception(work, [&](py::error_already_set& err) {
        if ((e != Eng::DASK && e != Eng::SPARK) || !whole || !err.matches(PyExc_ValueError) ||
            !is_arrow_text(column.attr("dtype")) || !misses_a_cell(column))
          throw;
        vmr::raise(PyExc_TypeError,
                   "int() argument must be a string, a bytes-like object or a real number, not 'NAType'");
      });
    };
    if (whole && e == Eng::SPARK && is_text_dtype(column)) {
      // Spark's cast makes a missing text missing, where pandas refuses it; the first refused
      // cell is found once, and a column without one needs no other pass.
      refused_as_pandas([&] { spark_check_whole_texts(column); });
      set_column(df, name, whole_numbers(column, e));
      return df;
    }
    values = whole ? whole_numbers(column, e) : lib.attr("to_numeric")(column);
    if (!whole && e == Eng::DASK) {
      assign_numbers(df, name, values);
      return df;
    }
    refused_as_pandas([&] { assign_computed(df, name, values, py::handle(), e, PyExc_ValueError); });
    return df;
  } else if (is("Date Time", "DateTime")) {
    // The step reads the whole column once for its format and the values it loses: on a cluster
    // the frame is kept on the workers first, so that its source is read once for that pass and the
    // frame's later computations. Texts are read by each partition with its own first text's
    // format, as a rule the column's: the frame is kept with that reading in place of its texts.
    // Only where a partition read so is to be read with another format (its first text has
    // another than the column's) is the frame kept again with its texts, its source read a
    // second time.
    const bool texts = is_text_dtype(column);
    DateReading reading;
    const OwnDates own = e == Eng::DASK && texts ? own_dates_read(df, name, lib, reading) : OwnDates::not_kept;
    if (own != OwnDates::read) {
      if (keep_on_cluster(df, e) || own == OwnDates::texts_kept) column = df.attr("__getitem__")(name);
      py::object first_texts;
      if (e == Eng::SPARK && texts) {
        FirstRows first = first_rows(df, e);
        if (first.rows && py::len(first.rows) > 0) first_texts = first.rows.attr("__getitem__")(name);
      }
      reading = read_dates(column, lib, e, texts, first_texts);
    }
    const long long lost = vmr::guard_exception(
        [&]() -> long long {
          long long count = reading.lost;
          if (count < 0) {
            count = py::int_(known_at_step(reading.lost_cells.attr("sum")())).cast<long long>();
          }
          if (reading.values) set_column(df, name, reading.values);
          return count;
        },
        [&](py::error_already_set& err) -> long long {
          // Spark's timestamps hold microseconds: pandas' reading of a finer fraction fails deep in
          // the Arrow conversion of its workers, where it would lose the digits.
          py::str text = text_of(err.value());
          if (e != Eng::SPARK || !truthy(text.attr("__contains__")("would lose data"))) throw;
          py::str shown = text_of(name);
          if (!texts)
            vmr::raise(PyExc_ValueError,
                       "Column %U holds numbers, which pandas reads as nanoseconds since 1970-01-01: dates finer "
                       "than the microseconds pandas on Spark can keep",
                       shown.ptr());
          vmr::raise(PyExc_ValueError,
                     "Column %U holds date texts with fractions of a second finer than microseconds, which "
                     "pandas on Spark cannot keep",
                     shown.ptr());
        });
    if (reading.offsets_differed)
      step_note(py::str("The dates of column {} have more than one zone offset: they are kept in UTC")
                    .format(text_of(name)));
    if (lost > 0) {
      py::str read_with =
          reading.format.is_none() ? py::str("") : py::str(" with the format ") + text_of(reading.format);
      step_note(py::str("{} {} of column {} could not be read as dates{} and became missing")
                    .format(lost, lost == 1 ? "value" : "values", text_of(name), read_with));
    }
    return df;
  } else {
    converted = to_boolean(column, e);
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
