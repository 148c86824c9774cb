// A frame sorted as pandas sorts it, on each engine (see step_engines.hpp).
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "py_names.hpp"
#include "step_engines.hpp"
#include "velmoracore/support/interop/imports.hpp"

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

}  // namespace

py::object sorted_as_pandas(py::object df, Eng e, py::handle by, py::handle ascending,
                            const std::function<py::object()>& own) {
  if (e == Eng::SPARK) {
    py::object sorted = sort_spark(df, by, ascending);
    return sorted ? sorted : own();
  }
  py::object sorted = own();
  if (e != Eng::DASK || py::len(by) == 0) return sorted;
  // Dask's own sort_values checked the parameters; the sort itself is the sort step's ranged sort,
  // built from parts of dask that its releases may rename: without them, dask's own sort stands.
  py::list keys = py::list(py::reinterpret_borrow<py::object>(by));
  py::list directions;
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(keys)); ++i)
    directions.append(py::len(ascending) > 0 ? py::object(py::reinterpret_borrow<py::object>(ascending)[py::int_(i)])
                                             : py::object(py::bool_(true)));
  // Sorted from a frame of its own: the ranged sort keeps what it reads (on a cluster's workers) by
  // giving the frame it reads a plan of the kept partitions, which the given frame is not to take.
  py::object ranged = dask_sorted(dask_new_collection.get()(df.attr("_expr")), keys, directions);
  return ranged ? ranged : sorted;
}

}  // namespace wrangle
