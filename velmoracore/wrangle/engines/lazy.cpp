// Results of the lazy engines (Dask, pandas on Spark) are computed only when someone asks for
// them, so a step whose work cannot succeed would otherwise report success and fail later. These
// checks run at the step: the same work on a sample, the columns a step names, or one pass over
// a converted column that keeps nothing.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "velmoracore/support/interop/cpython.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "dask_expressions.hpp"
#include "engine_parts.hpp"
#include "py_names.hpp"
#include "step_engines.hpp"
#include "wrangle.hpp"

namespace wrangle {
py::object with_type(py::object column, py::handle dtype, Eng e) {
  if (!dtype) return column;
  // A Dask column's declared type may be the one asked while its partitions hold others.
  if (e == Eng::DASK) return column.attr("astype")(dtype);
  py::object own = column.attr("dtype");
  if (equals(own, dtype)) return column;
  // Spark holds no objects: the column is declared as pandas' objects.
  if (e == Eng::SPARK && equals(py::str(dtype), py::str("object"))) return declared_as_objects(column);
  return column.attr("astype")(dtype);
}

// The first expression under `expr` (itself included) of a sort or set_index of dask's own whose
// operands hold none, or an empty object where there is none.
py::object innermost_ranged_sort(py::handle expr, py::set& seen, int depth) {
  py::object name = expr_name(expr);
  if (depth > kMaxExpressionDepth || seen.contains(name)) return py::object();
  seen.add(name);
  for (py::handle d : py::list(expr.attr("dependencies")())) {
    py::object inner = innermost_ranged_sort(d, seen, depth + 1);
    if (inner) return inner;
  }
  return vmr::is_instance(expr, dask_ranged_sort.get_optional()) ? py::reinterpret_borrow<py::object>(expr)
                                                                 : py::object();
}

// Dask's own sort of a frame by its columns (`sort`, as a user's code asks it) made as the sort step
// makes it, or an empty object where the code asks dask for more of it (a sort function of its
// own, a count of partitions, missing cells first, each partition's rows numbered anew), or sorts
// a column.
py::object sorted_as_pandas(py::handle sort) {
  if (!vmr::is_instance(sort, dask_sort_values.get_optional())) return py::object();
  py::object operand = sort.attr("operand");
  for (const char* name : {"sort_function", "sort_function_kwargs", "npartitions"})
    if (!operand(name).is_none()) return py::object();
  if (!equals(operand("na_position"), py::str("last")) || truthy(operand("ignore_index"))) return py::object();
  py::object frame = sort.attr("frame");
  if (!vmr::has_attr(meta_of(frame), "columns")) return py::object();
  py::object columns = meta_of(frame).attr("columns");
  if (!truthy(columns.attr("is_unique"))) return py::object();
  py::object given = operand("by");
  py::list by;
  if (PyList_Check(given.ptr()) || PyTuple_Check(given.ptr())) by = py::list(given);
  else by.append(given);
  if (py::len(by) == 0) return py::object();
  for (py::handle name : by)
    if (!vmr::contains(columns, name)) return py::object();  // a level of the index
  py::object directions = operand("ascending");
  py::list ascending;
  if (PyBool_Check(directions.ptr())) {
    for (size_t i = 0; i < py::len(by); ++i) ascending.append(directions);
  } else {
    ascending = py::list(directions);
    if (py::len(ascending) != py::len(by)) return py::object();
  }
  py::object sorted = dask_sorted(as_frame(frame), by, ascending);
  return sorted ? py::object(expr_of(sorted)) : py::object();
}

// The name of the parameter by which the expression `e` names the shuffle it makes (a shuffle's
// own method; the shuffle method of a reduction made by one, as unique and drop_duplicates of many
// partitions are), where it leaves it to dask (or, `p2p_too`, names p2p: dask writes the
// process's setting there when the expression is made), else nullptr.
const char* open_shuffle_parameter(py::handle e, bool p2p_too) {
  py::object parameters = e.attr(dask_protocol::parameters);
  const char* name = vmr::is_instance(e, dask_shuffle.get()) ? "method" : "shuffle_method";
  if (!vmr::contains(parameters, py::str(name))) return nullptr;
  py::object method = e.attr("operand")(name);
  if (method.is_none() || (p2p_too && equals(method, py::str("p2p")))) return name;
  return nullptr;
}

// `expr` with each shuffle of dask's own (what a set_index is made of, the user's own shuffle, the
// shuffle of a reduction) that leaves the method to dask made by the method shuffle_method gives
// its frame; `p2p_too`: one that names p2p too.
py::object with_shuffle_methods(py::object expr, bool p2p_too) {
  if (!dask_shuffle.available()) return expr;
  std::vector<std::pair<py::object, const char*>> shuffles;
  any_expression(expr, [&](py::handle e, py::handle) {
    // (a shuffle lowered already, as in a frame Dask has optimized, has its method)
    const char* name = open_shuffle_parameter(e, p2p_too);
    if (name && vmr::has_attr(e, "frame") && !shuffle_method(e.attr("frame")).is_none())
      shuffles.emplace_back(py::reinterpret_borrow<py::object>(e), name);
    return false;
  });
  for (const auto& [shuffle, name] : shuffles) {
    py::list operands = py::list(shuffle.attr("operands"));
    py::list parameters = py::list(shuffle.attr(dask_protocol::parameters));
    for (size_t i = 0; i < parameters.size(); ++i)
      if (equals(parameters[i], py::str(name))) operands[i] = shuffle_method(shuffle.attr("frame"));
    expr = expr.attr("substitute")(shuffle, py::type::handle_of(shuffle)(*operands));
  }
  return expr;
}

py::object with_sort_ranges(py::object df) {
  // A dask without that class (another release) plans its sorts its own way.
  if (!has_expr(df) || !engine_part(EnginePart::ranged_sort)) return df;
  py::object expr = expr_of(df);
  bool changed = false;
  // Each round replaces one sort: by the sort step's where it is a sort by columns, else by the
  // shuffle dask's lowering makes of it (a set_index may give another, whose ranges are known then);
  // the bound only guards against an expression that never settles.
  for (int round = 0; round < 64; ++round) {
    py::set seen;
    py::object sort = innermost_ranged_sort(expr, seen, 0);
    if (!sort) break;
    py::object replaced = sorted_as_pandas(sort);
    if (!replaced) replaced = sort.attr(dask_protocol::lower)();
    if (replaced.is_none()) break;
    expr = expr.attr("substitute")(sort, replaced);
    changed = true;
  }
  py::object shuffled = with_shuffle_methods(expr, false);
  changed = changed || !equals(expr_name(shuffled), expr_name(expr));
  return changed ? as_frame(shuffled) : df;
}

namespace {

// Dask plans a fused frame again where it computes or keeps it, and that plan can lack a task one
// of its tasks reads (seen where a column of a renamed frame reads a reduction's value, as an
// average fill's does): its local schedulers refuse it ("Missing dependency"), a cluster cancels it.
// `fused` is the frame `lazy` planned fused. A partition kept on the workers is read by its key
// alone, which the cluster holds: that is no lacking task.
bool fused_plan_lacks_a_task(py::handle lazy, py::handle fused) {
  // (a plan whose tasks cannot be read is taken to lack one: the frame is computed as it was planned)
  if (!engine_part(EnginePart::legacy_graph)) return true;
  py::list planned_frames;
  planned_frames.append(fused);
  py::object plan = dask_collections_to_expr.get()(planned_frames).attr("optimize")();
  py::dict graph = dask_graph_nodes.get()(plan.attr("__dask_graph__")());
  const py::set held = kept_keys(expr_of(lazy));
  for (auto task : graph)
    for (py::handle read : task.second.attr("dependencies"))
      if (!graph.contains(read) && !held.contains(read)) return true;
  return false;
}

// ---- Plans sent to a cluster without waiting ----------------------------------------------------
//
// A persist sends its plan and returns; the scheduler reads it when it comes to it. A LocalCluster's
// scheduler (of worker processes too) reads it in this process, where Dask looks each expression of
// the plan up by name in the table of expressions this thread shares: one let go here just as the
// scheduler finds its name there makes Dask fail to read the plan, the partitions it was to keep are
// never made, and what reads them is cancelled for lost dependencies. So each plan is held here
// until every partition it keeps is done or let go (looked at when another is sent, and when one of
// its partitions goes): the plan holds what it reads, which is to go with the partitions made from it.

struct SentPlan {
  py::object plan;   // the expressions sent
  py::list parts;    // weak references to the futures of the partitions it keeps
};

struct SentPlans {
  std::vector<SentPlan> held;
};

SentPlans& sent_plans() { return vmr::module_state<SentPlans>(); }

// Whether the cluster has read the plan: none of its partitions waits to be made.
bool read_by_cluster(const SentPlan& sent) {
  for (py::handle ref : vmr::snapshot(sent.parts)) {
    py::object part = ref();
    if (!part.is_none() && equals(part.attr("status"), py::str("pending"))) return false;
  }
  return true;
}

void let_go_of_read_plans() {
  // (asking the futures, and letting plans go, runs Python code, which can come here again: the
  // plans are taken out first, any sent meanwhile kept, and those read let go last)
  std::vector<SentPlan> held = std::exchange(sent_plans().held, {});
  std::vector<SentPlan> waiting, read;
  for (SentPlan& sent : held) (read_by_cluster(sent) ? read : waiting).push_back(std::move(sent));
  for (SentPlan& sent : sent_plans().held) waiting.push_back(std::move(sent));
  sent_plans().held = std::move(waiting);
}

}  // namespace

py::object persisted(py::handle planned) {
  let_go_of_read_plans();
  // (Dask's persist plans the frame once more, as this does: planned here, the expressions it sends
  // are the ones held)
  py::object sent = planned.attr("optimize")(py::arg("fuse") = false);
  // Sent to the frame's own client: a Dask that finds a cluster for a persist only through the
  // process's default client computes one named in its settings alone (made with
  // set_as_default=False) here, and keeps the partitions in this process instead of on the workers.
  // The frame's persist, as Dask's own is reached, plans it once more without fusing.
  py::object client = cluster_client(sent);
  py::object kept = client ? client.attr("persist")(sent.attr("optimize")(py::arg("fuse") = false))
                           : sent.attr("persist")(py::arg("fuse") = false);
  py::object gone = py::cpp_function([](py::handle) {
    if (!vmr::cpython::is_finalizing()) let_go_of_read_plans();
  });
  SentPlan held{expr_of(sent), py::list()};
  for (py::handle part : vmr::snapshot(distributed_futures_of.get()(kept)))
    held.parts.append(weak_ref.get()(part, gone));
  sent_plans().held.push_back(std::move(held));
  return kept;
}

bool would_keep_on_cluster(py::handle df, Eng e) {
  return e == Eng::DASK && has_expr(df) && computes_on_cluster(df) &&
         costs_more_than_kept(expr_of(df));
}

bool keep_on_cluster(py::handle df, Eng e) {
  if (!would_keep_on_cluster(df, e)) return false;
  // Kept fused unless that plan lacks a task (see fused_plan_lacks_a_task): the cluster would
  // cancel it for lost dependencies, seen only where a later pass reads the kept partitions. Dask's
  // persist plans the frame fused itself; planned once here, the plan checked is the one kept.
  py::object fused = df.attr("optimize")(py::arg("fuse") = true);
  py::object kept = persisted(fused_plan_lacks_a_task(df, fused) ? df.attr("optimize")(py::arg("fuse") = false) : fused);
  // Dask's own assignment into a frame replaces the frame's expression the same way.
  set_expr(py::reinterpret_borrow<py::object>(df), expr_of(kept));
  return true;
}

long long assign_computed(py::handle df, py::handle name, py::handle values, py::handle tally, Eng e,
                          PyObject* check_as) {
  py::object frame = py::reinterpret_borrow<py::object>(df);
  // A frame made partition by partition from partitions kept already is checked by a pass that
  // keeps nothing: its later computations start from those partitions anyway, and a second kept
  // copy would double what the workers hold (one that shuffles them is kept: see
  // costs_more_than_kept). A count (the cells a conversion lost) is kept all the
  // same: it reads every cell of the column, work that is not to be done twice.
  if (e == Eng::DASK && has_expr(frame) && computes_on_cluster(frame) &&
      (tally || costs_more_than_kept(expr_of(frame)))) {
    // The pass that checks or counts computes the whole frame up to this step; kept on the
    // workers, the frame's later computations start from it instead of making that pass again.
    py::object whole = frame.attr("copy")();
    set_column(whole, name, values);
    py::str tally_name("__vmr_tally__");
    if (tally) {
      py::object columns = whole.attr("columns");
      while (vmr::contains(columns, tally_name)) tally_name = py::str(tally_name + py::str("_"));
      set_column(whole, tally_name, tally);
    }
    py::object kept = persisted(whole.attr("optimize")(py::arg("fuse") = true));
    long long count = -1;
    if (tally) {
      // Counted from the kept partitions; one that failed to compute fails the count.
      count = py::int_(computed_fused(kept.attr("__getitem__")(tally_name).attr("sum")())).cast<long long>();
      py::list gone;
      gone.append(tally_name);
      kept = kept.attr("drop")(py::arg("columns") = gone);
    } else {
      py::object parts = distributed_futures_of.get()(kept);
      wait_for(parts);
      // The first partition that did not compute raises its own error.
      for (py::handle part : parts)
        if (!equals(part.attr("status"), py::str("finished"))) part.attr("result")();
    }
    // Dask's own assignment into a frame replaces the frame's expression the same way.
    set_expr(frame, expr_of(kept));
    return count;
  }
  long long count = -1;
  if (tally) {
    count = py::int_(computed_fused(py::reinterpret_borrow<py::object>(tally).attr("sum")())).cast<long long>();
  }
  if (check_as) {
    py::object wider = e == Eng::DASK && has_expr(values) && computes_on_cluster(values)
                           ? with_every_kept_row(values)
                           : py::object();
    const bool passed = wider && vmr::guard_exception(
                                     [&] {
                                       check_computes(wider, e, check_as);
                                       return true;
                                     },
                                     [](py::error_already_set&) { return false; });
    if (!passed) check_computes(values, e, check_as);
  }
  set_column(frame, name, values);
  return count;
}

bool dask_on_cluster(py::handle df) { return computes_on_cluster(df); }

namespace {

// The frame as its pass at a step is planned: its shuffles of objects are made by tasks, as the
// steps' own are (see shuffle_method), so that what it computes is the step's own.
py::object planned(py::handle lazy, bool fuse) {
  if (has_expr(lazy)) {
    py::object expr = expr_of(lazy);
    py::object shuffled = with_shuffle_methods(expr, true);
    py::object frame = equals(expr_name(shuffled), expr_name(expr)) ? py::reinterpret_borrow<py::object>(lazy)
                                                                         : as_frame(shuffled);
    return frame.attr("optimize")(py::arg("fuse") = fuse);
  }
  return py::reinterpret_borrow<py::object>(lazy);
}

// Dask's refusal of a plan that reads a task it lacks: its local schedulers' own words, and on a
// cluster the computation cancelled (for lost dependencies).
bool lost_a_task(py::error_already_set& err) {
  if (err.matches(PyExc_ValueError)) return starts_with(text_of(err.value()), "Missing dependency");
  py::object cancelled = py::reinterpret_borrow<py::object>(distributed_cancelled_one.get_optional());
  return cancelled && err.matches(cancelled);
}

}  // namespace

py::object fused(py::handle lazy) {
  // Dask's compute plans its expression without fusing it: each step of each partition is a task
  // of its own, with a round trip to the scheduler and a result held between each two (its
  // persist fuses them). A pass made at a step is fused as the persist would.
  return planned(lazy, true);
}

py::object computed_fused(py::handle value) {
  if (!vmr::has_attr(value, "compute")) return py::reinterpret_borrow<py::object>(value);
  py::object held = py::reinterpret_borrow<py::object>(value);
  return vmr::guard_exception(
      [&]() -> py::object { return fused(held).attr("compute")(); },
      [&](py::error_already_set& err) -> py::object {
        // Dask's fusing can lose a task a fused one reads (seen where a column of a renamed frame
        // reads a reduction's value, as an average fill's does, and the pass shuffles it): the pass
        // is computed again unfused.
        if (!lost_a_task(err)) throw;
        return planned(held, false).attr("compute")();
      });
}

py::tuple computed_fused_together(const py::list& values) {
  // Each value fused by itself would read its partitions under names of its own: the values are
  // planned unfused (each shuffle by its method), so that what they read is one task for all.
  py::list plans;
  for (py::handle v : vmr::snapshot(values)) plans.append(planned(v, false));
  return py::tuple(dask_compute.get()(*plans));
}

py::list partition_results(py::handle lazy, py::handle per_part) {
  py::list tasks;
  for (py::handle part : lazy.attr("to_delayed")()) tasks.append(dask_delayed.get()(per_part)(part));
  py::object outcomes = vmr::guard_exception(
      [&]() -> py::object { return dask_compute.get()(*tasks); },
      [&](py::error_already_set&) -> py::object {
        // The partitions computed together raise the failure that came first in time. pandas raises
        // for the first failing cell of the column: the partitions are computed again one by one,
        // in column order, until one fails.
        for (py::handle task : tasks) task.attr("compute")();
        throw;
      });
  return py::list(outcomes);
}

void check_computes(py::handle lazy, Eng e, PyObject* pandas_error) {
  if (e == Eng::DASK || e == Eng::RAPIDS_DASK) {
    // Each partition is computed and only its length kept.
    py::object lengths = lazy.attr("map_partitions")(builtin_len.get(), py::arg("meta") = py::make_tuple(py::none(), "i8"));
    if (!has_expr(lengths) || !computes_on_cluster(lengths)) {
      partition_results(lazy, builtin_len.get());
      return;
    }
    // On a cluster a computation runs each step of each partition as a task of its own, and hands
    // each one's result to the next; kept, the steps of a partition are fused into one task. The
    // first partition that failed raises its own error. Dask can lose the inputs of such a task
    // (seen where each partition reads a reduction's value): its tasks are then cancelled, and the
    // lengths are computed step by step instead.
    py::object parts = distributed_futures_of.get()(persisted(lengths.attr("optimize")(py::arg("fuse") = true)));
    bool cancelled = false;
    vmr::guard_exception([&] { wait_for(parts); },
                         [&](py::error_already_set& err) {
                           if (!err.matches(distributed_cancelled.get())) throw;
                           cancelled = true;
                         });
    if (cancelled) {
      parts = py::none();
      lengths.attr("compute")();
      return;
    }
    for (py::handle part : parts)
      if (!equals(part.attr("status"), py::str("finished"))) part.attr("result")();
    return;
  }
  if (e != Eng::SPARK) return;
  vmr::guard_exception([&] { lazy.attr("count")(); },
                       [&](py::error_already_set& err) {
                         // Spark's own words for a text that is no number (or a number out of range),
                         // as the error pandas raises for the same cells.
                         py::object failures = py::reinterpret_borrow<py::object>(spark_failures.get_optional());
                         if (!failures || (!err.matches(failures.attr("NumberFormatException")) &&
                                           !err.matches(failures.attr("ArithmeticException"))))
                           throw;
                         py::str text = text_of(err.value());
                         vmr::raise(pandas_error, "%U", text.ptr());
                       });
}

}  // namespace wrangle
