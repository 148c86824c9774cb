// Reading a Dask frame's expression (see dask_expressions.hpp).
#include "dask_expressions.hpp"

#include "executor.hpp"

#include <string>
#include <vector>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "engine_parts.hpp"
#include "py_names.hpp"

namespace wrangle {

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
    py::object name = expr_name(e);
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
bool in_memory_leaf(py::handle expr) {
  return engine_part(EnginePart::delayed_expr) && vmr::is_instance(expr, dask_delayed_expr.get());
}

bool reads_beyond_kept(py::handle expr) {
  py::handle kept = kept_graph_kind();
  if (!kept) return true;
  return any_expression(expr, [&](py::handle e, py::handle deps) {
    return PyList_GET_SIZE(deps.ptr()) == 0 && !vmr::is_instance(e, kept) && !in_memory_leaf(e);
  });
}

py::set kept_keys(py::handle expr) {
  py::set keys;
  py::handle kept = kept_graph_kind();
  py::handle future = distributed_future.get_optional();
  if (!kept || !future) return keys;
  any_expression(expr, [&](py::handle e, py::handle) {
    if (!vmr::is_instance(e, kept)) return false;
    for (auto entry : py::dict(e.attr("operand")("layer")))
      if (vmr::is_instance(entry.second, future)) keys.add(entry.first);
    return false;
  });
  return keys;
}

bool costs_more_than_kept(py::handle expr) {
  py::handle kept = kept_graph_kind();
  // (where Dask's work by partitions is not told apart, every expression over a leaf is taken to cost more)
  if (!kept || !engine_part(EnginePart::blockwise)) return true;
  py::handle by_parts = dask_blockwise.get();
  return any_expression(expr, [&](py::handle e, py::handle deps) {
    return PyList_GET_SIZE(deps.ptr()) == 0 ? !vmr::is_instance(e, kept) && !in_memory_leaf(e)
                                            : !vmr::is_instance(e, by_parts);
  });
}

// An expression Dask computes partition by partition: partition i of the result is made from
// partition i of each operand that is a frame (an operand of one partition is given whole to
// every partition). Element-wise operations, row filters, dropna and partition functions that see
// no neighbouring partition.
// A step's work on each partition that carries the columns it does not read (carried_by_parts), and
// one such that is a filter's.
namespace {
bool carried_parts(py::handle expr) { return vmr::is_instance(expr, carried_parts_class.get()); }
bool carried_filter(py::handle expr) {
  return carried_parts(expr) && vmr::is_instance(expr.attr("operand")("function"), filter_part_class.get());
}
// (a declared kind's work on each part, where the kind makes each row from the same row: a formula's)
bool carried_row_work(py::handle expr) {
  return carried_parts(expr) && declared_work_row_wise(expr.attr("operand")("function"));
}
}  // namespace

// (a Dask whose kinds are not these has every other expression taken to read across partitions)
bool partition_wise(py::handle expr) {
  if (carried_parts(expr)) return true;
  if (!engine_part(EnginePart::expression_kinds)) return false;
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
  if (!engine_part(EnginePart::expression_kinds)) return carried_filter(expr) || carried_row_work(expr);
  if (vmr::is_instance(expr, dask_filter.get()) || vmr::is_instance(expr, dask_dropna_frame.get()) ||
      vmr::is_instance(expr, dask_dropna_series.get()) || carried_filter(expr) || carried_row_work(expr))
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


// How `expr` reads the expression named `target`: not at all, only through partition-wise
// expressions (so its first partition can be made from the target's first partition), or
// otherwise. With `by_rows`, only through row-wise expressions that read nothing else (so its
// first rows can be made from the target's first rows). `found` gets the target's expression.
Reach reach_of(py::handle expr, py::handle target, py::dict& memo, py::object& found, int depth, bool by_rows) {
  py::object name = expr_name(expr);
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

// The one partition of `expr`, a frame made row by row from `rows` (the expression of a pandas
// frame given to Dask as one partition), computed in this process. Dask's own compute plans the expression first (its
// rewrites and its fusing of tasks cost several times the work on a thousand rows, at each step's
// try); the expression's own tasks give the same partition unplanned. One that reads anything else
// is computed by Dask's compute.
py::object computed_here(py::object expr, py::handle rows) {
  py::object rows_name = expr_name(rows);
  // (beside the rows, only frames in memory a step's parts are given: a frame joined with them)
  const bool rows_alone = !any_expression(expr, [&](py::handle e, py::handle deps) {
    return PyList_GET_SIZE(deps.ptr()) == 0 && !equals(expr_name(e), rows_name) && !in_memory_leaf(e);
  });
  if (rows_alone) {
    py::object lowered = expr.attr("lower_completely")();
    py::list keys = lowered.attr("__dask_keys__")();
    if (py::len(keys) == 1) return py::list(dask_get_sync.get()(lowered.attr("__dask_graph__")(), keys))[0];
  }
  return as_frame(expr).attr("compute")(py::arg("scheduler") = "sync");
}

py::object partition_computed_here(py::handle part) {
  py::object lowered = part.attr("expr").attr("lower_completely")();
  py::list keys = lowered.attr("__dask_keys__")();
  if (py::len(keys) != 1) return part.attr("compute")();
  return py::list(dask_get_sync.get()(lowered.attr("__dask_graph__")(), keys))[0];
}

// The first rows of the first partition of `df`, made here from those kept for the frame last

// The expression every row-wise path from `expr` down ends at (the frame its rows are made from
// row by row), or None where the paths end at several, or at none.
py::object row_base(py::handle expr, py::dict& memo, int depth) {
  if (!row_wise(expr)) return py::reinterpret_borrow<py::object>(expr);
  py::object name = expr_name(expr);
  if (memo.contains(name)) return memo[name];
  py::object base;
  py::list deps = expr.attr("dependencies")();
  bool one = depth <= kMaxExpressionDepth && PyList_GET_SIZE(deps.ptr()) > 0;
  for (py::handle d : deps) {
    if (!one) break;
    py::object b = row_base(d, memo, depth + 1);
    if (b.is_none() || (base && !equals(expr_name(b), expr_name(base)))) one = false;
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

namespace {

// Whether `expr` keeps only some of its operand's rows (row by row), and is kept in the checked
// expression as it is.
bool drops_rows(py::handle expr) {
  if (!engine_part(EnginePart::expression_kinds)) return carried_filter(expr);
  if (vmr::is_instance(expr, dask_filter.get()) || carried_filter(expr)) return true;
  return vmr::is_instance(expr, dask_map_partitions.get()) &&
         vmr::is_instance(expr.attr("func"), filter_part_class.get());
}

// (`expr` with each dropna under it replaced by its operand, the name of the expression whose
// rows it holds), or None where an expression between `expr` and the kept partitions does not work
// row by row, or the operands of one hold different rows (pandas would align them by label: taken
// out of one operand alone, a dropna would change what the others' rows meet).
py::object without_dropna(py::handle expr, py::dict& memo, int depth) {
  py::object name = expr_name(expr);
  if (memo.contains(name)) return memo[name];
  py::object answer = py::none();
  py::handle kept = kept_graph_kind();
  if (kept && vmr::is_instance(expr, kept)) {
    answer = py::make_tuple(expr, name);
  } else if (depth <= kMaxExpressionDepth && engine_part(EnginePart::expression_kinds) &&
             (vmr::is_instance(expr, dask_dropna_frame.get()) ||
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
      if (!equals(expr_name(rewritten), expr_name(d))) made = made.attr("substitute")(d, rewritten);
    }
    if (alike) answer = py::make_tuple(made, drops_rows(expr) ? name : rows);
  }
  memo[name] = answer;
  return answer;
}

}  // namespace

// The column `values` over every row of the kept partitions it is made from (see above), or an
// empty object where there is no such column or it would be `values` itself.
py::object with_every_kept_row(py::handle values) {
  py::dict memo;
  py::object expr = expr_of(values);
  py::object found = without_dropna(expr, memo, 0);
  if (found.is_none()) return py::object();
  py::object rewritten = py::tuple(found)[0];
  if (equals(expr_name(rewritten), expr_name(expr))) return py::object();
  return as_frame(rewritten);
}


// `df` with each source that was given no column types (a reader of partitions) given the types it
// found when the frame was made. Dask asks a source for its types again whenever it remakes it for a
// computation (to take one partition, or some columns), and such a source then reads its first
// partition to tell.
py::object with_source_types(py::handle df) {
  py::object frame = py::reinterpret_borrow<py::object>(df);
  py::object reader = py::reinterpret_borrow<py::object>(typed_source_kind());
  // A Dask whose readers are not these keeps its own ways: the frame is used as it is.
  if (!reader || !has_expr(frame)) return frame;
  py::object untyped = py::reinterpret_borrow<py::object>(dask_no_default.get());
  py::object expr = expr_of(frame);
  std::vector<py::object> sources;
  any_expression(expr, [&](py::handle x, py::handle) {
    if (vmr::is_instance(x, reader) && x.attr("operand")("user_meta").ptr() == untyped.ptr())
      sources.push_back(py::reinterpret_borrow<py::object>(x));
    return false;
  });
  if (sources.empty()) return frame;
  for (py::handle source : sources) {
    py::dict typed;
    typed["user_meta"] = meta_of(source);
    expr = expr.attr("substitute")(source, source.attr("substitute_parameters")(typed));
  }
  return as_frame(expr);
}

// ---- An expression's graph, where Dask asks for it only to know the expression -----------------
//
// A Dask that knows its own expressions by the module of their class asks an expression of any other
// class for its graph to tell that it is one (at each map_partitions over a frame, for the frame of no
// rows), and a graph is made of lowered expressions alone: over one of Dask's that is not lowered yet
// (a concatenation, a sort, a repartition) making it fails, over any other it is made for nothing.
// On such a Dask an expression of this module gives its graph as a mapping made when it is first
// read: the same graph, to whatever reads it.
namespace {

struct GraphState {
  signed char asks = 0;  // whether Dask asks a foreign expression for its graph: 0 not known yet, 1, -1
  bool probe_asked = false;
  py::object mapping_cls;
};

GraphState& graph_state() { return vmr::module_state<GraphState>(); }

py::object probe_graph(py::handle) {
  graph_state().probe_asked = true;
  return py::dict();
}

// Whether the installed Dask asks an expression of a class of this module for its graph to tell
// that it is one (tried on an expression of no operands, whose graph tells it that it was asked).
bool asks_foreign_graph() {
  GraphState& state = graph_state();
  if (state.asks != 0) return state.asks > 0;
  state.asks = -1;  // (the probe itself is made as any class of the layer's is, without a lazy graph)
  // (the module's attribute, as Dask's token of an expression finds its class by it)
  py::object probe = dask_expression_class("__graph_probe__", "An expression that tells whether Dask asked for its graph.",
                                           dask_frame_expr.get());
  probe.attr("__dask_graph__") = py::cpp_function(probe_graph, py::name("__dask_graph__"), py::is_method(probe));
  state.probe_asked = false;
  const bool known = truthy(dask_is_collection.get()(probe()));
  state.asks = known && state.probe_asked ? 1 : -1;
  return state.asks > 0;
}

// The graph a lazy graph stands for, made at its first read by the expression's own class.
py::object graph_made(py::handle self) {
  py::object made = self.attr("_made");
  if (!made.is_none()) return made;
  py::object expr = self.attr("_read_of");
  py::object base = py::type::handle_of(expr).attr("__mro__")[py::int_(1)];
  made = base.attr("__dask_graph__")(expr);
  self.attr("_made") = made;
  self.attr("_read_of") = py::none();
  return made;
}


py::object lazy_graph_class() {
  GraphState& state = graph_state();
  if (state.mapping_cls) return state.mapping_cls;
  py::dict space;
  space["__module__"] = vmr::this_module().attr("__name__");
  space["__doc__"] = py::str("An expression's task graph, made when it is first read.");
  space["__qualname__"] = py::str("__lazy_graph__");
  py::object cls = builtin_type.get()("__lazy_graph__", py::make_tuple(abc_mapping.get()), space);
  cls.attr("__getitem__") = py::cpp_function(
      [](py::handle self, py::handle key) {
        py::object graph = graph_made(self);
        return py::object(graph[key]);
      },
      py::name("__getitem__"),
      py::is_method(cls), py::arg("key"));
  cls.attr("__iter__") = py::cpp_function([](py::handle self) { return py::iter(graph_made(self)); },
                                          py::name("__iter__"), py::is_method(cls));
  cls.attr("__len__") = py::cpp_function([](py::handle self) { return py::len(graph_made(self)); },
                                         py::name("__len__"), py::is_method(cls));
  cls.attr("__contains__") = py::cpp_function(
      [](py::handle self, py::handle key) { return graph_made(self).contains(key); }, py::name("__contains__"),
      py::is_method(cls), py::arg("key"));
  for (const char* view : {"keys", "items", "values"})
    cls.attr(view) = py::cpp_function([view](py::handle self) { return py::object(graph_made(self).attr(view)()); },
                                      py::name(view), py::is_method(cls));
  cls.attr("copy") = py::cpp_function([](py::handle self) { return py::object(graph_made(self).attr("copy")()); },
                                      py::name("copy"), py::is_method(cls));
  // Sent to a cluster inside a graph of the old kind (a frame's delayed partitions carry it), it
  // goes as the plain graph it stands for: the workers need no class of this module for it.
  cls.attr("__reduce__") = py::cpp_function(
      [](py::handle self) {
        py::dict graph(graph_made(self));
        return py::make_tuple(py::type::handle_of(graph), py::make_tuple(graph));
      },
      py::name("__reduce__"), py::is_method(cls));
  // (Mapping's abstract methods are given after the class is made: it learns they are there)
  vmr::import_module("abc").attr("update_abstractmethods")(cls);
  state.mapping_cls = cls;
  return cls;
}

// (made without an __init__ of its own: the graph's expression is set on the new mapping here)
py::object graph_when_read(py::handle self) {
  py::object cls = lazy_graph_class();
  py::object graph = cls.attr("__new__")(cls);
  graph.attr("_read_of") = self;
  graph.attr("_made") = py::none();
  return graph;
}

}  // namespace

py::object dask_expression_class(const char* name, const char* doc, py::handle base,
                                 std::initializer_list<const char*> parameters) {
  py::dict space;
  space["__module__"] = vmr::this_module().attr("__name__");
  space["__doc__"] = py::str(doc);
  space["__qualname__"] = py::str(name);
  if (parameters.size() > 0) {
    py::list names;
    for (const char* p : parameters) names.append(py::str(p));
    space[dask_protocol::parameters] = names;
    space[dask_protocol::defaults] = py::dict();
  }
  py::object cls = builtin_type.get()(name, py::make_tuple(base), space);
  if (asks_foreign_graph())
    cls.attr("__dask_graph__") = py::cpp_function(graph_when_read, py::name("__dask_graph__"), py::is_method(cls));
  vmr::this_module().attr(name) = cls;
  return cls;
}

}  // namespace wrangle
