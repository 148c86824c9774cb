// Column structure and column types: delete, rename, change type (with the Boolean reading of text);
// on the lazy engines through the engine layer (converted_as_pandas.cpp).
#include <pybind11/numpy.h>

#include "velmoracore/support/data/arrays.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "executor.hpp"
#include "py_names.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {

// The names a column list parameter gives: the list's names, or the one name given alone.
py::list names_in(py::handle given) {
  if (PyList_Check(given.ptr()) || PyTuple_Check(given.ptr())) return py::list(py::reinterpret_borrow<py::object>(given));
  py::list one;
  one.append(given);
  return one;
}

py::object delete_columns(py::object df, py::handle step) {
  py::object names = param(step, "COLUMN_LIST");
  py::list listed = names_in(names);
  check_columns_exist(df, listed);
  return dropped_as_pandas(df, names, listed);
}

py::object rename_column(py::object df, py::handle step) {
  py::object from = param(step, "FROM_COLUMN_NAME");
  // pandas renames nothing for a label it lacks and the step succeeds so; the outcome says it.
  if (!vmr::contains(df.attr("columns"), from))
    step_note(py::str("The frame has no column {}: nothing was renamed").format(text_of(from)));
  return renamed_as_pandas(df, from, param(step, "TO_COLUMN_NAME"));
}

// The library whose to_numeric and to_datetime serve a frame of the engine (the lazy engines' change
// of type is their declaration's: converted_as_pandas.cpp); imported when first needed.
py::object engine_library(Eng e) {
  if (e == Eng::PANDAS) return py::reinterpret_borrow<py::object>(pandas_module.get());
  if (e == Eng::RAPIDS) return py::reinterpret_borrow<py::object>(cudf_module.get());
  if (e == Eng::RAPIDS_DASK) return py::reinterpret_borrow<py::object>(dask_cudf_module.get());
  return py::object();
}

// `astype(dtype, copy=True, errors="ignore")` where the engine's astype takes those keywords;
// Dask-on-cuDF takes the type alone.
py::object astype_lenient(py::object column, const char* dtype, Eng e) {
  if (e == Eng::RAPIDS_DASK) return column.attr("astype")(dtype);
  py::dict k;
  k["copy"] = true;
  k["errors"] = "ignore";
  return column.attr("astype")(dtype, **k);
}

// The states of a pandas column's cells as Booleans, read in one loop with no Python call per text.
struct BooleanCells {
  py::array cells;            // the column's cells as objects, held while they are read
  py::array_t<int8_t> state;  // 1 true, 0 false, -1 missing
  Py_ssize_t bad = -1;        // the first cell that is no Boolean: the reading stops there
  bool missing = false;
};

BooleanCells boolean_cells(py::handle column) {
  py::object np = py::reinterpret_borrow<py::object>(numpy_module.get());
  BooleanCells b;
  b.cells = np.attr("ascontiguousarray")(column.attr("to_numpy")(py::arg("dtype") = np.attr("object_")));
  const Py_ssize_t n = static_cast<Py_ssize_t>(b.cells.size());
  auto* data = static_cast<PyObject* const*>(b.cells.data());  // may be a read-only view of the column
  b.state = py::array_t<int8_t>(n);
  int8_t* out = b.state.mutable_data();
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = data[i];
    int r;
    if (PyUnicode_Check(v)) r = parse_boolean_text(v);
    else if (PyBool_Check(v)) r = v == Py_True ? 1 : 0;
    else r = is_missing(v) ? -2 : -1;
    if (r == -1) {
      b.bad = i;
      break;
    }
    out[i] = static_cast<int8_t>(r < 0 ? -1 : r);
    b.missing |= r < 0;
  }
  return b;
}

}  // namespace

bool of_text_type(py::handle column) {
  std::string dtype = py::str(py::reinterpret_borrow<py::object>(column).attr("dtype"));
  return dtype == "object" || dtype.rfind("string", 0) == 0 || dtype == "str";
}

