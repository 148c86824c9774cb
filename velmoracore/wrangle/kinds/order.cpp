// Sort.
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "executor.hpp"
#include "py_names.hpp"
#include "wrangle.hpp"

namespace wrangle {

void add_group_by_op(vmr::ClassBuilder& cls);
void add_custom_source_op(vmr::ClassBuilder& cls);

namespace {

py::object step_sort(py::object df, py::handle step) {
  Eng e = engine_of(df);
  py::object columns = param(step, "COLUMN_LIST");
  py::object ascending = param_or(step, "ASCENDING_LIST", py::list());
  if (e == Eng::OTHER) return df;
  const bool listed = PyList_Check(columns.ptr()) || PyTuple_Check(columns.ptr());
  // One direction for each column: pandas' own words name neither, so they go inside ours.
  if (listed && (PyList_Check(ascending.ptr()) || PyTuple_Check(ascending.ptr())) && py::len(ascending) > 0 &&
      py::len(ascending) != py::len(columns))
    vmr::raise_object(PyExc_ValueError,
                      py::str("the sort by {} has {} direction(s) in ASCENDING_LIST {} (Length of ascending ({}) != "
                              "length of by ({})): give one True or False for each column, or none to sort every "
                              "column ascending")
                          .format(py::repr(columns), py::len(ascending), py::repr(ascending), py::len(ascending),
                                  py::len(columns)));
  // The lazy engines find a column that is not there only when the sorted frame is computed (after
  // the directions, as pandas' own sort refuses them first).
  if (listed && (lazy_engine(e) || e == Eng::RAPIDS_DASK)) check_columns_exist(df, columns);
  py::dict k;
  k["by"] = columns;
  if (py::len(ascending) > 0) k["ascending"] = ascending;
  // pandas refuses the sort's parameters for the frame's columns (a name two columns hold, a list
  // of directions of another length) whatever its rows: its sort of no rows refuses them at the step.
  if (lazy_engine(e) || e == Eng::RAPIDS_DASK) {
    py::dict no_rows;
    no_rows["columns"] = df.attr("columns");
    static_cast<void>(py::object(pandas_frame.get()(**no_rows).attr("sort_values")(**k)));
  }
  // The lazy engines' sort is the layer's (the executor's declared sort, of a single label as of a
  // list); every other engine's sort_values takes pandas' keywords.
  if (lazy_engine(e)) return run_declared(df, e, step);
  return engine_sorted(df, step);
}

}  // namespace

void add_order_ops(vmr::ClassBuilder& cls) {
  cls.static_method({"_step_sort", {{"df", kFrame}, {"step", "Step"}}, nullptr, vmr::typed<step_sort>(),
                     "Handler of SORT: the frame sorted by COLUMN_LIST, directions from ASCENDING_LIST (ascending "
                     "when absent or empty); rows keep their index labels."});
  add_group_by_op(cls);
  add_custom_source_op(cls);
}

}  // namespace wrangle
