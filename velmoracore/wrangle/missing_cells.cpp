// Missing cells on the lazy engines: the rows that miss none, their fill, a replacement of values,
// the statistics a fill takes and what it must know at the step (see step_engines.hpp). One sequence
// for Dask and pandas on Spark, with what each alone knows from its table of pieces (missing.cpp).
#include <string>
#include <vector>

#include "step_engines.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace wrangle {
namespace {

constinit vmr::Import numpy_nan{"numpy", "nan"};
constinit vmr::Import method_caller{"operator", "methodcaller"};

// The averages of the columns `names` of the Dask frame `df`, computed in the pass that keeps its
// partitions here (kept_here: each partition's sums and counts of the columns), which the frame then
// reads in place of its source; empty where the frame is not computed here: on a cluster it is kept
// on the workers instead (keep_on_cluster), and the averages are to be computed from there.
py::list averages_kept_here(py::handle df, const py::list& names) {
  if (keep_on_cluster(df, Eng::DASK)) return py::list();
  py::object columns = df.attr("columns");
  py::dict counts, sums;
  py::list extra;
  for (size_t i = 0; i < py::len(names); ++i) {
    py::str count = unused_label("__vmr_count_" + std::to_string(i) + "__", columns);
    counts[count] = df.attr("__getitem__")(names[i]).attr("notnull")();
    sums[names[i]] = "sum";
    sums[count] = "sum";
    extra.append(count);
  }
  py::object counted = df.attr("assign")(**counts);
  KeptHere here = kept_here(counted, method_caller.get()("agg", sums));
  if (here.frame)
    py::reinterpret_borrow<py::object>(df).attr("_expr") =
        here.frame.attr("drop")(py::arg("columns") = extra).attr("_expr");
  // Each partition's sums in the order of `sums`: a column's, then its count's.
  const size_t width = 2 * py::len(names);
  std::vector<py::object> total(width, py::int_(0));
  for (size_t i = 0; i < py::len(here.results); ++i) {
    PyObject* added = PyNumber_Add(total[i % width].ptr(), py::int_(here.results[i]).ptr());
    if (!added) vmr::rethrow();
    total[i % width] = py::reinterpret_steal<py::object>(added);
  }
  py::list averages;
  for (size_t i = 0; i < py::len(names); ++i) {
    if (py::int_(total[2 * i + 1]).cast<long long>() == 0) {
      averages.append(numpy_nan.get());
      continue;
    }
    PyObject* average = PyNumber_TrueDivide(total[2 * i].ptr(), total[2 * i + 1].ptr());
    if (!average) vmr::rethrow();
    averages.append(py::reinterpret_steal<py::object>(average));
  }
  return averages;
}

}  // namespace

const MissingPieces& missing_pieces(Eng e) { return e == Eng::SPARK ? spark_missing_pieces : dask_missing_pieces; }

py::object rows_without_missing(py::object df, Eng e, py::handle names) {
  if (lazy_engine(e)) return missing_pieces(e).rows_without(std::move(df), names);
  return names ? df.attr("dropna")(py::arg("subset") = names) : df.attr("dropna")();
}

py::object column_filled(py::object column, Eng e, py::handle value, py::handle dtype) {
  py::object filled = lazy_engine(e) ? missing_pieces(e).column_filled(std::move(column), value)
                                     : py::object(column.attr("fillna")(py::arg("value") = value));
  return with_type(filled, dtype, e);
}

py::object filled_as_planned(py::object df, Eng e, py::handle names, py::handle value, const FillPlan& plan) {
  const bool all = !names;
  const MissingPieces* pieces = lazy_engine(e) ? &missing_pieces(e) : nullptr;
  const bool planned_only = pieces && pieces->planned_columns_only;
  py::object columns = planned_only ? py::object(plan.columns)
                       : all        ? py::object(df.attr("columns"))
                                    : py::reinterpret_borrow<py::object>(names);
  if (planned_only && py::len(columns) == 0) return all ? py::object(df.attr("copy")()) : df;
  py::object frame = all ? df : py::object(df.attr("__getitem__")(columns));
  py::object filled = pieces ? pieces->frame_filled(frame, value, plan)
                             : py::object(frame.attr("fillna")(py::arg("value") = value));
  for (auto [name, dtype] : plan.dtypes) set_column(filled, name, with_type(filled.attr("__getitem__")(name), dtype, e));
  if (all) return filled;
  df.attr("__setitem__")(columns, filled);
  return df;
}

py::object column_replaced(py::object column, Eng e, py::handle old_value, py::handle new_value) {
  if (lazy_engine(e)) return missing_pieces(e).column_replaced(std::move(column), old_value, new_value);
  // The GPU engines blank with None.
  py::object by = py::reinterpret_borrow<py::object>(new_value);
  if (by.is_none() && e != Eng::RAPIDS && e != Eng::RAPIDS_DASK) by = py::reinterpret_borrow<py::object>(numpy_nan.get());
  return column.attr("replace")(old_value, by);
}

py::list column_statistics(const py::list& columns, Eng e, const char* statistic) {
  if (lazy_engine(e)) return missing_pieces(e).statistics(columns, statistic);
  py::list values;
  for (py::handle column : vmr::snapshot(columns)) values.append(column.attr(statistic)());
  return values;
}

py::list statistics_at_step(py::handle df, Eng e, const py::list& names, const char* statistic,
                            const std::vector<bool>& at_step) {
  py::list marked;
  std::vector<size_t> at;
  for (size_t i = 0; i < at_step.size(); ++i)
    if (at_step[i]) {
      marked.append(names[i]);
      at.push_back(i);
    }
  // The source is read once, for these and the frame's later computations: Dask's frame is kept
  // where the step keeps it before the statistics are made of it.
  py::list known;
  if (!at.empty() && e == Eng::DASK && std::string(statistic) == "mean") known = averages_kept_here(df, marked);
  py::list columns;
  for (py::handle name : vmr::snapshot(names)) columns.append(df.attr("__getitem__")(name));
  py::list values = column_statistics(columns, e, statistic);
  if (at.empty()) return values;
  if (py::len(known) == 0) {
    py::list lazy;
    for (size_t i : at) lazy.append(values[i]);
    known = known_together(lazy);
  }
  for (size_t j = 0; j < at.size(); ++j) values[at[j]] = known[j];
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
