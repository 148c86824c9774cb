// How a step runs on the lazy engines (see step_engines.hpp): the first rows a step makes here, and
// the types pandas on Spark is told.
#include "step_engines.hpp"

#include <string>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/state.hpp"

namespace wrangle {
namespace {

constinit vmr::Import inspect_signature{"inspect", "Signature"};
constinit vmr::Import inspect_parameter{"inspect", "Parameter"};
constinit vmr::Import spark_series{"pyspark.pandas", "Series"};
constinit vmr::Import spark_frame{"pyspark.pandas", "DataFrame"};
constinit vmr::Import pandas_series{"pandas", "Series"};
constinit vmr::Import pandas_frame{"pandas", "DataFrame"};
constinit vmr::Import pandas_types{"pandas.api.types"};
constinit vmr::Import numpy_dtype{"numpy", "dtype"};
constinit vmr::Import builtin_str{"builtins", "str"};
constinit vmr::Import builtin_zip{"builtins", "zip"};
constinit vmr::Import builtin_len{"builtins", "len"};
constinit vmr::Import rows_from_class{"velmoracore.wrangle", "__rows_from__"};

// The step kinds whose result's rows are made each from one row of the input (or dropped), in the
// input's order, whatever the other rows hold: their result's first rows are pandas' step on the
// input's. `technique` names the missing-value techniques that keep to that (a fill with a column's
// average reads every row).
bool made_row_by_row(py::handle step) {
  static const char* const kKinds[] = {"RENAME_COLUMN", "DELETE_COLUMNS", "CHANGE_COLUMN_TYPE", "RUN_FILTER",
                                       "RUN_FORMULA",   "UPDATE_VALUES"};
  py::object kind = py::reinterpret_borrow<py::object>(step).attr("step_type");
  py::object kinds = ns("StepType");
  for (const char* k : kKinds)
    if (equals(kind, kinds.attr(k))) return true;
  if (equals(kind, kinds.attr("HANDLE_MISSING")) && has_param(step, "HANDLE_MISSING_TECHNIQUE")) {
    py::object technique = param(step, "HANDLE_MISSING_TECHNIQUE");
    return equals(technique, py::str("delete")) || equals(technique, py::str("custom"));
  }
  return false;
}

// `rows` in the column types `declared` (the lazy result's), or an empty object where they cannot
// be held so (another set of columns, a value of another type).
py::object in_types_of(py::object rows, py::handle declared) {
  py::object columns = rows.attr("columns");
  py::object names = declared.attr("index");
  if (!equals(py::list(columns), py::list(names))) return py::object();
  if (!truthy(columns.attr("is_unique"))) return py::object();
  py::object own = rows.attr("dtypes");
  py::dict differ;
  for (py::handle name : names) {
    py::object want = declared.attr("__getitem__")(name);
    if (!equals(own.attr("__getitem__")(name), want)) differ[name] = want;
  }
  if (differ.empty()) return rows;
  return vmr::guard_exception([&]() -> py::object { return rows.attr("astype")(differ); },
                              [](py::error_already_set&) -> py::object { return py::object(); });
}

// The column types a lazy frame's parts hold, as pandas holds them: pandas on Spark declares texts
// it was told of as numpy's texts and dates without their unit, which pandas holds as objects and
// as nanoseconds.
py::object declared_types(py::handle df, Eng e) {
  if (e == Eng::DASK) return df.attr("_meta").attr("dtypes");
  py::object dtypes = df.attr("dtypes").attr("copy")();
  for (py::handle name : py::list(dtypes.attr("index"))) {
    py::object dtype = dtypes.attr("__getitem__")(name);
    if (!vmr::is_instance(dtype, numpy_dtype.get())) continue;
    const std::string shown = py::str(dtype);
    const std::string kind = py::str(dtype.attr("kind"));
    if (kind == "U") dtypes.attr("__setitem__")(name, numpy_dtype.get()("O"));
    else if (shown == "datetime64" || shown == "timedelta64") dtypes.attr("__setitem__")(name, numpy_dtype.get()(shown + "[ns]"));
  }
  return dtypes;
}

// pandas' step on the input's first rows, its notes (a sample's counts) left out.
py::object pandas_step(py::handle engine, py::handle rows, py::handle step) {
  py::tuple done = run_step_with_notes(engine, rows.attr("copy")(), py::reinterpret_borrow<py::object>(step));
  return done[0];
}

}  // namespace

// The pandas-on-Spark frame `df` (or another result of a step) with each column declared of the type
// its batches hold, pandas' own, where pandas on Spark declares numpy's texts or dates and durations
// of no unit. Its Spark columns are unchanged.
py::object spark_declared_as_held(py::object df) {
  if (!vmr::is_instance(df, spark_frame.get())) return df;
  py::object internal = df.attr("_internal");
  py::list fields(internal.attr("data_fields"));
  bool changed = false;
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(fields.size()); ++i) {
    py::object dtype = fields[i].attr("dtype");
    if (!vmr::is_instance(dtype, numpy_dtype.get())) continue;
    const std::string shown = py::str(dtype);
    py::object held;
    if (std::string(py::str(dtype.attr("kind"))) == "U") held = numpy_dtype.get()("O");
    else if (shown == "datetime64" || shown == "timedelta64") held = numpy_dtype.get()(shown + "[ns]");
    if (!held) continue;
    py::dict k;
    k["dtype"] = held;
    fields[i] = fields[i].attr("copy")(**k);
    changed = true;
  }
  if (!changed) return df;
  py::dict k;
  k["data_fields"] = fields;
  return spark_frame.get()(internal.attr("copy")(**k));
}

