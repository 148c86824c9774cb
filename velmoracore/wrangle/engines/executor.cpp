// The one executor of the step kinds' declared lazy work (see executor.hpp).
#include "executor.hpp"

#include <string>

#include "dask/dask_expressions.hpp"
#include "engine_parts.hpp"
#include "py_names.hpp"
#include "step_engines.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace wrangle {
namespace {

// The lazy work of the kind named `kind`, as the table declares it.
const LazyWork& work_of_kind(py::handle kind) {
  const std::string named = py::str(kind);
  size_t count = 0;
  const StepKind* kinds = step_kinds_table(count);
  for (size_t i = 0; i < count; ++i)
    if (kinds[i].work && named == kinds[i].kind) return *kinds[i].work;
  vmr::raise(PyExc_RuntimeError, "the step kind %s declares no lazy work", named.c_str());
}

bool works_in_place(const StepKind& k) { return k.given == GivenFrame::in_place; }

py::str step_called(const LazyWork& w) { return py::str("The {} step").format(py::str(w.called)); }

py::str step_giving(const LazyWork& w, py::handle column) {
  return py::str("The {} step giving column {}").format(py::str(w.called), py::repr(column));
}

// ---- The work on a part ----------------------------------------------------------------------------

py::object declared_call(py::handle self, py::object part) {
  const LazyWork& w = work_of_kind(self.attr("kind"));
  py::object declared = self.attr("declared");
  py::list names = py::list(declared.attr("columns"));
  py::object which = self.attr("column");
  py::object out;
  try {
    out = w.part(part, self.attr("params"), self.attr("known"));
  } catch (py::error_already_set& e) {
    // (a step of one column, or one of its columns, is named by it)
    if (!which.is_none()) note_failing_step(e, step_giving(w, names[py::int_(which).cast<size_t>()]));
    else note_failing_step(e, names.size() == 1 ? py::object(step_giving(w, names[0])) : py::object(step_called(w)));
    throw;
  }
  if (!truthy(out.attr("columns").attr("equals")(declared.attr("columns"))))
    vmr::raise(PyExc_RuntimeError, "%s: a part's work gave other columns than the step declares",
               std::string(step_called(w)).c_str());
  py::list want = py::list(declared.attr("dtypes")), have = py::list(out.attr("dtypes"));
  if (!which.is_none()) {
    const size_t i = py::int_(which).cast<size_t>();
    return in_declared_type(out.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), which)],
                            want[i], step_giving(w, names[i]));
  }
  // Each column in its declared type where no value changes, else the part fails naming the step
  // and the column (most parts' columns are of it already: they are compared first).
  py::object typed;
  for (size_t i = 0; i < names.size(); ++i) {
    if (equals(want[i], have[i])) continue;
    py::object column = out.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
    py::object given = in_declared_type(column, want[i], step_giving(w, names[i]));
    if (given.ptr() == column.ptr()) continue;
    if (!typed) typed = out.attr("copy")(py::arg("deep") = false);
    typed.attr("isetitem")(py::int_(i), given);
  }
  return typed ? typed : out;
}

py::dict declared_getstate(py::handle self) {
  py::dict state;
  for (const char* key : {"kind", "params", "known", "declared", "column"}) state[key] = self.attr(key);
  return state;
}

py::object declared_work(const StepKind& k, py::handle step, Eng e, py::handle known, py::handle declared) {
  py::object work = declared_work_class.get()();
  work.attr("kind") = py::str(k.kind);
  work.attr("params") = k.work->params(step, e);
  work.attr("known") = k.work->travels ? k.work->travels(known) : py::reinterpret_borrow<py::object>(known);
  work.attr("declared") = declared;
  work.attr("column") = py::none();
  return work;
}

// pandas' join of the columns a step adds (`added`, a pandas frame of them) to the frame refuses
// names the frame has already, in its own words, before anything is made.
void check_names_free(py::handle df, py::handle added) {
  py::object own = pandas_frame.get()(py::arg("columns") = df.attr("columns"));
  static_cast<void>(py::object(own.attr("join")(added, py::arg("how") = "left")));
}

