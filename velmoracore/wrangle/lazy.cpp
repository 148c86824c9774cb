// Results of the lazy engines (Dask, pandas on Spark) are computed only when someone asks for
// them, so a step whose work cannot succeed would otherwise report success and fail later. These
// checks run at the step: the same work on a sample, the columns a step names, or one pass over
// a converted column that keeps nothing.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {

constinit vmr::Import builtin_len{"builtins", "len"};
constinit vmr::Import spark_failures{"pyspark.errors", nullptr, vmr::Need::optional};
constinit vmr::Import dask_meta_nonempty{"dask.dataframe.utils", "meta_nonempty"};
constinit vmr::Import dask_get_scheduler{"dask.base", "get_scheduler"};
constinit vmr::Import distributed_client{"distributed", "Client", vmr::Need::optional};
constinit vmr::Import distributed_futures_of{"distributed", "futures_of"};
constinit vmr::Import distributed_wait{"distributed", "wait"};
constinit vmr::Import distributed_cancelled{"distributed.client", "FuturesCancelledError"};
constinit vmr::Import dask_compute{"dask", "compute"};
constinit vmr::Import method_caller{"operator", "methodcaller"};
constinit vmr::Import pandas_series{"pandas", "Series"};
constinit vmr::Import pandas_range_index{"pandas", "RangeIndex"};
constinit vmr::Import numpy_dtype{"numpy", "dtype"};
constinit vmr::Import numpy_scalar{"numpy", "generic"};
constinit vmr::Import datetime_date{"datetime", "date"};
constinit vmr::Import datetime_timedelta{"pandas", "Timedelta"};
constinit vmr::Import dask_kept_partitions{"dask.dataframe.dask_expr.io", "FromGraph", vmr::Need::optional};
constinit vmr::Import dask_from_map{"dask.dataframe.dask_expr.io", "FromMap", vmr::Need::optional};
constinit vmr::Import dask_no_default{"dask.typing", "no_default", vmr::Need::optional};
constinit vmr::Import dask_new_collection{"dask.dataframe.dask_expr._collection", "new_collection"};
constinit vmr::Import dask_elemwise{"dask.dataframe.dask_expr._expr", "Elemwise"};
constinit vmr::Import dask_filter{"dask.dataframe.dask_expr._expr", "Filter"};
constinit vmr::Import dask_dropna_frame{"dask.dataframe.dask_expr._expr", "DropnaFrame"};
constinit vmr::Import dask_dropna_series{"dask.dataframe.dask_expr._expr", "DropnaSeries"};
constinit vmr::Import dask_map_partitions{"dask.dataframe.dask_expr._expr", "MapPartitions"};
constinit vmr::Import dask_map_overlap{"dask.dataframe.dask_expr._expr", "MapOverlap"};
constinit vmr::Import dask_eval{"dask.dataframe.dask_expr._expr", "Eval"};
constinit vmr::Import dask_nunique_columns{"dask.dataframe.dask_expr._expr", "NUniqueColumns"};
constinit vmr::Import dask_var_columns{"dask.dataframe.dask_expr._expr", "VarColumns"};
constinit vmr::Import dask_from_pandas{"dask.dataframe", "from_pandas"};
constinit vmr::Import dask_ranged_sort{"dask.dataframe.dask_expr._shuffle", "BaseSetIndexSortValues",
                                      vmr::Need::optional};
constinit vmr::Import formula_part_class{"velmoracore.wrangle", "__formula_part__"};
constinit vmr::Import formula_typed_class{"velmoracore.wrangle", "__formula_typed__"};
constinit vmr::Import filter_part_class{"velmoracore.wrangle", "__filter_part__"};
constinit vmr::Import pandas_frame{"pandas", "DataFrame"};
constinit vmr::Import dask_delayed{"dask", "delayed"};
constinit vmr::Import dask_get_sync{"dask.local", "get_sync"};

// The distributed client that computes `df`, or an empty object when its computations do not go
// to a cluster. A cluster's workers hold persisted partitions in their memory (and spill them to
// disk under pressure), so a frame computed once can be kept.
py::object cluster_client(py::handle df) {
  py::handle client = distributed_client.get_optional();
  if (!client) return py::object();
  py::object scheduler = dask_get_scheduler.get()(py::arg("collections") = py::make_tuple(df));
  if (!vmr::has_attr(scheduler, "__self__")) return py::object();
  py::object owner = scheduler.attr("__self__");
  return vmr::is_instance(owner, client) ? owner : py::object();
}

bool computes_on_cluster(py::handle df) { return static_cast<bool>(cluster_client(df)); }

// Waits until the futures `parts` are done. distributed's wait asks the process's default client,
// which the caller's own need not be (one made with set_as_default=False and named in dask's
// settings, or one of several): the futures' own client is made the current one for it.
void wait_for(py::handle parts) {
  py::tuple futures = vmr::snapshot(parts);
  if (futures.empty()) return;
  py::object client = futures[0].attr("client");
  within(client.attr("as_current")(), [&] { distributed_wait.get()(futures); });
}

// Calls `visit` with each expression `expr` is made of (itself too), once each, and the list of
// what that one is made of, until `visit` returns true; true when it did.
bool any_expression(py::handle expr, const std::function<bool(py::handle, py::handle)>& visit) {
  std::vector<py::object> todo{py::reinterpret_borrow<py::object>(expr)};
  py::set seen;
  while (!todo.empty()) {
    py::object e = std::move(todo.back());
    todo.pop_back();
    py::object name = e.attr("_name");
    if (seen.contains(name)) continue;
    seen.add(name);
    py::list deps = e.attr("dependencies")();
    if (visit(e, deps)) return true;
    for (py::handle d : deps) todo.push_back(py::reinterpret_borrow<py::object>(d));
  }
  return false;
}