py::object run_on_lazy(py::handle engine, py::object df, py::handle step, const std::function<py::object()>& run) {
  // A frame of no engine is the handler's to refuse, with its own error.
  const Eng e = vmr::guard_exception([&] { return engine_of(df); }, [](py::error_already_set&) { return Eng::OTHER; });
  if (e != Eng::DASK && e != Eng::SPARK) return run();
  if (!made_row_by_row(step)) return e == Eng::SPARK ? spark_declared_as_held(run()) : run();
  // Where the input's first rows are kept is taken before the handler runs: a handler that changes
  // its frame in place gives it another place. (The handler may have read them itself.)
  const RowsPlace input = rows_place(df, e);
  py::object result = run();
  if (e == Eng::SPARK) result = spark_declared_as_held(result);
  FirstRows before = known_first_rows(input);
  if (!before.rows || result.is_none()) return result;
  const Eng out = engine_of(result);
  if (out != e) return result;
  py::object made = vmr::guard_exception([&]() -> py::object { return pandas_step(engine, before.rows, step); },
                                         [](py::error_already_set&) -> py::object { return py::object(); });
  if (!made || !vmr::is_instance(made, pandas_frame.get())) return result;
  made = in_types_of(made, declared_types(result, e));
  if (!made) return result;
  // A step that dropped every first row leaves rows unknown, unless they were the whole partition.
  if (py::len(made) == 0 && !before.part_whole) return result;
  keep_first_rows(result, e, FirstRows{made, before.part_whole, before.part});
  return result;
}

py::object spark_return_type(py::handle answer) {
  auto hint_of = [](py::handle column) -> py::object {
    py::object dtype = column.attr("dtype");
    py::handle types = pandas_types.get();
    if (vmr::is_instance(dtype, numpy_dtype.get()) && py::str(dtype).equal(py::str("object"))) {
      // Objects are held by Spark as texts, where they are texts.
      py::object valued = column.attr("dropna")();
      for (py::handle v : valued)
        if (!PyUnicode_Check(v.ptr())) return py::object();
      return py::reinterpret_borrow<py::object>(builtin_str.get());
    }
    if (truthy(types.attr("is_datetime64_any_dtype")(dtype)) && !vmr::attr_or(dtype, "tz", py::none()).is_none())
      return py::object();
    if (std::string(py::str(py::type::handle_of(dtype).attr("__name__"))) == "ArrowDtype") return py::object();
    return py::reinterpret_borrow<py::object>(dtype);
  };
  if (vmr::is_instance(answer, pandas_series.get())) {
    py::object hint = hint_of(answer);
    if (!hint) return py::object();
    return spark_series.get().attr("__class_getitem__")(hint);
  }
  py::list names, hints;
  for (py::handle name : answer.attr("columns")) {
    py::object hint = hint_of(answer.attr("__getitem__")(name));
    if (!hint) return py::object();
    names.append(name);
    hints.append(hint);
  }
  return spark_frame.get().attr("__class_getitem__")(builtin_zip.get()(names, hints));
}

py::object with_return_type(py::handle fn, py::handle type) {
  py::object parameter = inspect_parameter.get()("part", inspect_parameter.get().attr("POSITIONAL_OR_KEYWORD"));
  py::list parameters;
  parameters.append(parameter);
  py::object signature = inspect_signature.get()(parameters, py::arg("return_annotation") = type);
  py::object held = py::reinterpret_borrow<py::object>(fn);
  held.attr("__signature__") = signature;
  py::dict annotations;
  annotations["return"] = type;
  held.attr("__annotations__") = annotations;
  return held;
}

py::object spark_batches(py::handle df, py::handle fn, py::handle answer) {
  py::object batches = py::reinterpret_borrow<py::object>(df).attr("pandas_on_spark");
  py::object type = answer ? spark_return_type(answer) : py::object();
  if (!type) return batches.attr("transform_batch")(fn);
  py::object column = batches.attr("transform_batch")(with_return_type(fn, type));
  if (!equals(py::str(answer.attr("dtype")), py::str("object"))) return column;
  // Told of texts, pandas on Spark declares numpy's texts, which pandas holds as objects: the
  // column is declared as the objects pandas' own answer is.
  return declared_as_objects(column);
}

py::object declared_as(py::object column, py::handle dtype) {
  py::object field = column.attr("_internal").attr("data_fields")[py::int_(0)];
  py::dict k;
  k["dtype"] = numpy_dtype.get()(dtype);
  return column.attr("_with_new_scol")(column.attr("spark").attr("column"), py::arg("field") = field.attr("copy")(**k));
}

py::object declared_as_objects(py::object column) { return declared_as(std::move(column), py::str("O")); }

py::object numbered_rows(py::object df) {
  if (py::int_(df.attr("npartitions")).cast<long>() <= 1) return df;
  py::object lengths = df.attr("map_partitions")(builtin_len.get());
  py::object before = lengths.attr("cumsum")().attr("__sub__")(lengths);
  return df.attr("map_partitions")(rows_from_class.get()(), before, py::arg("meta") = df.attr("_meta"));
}

py::object shuffle_method(py::handle lazy) {
  py::object meta = py::reinterpret_borrow<py::object>(lazy).attr("_meta");
  py::list dtypes;
  if (vmr::has_attr(meta, "columns")) dtypes = py::list(meta.attr("dtypes"));
  else dtypes.append(meta.attr("dtype"));  // a column
  for (py::handle dtype : dtypes)
    if (vmr::is_instance(dtype, numpy_dtype.get()) && py::str(dtype).equal(py::str("object"))) return py::str("tasks");
  return py::none();
}

}  // namespace wrangle
