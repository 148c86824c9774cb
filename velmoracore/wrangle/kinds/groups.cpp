// Group by: pandas frames take pandas' own calls; Dask's and pandas on Spark's go to the executor,
// whose declared work of the group by (engines/grouped_as_pandas.cpp) computes the groups at the
// step. Every engine checks first the columns the step names and its aggregations' names, as pandas
// refuses them.
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "executor.hpp"
#include "py_names.hpp"
#include "wrangle.hpp"

namespace wrangle {

py::list group_by_names(py::handle aggregations) {
  py::list names;
  for (py::handle key : vmr::snapshot(aggregations)) {
    py::object held = py::reinterpret_borrow<py::object>(key);
    for (py::handle agg : vmr::snapshot(aggregations.attr("__getitem__")(held)))
      names.append(formatted(held) + py::str("_") + formatted(agg));
  }
  return names;
}

namespace {

// A grouping column or a summarised column the frame lacks: the KeyError pandas raises, saying so
// with the columns there are. A grouping name the index has is pandas' to take.
void check_named_columns(py::handle df, py::handle columns, py::handle aggregations) {
  py::list keys;
  if (PyList_Check(columns.ptr())) keys = listed(columns);
  else if (PyUnicode_Check(columns.ptr())) keys.append(columns);
  py::object labels = df.attr("columns");
  py::list levels = index_level_names(df);
  py::list named;
  py::object absent;
  for (py::handle key : vmr::snapshot(keys)) {
    if (!PyUnicode_Check(key.ptr())) continue;
    named.append(key);
    if (!absent && !vmr::contains(labels, key) && !vmr::contains(levels, key))
      absent = py::reinterpret_borrow<py::object>(key);
  }
  if (!absent && PyDict_Check(aggregations.ptr())) {
    for (py::handle column : vmr::snapshot(aggregations)) {
      if (!PyUnicode_Check(column.ptr())) continue;
      named.append(column);
      if (!vmr::contains(labels, column)) {
        absent = py::reinterpret_borrow<py::object>(column);
        break;
      }
    }
  }
  if (!absent) return;
  try {
    vmr::raise_object(PyExc_KeyError, absent);
  } catch (py::error_already_set& e) {
    name_missing_column(e, df, named);
    throw;
  }
}

// An aggregation named by a text pandas' groups have no method of fails as pandas fails
// (AttributeError), on every engine, with the summaries a group by takes.
void check_aggregation_names(py::handle aggregations) {
  if (!PyDict_Check(aggregations.ptr())) return;
  for (py::handle item : vmr::snapshot_items(aggregations)) {
    py::object column = py::reinterpret_borrow<py::tuple>(item)[0];
    py::object named = py::reinterpret_borrow<py::tuple>(item)[1];
    const py::tuple texts = PyUnicode_Check(named.ptr()) ? py::make_tuple(named)
                            : PyList_Check(named.ptr()) || PyTuple_Check(named.ptr()) ? vmr::snapshot(named)
                                                                                       : py::tuple();
    for (py::handle agg : texts)
      if (PyUnicode_Check(agg.ptr()) && !vmr::has_attr(series_group_by.get(), agg))
        vmr::raise_object(PyExc_AttributeError,
                          py::str("Unknown aggregation {!r} of column {!r} (the aggregations that summarise each group "
                                  "are: count, size, sum, mean, median, min, max, std, var, sem, prod, first, last, "
                                  "nunique, skew, any, all, idxmin, idxmax)")
                              .format(agg, column));
  }
}

py::object step_group_by(py::object df, py::handle step) {
  py::object columns = param(step, "COLUMN_LIST");
  py::object aggregations = param(step, "GROUP_BY_AGG_DICT");
  const Eng e = engine_of(df);
  check_named_columns(df, columns, aggregations);
  check_aggregation_names(aggregations);
  if (lazy_engine(e)) return run_declared(df, e, step);
  py::object grouped = df.attr("groupby")(columns).attr("agg")(aggregations);
  grouped.attr("columns") = group_by_names(aggregations);
  return grouped.attr("reset_index")();
}

}  // namespace

void add_group_by_op(vmr::ClassBuilder& cls) {
  cls.static_method({"_step_group_by", {{"df", kFrame}, {"step", "Step"}}, nullptr, vmr::typed<step_group_by>(),
                     "Handler of GROUP_BY: one row per group of COLUMN_LIST, one column <column>_<aggregation> per "
                     "entry of GROUP_BY_AGG_DICT."});
}

}  // namespace wrangle