// Whether a Dask expression reads anything besides partitions kept on the workers (its source
// files, the pandas frame it was made from): each of its leaves is looked at once.
bool reads_beyond_kept(py::handle expr) {
  py::handle kept = dask_kept_partitions.get_optional();
  if (!kept) return true;
  return any_expression(expr, [&](py::handle e, py::handle deps) {
    return PyList_GET_SIZE(deps.ptr()) == 0 && !vmr::is_instance(e, kept);
  });
}

// The first row of the frame's data from partition `from` on, or an empty object when it has none.
// Partitions are computed one at a time, so the search stops at the first partition that holds a
// row.
py::object first_real_row(py::handle df, Eng e, Py_ssize_t from = 0) {
  if (e == Eng::SPARK) {
    py::object row = df.attr("head")(1).attr("to_pandas")();
    return py::len(row) > 0 ? row : py::object();
  }
  // Each partition's first row is taken on the workers: a partition fetched whole would cross
  // to this process for the sake of one row. (The row is cut by a partition function: Dask's own
  // head is rewritten through the frame's expression, which a frame kept on the workers does not
  // always survive.)
  const Py_ssize_t parts = py::int_(df.attr("npartitions")).cast<Py_ssize_t>();
  // Not checked against the frame's types: that check asks the frame's source for its types, and a
  // source given without them reads its first partition again to tell.
  py::object first_row = method_caller.get()("head", 1);
  for (Py_ssize_t i = from; i < parts; ++i) {
    py::object row = df.attr("get_partition")(i)
                         .attr("map_partitions")(first_row, py::arg("meta") = df.attr("_meta"),
                                                 py::arg("enforce_metadata") = false)
                         .attr("compute")();
    if (py::len(row) > 0) return row;
  }
  return py::object();
}

// ---- the first partition, kept between steps ------------------------------------------------
//
// Each Dask step tries its work on the frame's first row, and that row comes out of the frame's
// first partition, made by every step since the frame was last kept. Made anew for every step,
// the first partition would be read and made again as many times as there are steps. So the
// first partition of the frame last searched is kept on the workers, and the next search makes
// its own first partition from it, as long as everything the frame's steps added since works
// partition by partition (each partition of the result made from the same partition of the
// input alone). Anything else (a sort, a reduction, an alignment of partitions) makes the
// partition from the frame's own sources again.

struct KeptFirstPart {
  // (client, name of the frame's expression, the frame's first partition as a frame of one
  // partition held on the workers), or empty. One entry: the partition of the frame last searched.
  py::object entry;
};

KeptFirstPart& kept_first_part() { return vmr::module_state<KeptFirstPart>(); }

// An expression Dask computes partition by partition: partition i of the result is made from
// partition i of each operand that is a frame (an operand of one partition is given whole to
// every partition). Element-wise operations, row filters, dropna and partition functions that see
// no neighbouring partition.
bool partition_wise(py::handle expr) {
  if (vmr::is_instance(expr, dask_elemwise.get()) || vmr::is_instance(expr, dask_filter.get()) ||
      vmr::is_instance(expr, dask_dropna_frame.get()) || vmr::is_instance(expr, dask_dropna_series.get()))
    return true;
  return vmr::is_instance(expr, dask_map_partitions.get()) && !vmr::is_instance(expr, dask_map_overlap.get());
}

// An expression whose rows are made each from the same row of its operands (or dropped), whatever
// the other rows hold: element-wise operations, row filters, dropna, and the partition functions
// of this module's own steps that work row by row (formulas and their column types, filters, fills by
// label). The first
// rows of its result are then made from the first rows of its input alone.
bool row_wise(py::handle expr) {
  if (vmr::is_instance(expr, dask_filter.get()) || vmr::is_instance(expr, dask_dropna_frame.get()) ||
      vmr::is_instance(expr, dask_dropna_series.get()))
    return true;
  if (vmr::is_instance(expr, dask_elemwise.get()))
    // An evaluated expression text may read whole columns; the column counts are reductions.
    return !vmr::is_instance(expr, dask_eval.get()) && !vmr::is_instance(expr, dask_nunique_columns.get()) &&
           !vmr::is_instance(expr, dask_var_columns.get());
  if (!vmr::is_instance(expr, dask_map_partitions.get()) || vmr::is_instance(expr, dask_map_overlap.get())) return false;
  py::object fn = expr.attr("func");
  if (vmr::is_instance(fn, formula_part_class.get()) || vmr::is_instance(fn, formula_typed_class.get()) ||
      vmr::is_instance(fn, filter_part_class.get()))
    return true;
  return fn.ptr() == pandas_series.get().attr("fillna").ptr() || fn.ptr() == pandas_frame.get().attr("fillna").ptr();
}

enum class Reach { none, partition_wise, other };

constexpr int kMaxExpressionDepth = 2000;

