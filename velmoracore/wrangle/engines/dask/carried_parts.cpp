// A step's work on each Dask partition that reads some columns and carries the others as they are
// (see step_engines.hpp, carried_by_parts): an expression of its own, which hands a projection of
// its result down to the frame it reads, so that the optimiser drops what the result never reads.
// The new columns a step sets in a Dask frame (set_new_columns) are an expression of its own too.
#include <string>

#include "dask_expressions.hpp"
#include "engine_parts.hpp"
#include "py_names.hpp"
#include "step_engines.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/state.hpp"

namespace wrangle {
namespace {


// The operands before the function's own arguments.
constexpr Py_ssize_t kCarriedParameters = 5;

struct CarriedState {
  py::object cls;  // made on first use: its base is Dask's
};

py::object carried_meta(py::handle self) { return self.attr("operand")("declared"); }

py::tuple carried_divisions(py::handle self) {
  py::tuple divisions = self.attr("frame").attr("divisions");
  if (truthy(self.attr("operand")("labels_kept"))) return divisions;
  py::list none;
  for (size_t i = 0; i < divisions.size(); ++i) none.append(py::none());
  return py::tuple(none);
}

// The task of partition `index`: the function on the frame's partition, then its own arguments; an
// argument that is an expression of one key (a frame in memory, in_graph_once) is that key, so that
// each task refers to the one frame.
py::object carried_task(py::handle self, py::handle name, py::handle index) {
  py::list args;
  args.append(self.attr("operand")("function"));
  args.append(dask_task_ref.get()(py::make_tuple(expr_name(self.attr("frame")), index)));
  py::list operands = self.attr("operands");
  for (Py_ssize_t i = kCarriedParameters; i < static_cast<Py_ssize_t>(operands.size()); ++i) {
    py::object arg = operands[i];
    if (vmr::is_instance(arg, dask_frame_expr.get())) arg = dask_task_ref.get()(py::make_tuple(expr_name(arg), 0));
    args.append(arg);
  }
  return dask_task.get()(name, *py::tuple(args));
}

// An operand of one key is given to each of this frame's partitions, never fused into their tasks.
bool carried_broadcast_dep(py::handle, py::handle) { return false; }

// Whether the labels of `labels` (a list) are unique, so that a column is one label.
bool unique_labels(const py::list& labels) { return py::len(py::set(labels)) == py::len(labels); }

// A join keyed by Arrow's texts gives its key as objects, as pandas' merge of objects does
// (text_key_merge_call); where no expression over it reads the key, the part's work leaves the key
// as it is (its last argument false): the conversion changes no value that anything reads.
py::object key_left_unread(py::handle self, py::handle parent, py::handle dependents) {
  if (!vmr::is_instance(self.attr("operand")("function"), text_key_merge_class.get())) return py::none();
  if (!vmr::is_instance(parent, dask_projection.get()) || PyCallable_Check(parent.attr("operand")("columns").ptr()))
    return py::none();
  py::list operands = py::reinterpret_steal<py::list>(PySequence_List(self.attr("operands").ptr()));
  if (!operands) vmr::rethrow();
  if (static_cast<Py_ssize_t>(operands.size()) != kCarriedParameters + 2 || !PyDict_Check(operands[kCarriedParameters + 1].ptr()))
    return py::none();
  py::dict k = operands[kCarriedParameters + 1];
  if (!k.contains("left_on")) return py::none();
  py::object key = k["left_on"];
  py::object wanted = projection_wanted(self, parent, dependents);
  if (!wanted || (PyList_Check(wanted.ptr()) ? vmr::contains(wanted, key) : equals(wanted, key))) return py::none();
  operands.append(py::bool_(false));
  py::list above = py::reinterpret_steal<py::list>(PySequence_List(parent.attr("operands").ptr()));
  if (!above) vmr::rethrow();
  above[0] = builtin_type.get()(self)(*py::tuple(operands));
  return builtin_type.get()(parent)(*py::tuple(above));
}

// A merge of each partition with a frame in memory reads none of the partition's row labels (pandas'
// merge numbers its rows anew): a numbering of the rows under it (a join's after a join) is left
// out, with its pass over the partitions' lengths. Only where the rows under the numbering have no
// known divisions, which the merge would otherwise declare as its own.
// Whether the carried work `self` is such a merge: pandas' merge with the frame in memory, or the
// merge of a key of Arrow's texts, or the inner join in pandas' order, by columns of the partition.
bool merges_by_columns(py::handle self) {
  py::object fn = self.attr("operand")("function");
  py::object keywords;
  if (vmr::is_instance(fn, functools_partial.get())) {
    if (!py::object(fn.attr("func")).is(pandas_frame_merge.get())) return false;
    keywords = fn.attr("keywords");
  } else if (vmr::is_instance(fn, text_key_merge_class.get()) || vmr::is_instance(fn, inner_merge_class.get())) {
    py::tuple operands = self.attr("operands");
    if (static_cast<Py_ssize_t>(operands.size()) < kCarriedParameters + 2) return false;
    keywords = operands[kCarriedParameters + 1];
  } else {
    return false;
  }
  if (!PyDict_Check(keywords.ptr())) return false;
  py::dict k = py::reinterpret_borrow<py::dict>(keywords);
  return !(k.contains("left_index") && truthy(k["left_index"]));
}

py::object carried_simplify_down(py::handle self) {
  // (without Dask's part a numbering is made of, the rows are numbered by delayed values instead)
  if (!engine_part(EnginePart::cumulative) || !merges_by_columns(self)) return py::none();
  py::object numbered = self.attr("frame");
  if (!vmr::is_instance(numbered, rows_before_type()) ||
      !vmr::is_instance(numbered.attr("operand")("function"), rows_from_class.get()))
    return py::none();
  py::object below = numbered.attr("frame");
  py::tuple divisions = below.attr("divisions");
  if (divisions.empty() || !divisions[0].is_none()) return py::none();
  py::list operands = py::reinterpret_steal<py::list>(PySequence_List(self.attr("operands").ptr()));
  if (!operands) vmr::rethrow();
  operands[0] = below;
  return builtin_type.get()(self)(*py::tuple(operands));
}

py::object carried_simplify_up(py::handle self, py::handle parent, py::handle dependents) {
  py::object through = projection_through(self, parent, dependents, self.attr("operand")("reads"));
  if (!through.is_none()) return through;
  return key_left_unread(self, parent, dependents);
}

}  // namespace

py::object projection_through(py::handle self, py::handle parent, py::handle dependents, py::handle reads) {
  if (!vmr::is_instance(parent, dask_projection.get())) return py::none();
  // (a projection by a function of the frame, as a user's code may ask, picks what it computes)
  if (PyCallable_Check(parent.attr("operand")("columns").ptr())) return py::none();
  py::object frame = self.attr("frame");
  py::list frame_columns = py::list(frame.attr("columns"));
  py::object declared = self.attr("operand")("declared");
  py::list declared_columns = py::list(declared.attr("columns"));
  if (!unique_labels(frame_columns) || !unique_labels(declared_columns)) return py::none();
  py::object wanted = projection_wanted(self, parent, dependents);
  if (!wanted) return py::none();
  py::set kept;
  if (PyList_Check(wanted.ptr())) {
    for (py::handle label : vmr::snapshot(wanted)) kept.add(label);
  } else {
    kept.add(wanted);
  }
  for (py::handle label : vmr::snapshot(reads)) kept.add(label);
  py::list needed;
  for (py::handle label : vmr::snapshot(frame_columns))
    if (kept.contains(label)) needed.append(label);
  if (py::len(needed) == py::len(frame_columns) || py::len(needed) == 0) return py::none();
  py::set from_frame(frame_columns), needed_set(needed);
  py::list given;
  for (py::handle label : vmr::snapshot(declared_columns))
    if (needed_set.contains(label) || !from_frame.contains(label)) given.append(label);
  // Copies: an expression's operands are its own, and Dask shares one expression between plans.
  py::list operands = py::reinterpret_steal<py::list>(PySequence_List(self.attr("operands").ptr()));
  if (!operands) vmr::rethrow();
  operands[0] = frame.attr("__getitem__")(needed);
  operands[2] = declared.attr("__getitem__")(given);
  py::object projected = builtin_type.get()(self)(*py::tuple(operands));
  py::list above = py::reinterpret_steal<py::list>(PySequence_List(parent.attr("operands").ptr()));
  if (!above) vmr::rethrow();
  above[0] = projected;
  return builtin_type.get()(parent)(*py::tuple(above));
}

namespace {

py::object carried_class() {
  CarriedState& state = vmr::module_state<CarriedState>();
  if (state.cls) return state.cls;
  py::object cls = dask_expression_class(
      "__carried_parts__",
      "A step's work on each partition of a frame that reads some of its columns and carries the others as they "
      "are; a projection of its result reaches the frame it reads.",
      dask_blockwise.get(), {"frame", "function", "declared", "reads", "labels_kept"});
  cls.attr(dask_protocol::meta) = builtin_property.get()(py::cpp_function(carried_meta, py::name(dask_protocol::meta), py::is_method(cls)));
  cls.attr(dask_protocol::divisions) = py::cpp_function(carried_divisions, py::name(dask_protocol::divisions), py::is_method(cls));
  cls.attr(dask_protocol::broadcast_dep) = py::cpp_function(carried_broadcast_dep, py::name(dask_protocol::broadcast_dep), py::is_method(cls),
                                                py::arg("dep"));
  cls.attr(dask_protocol::task) = py::cpp_function(carried_task, py::name(dask_protocol::task), py::is_method(cls), py::arg("name"),
                                       py::arg("index"));
  cls.attr(dask_protocol::simplify_up) = py::cpp_function(carried_simplify_up, py::name(dask_protocol::simplify_up), py::is_method(cls),
                                              py::arg("parent"), py::arg("dependents"));
  cls.attr(dask_protocol::simplify_down) =
      py::cpp_function(carried_simplify_down, py::name(dask_protocol::simplify_down), py::is_method(cls));
  state.cls = cls;
  return cls;
}

}  // namespace

py::object carried_parts_type() { return carried_class(); }

// ---- New columns set in a Dask frame ------------------------------------------------------------
//
// Dask's optimiser folds each column assignment into the one under it, and every assignment it
// folds makes its frame of no rows again (a pandas frame of all the columns, copied deep): a job of
// many formula steps paid for each of their columns at each compute, read or not. A step's new
// columns are set by an assignment that folds nothing into itself and makes its frame of no rows
// from its frame's: a projection that reads none of its columns passes below it as it is, and the
// plan keeps nothing of it.

namespace {

struct SetColumnsState {
  py::object cls;         // made on first use: its base is Dask's assignment
};

SetColumnsState& set_columns_state() { return vmr::module_state<SetColumnsState>(); }

// The frame's frame of no rows with the columns set, as Dask's own assignment sets them.
py::object set_columns_meta(py::handle self) {
  py::list operands = py::reinterpret_steal<py::list>(PySequence_List(self.attr("operands").ptr()));
  if (!operands) vmr::rethrow();
  py::dict columns;
  for (size_t i = 1; i + 1 < operands.size(); i += 2) {
    py::object value = operands[i + 1];
    columns[operands[i]] = vmr::has_attr(value, dask_protocol::meta) ? py::object(meta_of(value)) : value;
  }
  // (the new columns, none of them the frame's, added in one piece after the frame's: as assign
  // adds them, without a column inserted at a time, which would have pandas note a fragmented frame
  // and leave it to a change of the process's warning filters, not for a step to make)
  py::object meta = operands[0].attr(dask_protocol::meta);
  py::object added = pandas_frame.get()(columns, py::arg("index") = meta.attr("index"));
  py::list both;
  both.append(meta);
  both.append(added);
  return pandas_concat.get()(both, py::arg("axis") = 1);
}

py::object set_columns_simplify_down(py::handle) { return py::none(); }

// Whether `expr` sets any of the columns `wanted`.
bool sets_any(py::handle expr, const py::set& wanted) {
  for (py::handle key : py::list(expr.attr("keys")))
    if (wanted.contains(key)) return true;
  return false;
}

// Under a projection, the assignments of new columns under this one that the projection reads
// nothing of and nothing else reads are passed at once, in one pass of the optimiser (Dask's own
// would take a pass for each, making each assignment over it again in each, and its notes of what
// reads an expression hold from the pass's start only): the projection of the frame below them
// where it reads none of this one's columns either, else this one's columns read over it.
py::object set_columns_simplify_up(py::handle self, py::handle parent, py::handle dependents) {
  py::handle cls = set_columns_state().cls;
  py::object base = cls.attr("__mro__")[py::int_(1)];
  if (!vmr::is_instance(parent, dask_projection.get()) || PyCallable_Check(parent.attr("operand")("columns").ptr()))
    return base.attr(dask_protocol::simplify_up)(self, parent, dependents);
  py::object wanted = projection_wanted(self, parent, dependents);
  if (!wanted) return base.attr(dask_protocol::simplify_up)(self, parent, dependents);
  py::set read;
  if (PyList_Check(wanted.ptr())) {
    for (py::handle label : vmr::snapshot(wanted)) read.add(label);
  } else {
    read.add(wanted);
  }
  py::object frame = self.attr("frame"), below = frame;
  for (int depth = 0; depth < kMaxExpressionDepth && vmr::is_instance(below, cls) && !sets_any(below, read); ++depth) {
    Py_ssize_t readers = 0;
    for (py::handle ref : vmr::snapshot(dependents.attr("get")(expr_name(below), py::list())))
      if (!ref().is_none()) ++readers;
    if (readers > 1) break;
    below = below.attr("frame");
  }
  const bool own_read = sets_any(self, read);
  if (own_read && below.is(frame)) return base.attr(dask_protocol::simplify_up)(self, parent, dependents);
  py::object over = below;
  py::list pairs;
  if (own_read) {
    py::list operands = py::reinterpret_steal<py::list>(PySequence_List(self.attr("operands").ptr()));
    if (!operands) vmr::rethrow();
    for (size_t i = 1; i + 1 < operands.size(); i += 2) {
      if (!read.contains(operands[i])) continue;
      pairs.append(operands[i]);
      pairs.append(operands[i + 1]);
    }
    py::list kept;
    for (py::handle label : vmr::snapshot(below.attr("columns")))
      if (read.contains(label)) kept.append(label);
    if (PyList_Sort(kept.ptr()) < 0) vmr::rethrow();
    py::list made;
    made.append(below.attr("__getitem__")(kept));
    for (py::handle item : pairs) made.append(item);
    over = builtin_type.get()(self)(*py::tuple(made));
  }
  py::list above = py::reinterpret_steal<py::list>(PySequence_List(parent.attr("operands").ptr()));
  if (!above) vmr::rethrow();
  above[0] = over;
  return builtin_type.get()(parent)(*py::tuple(above));
}

py::object set_columns_class() {
  SetColumnsState& state = set_columns_state();
  if (state.cls) return state.cls;
  py::object cls = dask_expression_class(
      "__set_columns__",
      "New columns set in a frame, as Dask's assignment sets them, folding no assignment under it into itself; "
      "a projection that reads none of them passes below it.",
      dask_assign.get());
  py::object cached = cached_property.get()(
      py::cpp_function(set_columns_meta, py::name(dask_protocol::meta), py::is_method(cls)));
  cached.attr("__set_name__")(cls, dask_protocol::meta);
  cls.attr(dask_protocol::meta) = cached;
  cls.attr(dask_protocol::simplify_down) =
      py::cpp_function(set_columns_simplify_down, py::name(dask_protocol::simplify_down), py::is_method(cls));
  cls.attr(dask_protocol::simplify_up) = py::cpp_function(set_columns_simplify_up, py::name(dask_protocol::simplify_up), py::is_method(cls),
                                              py::arg("parent"), py::arg("dependents"));
  state.cls = cls;
  return cls;
}

}  // namespace

py::object set_columns_type() { return set_columns_class(); }

// ---- Partitions read here before the source's others -----------------------------------------------
//
// A frame whose first partitions were read here at a step is their concatenation with the source's
// other partitions, all of one type. Dask's concatenation makes its frame of no rows from made-up
// rows of each frame it joins, again for each projection the optimiser makes of it (at every
// compute, each costing more than a formula's work on a thousand rows); frames of one type give
// that frame's columns, beside the row labels of the same rule.

namespace {

struct KeptConcatState {
  py::object cls;           // made on first use: its base is Dask's concatenation
  py::object concat_class;  // Dask's concatenation, whose own rule takes frames of several types
  py::object frame_concat;  // Dask's concatenation of pandas frames, which the row labels follow
};

KeptConcatState& kept_concat_state() { return vmr::module_state<KeptConcatState>(); }

py::object kept_concat_meta(py::handle self) {
  KeptConcatState& state = kept_concat_state();
  // (a copy: each frame's type is read by Python code, which may reach the expression's own list)
  py::tuple frames = vmr::snapshot(self.attr(dask_protocol::frames));
  py::object first;
  bool one_type = !frames.empty();
  for (py::handle frame : frames) {
    if (!one_type) break;
    py::object meta = meta_of(frame);
    if (!vmr::is_instance(meta, pandas_frame.get()) || py::len(meta.attr("columns")) == 0) {
      one_type = false;
    } else if (!first) {
      first = meta;
    } else {
      one_type = truthy(meta.attr("columns").attr("equals")(first.attr("columns"))) &&
                 truthy(meta.attr("dtypes").attr("equals")(first.attr("dtypes")));
    }
  }
  if (!one_type) return state.concat_class.attr("__dict__")[dask_protocol::meta].attr("func")(self);
  // The row labels as Dask's rule joins them: of made-up rows of no columns.
  py::list bare;
  py::slice all{py::none(), py::none(), py::none()};
  py::slice none{0, 0, 1};
  for (py::handle frame : frames)
    bare.append(dask_meta_nonempty.get()(meta_of(frame).attr("iloc")[py::make_tuple(all, none)]));
  py::dict options = py::dict(self.attr(dask_protocol::kwargs));
  py::object joined = state.frame_concat(bare, py::arg("join") = self.attr("join"), py::arg("filter_warning") = false,
                                         py::arg("axis") = self.attr("axis"),
                                         py::arg("ignore_order") = self.attr("ignore_order"), **options);
  py::object labels = joined.attr("index").attr("__getitem__")(none).attr("copy")(py::arg("deep") = true);
  return in_own_buffers(first).attr("set_axis")(labels, py::arg("axis") = 0);
}

py::object kept_concat_class() {
  KeptConcatState& state = kept_concat_state();
  if (state.cls) return state.cls;
  state.concat_class = py::reinterpret_borrow<py::object>(dask_concat_expr.get());
  state.frame_concat = py::reinterpret_borrow<py::object>(dask_partition_concat.get());
  py::object cls = dask_expression_class(
      "__kept_concat__",
      "A concatenation of frames of one type (partitions read here before the source's others), whose frame of no "
      "rows is theirs, with the row labels Dask's concatenation gives.",
      state.concat_class);
  py::object cached = cached_property.get()(
      py::cpp_function(kept_concat_meta, py::name(dask_protocol::meta), py::is_method(cls)));
  cached.attr("__set_name__")(cls, dask_protocol::meta);
  cls.attr(dask_protocol::meta) = cached;
  state.cls = cls;
  return cls;
}

}  // namespace

py::object kept_concat_type() { return kept_concat_class(); }

py::object of_one_type_concat(py::object frame) {
  if (!has_expr(frame) || !engine_part(EnginePart::concat)) return frame;
  py::object expr = expr_of(frame);
  py::handle concat = dask_concat_expr.get();
  if (!py::type::handle_of(expr).is(concat) || !vmr::has_attr(expr, dask_protocol::kwargs) ||
      !PyDict_Check(py::object(expr.attr(dask_protocol::kwargs)).ptr()))
    return frame;
  py::object kept = kept_concat_class()(*py::tuple(expr.attr("operands")));
  return as_frame(kept);
}

bool set_new_columns(py::handle df, const py::list& names, const py::list& values) {
  if (names.empty() || py::len(names) != py::len(values) || !engine_part(EnginePart::assign) ||
      engine_of(df) != Eng::DASK || !has_expr(df) || !vmr::has_attr(df, "expr"))
    return false;
  py::object frame = py::reinterpret_borrow<py::object>(df);
  py::object expr = frame.attr("expr");
  py::list labels = py::list(frame.attr("columns"));
  py::list operands;
  operands.append(expr);
  py::set seen;
  for (size_t i = 0; i < names.size(); ++i) {
    py::object name = names[i], value = values[i];
    // (Dask names a column by a text; a label the frame holds is replaced where it stands, which
    // set_column orders as Dask's own assignment does)
    if (!PyUnicode_CheckExact(name.ptr()) || seen.contains(name) || vmr::contains(labels, name)) return false;
    if (!vmr::has_attr(value, "expr") || !equals(value.attr("ndim"), py::int_(1))) return false;
    if (!truthy(dask_co_aligned.get()(expr, value.attr("expr")))) return false;
    seen.add(name);
    operands.append(name);
    operands.append(value.attr("expr"));
  }
  set_expr(frame, set_columns_class()(*py::tuple(operands)));
  return true;
}

py::object in_graph_once(py::handle frame) {
  if (!engine_part(EnginePart::delayed_expr) || !vmr::is_instance(frame, pandas_frame.get()))
    return py::reinterpret_borrow<py::object>(frame);
  return dask_delayed_expr.get()(dask_delayed.get()(frame, py::arg("pure") = true));
}

py::object carried_by_parts(py::handle lazy, py::handle fn, py::handle answer, py::handle reads, bool labels_kept,
                            const py::tuple& args) {
  py::object frame = py::reinterpret_borrow<py::object>(lazy);
  py::object declared = no_rows_like(answer);
  const bool carried = engine_part(EnginePart::blockwise) && !vmr::has_attr(frame, "pandas_on_spark") && vmr::has_attr(frame, "expr") && vmr::has_attr(declared, "columns") &&
                       vmr::has_attr(meta_of(frame), "columns");
  if (!carried) return by_parts(frame, fn, declared, args);
  py::list operands;
  operands.append(frame.attr("expr"));
  operands.append(fn);
  operands.append(declared);
  py::list read = py::reinterpret_steal<py::list>(PySequence_List(reads.ptr()));
  if (!read) vmr::rethrow();
  operands.append(read);
  operands.append(py::bool_(labels_kept));
  for (py::handle arg : vmr::snapshot(args)) operands.append(arg);
  return as_frame(carried_class()(*py::tuple(operands)));
}

}  // namespace wrangle
