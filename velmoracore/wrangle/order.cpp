// Sort and group by.
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "wrangle.hpp"

namespace wrangle {

void add_custom_source_op(vmr::ClassBuilder& cls);

namespace {

py::object step_sort(py::object df, py::handle step) {
  Eng e = engine_of(df);
  py::object columns = param(step, "COLUMN_LIST");
  py::object ascending = param_or(step, "ASCENDING_LIST", py::list());
  if (e == Eng::OTHER) return df;
  // Dask finds a column that is not there only when the sorted frame is computed.
  if ((e == Eng::DASK || e == Eng::RAPIDS_DASK) && (PyList_Check(columns.ptr()) || PyTuple_Check(columns.ptr())))
    check_columns_exist(df, columns);
  // Every engine sorts, Dask included (its sort_values takes the same keywords).
  py::dict k;
  k["by"] = columns;
  if (py::len(ascending) > 0) k["ascending"] = ascending;
  return df.attr("sort_values")(**k);
}

py::object step_group_by(py::object df, py::handle step) {
  py::object columns = param(step, "COLUMN_LIST");
  py::object aggregations = param(step, "GROUP_BY_AGG_DICT");
  py::list names;
  for (py::handle key : aggregations) {
    py::object held = py::reinterpret_borrow<py::object>(key);
    for (py::handle agg : aggregations.attr("__getitem__")(held))
      names.append(formatted(held) + py::str("_") + formatted(agg));
  }
  py::object grouped = df.attr("groupby")(columns).attr("agg")(aggregations);
  grouped.attr("columns") = names;
  // Spark finds an aggregation it cannot make of a column's values (the mean of texts) only when
  // the groups are computed.
  if (engine_of(df) == Eng::SPARK) check_computes(grouped, Eng::SPARK, PyExc_TypeError);
  return grouped.attr("reset_index")();
}

}  // namespace

void add_order_ops(vmr::ClassBuilder& cls) {
  cls.static_method({"_step_sort", {{"df", kFrame}, {"step", "Step"}}, nullptr, vmr::typed<step_sort>(),
                     "Handler of SORT: the frame sorted by COLUMN_LIST, directions from ASCENDING_LIST (ascending "
                     "when absent or empty); rows keep their index labels."})
      .static_method({"_step_group_by", {{"df", kFrame}, {"step", "Step"}}, nullptr, vmr::typed<step_group_by>(),
                      "Handler of GROUP_BY: one row per group of COLUMN_LIST, one column <column>_<aggregation> per "
                      "entry of GROUP_BY_AGG_DICT."});
  add_custom_source_op(cls);
}

}  // namespace wrangle