// The kind's pandas work on each part of the columns it reads, added as the columns it writes.
py::object by_declared_parts(py::object df, Eng e, const StepKind& k, py::handle step, const py::list& reads,
                             py::handle known, py::handle declared) {
  const LazyWork& w = *k.work;
  py::object work = declared_work(k, step, e, known, declared);
  py::object read = columns_read(df, reads);
  py::list names = py::list(declared.attr("columns"));
  if (e == Eng::SPARK) {
    // One column function over the columns read for each column written, so that Spark prunes
    // the ones nothing reads.
    py::object out = works_in_place(k) ? df : py::object(df.attr("copy")());
    py::list dtypes = py::list(declared.attr("dtypes"));
    for (size_t i = 0; i < names.size(); ++i) {
      py::object one = declared_work(k, step, e, known, declared);
      one.attr("column") = py::int_(i);
      py::object told = w.told ? w.told(known, declared, i) : py::object();
      set_column(out, names[i], told ? spark_batches(read, one, told) : spark_batches_of(read, one, dtypes[i]));
    }
    return out;
  }
  // (the frame's own index: Dask makes the concatenation's types of both sides' made-up rows,
  // which must line up)
  py::object answer = declared.attr("set_axis")(meta_of(df).attr("index"), py::arg("axis") = 0);
  // An expression of the package's, which reads every column of `read` and takes `answer` as its
  // meta as it is: Dask's map_partitions walks each column of the meta it is given, which for a
  // one-hot of thousands of values cost more than its work.
  py::object made = carried_by_parts(read, work, answer, reads, true);
  if (works_in_place(k)) {
    py::list values;
    for (py::handle name : vmr::snapshot(names)) values.append(made.attr("__getitem__")(name));
    if (set_new_columns(df, names, values)) return df;
    for (size_t i = 0; i < names.size(); ++i) set_column(df, names[i], values[i]);
    return df;
  }
  // The columns made stand beside the frame's, part by part: one concatenation, which a projection
  // of the result passes down to each side (the work is dropped where nothing reads its columns).
  py::list both;
  both.append(df.attr("copy")());
  both.append(made);
  return dask_dataframe.get().attr("concat")(both, py::arg("axis") = 1, py::arg("ignore_unknown_divisions") = true);
}

// The frame a kind that reads_kept works on: on Dask's local schedulers, `df`'s partitions kept here
// in one pass (the columns `df` assigns row by row that the step does not read are made again over
// them, not kept: lean_frame), so that what the step knows and its result read the kept partitions,
// not the source; `df` itself is left as it is. Else (a cluster, or partitions that do not fit the
// share kept here, or a frame of pandas frames, read again at no cost) `df`.
py::object kept_for_step(py::object df, Eng e, const py::list& reads) {
  if (e != Eng::DASK || !has_expr(df) || dask_on_cluster(df) || !reads_a_source(df)) return df;
  LeanFrame lean = lean_frame(df, reads);
  KeptHere here = kept_here(lean.given ? lean.given : df, py::none());
  if (!here.frame) return df;
  return lean.given ? remade_over(df, lean, here.frame) : here.frame;
}

py::object frame_types(py::handle df);

// ---- On a cluster: the columns written kept in place of the columns read ------------------------

// What the pass that keeps the frame on the workers gives (kept_written_on_cluster).
struct WrittenKept {
  py::object frame;  // the kept partitions as the frame's columns (empty: nothing kept)
  py::object known;  // what the step knows
  py::object first;  // the first rows of the kept frame's first partition (a pandas frame)
  bool made = false;  // every kept part holds the step's answer as it was made
};