py::object booleans_of_texts(py::handle column, bool objects) {
  const BooleanCells b = boolean_cells(column);
  if (b.bad >= 0) {
    py::object label = py::reinterpret_borrow<py::object>(column.attr("index")[py::int_(b.bad)]);
    py::object value = b.cells.attr("__getitem__")(py::int_(b.bad));
    vmr::raise(PyExc_ValueError, "Cannot convert %R in row %U to Boolean", value.ptr(), text_of(label).ptr());
  }
  py::object np = py::reinterpret_borrow<py::object>(numpy_module.get());
  const Py_ssize_t n = static_cast<Py_ssize_t>(b.state.size());
  py::dict k;
  k["index"] = column.attr("index");
  k["name"] = column.attr("name");
  py::object series = py::reinterpret_borrow<py::object>(pandas_series.get());
  if (!b.missing && !objects) return series(b.state.attr("astype")(np.attr("bool_")), **k);
  // Missing cells stay missing (NaN), as a dictionary map of the texts would leave them.
  py::array result = vmr::new_object_array(n);
  PyObject** cells_out = static_cast<PyObject**>(result.mutable_data());
  const int8_t* state = b.state.data();
  py::object nan = np.attr("nan");
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = state[i] < 0 ? nan.ptr() : (state[i] ? Py_True : Py_False);
    Py_INCREF(v);
    cells_out[i] = v;
  }
  return series(result, **k);
}

py::object boolean_survey(py::handle column) {
  const BooleanCells b = boolean_cells(column);
  py::list facts;
  facts.append(py::bool_(b.bad >= 0));
  facts.append(py::bool_(b.missing));
  facts.append(b.bad >= 0 ? py::object(b.cells.attr("__getitem__")(py::int_(b.bad))) : py::object(py::none()));
  facts.append(b.bad >= 0 ? py::object(column.attr("index")[py::int_(b.bad)]) : py::object(py::none()));
  return pandas_series.get()(facts, py::arg("dtype") = "object");
}

bool booleans_checked(const py::list& facts) {
  bool missing = false;
  for (size_t i = 0; i + 3 < facts.size(); i += 4) {
    if (truthy(facts[i])) {
      py::object value = facts[i + 2], label = facts[i + 3];
      vmr::raise(PyExc_ValueError, "Cannot convert %R in row %U to Boolean", value.ptr(), text_of(label).ptr());
    }
    missing = missing || truthy(facts[i + 1]);
  }
  return missing;
}

namespace {

const char* const kBooleanTexts[][2] = {{"true", "1"}, {"false", "0"}, {"1", "1"}, {"0", "0"}, {"yes", "1"}, {"no", "0"}};

}  // namespace

py::object booleans_mapped(py::object column, bool with_meta) {
  py::dict mapping;
  for (const auto& row : kBooleanTexts) mapping[py::str(row[0])] = py::bool_(row[1][0] == '1');
  py::object lowered = column.attr("str").attr("strip")().attr("str").attr("lower")();
  if (!with_meta) return lowered.attr("map")(mapping);
  py::dict k;
  k["meta"] = py::make_tuple(column.attr("name"), "object");
  return lowered.attr("map")(mapping, **k);
}

py::list mapped_facts(py::object column, py::object mapped, Eng e) {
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
  py::list facts;
  facts.append(py::bool_(truthy(found.attr("__getitem__")("bad"))));
  facts.append(py::bool_(truthy(found.attr("__getitem__")("missing"))));
  if (!truthy(facts[0])) {
    facts.append(py::none());
    facts.append(py::none());
    return facts;
  }
  // The first such text, in the column's order, found in another pass only on the way to the error.
  py::object first;
  if (rapids) {
    py::dict k;
    if (e == Eng::RAPIDS_DASK) k["npartitions"] = -1;
    first = here(column.attr("__getitem__")(bad).attr("head")(1, **k));
  } else {
    first = first_marked(column, bad);
  }
  facts.append(first.attr("iloc")[py::int_(0)]);
  facts.append(first.attr("index")[py::int_(0)]);
  return facts;
}

