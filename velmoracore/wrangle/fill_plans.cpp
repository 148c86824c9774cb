// A fill of missing cells and a replacement of values planned at the step as pandas makes them, on
// Dask and pandas on Spark (see wrangle.hpp: plan_fill, plan_replace): pandas' trial of the change
// on made-up cells of each column type, whether the columns hold the cells the change would touch
// (found in one pass, only where the plan depends on it), and what each engine makes of the change
// (the missing values' pieces, missing.cpp) in their turn.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "step_engines.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace wrangle {
namespace {

constinit vmr::Import pandas_series{"pandas", "Series"};
constinit vmr::Import pandas_range_index{"pandas", "RangeIndex"};
constinit vmr::Import dask_meta_nonempty{"dask.dataframe.utils", "meta_nonempty"};
constinit vmr::Import numpy_scalar{"numpy", "generic"};

// A change of the cells of one column type (a fill, a replacement) tried by pandas on made-up
// columns of that type: an empty one, whose refusal is pandas' whatever the data (it is raised at
// once), and one holding a single cell (`cell`, or a missing cell when it is empty), whose refusal
// is pandas' only where the column holds such a cell.
//
// With `beside`, the made-up column holds a second cell, a made-up value of the type that the
// change leaves as it is: the type pandas gives a column of several values (objects, where a
// number goes into texts) is not the type it infers for a column of that value alone.
CellTrial try_on_cells(py::handle dtype, py::handle cell, const std::function<py::object(py::object)>& change,
                       bool beside) {
  py::object empty = pandas_series.get()(py::list(), py::arg("dtype") = dtype);
  change(empty);
  py::object one;
  if (cell) {
    py::list cells;
    cells.append(cell);
    one = vmr::guard_exception(
        [&]() -> py::object { return pandas_series.get()(cells, py::arg("dtype") = dtype); },
        [](py::error_already_set&) -> py::object { return py::object(); });
    if (!one) return {};  // no cell of this type holds that value: there is nothing to change
  } else {
    one = empty.attr("reindex")(pandas_range_index.get()(1));
  }
  if (beside) {
    // The first made-up value that is not the cell's own (Dask makes up Booleans all true).
    py::object made_up = dask_meta_nonempty.get()(empty);
    if (py::str(empty.attr("dtype")).equal(py::str("bool")))
      made_up = ns("pd").attr("concat")(py::make_tuple(made_up, made_up.attr("__invert__")()));
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(made_up)); ++i) {
      py::object other = made_up.attr("iloc")[py::slice(i, i + 1, 1)];
      const bool same = cell && vmr::guard_exception(
                                    [&] { return truthy(other.attr("eq")(py::reinterpret_borrow<py::object>(cell)).attr("any")()); },
                                    [](py::error_already_set&) { return false; });
      if (same) continue;
      one = ns("pd").attr("concat")(py::make_tuple(one, other), py::arg("ignore_index") = true);
      break;
    }
  }
  CellTrial trial;
  trial.cells = one;
  try {
    trial.changed = change(one);
  } catch (py::error_already_set& e) {
    if (!vmr::is_ordinary_error(e)) throw;
    trial.refusal = e;
  }
  return trial;
}

// Whether each of the columns `names` of a lazy frame has a cell that `marks` (a column to its
// Boolean column) picks, computed together.
std::vector<bool> columns_holding(py::handle df, const std::vector<py::object>& names,
                                  const std::function<py::object(py::object)>& marks) {
  py::list answers;
  for (const py::object& name : names) answers.append(marks(df.attr("__getitem__")(name)).attr("any")());
  std::vector<bool> held;
  for (py::handle a : vmr::snapshot(known_together(answers))) held.push_back(truthy(a));
  return held;
}

}  // namespace