// A kind that declares kept_written, on a Dask cluster where the step keeps the frame on the
// workers: each part made by the kind's keeping work from the frame (below Dask's conversion of the
// source's texts, made again over the kept parts), kept there, then the parts' surveys and the
// first rows in one computation of the kept parts. Empty where nothing is kept (the frame as it
// is: its labels repeat, or it is not kept), or where a part so made is not the step's answer
// (what was kept is let go with the frame made).
WrittenKept kept_written_on_cluster(py::handle df, Eng e, const KeptWritten& kw, py::handle step) {
  WrittenKept out;
  py::object conversion;
  py::object below = texts_unconverted(df, conversion);
  py::object source = below ? below : py::reinterpret_borrow<py::object>(df);
  py::object meta = meta_of(source);
  if (!truthy(meta.attr("columns").attr("is_unique"))) return out;
  py::str into = unused_label("__vmr_made__", meta.attr("columns"));
  py::object kept_meta = meta.attr("copy")(py::arg("deep") = false);
  py::object made = kw.made_types(frame_types(df), step);
  for (py::handle name : vmr::snapshot(py::list(made.attr("columns")))) {
    py::object dtype = made.attr("__getitem__")(name).attr("dtype");
    kept_meta.attr("__setitem__")(name, pandas_series.get()(py::list(), py::arg("dtype") = dtype,
                                                            py::arg("index") = meta.attr("index")));
  }
  kept_meta.attr("__setitem__")(into, pandas_series.get()(py::list(), py::arg("dtype") = "category",
                                                          py::arg("index") = meta.attr("index")));
  py::object kept = by_parts(source, kw.keeping(step, e, into), kept_meta);
  if (!keep_on_cluster(kept, e)) return out;
  py::list gone;
  gone.append(into);
  py::object frame = kept.attr("drop")(py::arg("columns") = gone);
  if (below) frame = as_frame(conversion(frame.attr("expr")));
  py::object survey = kw.surveying(step, e, into);
  py::list both;
  both.append(by_parts_of(kept, survey, py::str("object")));
  both.append(first_rows_of(frame));
  py::list computed;
  try {
    computed = known_together(both);
  } catch (py::error_already_set& err) {
    if (!err.matches(PyExc_Exception)) throw;
    // pandas raises for the first failing cell: the partitions again one by one, in order.
    partition_results(kept, survey);
    throw;
  }
  out.known = kw.known(frame, e, step, py::list(computed[0].attr("tolist")()), out.made);
  if (!out.known) return out;
  out.frame = frame;
  out.first = computed[1];
  return out;
}

// Whether the frame `df` declares the written columns of `declared` in their declared types.
bool declares_types(py::handle df, py::handle declared) {
  py::object meta = meta_of(df);
  for (py::handle name : vmr::snapshot(py::list(declared.attr("columns"))))
    if (!equals(meta.attr("__getitem__")(name).attr("dtype"), declared.attr("__getitem__")(name).attr("dtype")))
      return false;
  return true;
}

// The result's first rows from the kept frame's (`first`), its written columns made by the kind's
// work on them (a part kept with them made gives them as they are).
py::object first_rows_made(const StepKind& k, py::handle step, Eng e, py::handle known, py::handle declared,
                           py::handle first, const py::list& reads) {
  py::object rows = py::reinterpret_borrow<py::object>(first).attr("copy")(py::arg("deep") = false);
  py::object made = declared_work(k, step, e, known, declared)(rows.attr("__getitem__")(reads));
  for (py::handle name : vmr::snapshot(py::list(declared.attr("columns"))))
    rows.attr("__setitem__")(name, made.attr("__getitem__")(name));
  return rows;
}

// A frame's types by label (pandas on Spark's from its fields: its dtypes fails on a frame whose
// labels repeat, and asks Spark for each column's type).
py::object frame_types(py::handle df) {
  if (of_pandas_on_spark(df)) return spark_frame_types(df);
  return df.attr("dtypes");
}

// A whole result's plan has the columns and types its kind's rule declares (a rule that does not
// hold is this layer's fault, told at the step, never a part's value changed in silence).
void check_declared_result(const LazyWork& w, py::handle result, py::handle declared) {
  py::object have = frame_types(result);
  py::object want = declared.attr("dtypes");
  if (truthy(have.attr("index").attr("equals")(want.attr("index"))) && truthy(have.attr("equals")(want))) return;
  // (the columns that differ only: the message of a wide frame is cut)
  py::list which;
  if (truthy(have.attr("index").attr("equals")(want.attr("index")))) {
    py::list labels = py::list(want.attr("index")), h = py::list(have), d = py::list(want);
    for (size_t n = 0; n < labels.size(); ++n)
      if (!equals(h[n], d[n])) which.append(py::make_tuple(labels[n], h[n], d[n]));
  }
  if (which.empty()) which.append(py::make_tuple(have.attr("index"), want.attr("index")));
  py::str shown = py::repr(which);
  vmr::raise(PyExc_RuntimeError, "%s: its plan's types are not the declared ones (column, plan's, declared): %U",
             std::string(step_called(w)).c_str(), shown.ptr());
}