namespace {

// The Boolean reading of texts on the GPU libraries.
py::object booleans_gpu(py::object column, Eng e) {
  py::object mapped = booleans_mapped(column, e == Eng::RAPIDS_DASK);
  if (!booleans_checked(mapped_facts(column, mapped, e))) return mapped.attr("astype")("bool");
  // A partition without a missing cell would map its texts to a column of Booleans.
  return e == Eng::RAPIDS_DASK ? py::object(mapped.attr("astype")("object")) : mapped;
}

// The change of type of a pandas frame, or a GPU library's.
void converted_here(py::object df, py::handle name, ColumnType to, Eng e) {
  py::object lib = engine_library(e);
  py::object column = df.attr("__getitem__")(name);
  py::object converted;
  switch (to) {
    case ColumnType::text:
      converted = e == Eng::PANDAS && has_time_text(column.attr("dtype")) ? written_times(column, text_level_of(column))
                                                                           : astype_lenient(column, "str", e);
      break;
    case ColumnType::integer:
    case ColumnType::decimal: {
      py::object values = to == ColumnType::integer ? py::object(column.attr("astype")(py::reinterpret_borrow<py::object>(builtin_int.get())))
                                                    : py::object(lib.attr("to_numeric")(column));
      assign_computed(df, name, values, py::handle(), e, PyExc_ValueError);
      return;
    }
    case ColumnType::date_time: {
      const bool texts = of_text_type(column);
      dates_given(df, name, read_dates(column, lib, e, texts));
      return;
    }
    case ColumnType::boolean:
      if (!of_text_type(column)) converted = astype_lenient(column, "bool", e);
      else converted = e == Eng::PANDAS ? booleans_of_texts(column, false) : booleans_gpu(column, e);
      break;
  }
  set_column(df, name, converted);
}

}  // namespace

void changed_on_pandas(py::object df, py::handle name, ColumnType to) { converted_here(std::move(df), name, to, Eng::PANDAS); }

namespace {

// pandas' refusal to read a column as numbers names neither the column nor a way on: its words
// stay, inside ours, under its own exception type.
[[noreturn]] void number_reading_failed(py::error_already_set& e, py::handle name, ColumnType to) {
  py::object error = e.value();
  py::str said = vmr::text_form(error);
  const char* type = to == ColumnType::integer ? "Integer" : "Decimal";
  py::str hint;
  if (py::str(said).attr("startswith")("Cannot convert non-finite values").cast<bool>())
    hint = py::str("it has missing cells ({}): fill them (handle missing) or delete their rows first, or change it "
                   "to Decimal, which keeps missing cells").format(said);
  else if (to == ColumnType::integer)
    hint = py::str("a cell is not a whole number ({}): change it to Decimal instead, or update or filter out such "
                   "cells first").format(said);
  else
    hint = py::str("a cell is not a number ({}): update such cells (to a number or to a missing value) or filter "
                   "out their rows first").format(said);
  vmr::raise_object(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())),
                    py::str("column {} cannot be changed to {}: {}").format(py::repr(name), type, hint));
}

py::object change_column_type(py::object df, py::handle step) {
  Eng e = engine_of(df);
  py::object name = param(step, "COLUMN_NAME");
  py::object type_text = param(step, "COLUMN_TYPE");
  if (e == Eng::OTHER) {
    py::str shown = formatted(engine_member(df));
    vmr::raise(PyExc_AttributeError, "Unsupported engine type %U", shown.ptr());
  }
  auto is = [&](const char* a, const char* b) { return equals(type_text, py::str(a)) || equals(type_text, py::str(b)); };
  ColumnType to;
  if (is("Text", "String")) to = ColumnType::text;
  else if (is("Integer", "Integer")) to = ColumnType::integer;
  else if (is("Decimal", "Double")) to = ColumnType::decimal;
  else if (is("Date Time", "DateTime")) to = ColumnType::date_time;
  else if (is("Boolean", "Boolean")) to = ColumnType::boolean;
  else {
    py::str shown = text_of(type_text);
    vmr::raise(PyExc_AttributeError,
               "Unknown data type %U (the types are: Text or String, Integer, Decimal or Double, Date Time or "
               "DateTime, Boolean)", shown.ptr());
  }
  py::list named;
  named.append(name);
  check_columns_exist(df, named);
  return vmr::guard_exception(
      [&]() -> py::object {
        if (lazy_engine(e) && runs_declared(df, step)) return run_declared(df, e, step);
        py::object converted = converted_as_pandas(df, name, to);
        if (converted) return converted;
        converted_here(df, name, to, e);
        return df;
      },
      [&](py::error_already_set& err) -> py::object {
        if ((to != ColumnType::integer && to != ColumnType::decimal) ||
            !(err.matches(PyExc_ValueError) || err.matches(PyExc_TypeError)))
          throw;
        number_reading_failed(err, name, to);
      });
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