// How `expr` reads the expression named `target`: not at all, only through partition-wise
// expressions (so its first partition can be made from the target's first partition), or
// otherwise. With `by_rows`, only through row-wise expressions that read nothing else (so its
// first rows can be made from the target's first rows). `found` gets the target's expression.
Reach reach_of(py::handle expr, py::handle target, py::dict& memo, py::object& found, int depth, bool by_rows = false) {
  py::object name = expr.attr("_name");
  if (equals(name, target)) {
    if (!found) found = py::reinterpret_borrow<py::object>(expr);
    return Reach::partition_wise;
  }
  if (depth > kMaxExpressionDepth) return Reach::other;
  if (memo.contains(name)) return static_cast<Reach>(py::int_(memo[name]).cast<int>());
  py::list deps = expr.attr("dependencies")();
  std::vector<Reach> reaches;
  bool reads = false;
  Reach answer = Reach::none;
  for (py::handle d : deps) {
    Reach r = reach_of(d, target, memo, found, depth + 1, by_rows);
    if (r == Reach::other) {
      answer = Reach::other;
      break;
    }
    reads = reads || r == Reach::partition_wise;
    reaches.push_back(r);
  }
  if (answer != Reach::other && reads) {
    answer = (by_rows ? row_wise(expr) : partition_wise(expr)) ? Reach::partition_wise : Reach::other;
    // An operand made apart from the target keeps its own partitions, which the one partition
    // made from the target's would no longer line up with; and its rows would be aligned with
    // only the first rows of the target's.
    for (size_t i = 0; answer == Reach::partition_wise && i < reaches.size(); ++i)
      if (reaches[i] == Reach::none &&
          (by_rows || py::int_(deps[i].attr("npartitions")).cast<long long>() != 1))
        answer = Reach::other;
  }
  memo[name] = py::int_(static_cast<int>(answer));
  return answer;
}

bool all_finished(py::handle kept) {
  for (py::handle part : distributed_futures_of.get()(kept))
    if (!equals(part.attr("status"), py::str("finished"))) return false;
  return true;
}

// The first partition of `df` as a frame of one partition kept on the workers of `client`: made
// from the one kept for the frame last searched where `df` was made from that frame partition by
// partition, else from the frame's own sources.
py::object first_part_on_cluster(py::handle df, py::handle client) {
  py::object expr = df.attr("_expr");
  py::object name = expr.attr("_name");
  py::object entry = kept_first_part().entry;
  py::object part;
  if (entry && py::tuple(entry)[0].ptr() == client.ptr() && all_finished(py::tuple(entry)[2])) {
    py::tuple e = entry;
    if (equals(e[1], name)) return py::object(e[2]);
    py::dict memo;
    py::object found;
    if (reach_of(expr, e[1], memo, found, 0) == Reach::partition_wise)
      part = dask_new_collection.get()(expr.attr("substitute")(found, e[2].attr("_expr")));
  }
  if (!part) part = df.attr("get_partition")(0);
  py::object kept = part.attr("persist")();
  kept_first_part().entry = py::make_tuple(client, name, kept);
  return kept;
}

// ---- the first rows, kept here between steps ----------------------------------------------
//
// Even made from a kept first partition, each step's try costs a computation on the workers of
// the whole partition through the steps since, and its round trips. So the first rows of the
// partition (kFirstRows of them) are fetched here once, and where everything the frame's steps
// added since works row by row, the next try makes the frame's own first rows from them in this
// process. A filter that keeps none of them, or anything else, goes back to the workers.

constexpr Py_ssize_t kFirstRows = 1024;

struct KeptFirstRows {
  // (client, name of the frame's expression, the first rows of its first partition as a pandas
  // frame, whether they are the whole partition), or empty: those of the frame last searched.
  py::object entry;
};

KeptFirstRows& kept_first_rows() { return vmr::module_state<KeptFirstRows>(); }

// Keeps `rows`, the first rows of the first partition of the expression named `name`.
void set_first_rows(py::handle client, py::handle name, py::handle rows) {
  const bool whole = static_cast<Py_ssize_t>(py::len(rows)) < kFirstRows;
  kept_first_rows().entry = py::make_tuple(client, name, rows, py::bool_(whole));
}

// The first rows of `part`, a lazy frame of one partition.
py::object first_rows_of_part(py::handle part) {
  // Cut whole and their columns picked here: a pick on the workers would copy the columns of the
  // whole partition first.
  return part.attr("map_partitions")(method_caller.get()("head", kFirstRows), py::arg("meta") = part.attr("_meta"));
}

}  // namespace

py::object first_rows_of(py::handle kept) {
  return first_rows_of_part(py::reinterpret_borrow<py::object>(kept).attr("get_partition")(0));
}

void keep_first_rows(py::handle kept, py::handle rows) {
  set_first_rows(cluster_client(kept), kept.attr("_expr").attr("_name"), rows);
}

