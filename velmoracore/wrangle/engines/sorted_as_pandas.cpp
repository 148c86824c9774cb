// A frame sorted as pandas sorts it on Dask and pandas on Spark, declared for the executor
// (executor.hpp): Dask's ranged sort, whose first key's ranges are found in one pass at the step
// over the frame kept (sort_ranges.cpp), and pandas on Spark's sort with pandas' places of the
// missing cells.
#include "executor.hpp"
#include "engine_parts.hpp"
#include "py_names.hpp"
#include "step_engines.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace wrangle {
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

// The sort's keys as pandas' sort_values takes them: a list's labels, or anything else as one label
// (a tuple too, which labels a column of levels; the handler has checked them as pandas does).
py::list sort_keys(py::handle step) {
  py::object columns = param(step, "COLUMN_LIST");
  if (PyList_Check(columns.ptr())) return py::list(columns);
  py::list one;
  one.append(columns);
  return one;
}

// The engine's own sort by the keys `by` (a list), in the step's directions.
py::object own_sorted(py::object df, py::handle step, py::handle by) {
  py::object ascending = param_or(step, "ASCENDING_LIST", py::list());
  py::dict k;
  k["by"] = by;
  if (py::len(ascending) > 0) k["ascending"] = ascending;
  return df.attr("sort_values")(**k);
}

// One direction for each key (none given: ascending).
py::list sort_directions(py::handle step) {
  py::object given = param_or(step, "ASCENDING_LIST", py::list());
  py::list directions;
  const size_t n = py::len(sort_keys(step));
  for (size_t i = 0; i < n; ++i)
    directions.append(py::len(given) > 0 ? py::object(given[py::int_(i)]) : py::object(py::bool_(true)));
  return directions;
}

// ---- The sort, declared for the executor ---------------------------------------------------------
//
// A sort by its keys (the handler has checked them and the directions as pandas does). What Dask's
// sort knows at the step is what the pass of its first key's ranges gives (the ranges,
// each partition's least and greatest key, whether it misses one, its rows: a sort of no more rows
// than __sort_one_task_rows__ runs in one task), made over the frame kept first, so that the pass
// and the shuffle read the source once.

// Dask: sorted from a frame of its own, which the sort keeps (on a cluster's workers, or here) by
// giving it a plan of the kept partitions: the given frame is not to take them.
py::object sort_frame(py::object given, Eng e, py::handle step) {
  if (e != Eng::DASK || !has_expr(given)) return given;
  return dask_sort_frame(as_frame(expr_of(given)), sort_keys(step));
}

py::list sort_at_step(py::handle df, Eng e, py::handle step) {
  py::list lazy;
  if (e != Eng::DASK) return lazy;
  py::object pass = dask_sort_ranges_pass(df, sort_keys(step));
  if (!pass.is_none()) lazy.append(pass);
  return lazy;
}

// What the ranges' pass gave, or None.
py::object sort_known(py::handle, Eng, py::handle, const py::list& computed) {
  return computed.empty() ? py::object(py::none()) : py::object(computed[0]);
}

// The sort's rows are the input's, of its columns and types.
py::object sort_types(py::handle input_types, py::handle, py::handle) { return input_types_frame(input_types); }

py::object sort_own(py::object df, Eng e, py::handle step, py::handle known, py::handle) {
  py::list by = sort_keys(step);
  if (e == Eng::SPARK) {
    py::object sorted = sort_spark(df, by, param_or(step, "ASCENDING_LIST", py::list()));
    return sorted ? sorted : own_sorted(df, step, by);
  }
  // The ranged sort, built from parts of dask that its releases may rename: without them, dask's own
  // sort stands (which takes only texts for labels, where pandas takes any).
  py::object ranged = py::len(by) > 0 ? dask_sorted(df, by, sort_directions(step), known) : py::object();
  return ranged ? ranged : own_sorted(df, step, by);
}

}  // namespace

const LazyWork sort_work{.at_step = sort_at_step,
                         .known = sort_known,
                         .types = sort_types,
                         .own = sort_own,
                         .called = "sort",
                         .whole = true,
                         .frame = sort_frame};

py::object engine_sorted(py::object df, py::handle step) {
  py::object columns = param(step, "COLUMN_LIST");
  py::object ascending = param_or(step, "ASCENDING_LIST", py::list());
  py::dict k;
  k["by"] = columns;
  if (py::len(ascending) > 0) k["ascending"] = ascending;
  return vmr::guard_exception([&]() -> py::object { return df.attr("sort_values")(**k); },
                              [&](py::error_already_set& err) -> py::object {
                                if (PyList_Check(columns.ptr()) || PyTuple_Check(columns.ptr()))
                                  name_missing_column(err, df, columns);
                                throw;
                              });
}

}  // namespace wrangle