// ---- A kind that works by position, on a frame whose labels repeat ---------------------------------

// (the view's attribute: the input's labels, and the work's at each place)
constexpr const char* kPlaces = "_vmr_places";

// The frame's labels (pandas on Spark's of one level), or an empty object where they have levels.
py::object labels_of(py::handle df, Eng e) {
  if (e != Eng::SPARK) return py::list(df.attr("columns"));
  py::list labels;
  for (py::handle label : spark_column_labels(df)) {
    if (py::len(label) != 1) return py::object();
    labels.append(label[py::int_(0)]);
  }
  return labels;
}

// `df` with the labels `labels` (a copy: the given frame keeps its own). `shown` names a label that
// repeats where pandas on Spark's internals are not this layer's to relabel it with.
py::object labelled(py::handle df, Eng e, const py::list& labels, py::handle shown) {
  if (e == Eng::SPARK) {
    py::list levels;
    for (py::handle label : labels) levels.append(py::make_tuple(label));
    return spark_labelled(df, levels, shown);
  }
  py::object copy = df.attr("copy")();
  copy.attr("columns") = labels;
  return copy;
}

// The step of a kind that works by position on `given`, whose labels repeat: run on the frame with a
// label of its own at each place of a label that repeats (one no label of the frame is), which the
// result's columns then give back; the given frame takes the result where the kind works in place.
py::object run_by_position(py::object given, Eng e, const LazyWork& w, py::handle step) {
  py::object own = labels_of(given, e);
  if (!own) return py::object();
  py::list labels = own;  // a list of this layer's: the labels' own __eq__ and __hash__ run below
  py::dict counts;         // a label -> how many places it has
  for (py::handle label : labels) {
    const long seen = counts.contains(label) ? py::int_(counts[label]).cast<long>() : 0;
    counts[label] = py::int_(seen + 1);
  }
  py::list working;
  py::dict back;  // a place's own label -> the input's
  py::object shown;
  for (size_t j = 0; j < labels.size(); ++j) {
    py::object label = labels[j];
    if (py::int_(counts[label]).cast<long>() == 1) {
      working.append(label);
      continue;
    }
    py::str at = py::str("__vmr_at_{}__").format(j);
    while (vmr::contains(labels, at)) at = py::str(at + py::str("_"));
    working.append(at);
    back[at] = label;
    if (!shown) shown = label;
  }
  py::object view = simple_namespace.get()();
  view.attr("step_type") = step.attr("step_type");
  view.attr("step_params") = step.attr("step_params");
  view.attr(kPlaces) = py::make_tuple(labels, working);
  py::object result = run_declared(labelled(given, e, working, shown), e, view);
  py::object made = labels_of(result, e);
  if (!made) vmr::raise(PyExc_RuntimeError, "%s gave a frame of labels of levels", std::string(step_called(w)).c_str());
  py::list restored;
  for (py::handle label : py::list(made)) {
    const bool placed = PyUnicode_Check(label.ptr()) && back.contains(label);
    restored.append(placed ? py::object(back[label]) : py::reinterpret_borrow<py::object>(label));
  }
  py::object answer = labelled(result, e, restored, shown);
  if (step_given_frame(step) != GivenFrame::in_place) return answer;
  if (e == Eng::SPARK) {
    spark_update_in_place(given, answer);
  } else {
    set_expr(given, expr_of(answer));
  }
  return given;
}

}  // namespace