namespace {

// The one partition of `expr`, a frame made row by row from `rows` (the expression of a pandas
// frame given to Dask as one partition), computed in this process. Dask's own compute plans the expression first (its
// rewrites and its fusing of tasks cost several times the work on a thousand rows, at each step's
// try); the expression's own tasks give the same partition unplanned. One that reads anything else
// is computed by Dask's compute.
py::object computed_here(py::object expr, py::handle rows) {
  py::object rows_name = rows.attr("_name");
  const bool rows_alone = !any_expression(expr, [&](py::handle e, py::handle deps) {
    return PyList_GET_SIZE(deps.ptr()) == 0 && !equals(e.attr("_name"), rows_name);
  });
  if (rows_alone) {
    py::object lowered = expr.attr("lower_completely")();
    py::list keys = lowered.attr("__dask_keys__")();
    if (py::len(keys) == 1) return py::list(dask_get_sync.get()(lowered.attr("__dask_graph__")(), keys))[0];
  }
  return dask_new_collection.get()(expr).attr("compute")(py::arg("scheduler") = "sync");
}

// The first rows of the first partition of `df`, made here from those kept for the frame last
// searched, or an empty object where they cannot be (the frame was not made from it row by row,
// or its steps failed on those rows: the workers make the partition, and raise, as before).
py::object first_rows_here(py::handle df, py::handle client, bool& whole) {
  py::object entry = kept_first_rows().entry;
  if (!entry || py::tuple(entry)[0].ptr() != client.ptr()) return py::object();
  py::tuple e = entry;
  py::object expr = df.attr("_expr");
  py::object name = expr.attr("_name");
  whole = truthy(e[3]);
  if (equals(e[1], name)) return py::object(e[2]);
  py::dict memo;
  py::object found;
  if (reach_of(expr, e[1], memo, found, 0, true) != Reach::partition_wise) return py::object();
  py::object rows = dask_from_pandas.get()(e[2], py::arg("npartitions") = 1, py::arg("sort") = false);
  py::object leaf = rows.attr("_expr");
  py::object made = vmr::guard_exception(
      [&]() -> py::object { return computed_here(expr.attr("substitute")(found, leaf), leaf); },
      [](py::error_already_set&) -> py::object { return py::object(); });
  if (!made || !vmr::is_instance(made, pandas_frame.get())) return py::object();
  kept_first_rows().entry = py::make_tuple(client, name, made, e[3]);
  return made;
}

// The expression every row-wise path from `expr` down ends at (the frame its rows are made from
// row by row), or None where the paths end at several, or at none.
py::object row_base(py::handle expr, py::dict& memo, int depth) {
  if (!row_wise(expr)) return py::reinterpret_borrow<py::object>(expr);
  py::object name = expr.attr("_name");
  if (memo.contains(name)) return memo[name];
  py::object base;
  py::list deps = expr.attr("dependencies")();
  bool one = depth <= kMaxExpressionDepth && PyList_GET_SIZE(deps.ptr()) > 0;
  for (py::handle d : deps) {
    if (!one) break;
    py::object b = row_base(d, memo, depth + 1);
    if (b.is_none() || (base && !equals(b.attr("_name"), base.attr("_name")))) one = false;
    if (!base) base = b;
  }
  py::object answer = one ? base : py::none();
  memo[name] = answer;
  return answer;
}

// ---- the rows a conversion's check reads ---------------------------------------------------
//
// A conversion's check asks whether any cell of the column fails the conversion. Where the column
// is made row by row from partitions kept on the workers, and rows were dropped on the way by a
// dropna, that drop reads the columns it tests (a date column read at an earlier step is read
// again for it). The same check over every row of the kept partitions needs none of that: where no
// cell fails there, none of the rows kept fails. Only where one does is the column itself checked,
// so that the error raised is pandas' for the column's own rows.

// Whether `expr` keeps only some of its operand's rows (row by row), and is kept in the checked
// expression as it is.
bool drops_rows(py::handle expr) {
  if (vmr::is_instance(expr, dask_filter.get())) return true;
  return vmr::is_instance(expr, dask_map_partitions.get()) &&
         vmr::is_instance(expr.attr("func"), filter_part_class.get());
}

// (`expr` with each dropna under it replaced by its operand, the name of the expression whose
// rows it holds), or None where an expression between `expr` and the kept partitions does not work
// row by row, or the operands of one hold different rows (pandas would align them by label: taken
// out of one operand alone, a dropna would change what the others' rows meet).
py::object without_dropna(py::handle expr, py::dict& memo, int depth) {
  py::object name = expr.attr("_name");
  if (memo.contains(name)) return memo[name];
  py::object answer = py::none();
  py::handle kept = dask_kept_partitions.get_optional();
  if (kept && vmr::is_instance(expr, kept)) {
    answer = py::make_tuple(expr, name);
  } else if (depth <= kMaxExpressionDepth && (vmr::is_instance(expr, dask_dropna_frame.get()) ||
                                              vmr::is_instance(expr, dask_dropna_series.get()))) {
    py::object below = without_dropna(expr.attr("frame"), memo, depth + 1);
    if (!below.is_none()) answer = py::make_tuple(py::tuple(below)[0], name);
  } else if (depth <= kMaxExpressionDepth && row_wise(expr)) {
    // A tuple of its own: the walk below runs Dask's code, which could change a list it was given.
    py::tuple deps(expr.attr("dependencies")());
    py::object made = py::reinterpret_borrow<py::object>(expr);
    py::object rows;
    bool alike = PyTuple_GET_SIZE(deps.ptr()) > 0;
    for (py::handle d : deps) {
      py::object below = without_dropna(d, memo, depth + 1);
      if (below.is_none() || (rows && !equals(rows, py::tuple(below)[1]))) {
        alike = false;
        break;
      }
      rows = py::tuple(below)[1];
      py::object rewritten = py::tuple(below)[0];
      if (!equals(rewritten.attr("_name"), d.attr("_name"))) made = made.attr("substitute")(d, rewritten);
    }
    if (alike) answer = py::make_tuple(made, drops_rows(expr) ? name : rows);
  }
  memo[name] = answer;
  return answer;
}

// The column `values` over every row of the kept partitions it is made from (see above), or an
// empty object where there is no such column or it would be `values` itself.
py::object with_every_kept_row(py::handle values) {
  py::dict memo;
  py::object expr = values.attr("_expr");
  py::object found = without_dropna(expr, memo, 0);
  if (found.is_none()) return py::object();
  py::object rewritten = py::tuple(found)[0];
  if (equals(rewritten.attr("_name"), expr.attr("_name"))) return py::object();
  return dask_new_collection.get()(rewritten);
}

// The first rows of the first partition of `base` (an expression), fetched from the workers and
// kept here. A frame made from partitions kept already gives them at once, and nothing more is
// kept on the workers for it.
void fetch_first_rows(py::handle base, py::handle client) {
  py::object frame = dask_new_collection.get()(base);
  py::object kept = reads_beyond_kept(base) ? first_part_on_cluster(frame, client) : frame.attr("get_partition")(0);
  set_first_rows(client, base.attr("_name"), first_rows_of_part(kept).attr("compute")());
}

// The first row of a frame computed on a cluster, from its first rows kept here or its first
// partition kept on the workers (see above), or from a later partition where the first is empty.
// `columns`: the columns the row is to have, or empty for all.
py::object first_row_on_cluster(py::handle df, py::handle client, py::handle columns) {
  bool whole = false;
  py::object rows = first_rows_here(df, client, whole);
  if (!rows) {
    // The first rows of the frame its rows are made from, then its own from them.
    py::dict memo;
    py::object expr = df.attr("_expr");
    py::object base = row_base(expr, memo, 0);
    if (!base.is_none() && !equals(base.attr("_name"), expr.attr("_name"))) {
      fetch_first_rows(base, client);
      rows = first_rows_here(df, client, whole);
    }
  }
  if (!rows || (py::len(rows) == 0 && !whole)) {
    fetch_first_rows(df.attr("_expr"), client);
    rows = first_rows_here(df, client, whole);
  }
  if (py::len(rows) > 0) {
    py::object row = rows.attr("iloc")[py::slice(0, 1, 1)];
    return columns ? row.attr("__getitem__")(columns) : row;
  }
  py::object sampled = columns ? df.attr("__getitem__")(columns) : py::reinterpret_borrow<py::object>(df);
  return first_real_row(sampled, Eng::DASK, 1);
}

// A change of the cells of one column type (a fill, a replacement) tried by pandas on made-up
// columns of that type: an empty one, whose refusal is pandas' whatever the data (it is raised at
// once), and one holding a single cell (`cell`, or a missing cell when it is empty), whose refusal
// is pandas' only where the column holds such a cell.
struct Trial {
  py::object cells;                              // the one-cell column before the change
  py::object changed;                            // the one-cell column as pandas changed it
  std::optional<py::error_already_set> refusal;  // pandas' refusal of the one cell
};

//
// With `beside`, the made-up column holds a second cell, a made-up value of the type that the
// change leaves as it is: the type pandas gives a column of several values (objects, where a
// number goes into texts) is not the type it infers for a column of that value alone.
Trial try_on_cells(py::handle dtype, py::handle cell, const std::function<py::object(py::object)>& change,
                   bool beside = false) {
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
  Trial trial;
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
std::vector<bool> columns_holding(py::handle df, Eng e, const std::vector<py::object>& names,
                                  const std::function<py::object(py::object)>& marks) {
  py::list answers;
  for (const py::object& name : names) answers.append(marks(df.attr("__getitem__")(name)).attr("any")());
  py::object computed = e == Eng::SPARK ? py::object(answers) : dask_compute.get()(*answers);
  std::vector<bool> held;
  for (py::handle a : computed) held.push_back(truthy(a));
  return held;
}

bool kind_is_object(py::handle dtype) { return vmr::is_instance(dtype, numpy_dtype.get()) && py::str(dtype).equal(py::str("object")); }

// What a column of pandas on Spark holds: one type of value per column, categorical ones as codes.
enum class SparkKind { text, boolean, number, time, duration, categorical, other };

SparkKind spark_kind(py::handle column) {
  if (py::str(column.attr("dtype")).equal(py::str("category"))) return SparkKind::categorical;
  py::object type = column.attr("spark").attr("data_type");
  const std::string name = py::str(py::type::handle_of(type).attr("__name__"));
  if (name == "StringType" || name == "VarcharType" || name == "CharType") return SparkKind::text;
  if (name == "BooleanType") return SparkKind::boolean;
  if (name == "ByteType" || name == "ShortType" || name == "IntegerType" || name == "LongType" ||
      name == "FloatType" || name == "DoubleType" || name == "DecimalType")
    return SparkKind::number;
  if (name == "TimestampType" || name == "TimestampNTZType" || name == "DateType") return SparkKind::time;
  if (name == "DayTimeIntervalType") return SparkKind::duration;
  return SparkKind::other;
}

// The filled cell as pandas read the value, in the form pandas on Spark writes into a column of
// that kind; empty when such a column cannot hold it.
py::object spark_form(SparkKind kind, py::handle cell, py::handle given) {
  py::object v = py::reinterpret_borrow<py::object>(cell);
  if (vmr::is_instance(v, numpy_scalar.get())) v = v.attr("item")();
  switch (kind) {
    case SparkKind::text: return PyUnicode_Check(v.ptr()) ? v : py::object();
    case SparkKind::boolean: return PyBool_Check(v.ptr()) ? v : py::object();
    case SparkKind::number:
      return (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) || PyFloat_Check(v.ptr()) ? v : py::object();
    case SparkKind::time:
      return vmr::is_instance(cell, datetime_date.get()) ? py::object(py::str(cell)) : py::object();
    case SparkKind::duration:
      return vmr::is_instance(cell, datetime_timedelta.get()) ? py::object(cell.attr("to_pytimedelta")()) : py::object();
    case SparkKind::categorical: return py::object();
    case SparkKind::other: break;
  }
  return py::reinterpret_borrow<py::object>(given);
}

}  // namespace

FillPlan plan_fill(py::handle df, Eng e, py::handle names, py::handle value) {
  FillPlan plan;
  py::dict k;
  k["value"] = value;
  auto fill = [&](py::object cells) -> py::object { return cells.attr("fillna")(**k); };
  py::object dtypes = df.attr("dtypes");
  // Columns whose fill pandas refuses (or pandas on Spark cannot make) where they miss a cell.
  std::vector<py::object> doubtful;
  std::vector<std::optional<py::error_already_set>> refusals;  // pandas' refusal; none: Spark's own
  std::vector<py::str> types;
  // Dask columns whose fill pandas makes by changing the column's type, and that type.
  std::vector<py::object> retyping;
  std::vector<py::object> retyped_as;
  // The trial depends on the column type alone: a frame of many columns of few types makes few.
  std::vector<Trial> trials;
  py::dict trial_of_type;  // dtype -> its place in `trials`
  auto trial_for = [&](py::handle dtype) -> const Trial& {
    PyObject* known = PyDict_GetItemWithError(trial_of_type.ptr(), dtype.ptr());
    if (known) return trials[py::reinterpret_borrow<py::int_>(known).cast<size_t>()];
    const bool keyed = !PyErr_Occurred();
    if (!keyed) vmr::discard_ordinary_error();  // a type that cannot be a key is tried each time
    trials.push_back(try_on_cells(dtype, py::handle(), fill, e == Eng::DASK));
    if (keyed) trial_of_type[dtype] = py::int_(trials.size() - 1);
    return trials.back();
  };
  for (py::handle name : names) {
    py::object dtype = dtypes.attr("__getitem__")(name);
    SparkKind kind = SparkKind::other;
    if (e == Eng::SPARK) {
      py::object column = df.attr("__getitem__")(name);
      kind = spark_kind(column);
      const std::string type = py::str(py::type::handle_of(column.attr("spark").attr("data_type")).attr("__name__"));
      // Spark leaves a column that cannot be null as it is (floating point ones may hold NaN).
      if (kind != SparkKind::categorical && !truthy(column.attr("spark").attr("nullable")) && type != "FloatType" &&
          type != "DoubleType")
        continue;
    } else if (vmr::is_instance(dtype, numpy_dtype.get()) &&
               std::string("iub").find(py::str(dtype.attr("kind")).cast<std::string>()) != std::string::npos) {
      continue;  // numpy whole numbers and Booleans have no missing cell
    }
    const Trial trial = trial_for(dtype);
    if (trial.refusal) {
      doubtful.push_back(py::reinterpret_borrow<py::object>(name));
      refusals.push_back(trial.refusal);
      types.push_back(py::str(dtype));
      continue;
    }
    py::object cell = trial.changed.attr("iloc")[py::int_(0)];
    if (is_missing(cell)) continue;  // the value reads as missing there (an empty text in dates)
    if (e == Eng::DASK && !equals(trial.changed.attr("dtype"), dtype)) {
      // pandas gives the whole column another type (objects, as a rule) where it fills a cell, and
      // keeps the column's where it has none to fill: each partition would decide for itself.
      retyping.push_back(py::reinterpret_borrow<py::object>(name));
      retyped_as.push_back(trial.changed.attr("dtype"));
    } else if (e == Eng::DASK && kind_is_object(dtype)) {
      // A partition whose objects are all numbers once filled would become a column of numbers.
      plan.dtypes[name] = dtype;
    }
    py::object taken = py::reinterpret_borrow<py::object>(value);
    if (e == Eng::SPARK) {
      taken = spark_form(kind, cell, value);
      if (!taken) {
        doubtful.push_back(py::reinterpret_borrow<py::object>(name));
        refusals.emplace_back();
        types.push_back(py::str(dtype));
        continue;
      }
    }
    plan.columns.append(name);
    plan.values[name] = taken;
    // pandas keeps the column's type where the value fits it (what a one-cell trial of a column of
    // objects gives is that cell's own type, not the column's).
    if (e == Eng::SPARK && equals(trial.changed.attr("dtype"), dtype)) plan.dtypes[name] = dtype;
  }
  if (doubtful.empty() && retyping.empty()) return plan;
  // Whether each of them misses a cell, found in one pass for all.
  std::vector<py::object> looked_at = doubtful;
  looked_at.insert(looked_at.end(), retyping.begin(), retyping.end());
  const std::vector<bool> missing = columns_holding(df, e, looked_at, [&](py::object column) -> py::object {
    if (e != Eng::SPARK || !py::str(column.attr("dtype")).equal(py::str("category"))) return column.attr("isna")();
    // Its categorical columns answer isna with false everywhere: a missing cell is the code -1.
    PyObject* gone = PyObject_RichCompare(column.attr("cat").attr("codes").ptr(), py::int_(-1).ptr(), Py_EQ);
    if (!gone) vmr::rethrow();
    return py::reinterpret_steal<py::object>(gone);
  });
  for (size_t i = 0; i < retyping.size(); ++i)
    if (missing[doubtful.size() + i]) plan.dtypes[retyping[i]] = retyped_as[i];
  for (size_t i = 0; i < doubtful.size(); ++i) {
    if (!missing[i]) continue;  // nothing to fill there, as pandas finds
    if (refusals[i]) throw *refusals[i];
    py::str shown = text_of(doubtful[i]);
    py::object given = py::reinterpret_borrow<py::object>(value);
    const char* why = py::str(dtypes.attr("__getitem__")(doubtful[i])).equal(py::str("category"))
                          ? "keeps categorical columns as codes"
                          : "keeps one type of value per column";
    vmr::raise(PyExc_TypeError, "Missing values of column %U (%U) cannot be filled with %R on pandas on Spark, which %s",
               shown.ptr(), types[i].ptr(), given.ptr(), why);
  }
  return plan;
}

ReplacePlan plan_replace(py::handle df, Eng e, py::handle name, py::handle old_value, py::handle new_value) {
  ReplacePlan plan;
  plan.old_value = py::reinterpret_borrow<py::object>(old_value);
  plan.new_value = py::reinterpret_borrow<py::object>(new_value);
  py::object dtype = df.attr("dtypes").attr("__getitem__")(name);
  Trial trial = try_on_cells(
      dtype, old_value, [&](py::object cells) -> py::object { return cells.attr("replace")(old_value, new_value); },
      e == Eng::DASK);
  auto holds_old = [&]() -> bool {
    std::vector<py::object> names{py::reinterpret_borrow<py::object>(name)};
    // The old value as a cell of the column's type holds it (a date, not its text).
    py::object looked_for = trial.cells ? py::object(trial.cells.attr("iloc")[py::int_(0)]) : plan.old_value;
    // (as the host's own value: pandas on Spark compares its Boolean columns with those only)
    if (vmr::is_instance(looked_for, numpy_scalar.get())) looked_for = looked_for.attr("item")();
    return columns_holding(df, e, names, [&](py::object column) -> py::object {
      // (pandas on Spark's == of a column of pandas' own texts finds nothing; its isin finds them)
      if (e == Eng::SPARK) {
        py::list one;
        one.append(looked_for);
        return column.attr("isin")(one);
      }
      PyObject* equal = PyObject_RichCompare(column.ptr(), looked_for.ptr(), Py_EQ);
      if (!equal) vmr::rethrow();
      return py::reinterpret_steal<py::object>(equal);
    })[0];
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
  if (e == Eng::DASK && !equals(trial.changed.attr("dtype"), dtype) && !py::str(dtype).equal(py::str("category"))) {
    // pandas changes the whole column's type where it replaces a cell, and keeps it where it
    // replaces none: each partition would decide for itself. (The categories a replacement leaves
    // are those of the column's type, whatever its cells hold: every partition makes the same.)
    if (!holds_old()) plan.changes = false;
    else plan.dtype = trial.changed.attr("dtype");
    return plan;
  }
  if (e == Eng::DASK && kind_is_object(dtype)) {
    plan.dtype = dtype;  // a partition whose objects are all blanked would become one of numbers
    return plan;
  }
  if (e != Eng::SPARK) return plan;
  // pandas on Spark compares the values after casting them to the column's type ("1" finds True
  // and 1, "True" finds every true cell): only what pandas itself finds equal is replaced.
  if (truthy(trial.changed.attr("equals")(trial.cells))) {
    plan.changes = false;
    return plan;
  }
  py::object column = df.attr("__getitem__")(name);
  const SparkKind kind = spark_kind(column);
  if (kind == SparkKind::categorical) {
    // Its replace works on the codes and gives them back in place of the values: refused here,
    // as its fills of categorical columns are.
    py::str shown = text_of(name);
    py::object given = py::reinterpret_borrow<py::object>(old_value);
    vmr::raise(PyExc_TypeError,
               "Values of column %U (category) cannot be replaced (%R) on pandas on Spark, which keeps categorical "
               "columns as codes",
               shown.ptr(), given.ptr());
  }
  if (kind == SparkKind::other) return plan;
  py::object old_form = spark_form(kind, trial.cells.attr("iloc")[py::int_(0)], old_value);
  if (old_form) plan.old_value = old_form;
  py::object cell = trial.changed.attr("iloc")[py::int_(0)];
  if (is_missing(cell)) {
    plan.new_value = py::none();  // Spark blanks with None: NaN would go into a text column as "NaN"
  } else {
    py::object taken = spark_form(kind, cell, new_value);
    if (!taken) {
      if (!holds_old()) {
        plan.changes = false;
        return plan;
      }
      py::str shown = text_of(name), type = py::str(dtype);
      py::object given = py::reinterpret_borrow<py::object>(new_value);
      vmr::raise(PyExc_TypeError,
                 "Values of column %U (%U) cannot be replaced by %R on pandas on Spark, which keeps one type of "
                 "value per column",
                 shown.ptr(), type.ptr(), given.ptr());
    }
    plan.new_value = taken;
  }
  if (equals(trial.changed.attr("dtype"), dtype)) plan.dtype = dtype;
  return plan;
}

py::object with_type(py::object column, py::handle dtype, Eng e) {
  if (!dtype) return column;
  // A Dask column's declared type may be the one asked while its partitions hold others.
  if (e == Eng::DASK) return column.attr("astype")(dtype);
  py::object own = column.attr("dtype");
  if (equals(own, dtype) || (e == Eng::SPARK && equals(py::str(dtype), py::str("object")))) return column;
  return column.attr("astype")(dtype);
}

namespace {

// `df` with each source that was given no column types (a reader of partitions) given the types it
// found when the frame was made. Dask asks a source for its types again whenever it remakes it for a
// computation (to take one partition, or some columns), and such a source then reads its first
// partition to tell.
py::object with_source_types(py::handle df) {
  py::object frame = py::reinterpret_borrow<py::object>(df);
  py::object reader = py::reinterpret_borrow<py::object>(dask_from_map.get_optional());
  py::object untyped = py::reinterpret_borrow<py::object>(dask_no_default.get_optional());
  // A Dask whose readers are not these keeps its own ways: the frame is used as it is.
  if (!reader || !untyped || !vmr::has_attr(frame, "_expr") || !vmr::has_attr(reader, "substitute_parameters"))
    return frame;
  py::object expr = frame.attr("_expr");
  std::vector<py::object> sources;
  any_expression(expr, [&](py::handle x, py::handle) {
    if (vmr::is_instance(x, reader) && x.attr("operand")("user_meta").ptr() == untyped.ptr())
      sources.push_back(py::reinterpret_borrow<py::object>(x));
    return false;
  });
  if (sources.empty()) return frame;
  for (py::handle source : sources) {
    py::dict typed;
    typed["user_meta"] = source.attr("_meta");
    expr = expr.attr("substitute")(source, source.attr("substitute_parameters")(typed));
  }
  return dask_new_collection.get()(expr);
}

}  // namespace

py::object made_up_rows(py::handle df) {
  // Made from the frame's meta as it is now: the frame's own copy is kept from its first use and
  // misses the columns assigned since.
  return dask_meta_nonempty.get()(df.attr("_meta"));
}

py::object check_on_sample(py::handle df, Eng e, const std::function<py::object(py::object)>& work,
                           py::handle columns) {
  py::object done;
  if (e == Eng::DASK) {
    // Dask's made-up row costs nothing to compute, and what the work gives there fits the column
    // types; its values ("foo" in a column of objects, 1 where the data holds 1.5) are not the
    // data, so its failure decides nothing and its success does not spare the real row.
    py::object made_up = made_up_rows(df).attr("iloc")[py::slice(0, 1, 1)];
    done = vmr::guard_exception([&]() -> py::object { return work(made_up); },
                                [](py::error_already_set&) -> py::object { return py::object(); });
  }
  py::object names;
  if (e == Eng::DASK && columns && py::len(columns) > 0) {
    py::list unique;
    for (py::handle name : columns)
      if (!vmr::contains(unique, name)) unique.append(name);
    names = unique;
  }
  py::object row;
  py::object client = e == Eng::DASK && vmr::has_attr(df, "_expr") ? cluster_client(df) : py::object();
  if (client) {
    row = first_row_on_cluster(df, client, names);
  } else {
    // Dask leaves out of the computation what only the named columns do not need (the columns
    // earlier steps assigned, and the work behind them).
    py::object frame = e == Eng::DASK ? with_source_types(df) : py::reinterpret_borrow<py::object>(df);
    row = first_real_row(names ? frame.attr("__getitem__")(names) : frame, e);
  }
  if (!row) return done;  // no rows: pandas raises nothing for the cells of an empty frame
  py::object real = work(row);
  return done ? done : real;
}

// The first expression under `expr` (itself included) of a sort or set_index of dask's own whose
// operands hold none, or an empty object where there is none.
py::object innermost_ranged_sort(py::handle expr, py::set& seen, int depth) {
  py::object name = expr.attr("_name");
  if (depth > kMaxExpressionDepth || seen.contains(name)) return py::object();
  seen.add(name);
  for (py::handle d : py::list(expr.attr("dependencies")())) {
    py::object inner = innermost_ranged_sort(d, seen, depth + 1);
    if (inner) return inner;
  }
  return vmr::is_instance(expr, dask_ranged_sort.get_optional()) ? py::reinterpret_borrow<py::object>(expr)
                                                                 : py::object();
}

py::object with_sort_ranges(py::object df) {
  // A dask without that class (another release) plans its sorts its own way.
  if (!vmr::has_attr(df, "_expr") || !dask_ranged_sort.available()) return df;
  py::object expr = df.attr("_expr");
  bool changed = false;
  // Each lowering replaces one sort by the shuffle it is made of (a set_index may give another, whose
  // ranges are known then); the bound only guards against an expression that never settles.
  for (int round = 0; round < 64; ++round) {
    py::set seen;
    py::object sort = innermost_ranged_sort(expr, seen, 0);
    if (!sort) break;
    py::object lowered = sort.attr("_lower")();
    if (lowered.is_none()) break;
    expr = expr.attr("substitute")(sort, lowered);
    changed = true;
  }
  return changed ? dask_new_collection.get()(expr) : df;
}

bool would_keep_on_cluster(py::handle df, Eng e) {
  return e == Eng::DASK && vmr::has_attr(df, "_expr") && computes_on_cluster(df) &&
         reads_beyond_kept(df.attr("_expr"));
}

bool keep_on_cluster(py::handle df, Eng e) {
  if (!would_keep_on_cluster(df, e)) return false;
  py::object kept = df.attr("persist")();
  // Dask's own assignment into a frame replaces the frame's expression the same way.
  py::reinterpret_borrow<py::object>(df).attr("_expr") = kept.attr("_expr");
  return true;
}

long long assign_computed(py::handle df, py::handle name, py::handle values, py::handle tally, Eng e,
                          PyObject* check_as) {
  py::object frame = py::reinterpret_borrow<py::object>(df);
  // A frame that reads nothing but partitions kept already is checked by a pass that keeps
  // nothing: its later computations start from those partitions anyway, and a second kept copy
  // would double what the workers hold. A count (the cells a conversion lost) is kept all the
  // same: it reads every cell of the column, work that is not to be done twice.
  if (e == Eng::DASK && vmr::has_attr(frame, "_expr") && computes_on_cluster(frame) &&
      (tally || reads_beyond_kept(frame.attr("_expr")))) {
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
    py::object kept = whole.attr("persist")();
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
    frame.attr("_expr") = kept.attr("_expr");
    return count;
  }
  long long count = -1;
  if (tally) {
    count = py::int_(computed_fused(py::reinterpret_borrow<py::object>(tally).attr("sum")())).cast<long long>();
  }
  if (check_as) {
    py::object wider = e == Eng::DASK && vmr::has_attr(values, "_expr") && computes_on_cluster(values)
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

py::object fused(py::handle lazy) {
  // Dask's compute plans its expression without fusing it: each step of each partition is a task
  // of its own, with a round trip to the scheduler and a result held between each two (its
  // persist fuses them). A pass made at a step is fused as the persist would.
  if (vmr::has_attr(lazy, "_expr")) return lazy.attr("optimize")(py::arg("fuse") = true);
  return py::reinterpret_borrow<py::object>(lazy);
}

py::object computed_fused(py::handle value) {
  if (!vmr::has_attr(value, "compute")) return py::reinterpret_borrow<py::object>(value);
  return fused(value).attr("compute")();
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
    if (!vmr::has_attr(lengths, "_expr") || !computes_on_cluster(lengths)) {
      partition_results(lazy, builtin_len.get());
      return;
    }
    // On a cluster a computation runs each step of each partition as a task of its own, and hands
    // each one's result to the next; kept, the steps of a partition are fused into one task. The
    // first partition that failed raises its own error. Dask can lose the inputs of such a task
    // (seen where each partition reads a reduction's value): its tasks are then cancelled, and the
    // lengths are computed step by step instead.
    py::object parts = distributed_futures_of.get()(lengths.attr("persist")());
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
