// Sort and group by.
#include <string>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "wrangle.hpp"

namespace wrangle {

void add_custom_source_op(vmr::ClassBuilder& cls);

namespace {

// pandas puts the missing cells of a sort key last in either direction. pandas on Spark leaves
// NaN where Spark orders it (above every number: first when descending) and the missing cells of
// a categorical column (its code -1) first, so such a key is preceded by its column of missing
// marks, sorted ascending. Gives an empty object where no key needs one.
py::object sort_spark(py::handle df, py::handle columns, py::handle ascending) {
  const Py_ssize_t n = py::len(columns);
  const bool listed = py::len(ascending) > 0;
  if (!truthy(df.attr("columns").attr("is_unique")) || (listed && static_cast<Py_ssize_t>(py::len(ascending)) != n)) return py::object();
  py::object frame = py::reinterpret_borrow<py::object>(df);
  py::object dtypes = df.attr("dtypes");
  py::list by, directions, marks;
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object name = py::reinterpret_borrow<py::object>(columns)[py::int_(i)];
    py::object direction = listed ? py::object(py::reinterpret_borrow<py::object>(ascending)[py::int_(i)]) : py::bool_(true);
    const std::string kind = py::str(dtypes.attr("__getitem__")(name));
    const bool categorical = kind == "category";
    if (categorical || kind.rfind("float", 0) == 0) {
      py::object column = df.attr("__getitem__")(name);
      py::object missing = categorical ? column.attr("cat").attr("codes").attr("__eq__")(-1) : column.attr("isna")();
      py::str mark = py::str("__vmr_missing_{}__").format(i);
      while (vmr::contains(frame.attr("columns"), mark)) mark = py::str(mark + py::str("_"));
      py::dict one;
      one[mark] = missing;
      frame = frame.attr("assign")(**one);
      by.append(mark);
      directions.append(true);
      marks.append(mark);
    }
    by.append(name);
    directions.append(direction);
  }
  if (py::len(marks) == 0) return py::object();
  return frame.attr("sort_values")(py::arg("by") = by, py::arg("ascending") = directions)
      .attr("drop")(py::arg("columns") = marks);
}

py::object step_sort(py::object df, py::handle step) {
  Eng e = engine_of(df);
  py::object columns = param(step, "COLUMN_LIST");
  py::object ascending = param_or(step, "ASCENDING_LIST", py::list());
  if (e == Eng::OTHER) return df;
  // Dask finds a column that is not there only when the sorted frame is computed.
  if ((e == Eng::DASK || e == Eng::RAPIDS_DASK) && (PyList_Check(columns.ptr()) || PyTuple_Check(columns.ptr())))
    check_columns_exist(df, columns);
  if (e == Eng::SPARK && (PyList_Check(columns.ptr()) || PyTuple_Check(columns.ptr()))) {
    check_columns_exist(df, columns);
    py::object sorted = sort_spark(df, columns, ascending);
    if (sorted) return sorted;
  }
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