py::list labels_at(py::handle step, py::handle name) {
  py::list at;
  py::object places = vmr::attr_or(step, kPlaces, py::none());
  if (places.is_none()) {
    at.append(name);
    return at;
  }
  py::list labels = places[py::int_(0)], working = places[py::int_(1)];
  for (size_t j = 0; j < labels.size(); ++j)
    if (equals(labels[j], name)) at.append(working[j]);
  return at;
}

bool label_repeats(py::handle step, py::handle name) { return py::len(labels_at(step, name)) > 1; }

py::object input_of_no_rows(py::handle df, py::handle step) {
  py::object empty = input_types_frame(frame_types(df));
  py::object places = vmr::attr_or(step, kPlaces, py::none());
  if (places.is_none()) return empty;
  return empty.attr("set_axis")(places[py::int_(0)], py::arg("axis") = 1);
}

py::object texts_unconverted(py::handle df, py::object& conversion) {
  // (a Dask whose conversion or kinds are not these has its frames' texts read as converted)
  if (!engine_part(EnginePart::arrow_strings) || !engine_part(EnginePart::expression_kinds)) return py::object();
  auto of_kind = [](py::handle node, py::handle kind) { return py::type::handle_of(node).is(kind); };
  py::object expr = expr_of(df);
  py::object node = expr;
  for (int depth = 0; depth < 16; ++depth) {
    if (of_kind(node, dask_arrow_strings.get())) break;
    if (!of_kind(node, dask_dropna_frame.get()) && !of_kind(node, dask_projection.get())) return py::object();
    node = node.attr("frame");
  }
  if (!of_kind(node, dask_arrow_strings.get())) return py::object();
  py::object below = as_frame(expr.attr("substitute")(node, node.attr("frame")));
  conversion = py::reinterpret_borrow<py::object>(py::type::handle_of(node));
  py::object again = as_frame(conversion(below.attr("expr")));
  py::object want = meta_of(py::reinterpret_borrow<py::object>(df)), have = meta_of(again);
  if (!truthy(have.attr("columns").attr("equals")(want.attr("columns"))) ||
      !truthy(have.attr("dtypes").attr("equals")(want.attr("dtypes"))) ||
      !equals(have.attr("index").attr("dtype"), want.attr("index").attr("dtype")))
    return py::object();
  return below;
}

namespace {

// The frames of no rows made by input_types_frame, by their columns' labels and types: pandas makes
// a frame of a few dozen columns in milliseconds, and every step of a job asks one of nearly the
// same columns as the step before it.
struct NoRowsState {
  py::dict frames;  // key (input_types_key) -> the frame, handed out as shallow copies
};

NoRowsState& no_rows_state() { return vmr::module_state<NoRowsState>(); }

constexpr Py_ssize_t kNoRowsKept = 64;

// The key of a frame of no rows of `input_types`: the labels' index (its kind, type and names),
// each label with its own type (1, 1.0 and True are one key of a dict, not one label) and each type
// by its kind and text. Empty where a type's text does not tell it whole (categories, which the
// text cuts short and compares regardless of order) or a label is no key of a dict.
py::object input_types_key(py::handle input_types) {
  py::object index = input_types.attr("index");
  py::list key;
  key.append(py::type::handle_of(index));
  key.append(py::str(index.attr("dtype")));
  key.append(py::tuple(index.attr("names")));
  py::list labels = index.attr("tolist")();
  py::list types = input_types.attr("tolist")();
  if (labels.size() != types.size()) return py::object();
  for (size_t i = 0; i < labels.size(); ++i) {
    py::handle dtype = types[i];
    if (vmr::is_instance(dtype, pandas_categorical_dtype.get())) return py::object();
    py::handle label = labels[i];
    key.append(py::make_tuple(py::type::handle_of(label), label, py::type::handle_of(dtype),
                              vmr::is_instance(dtype, numpy_dtype.get()) ? py::reinterpret_borrow<py::object>(dtype)
                                                                         : py::object(py::repr(dtype))));
  }
  py::tuple whole(key);
  if (PyObject_Hash(whole.ptr()) == -1) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) vmr::rethrow();
    PyErr_Clear();
    return py::object();
  }
  return whole;
}

