// Missing cells on the lazy engines: the rows that miss none, their fill, a replacement of values,
// the statistics a fill takes and what it must know at the step (see step_engines.hpp).
#include <string>

#include "step_engines.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace wrangle {
namespace {

constinit vmr::Import datetime_timedelta{"datetime", "timedelta"};
constinit vmr::Import numpy_dtype{"numpy", "dtype"};

bool is_category_type(py::handle dtype) { return py::str(dtype).equal(py::str("category")); }

// The Spark frame a pandas-on-Spark frame (or column) reads, through its internal frame; None where
// it has none (another pandas on Spark's columns).
py::object spark_frame_of(py::handle lazy) {
  py::object internal = vmr::attr_or(lazy, "_internal", py::none());
  return internal.is_none() ? internal : vmr::attr_or(internal, "spark_frame", py::none());
}

// pandas on Spark's own reduction of a number column (its min, mean, max: Spark's of the column).
py::object spark_reduction(py::handle column, const char* statistic) {
  py::object functions = vmr::import_module("pyspark.sql.functions");
  return functions.attr(statistic)(column.attr("spark").attr("column"));
}

}  // namespace

py::object rows_without_missing(py::object df, Eng e, py::handle names) {
  if (e != Eng::SPARK) return names ? df.attr("dropna")(py::arg("subset") = names) : df.attr("dropna")();
  py::list seen, coded;  // the columns Spark sees missing; the categorical ones, by their codes
  py::object dtypes = df.attr("dtypes");
  for (py::handle name : vmr::snapshot(names ? py::reinterpret_borrow<py::object>(names) : py::object(df.attr("columns"))))
    (is_category_type(dtypes.attr("__getitem__")(name)) ? coded : seen).append(name);
  py::object kept = df;
  if (py::len(seen) > 0) kept = df.attr("dropna")(py::arg("subset") = seen);
  for (py::handle name : coded) {
    PyObject* present = PyObject_RichCompare(kept.attr("__getitem__")(name).attr("cat").attr("codes").ptr(),
                                             py::int_(-1).ptr(), Py_NE);
    if (!present) vmr::rethrow();
    kept = kept.attr("__getitem__")(py::reinterpret_steal<py::object>(present));
  }
  return kept;
}

py::object column_filled(py::object column, Eng e, py::handle value, py::handle dtype) {
  py::object filled = e == Eng::SPARK && vmr::is_instance(value, datetime_timedelta.get())
                          ? spark_durations_filled(column, value)
                          : py::object(column.attr("fillna")(py::arg("value") = value));
  return with_type(filled, dtype, e);
}

py::object filled_as_planned(py::object df, Eng e, py::handle names, py::handle value, const FillPlan& plan) {
  const bool all = !names;
  // pandas on Spark fills only the columns the plan changes, each with its own form of the value;
  // Dask fills every column named with the value, as pandas does.
  py::object columns = e == Eng::SPARK ? py::object(plan.columns)
                       : all            ? py::object(df.attr("columns"))
                                        : py::reinterpret_borrow<py::object>(names);
  if (e == Eng::SPARK && py::len(columns) == 0) return all ? py::object(df.attr("copy")()) : df;
  py::object frame = all ? df : py::object(df.attr("__getitem__")(columns));
  py::object filled;
  if (e == Eng::SPARK) {
    py::dict plain;
    py::list durations;
    for (auto [name, v] : plan.values) {
      if (vmr::is_instance(v, datetime_timedelta.get())) durations.append(name);
      else plain[name] = v;
    }
    filled = py::len(plain) > 0 ? frame.attr("fillna")(py::arg("value") = plain) : frame.attr("copy")();
    for (py::handle name : durations)
      filled.attr("__setitem__")(name, column_filled(filled.attr("__getitem__")(name), e, plan.values[name], py::handle()));
  } else {
    filled = frame.attr("fillna")(py::arg("value") = value);
  }
  for (auto [name, dtype] : plan.dtypes) set_column(filled, name, with_type(filled.attr("__getitem__")(name), dtype, e));
  if (all) return filled;
  df.attr("__setitem__")(columns, filled);
  return df;
}

py::object column_replaced(py::object column, Eng e, py::handle old_value, py::handle new_value) {
  py::object by = py::reinterpret_borrow<py::object>(new_value);
  // pandas on Spark would write NaN into a text column as the text "NaN": it blanks with None, as
  // the GPU engines do.
  if (by.is_none() && e != Eng::RAPIDS && e != Eng::RAPIDS_DASK && e != Eng::SPARK)
    by = vmr::import_module("numpy").attr("nan");
  const std::string dtype = py::str(column.attr("dtype"));
  // A Dask partition whose objects all became numbers would hold a column of numbers.
  if (e == Eng::DASK && dtype == "object") return objects_replaced(column, old_value, by);
  // pandas on Spark's replace takes no durations.
  if (e == Eng::SPARK && dtype.rfind("timedelta", 0) == 0) return spark_durations_replaced(column, old_value, by);
  return column.attr("replace")(old_value, by);
}

py::list column_statistics(const py::list& columns, Eng e, const char* statistic) {
  py::list values;
  const bool spark = e == Eng::SPARK && py::len(columns) > 1;
  py::object source = spark ? spark_frame_of(columns[0]) : py::object();
  bool together = spark && !source.is_none();
  for (py::handle column : vmr::snapshot(columns)) together = together && spark_frame_of(column).is(source);
  if (together) {
    // Each column's own reduction, in one Spark job for them all (pandas on Spark runs one a column),
    // its value as pandas on Spark gives it (a missing one NaN).
    py::list reductions;
    for (size_t i = 0; i < py::len(columns); ++i)
      reductions.append(spark_reduction(columns[i], statistic).attr("alias")(py::str("_" + std::to_string(i))));
    py::object row = source.attr("select")(*reductions).attr("limit")(2).attr("toPandas")();
    py::object nan = vmr::import_module("numpy").attr("nan");
    for (size_t i = 0; i < py::len(columns); ++i) {
      py::object value = py::list(row.attr("__getitem__")(py::str("_" + std::to_string(i))).attr("tolist")())[0];
      values.append(value.is_none() ? nan : value);
    }
    return values;
  }
  for (py::handle column : vmr::snapshot(columns)) {
    py::object value = column.attr(statistic)();
    py::object dtype = column.attr("dtype");
    // Dask takes the average of 32-bit numbers in 64 bits, which its partitions' fill would keep;
    // pandas' average, and its fill, keep the column's type.
    if (e == Eng::DASK && !value.is_none() && vmr::is_instance(dtype, numpy_dtype.get()))
      value = value.attr("astype")(dtype);
    values.append(value);
  }
  return values;
}

py::list known_together(const py::list& values) {
  py::list known;
  py::list lazy;
  const py::tuple held = vmr::snapshot(values);
  for (py::handle v : held)
    if (vmr::has_attr(v, "compute")) lazy.append(v);
  if (py::len(lazy) < 2) {
    for (py::handle v : held) known.append(known_at_step(v));
    return known;
  }
  // Dask computes them in one pass, which reads each partition they come from once.
  py::tuple computed = computed_fused_together(lazy);
  size_t next = 0;
  for (py::handle v : held)
    known.append(vmr::has_attr(v, "compute") ? py::object(computed[next++]) : known_at_step(v));
  return known;
}

}  // namespace wrangle