FillPlan plan_fill(py::handle df, Eng e, py::handle names, py::handle value) {
  const MissingPieces& pieces = missing_pieces(e);
  FillPlan plan;
  py::dict k;
  k["value"] = value;
  auto fill = [&](py::object cells) -> py::object { return cells.attr("fillna")(**k); };
  py::object dtypes = df.attr("dtypes");
  // Columns whose fill pandas refuses (or the engine cannot hold) where they miss a cell.
  std::vector<py::object> doubtful;
  std::vector<std::optional<py::error_already_set>> refusals;  // pandas' refusal; none: the engine's
  // Columns whose fill pandas makes by changing the column's type, and that type.
  std::vector<py::object> retyping;
  std::vector<py::object> retyped_as;
  // The trial depends on the column type alone: a frame of many columns of few types makes few.
  std::vector<CellTrial> trials;
  py::dict trial_of_type;  // dtype -> its place in `trials`
  auto trial_for = [&](py::handle dtype) -> const CellTrial& {
    PyObject* known = PyDict_GetItemWithError(trial_of_type.ptr(), dtype.ptr());
    if (known) return trials[py::reinterpret_borrow<py::int_>(known).cast<size_t>()];
    const bool keyed = !PyErr_Occurred();
    if (!keyed) vmr::discard_ordinary_error();  // a type that cannot be a key is tried each time
    trials.push_back(try_on_cells(dtype, py::handle(), fill, pieces.fill_beside));
    if (keyed) trial_of_type[dtype] = py::int_(trials.size() - 1);
    return trials.back();
  };
  for (py::handle name : vmr::snapshot(names)) {  // the step's own list: the lookups run Python code
    py::object dtype = dtypes.attr("__getitem__")(name);
    if (pieces.never_missing(df, name, dtype)) continue;
    const CellTrial trial = trial_for(dtype);
    if (trial.refusal) {
      doubtful.push_back(py::reinterpret_borrow<py::object>(name));
      refusals.push_back(trial.refusal);
      continue;
    }
    if (is_missing(trial.changed.attr("iloc")[py::int_(0)])) continue;  // the value reads as missing there
    FillTaken taken = pieces.fill_taken(df, name, dtype, trial, value);
    if (!taken.value) {
      doubtful.push_back(py::reinterpret_borrow<py::object>(name));
      refusals.emplace_back();
      continue;
    }
    if (taken.retyped) {
      retyping.push_back(py::reinterpret_borrow<py::object>(name));
      retyped_as.push_back(taken.retyped);
    }
    plan.columns.append(name);
    plan.values[name] = taken.value;
    if (taken.dtype) plan.dtypes[name] = taken.dtype;
  }
  if (doubtful.empty() && retyping.empty()) return plan;
  // Whether each of them misses a cell, found in one pass for all.
  std::vector<py::object> looked_at = doubtful;
  looked_at.insert(looked_at.end(), retyping.begin(), retyping.end());
  const std::vector<bool> missing =
      columns_holding(df, looked_at, [](py::object column) -> py::object { return missing_marks(column); });
  for (size_t i = 0; i < retyping.size(); ++i)
    if (missing[doubtful.size() + i]) plan.dtypes[retyping[i]] = retyped_as[i];
  for (size_t i = 0; i < doubtful.size(); ++i) {
    if (!missing[i]) continue;  // nothing to fill there, as pandas finds
    if (refusals[i]) throw *refusals[i];
    pieces.refuse_fill(doubtful[i], dtypes.attr("__getitem__")(doubtful[i]), value);
  }
  return plan;
}

ReplacePlan plan_replace(py::handle df, Eng e, py::handle name, py::handle old_value, py::handle new_value) {
  const MissingPieces& pieces = missing_pieces(e);
  ReplacePlan plan;
  plan.old_value = py::reinterpret_borrow<py::object>(old_value);
  plan.new_value = py::reinterpret_borrow<py::object>(new_value);
  py::object dtype = df.attr("dtypes").attr("__getitem__")(name);
  CellTrial trial = try_on_cells(
      dtype, old_value, [&](py::object cells) -> py::object { return cells.attr("replace")(old_value, new_value); },
      true);
  auto holds_old = [&]() -> bool {
    std::vector<py::object> names{py::reinterpret_borrow<py::object>(name)};
    // The old value as a cell of the column's type holds it (a date, not its text).
    py::object looked_for = trial.cells ? py::object(trial.cells.attr("iloc")[py::int_(0)]) : plan.old_value;
    // (as the host's own value: pandas on Spark compares its Boolean columns with those only)
    if (vmr::is_instance(looked_for, numpy_scalar.get())) looked_for = looked_for.attr("item")();
    return columns_holding(df, names, [&](py::object column) { return pieces.holding(std::move(column), looked_for); })[0];
  };
  if (trial.refusal) {
    if (holds_old()) throw *trial.refusal;
    plan.changes = false;  // pandas refuses only the cells it would change, and there are none
    return plan;
  }
  // No cell of the column's type holds the old value: pandas finds nothing to replace.
  if (!trial.changed) {
    plan.changes = false;
    return plan;
  }
  pieces.replace_planned(plan, df, name, dtype, trial, holds_old, old_value, new_value);
  return plan;
}

}  // namespace wrangle