py::object input_types_frame_made(py::handle input_types) {
  py::dict columns;
  Py_ssize_t i = 0;
  for (py::handle dtype : vmr::snapshot(input_types.attr("tolist")()))
    columns[py::int_(i++)] = pandas_series.get()(py::list(), py::arg("dtype") = dtype);
  // (by position, then labelled: the input's labels may repeat)
  return pandas_frame.get()(columns).attr("set_axis")(input_types.attr("index"), py::arg("axis") = 1);
}

}  // namespace

py::object input_types_frame(py::handle input_types) {
  py::object key = input_types_key(input_types);
  if (!key) return input_types_frame_made(input_types);
  py::dict& frames = no_rows_state().frames;
  PyObject* held = PyDict_GetItemWithError(frames.ptr(), key.ptr());
  if (!held && PyErr_Occurred()) vmr::rethrow();
  py::object frame = py::reinterpret_borrow<py::object>(held);
  if (!frame) {
    frame = input_types_frame_made(input_types);
    if (py::len(frames) >= kNoRowsKept) frames.clear();
    frames[key] = frame;
  }
  // (a copy of its own, axes too: a caller may set, drop or relabel its columns, or name its axes in
  // place, which a shallow copy would do to the frame kept here; a frame of no rows copies in
  // microseconds)
  return frame.attr("copy")(py::arg("deep") = true);
}

py::object columns_read(py::object df, const py::list& reads) {
  py::object read = df.attr("__getitem__")(reads);
  if (engine_of(df) != Eng::DASK || !vmr::has_attr(df, "expr") || reads.empty()) return read;
  py::object expr = df.attr("expr"), below = expr;
  for (int depth = 0; engine_part(EnginePart::assign) && vmr::is_instance(below, dask_assign.get()) && depth < kMaxExpressionDepth; ++depth) {
    bool writes = false;
    for (py::handle key : py::list(below.attr("keys"))) writes = writes || vmr::contains(reads, key);
    if (writes) break;
    below = below.attr("frame");
  }
  if (below.is(expr)) return read;
  py::object base = as_frame(below);
  py::object labels = base.attr("columns");
  if (!truthy(labels.attr("is_unique"))) return read;
  for (py::handle label : vmr::snapshot(reads))
    if (!vmr::contains(labels, label)) return read;
  return base.attr("__getitem__")(reads);
}

bool declared_work_row_wise(py::handle fn) {
  if (!vmr::is_instance(fn, declared_work_class.get())) return false;
  const std::string named = py::str(fn.attr("kind"));
  size_t count = 0;
  const StepKind* kinds = step_kinds_table(count);
  for (size_t i = 0; i < count; ++i)
    if (kinds[i].work && named == kinds[i].kind) return kinds[i].rows == KindRows::each_row;
  return false;
}

py::list declared_reads(py::handle df, py::handle step) {
  const StepKind* k = step_kind_of(step);
  py::list labels = py::list(df.attr("columns"));
  py::object places = vmr::attr_or(step, kPlaces, py::none());
  py::list input = places.is_none() ? labels : py::list(places[py::int_(0)]);
  StepColumns c = step_columns(step, input, df);
  if (c.every) return labels;
  py::list reads;
  for (py::handle label : vmr::snapshot(c.reads))
    for (py::handle at : labels_at(step, label))
      if (!vmr::contains(reads, at)) reads.append(at);
  const bool whole = k && k->work && (k->work->whole || (k->work->whole_for && k->work->whole_for(step)));
  return reads.empty() && !whole ? labels : reads;
}

bool runs_declared(py::handle df, py::handle step) {
  const StepKind* k = step_kind_of(step);
  return k && k->work && (!k->work->declared_for || k->work->declared_for(df, step));
}

namespace {

// What the step knows once the lazy values it must know are computed, in one pass.
py::object known_at_step(py::handle df, Eng e, const LazyWork& w, py::handle step) {
  py::list lazy = w.at_step ? w.at_step(df, e, step) : py::list();
  py::list computed = known_together(lazy);
  return w.known ? w.known(df, e, step, computed) : py::object(computed);
}

}  // namespace

py::object rule_types(py::object df, Eng e, py::handle step) {
  const StepKind* k = step_kind_of(step);
  if (!k || k->types.reads == TypesRead::none || k->types.by_handler) return py::none();
  if (k->work) return k->work->types(frame_types(df), step, known_at_step(df, e, *k->work, step));
  // the input's columns in their types, less those dropped, relabelled
  py::list labels = py::list(df.attr("columns"));
  StepColumns c = step_columns(step, labels, df);
  py::object none = input_types_frame(frame_types(df));
  if (py::len(c.drops)) none = none.attr("drop")(py::arg("columns") = c.drops);
  if (py::len(c.renames)) none = none.attr("rename")(py::arg("columns") = c.renames);
  return none;
}

py::object run_declared(py::object df, Eng e, py::handle step) {
  const StepKind* k = step_kind_of(step);
  if (!runs_declared(df, step)) vmr::raise(PyExc_RuntimeError, "the step's kind declares no lazy work for this step");
  const LazyWork& w = *k->work;
  if (w.by_position && !vmr::has_attr(step, kPlaces) && !truthy(df.attr("columns").attr("is_unique"))) {
    py::object placed = run_by_position(df, e, w, step);
    if (placed) return placed;
  }
  py::list reads = declared_reads(df, step);
  py::object given = df;
  py::object known, first;
  bool made = false;
  const KeptWritten* kw = w.kept_written;
  if (kw && works_in_place(*k) && (!kw->keeps_for || kw->keeps_for(df, step)) && would_keep_on_cluster(df, e)) {
    WrittenKept kept = kept_written_on_cluster(df, e, *kw, step);
    if (kept.known) {
      df = kept.frame;
      known = kept.known;
      first = kept.first;
      made = kept.made;
    }
  }
  const bool written_kept = static_cast<bool>(known);
  if (!written_kept) {
    // (kept before the kind asks the first rows, which the kept frame then gives from its partitions)
    if (w.reads_kept || (w.reads_kept_for && w.reads_kept_for(df, e, step))) df = kept_for_step(df, e, reads);
    if (w.frame) df = w.frame(std::move(df), e, step);
    known = known_at_step(df, e, w, step);
  }
  // (the rule is over the given frame's types: a kept frame declares the columns written as made)
  py::object declared = w.types(frame_types(written_kept ? given : df), step, known);
  if (w.whole || (w.whole_for && w.whole_for(step))) {
    py::object result = w.own(df, e, step, known, declared);
    if (!result) vmr::raise(PyExc_RuntimeError, "%s made no plan", std::string(step_called(w)).c_str());
    check_declared_result(w, result, declared);
    if (w.after) w.after(given, e, step, known);
    return result;
  }
  if (!works_in_place(*k)) check_names_free(df, declared);
  py::object result = w.own ? w.own(df, e, step, known, declared) : py::object();
  // (kept with each part's answer made, in the declared types: the kept frame is the result)
  if (!result && made && declares_types(df, declared)) result = df;
  if (!result) result = by_declared_parts(df, e, *k, step, reads, known, declared);
  if (works_in_place(*k) && !df.is(given) && result.is(df)) {
    // (the step works in place: the given frame is the result, over the partitions kept for it)
    set_expr(given, expr_of(result));
    result = given;
  }
  if (written_kept) keep_first_rows(result, first_rows_made(*k, step, e, known, declared, first, reads));
  if (w.after) w.after(given, e, step, known);
  return result;
}

void add_declared_work_class(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder work(ctx, "__declared_work__");
  work.attr("__doc__", py::str("A step kind's declared pandas work on one part of the columns it reads (a Dask "
                               "partition, a pandas-on-Spark batch), each column it writes given its declared type "
                               "where no value changes; it travels to worker processes as its kind, its parameters, "
                               "what the step knows and the declared columns."));
  work.method({"__call__", {{"self"}, {"part"}}, nullptr, vmr::typed<declared_call>(),
               "The columns the step writes for the part (`column` set: that one column), in their declared types."});
  work.method({"__getstate__", {{"self"}}, "dict", vmr::typed<declared_getstate>(),
               "The kind, its parameters, what the step knows, the declared columns and the column picked."});
  work.build();
}

}  // namespace wrangle
