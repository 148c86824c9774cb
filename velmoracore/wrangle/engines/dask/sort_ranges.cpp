// The sort's own ranged sort on Dask (see step_engines.hpp): the ranges of the first key found at
// the step, outside any plan of Dask's, and the frame sorted from the parts Dask's own sort is made of.
#include <string>
#include <vector>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "dask_expressions.hpp"
#include "engine_parts.hpp"
#include "py_names.hpp"
#include "step_engines.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {


// ---- sorting a Dask frame ---------------------------------------------------------------------
//
// Dask sorts a frame of several partitions by shuffling each row to the partition of its first key's
// range, then sorting each partition. Its own sort_values finds those ranges (quantiles of the first
// key) with a computation that it starts the first time anyone asks how many partitions the sorted
// frame has, which is as a rule while dask plans a later computation (a group by over the sort).
// Dask plans under the class-wide lock of Python 3.11's functools.cached_property; a distributed
// scheduler running in this process (a LocalCluster's) builds the graph of that inner computation in
// a thread of its own that needs the same lock, so the plan waits for the inner computation and the
// inner computation for the plan: the computation never returns. Dask's ranges also fail on a text
// key with missing cells, which pandas sorts last.
//
// So the ranges are computed here, at the step, outside any plan, with the missing cells left out
// (they go to the last partition, last within it, as pandas puts them), and the sorted frame is built
// from the parts dask's own sort is made of, with those ranges in it: nothing is left to compute
// while a later computation is planned.

bool dask_sort_parts_known() {
  return engine_part(EnginePart::sort_parts) && engine_part(EnginePart::assign);
}

py::object ranged_sort_class();

// Each partition sorted as pandas sorts it (missing cells last), keeping its labels; `ranged`: the
// partitions are those of a shuffle by the first key's ranges, which `placed` (a __placed_sort__)
// sorts, where given.
py::object sort_partitions(py::handle frame_expr, py::handle by, py::handle ascending, bool ranged = false,
                           py::handle placed = py::handle()) {
  py::dict order;
  order["by"] = by;
  order["ascending"] = ascending;
  order["na_position"] = "last";
  order["ignore_index"] = false;
  py::dict k;
  k["sort_function"] = placed ? placed : pandas_sort_values.get();  // called with each partition and sort_kwargs
  k["sort_kwargs"] = order;
  py::object kind = ranged ? ranged_sort_class() : py::reinterpret_borrow<py::object>(dask_sort_parts.get());
  return as_frame(kind(frame_expr, **k));
}

// ---- the whole sorted frame at once ----
//
// A collection computed whole is first made one partition. Dask's own sort, asked for that, sorts
// the one partition its source then makes, without a shuffle; the ranged sort does the same: its
// last part (each shuffled partition sorted) knows the source behind the shuffle, and a one-partition
// repartition over it becomes the sort of the source made one partition. Any other use keeps the
// shuffle by the ranges found at the step.

struct SortClasses {
  py::object ranged;  // made on first use: its base is Dask's
};

// The place column a shuffled partition's sort reads after the keys, where it reads one, else None.
py::object place_of(py::handle sort) {
  py::object fn = sort.attr("operand")("sort_function");
  return vmr::has_attr(fn, "place") ? py::object(fn.attr("place")) : py::object(py::none());
}

// The partitions the ranged sort gives hold no place column.
py::object ranged_sort_meta(py::handle self) {
  py::object meta = meta_of(self.attr("frame"));
  py::object place = place_of(self);
  if (place.is_none() || !vmr::contains(meta.attr("columns"), place)) return meta;
  py::list dropped;
  dropped.append(place);
  return meta.attr("drop")(py::arg("columns") = dropped);
}

// Under a projection, the sort's frame gives only the columns the projections of every expression
// that reads the sort keep, its keys and the rows' places: what nothing reads after the sort is not
// computed for it. None where nothing is dropped.
py::object ranged_sort_projected(py::handle self, py::handle parent, py::handle dependents) {
  // (a projection by a function of the frame, as a user's code may ask, picks what it computes)
  if (PyCallable_Check(parent.attr("operand")("columns").ptr())) return py::none();
  py::object frame = self.attr("frame");
  py::list columns = py::list(frame.attr("columns"));
  if (py::len(py::set(columns)) != py::len(columns)) return py::none();
  py::object wanted = projection_wanted(self, parent, dependents);
  if (!wanted) return py::none();
  py::set kept;
  if (PyList_Check(wanted.ptr())) {
    for (py::handle label : vmr::snapshot(wanted)) kept.add(label);
  } else {
    kept.add(wanted);
  }
  for (py::handle label : vmr::snapshot(self.attr("operand")("sort_kwargs")["by"])) kept.add(label);
  py::object place = place_of(self);
  if (!place.is_none()) kept.add(place);
  py::list needed;
  for (py::handle label : vmr::snapshot(columns))
    if (kept.contains(label)) needed.append(label);
  if (py::len(needed) == py::len(columns) || py::len(needed) == 0) return py::none();
  py::dict k;
  k["sort_function"] = self.attr("operand")("sort_function");
  k["sort_kwargs"] = self.attr("operand")("sort_kwargs");
  py::object sorted = py::type::handle_of(self)(frame.attr("__getitem__")(needed), **k);
  py::list above;  // a copy: the operands are the projection's own
  for (py::handle operand : vmr::snapshot(parent.attr("operands"))) above.append(operand);
  above[0] = sorted;
  return py::type::handle_of(parent)(*above);
}

// What `parent` becomes when it asks the ranged sort `self` for one partition, or None.
py::object ranged_sort_simplify_up(py::handle self, py::handle parent, py::handle dependents) {
  if (vmr::is_instance(parent, dask_projection.get())) return ranged_sort_projected(self, parent, dependents);
  if (!vmr::is_instance(parent, dask_repartition.get())) return py::none();
  py::object wanted = parent.attr("operand")("new_partitions");
  if (!PyLong_CheckExact(wanted.ptr()) || !equals(wanted, py::int_(1))) return py::none();
  // Its frame is the shuffle by the ranges: Projection(Shuffle(Assign(source, <the partitions column>, ...))).
  py::object projection = self.attr("frame");
  if (!vmr::is_instance(projection, dask_projection.get())) return py::none();
  py::object shuffled = projection.attr("frame");
  if (!vmr::is_instance(shuffled, dask_shuffle.get())) return py::none();
  py::object assigned = shuffled.attr("frame");
  if (!vmr::is_instance(assigned, dask_assign.get())) return py::none();
  py::object source = assigned.attr("frame");
  py::list columns;  // a copy: the projection's own list is its operand
  for (py::handle name : projection.attr("columns")) columns.append(name);
  // The rows' places were added to the source for the shuffle: the one partition is the frame's own
  // rows in their order, which a sort by the keys alone leaves as pandas' sort of the frame does.
  py::object place = place_of(self);
  if (!place.is_none() && engine_part(EnginePart::cumulative) && vmr::is_instance(source, rows_before_by_name.get())) {
    source = source.attr("frame");
    columns.attr("remove")(place);
  }
  if (!equals(py::list(source.attr("columns")), columns)) return py::none();
  py::list operands;  // a copy: the operands are the repartition's own
  for (py::handle operand : vmr::snapshot(parent.attr("operands"))) operands.append(operand);
  operands[0] = source;
  py::object whole = py::type::handle_of(parent)(*operands);
  py::dict k;
  k["sort_function"] = self.attr("operand")("sort_function");
  k["sort_kwargs"] = self.attr("operand")("sort_kwargs");
  return dask_sort_parts.get()(whole, **k);
}

py::object ranged_sort_class() {
  SortClasses& state = vmr::module_state<SortClasses>();
  if (state.ranged) return state.ranged;
  py::object cls = dask_expression_class(
      "__ranged_sort__",
      "Each partition of a frame shuffled by the ranges of its first key sorted; computed whole at once, the sort "
      "of the whole frame in one partition.",
      dask_sort_parts.get());
  cls.attr(dask_protocol::simplify_up) = py::cpp_function(ranged_sort_simplify_up, py::name(dask_protocol::simplify_up), py::is_method(cls),
                                              py::arg("parent"), py::arg("dependents"));
  cls.attr(dask_protocol::meta) = builtin_property.get()(py::cpp_function(ranged_sort_meta, py::name(dask_protocol::meta), py::is_method(cls)));
  state.ranged = cls;
  return cls;
}

bool object_column(py::handle df, py::handle name) {
  return py::str(df.attr("dtypes").attr("__getitem__")(name)).equal(py::str("object"));
}

// The column whose order is the key's: a categorical key's codes (missing cells missing), ranged as
// numbers, since its values sort in the order of its categories; any other key itself.
py::object ranked_key(py::handle df, py::handle name) {
  py::object key = df.attr("__getitem__")(name);
  if (!py::str(key.attr("dtype")).equal(py::str("category"))) return key;
  py::object codes = key.attr("cat").attr("codes");
  return codes.attr("where")(codes.attr("__ge__")(0));
}

// The ranges of the first key, found in one computation: the quantiles of its cells that are
// there, and of each partition its least and greatest such cell and whether it misses one.
struct KeyRanges {
  py::object quantiles;  // pandas Series; all missing when the key has no cell that is there
  py::object mins, maxes, missing;
  long long rows = 0;  // the frame's rows
};

// One task per partition reads the key once and gives what Dask's quantiles take of it (the
// summary of its cells that are there, from the partition's own random state) with its least and
// greatest such cell and whether it misses one; the summaries are merged here, as Dask merges them.
// The pass itself, one Dask delayed value of each partition's part (key_ranges_call) in order.
py::object ranges_pass(py::handle key, Py_ssize_t parts) {
  py::list keys = key.attr("to_delayed")();
  // Each partition's random state, drawn from a seed of the key as Dask draws them.
  py::object token = dask_tokenize.get()(expr_name(key), parts);
  py::object seed = py::reinterpret_borrow<py::object>(builtin_int.get())(token, 16).attr("__mod__")(2147483647);
  py::object ranger = key_ranges_class.get()();
  ranger.attr("parts") = py::int_(parts);
  ranger.attr("states") = dask_random_states.get()(py::len(keys), seed);
  py::object task = dask_delayed.get()(ranger);
  py::list tasks;
  for (size_t i = 0; i < keys.size(); ++i) tasks.append(task(keys[i], i));
  return dask_delayed.get()(tasks);
}

// The ranges from what the pass gave (`got`, each partition's part in order). A partition whose cells
// do not compare gave its error, which is raised here, the first in the frame's order.
KeyRanges ranges_of(py::handle given, py::handle key, Py_ssize_t parts) {
  py::list got = py::list(py::reinterpret_borrow<py::object>(given));
  for (py::handle part : got)
    if (PyExceptionInstance_Check(part.ptr())) vmr::raise_object(reinterpret_cast<PyObject*>(Py_TYPE(part.ptr())), part);
  py::list summaries, mins, maxes, missing;
  long long rows = 0;
  for (py::handle part : got) {
    py::tuple r = py::reinterpret_borrow<py::tuple>(part);
    summaries.append(r[0]);
    mins.append(r[2]);
    maxes.append(r[3]);
    missing.append(r[4]);
    rows += py::int_(r[5]).cast<long long>();
  }
  py::object series = py::reinterpret_borrow<py::object>(pandas_series.get());
  py::object merged = dask_merge_summaries.get()(summaries);
  py::object info = got.size() ? py::object(py::tuple(got[0])[1]) : py::object(dask_dtype_info.get()(meta_of(key)));
  py::object quantiles = series(dask_val_weights.get()(merged, parts, info), numpy_linspace.get()(0, 1, parts + 1),
                                py::none(), meta_of(key).attr("name"));
  return {quantiles, series(mins), series(maxes), series(missing), rows};
}

KeyRanges key_ranges(py::handle key, Py_ssize_t parts) {
  return ranges_of(computed_fused(ranges_pass(key, parts)), key, parts);
}

// A task of the range pass: what one partition of the first key gives (see key_ranges).
py::object key_ranges_call(py::handle self, py::object key, py::handle number) {
  py::object present = key.attr("dropna")();
  const Py_ssize_t parts = py::int_(self.attr("parts")).cast<Py_ssize_t>();
  py::object state = self.attr("states")[number];
  // Cells that do not compare (texts and numbers) give their error as the partition's part: the
  // step raises it, or says what the sort cannot do, once every partition has been read.
  py::object summary;
  try {
    summary = dask_percentiles_summary.get()(present, parts, parts, 1.0, state);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    return e.value();
  }
  return py::make_tuple(summary, dask_dtype_info.get()(present), present.attr("min")(), present.attr("max")(),
                        py::bool_(py::len(present) < py::len(key)), py::int_(py::len(key)));
}

py::dict key_ranges_getstate(py::handle self) {
  py::dict state;
  for (const char* name : {"parts", "states"}) state[name] = self.attr(name);
  return state;
}

// Whether the partitions hold the first key's ranges in order already, as dask finds it: each
// partition's cells are all beyond the one before's, and only the last misses cells.
bool presorted(const KeyRanges& r, bool ascending) {
  py::object mins = r.mins.attr("bfill")(), maxes = r.maxes.attr("bfill")();
  if (truthy(mins.attr("isna")().attr("any")()) || truthy(maxes.attr("isna")().attr("any")())) return false;
  const Py_ssize_t n = py::len(mins);
  py::list missing = r.missing.attr("tolist")();
  for (Py_ssize_t i = 0; i + 1 < n; ++i)
    if (truthy(missing[static_cast<size_t>(i)])) return false;
  py::dict order;
  order["ascending"] = ascending;
  if (!equals(mins.attr("tolist")(), mins.attr("sort_values")(**order).attr("tolist")()) ||
      !equals(maxes.attr("tolist")(), maxes.attr("sort_values")(**order).attr("tolist")()))
    return false;
  py::list lows = mins.attr("tolist")(), highs = maxes.attr("tolist")();
  for (Py_ssize_t i = 0; i + 1 < n; ++i) {
    py::handle before = ascending ? highs[static_cast<size_t>(i)] : highs[static_cast<size_t>(i + 1)];
    py::handle after = ascending ? lows[static_cast<size_t>(i + 1)] : lows[static_cast<size_t>(i)];
    if (!vmr::compares(before, after, Py_LT)) return false;
  }
  return true;
}

py::object sort_ranged(py::object df, py::list by, py::list ascending, py::handle known = py::handle());

}  // namespace

bool reads_a_source(py::handle df) {
  if (!engine_part(EnginePart::from_pandas)) return true;
  py::handle in_memory = dask_from_pandas_expr.get();
  return any_expression(expr_of(df), [&](py::handle e, py::handle deps) {
    return PyList_GET_SIZE(deps.ptr()) == 0 && !vmr::is_instance(e, in_memory);
  });
}

namespace {

// The shuffle carries each row's partition in a column "_partitions" (dask's shuffles read it so by
// that name): a column of the frame of that name is carried under another name meanwhile.
py::object sort_dask(py::object df, py::list by, py::list ascending, py::handle known) {
  py::str reserved(dask_protocol::partitions_column);
  if (!vmr::contains(df.attr("columns"), reserved)) return sort_ranged(df, by, ascending, known);
  py::str aside("__vmr_partitions__");
  while (vmr::contains(df.attr("columns"), aside)) aside = py::str(aside + py::str("_"));
  py::dict there, back;
  there[reserved] = aside;
  back[aside] = reserved;
  py::list renamed;
  for (py::handle name : by) renamed.append(vmr::equal(name, reserved) ? py::object(aside) : py::reinterpret_borrow<py::object>(name));
  py::object sorted = sort_ranged(df.attr("rename")(py::arg("columns") = there), renamed, ascending, known);
  return sorted.attr("rename")(py::arg("columns") = back);
}

// ---- a small frame sorted in one task ----
//
// A shuffle by ranges costs a task for each piece of each partition, and a plan of its own, whatever
// the rows: a frame of few rows is sorted faster as one partition, in one task, as pandas sorts it.
// A frame is small where its first rows kept here are all its rows, or where the range pass counts
// no more rows than the module's __sort_one_task_rows__ (this, unless a test sets another).
constexpr long long kOneTaskRows = 65536;

long long one_task_rows() {
  py::object bound = vmr::attr_or(vmr::this_module(), "__sort_one_task_rows__", py::none());
  return PyLong_Check(bound.ptr()) ? bound.cast<long long>() : kOneTaskRows;
}

// Whether the rows of `df` kept here as its first rows are every row of it.
bool rows_all_known(py::handle df, Py_ssize_t parts) {
  FirstRows known = known_first_rows(df, Eng::DASK);
  return known.rows && known.part_whole && known.part + 1 >= parts;
}

py::object one_partition(py::handle df) {
  return py::reinterpret_borrow<py::object>(df).attr("repartition")(py::arg("npartitions") = 1);
}

// Whether the sort of a frame of `parts` partitions is a shuffle by its first key's ranges, which it
// finds in a pass at the step: not where it is one partition, or its rows kept here are all its rows.
bool sort_shuffles(py::handle df, Py_ssize_t parts) {
  return parts > 1 && !(one_task_rows() >= kFirstRows && rows_all_known(df, parts));
}

// The ranges read every partition, and so does the shuffle: the frame is kept first (on a
// cluster's workers, else here while it fits the share of memory kept here, where it reads a
// source), so that both read it there and the source is read once.
// The frame below its formula columns is what is kept, the formula columns made again over it
// (lean_frame), so that those nothing reads after the sort are not computed at the step.
py::object kept_for_sort(py::object df, py::handle by) {
  LeanFrame lean = lean_frame(df, by);
  if (lean.given) {
    py::object given = lean.given;
    if (keep_on_cluster(given, Eng::DASK)) {
      df = remade_over(df, lean, given);
    } else if (!dask_on_cluster(df) && reads_a_source(df)) {
      KeptHere here = kept_here(given, py::none());
      if (here.frame) df = remade_over(df, lean, here.frame);
    }
  } else if (!keep_on_cluster(df, Eng::DASK) && !dask_on_cluster(df) && reads_a_source(df)) {
    KeptHere here = kept_here(df, py::none());
    if (here.frame) df = here.frame;
  }
  return df;
}

// `known`: what the pass of the first key's ranges gave (dask_sort_ranges_pass), where it was made
// over the kept frame `df` already.
py::object sort_ranged(py::object df, py::list by, py::list ascending, py::handle known) {
  const Py_ssize_t parts = py::int_(df.attr("npartitions")).cast<Py_ssize_t>();
  py::object first = by[0];
  const bool single = py::len(by) == 1;
  if (!known && parts > 1 && !sort_shuffles(df, parts)) return sort_ranged(one_partition(df), by, ascending);
  if (parts == 1) {
    // The ranged sort's own expression: a projection of its result reaches the frame it sorts, so
    // the formula columns nothing reads after the sort are not computed for it.
    py::object sorted = sort_partitions(expr_of(df), by, ascending, true);
    // pandas refuses to sort by one column whose values do not compare (texts and numbers); sorting
    // the one partition finds it, at the step: the key alone is sorted, after the frame is kept on
    // a cluster's workers (its later computations then start from the kept partition).
    if (single && object_column(df, first)) {
      keep_on_cluster(df, Eng::DASK);
      py::list key;
      key.append(first);
      check_computes(sort_partitions(expr_of(df.attr("__getitem__")(key)), by, ascending), Eng::DASK, nullptr);
    }
    return sorted;
  }
  if (!known) df = kept_for_sort(std::move(df), by);
  const bool first_ascending = truthy(ascending[0]);
  py::object key = ranked_key(df, first);
  KeyRanges ranges = vmr::guard_exception(
      [&]() -> KeyRanges { return known ? ranges_of(known, key, parts) : key_ranges(key, parts); },
      [&](py::error_already_set& e) -> KeyRanges {
        // A first key whose values do not compare: pandas refuses a sort by it alone (this is that
        // error); by several columns it orders the texts after the other values, which Dask's
        // ranges cannot.
        if (!e.matches(PyExc_TypeError) || single || !object_column(df, first)) throw;
        py::str cause = text_of(e.value());
        py::str shown = text_of(first);
        vmr::raise(PyExc_TypeError,
                   "Dask cannot sort by column %U first: its values do not compare with one another (%U). Sort "
                   "by it alone, change its type, or put another column first",
                   shown.ptr(), cause.ptr());
      });
  if (truthy(ranges.quantiles.attr("isna")().attr("all")())) {
    // Every cell of the first key is missing: the rows keep their order on it, as in pandas.
    if (single) return df.attr("copy")();
    return sort_ranged(df, py::list(by[py::slice(1, py::len(by), 1)]),
                       py::list(ascending[py::slice(1, py::len(ascending), 1)]));
  }
  if (ranges.rows <= one_task_rows()) return sort_ranged(one_partition(df), by, ascending);
  if (presorted(ranges, first_ascending)) return sort_partitions(expr_of(df), by, ascending);
  // The ranges without repeats, as dask's own sort makes them.
  const Py_ssize_t q = py::len(ranges.quantiles);
  py::list bounds = ranges.quantiles.attr("iloc")[py::slice(0, q - 1, 1)].attr("unique")().attr("tolist")();
  for (py::handle last : ranges.quantiles.attr("iloc")[py::slice(q - 1, q, 1)].attr("tolist")()) bounds.append(last);
  py::object divisions = py::type::handle_of(meta_of(key))(bounds).attr("sort_values")();
  py::dict where;
  where["ascending"] = first_ascending;
  py::object target = dask_partitions_of.get()(expr_of(key), divisions, **where);
  // pandas keeps rows whose keys all tie in the frame's order where it sorts by several columns
  // (and where its sort by one leaves them so); the rows a shuffle brings to a partition come in the
  // order their pieces arrive. Each row's place in the frame travels with it, and each partition is
  // sorted by the keys and then by it.
  py::str place("__vmr_place__");
  while (vmr::contains(df.attr("columns"), place)) place = py::str(place + py::str("_"));
  py::object placer = sort_places_class.get()();
  placer.attr("label") = place;
  py::object placed = with_rows_before(df, placer, placer(meta_of(df), py::int_(0)), true);
  py::object sorter = placed_sort_class.get()();
  sorter.attr("place") = place;
  py::object assigned = dask_assign.get()(expr_of(placed), dask_protocol::partitions_column, target);
  py::dict shuffle;
  shuffle["npartitions_out"] = py::int_(py::len(bounds) - 1);
  shuffle["ignore_index"] = false;
  shuffle["method"] = shuffle_method(df);
  shuffle["options"] = py::none();
  py::object shuffled = dask_shuffle.get()(assigned, dask_protocol::partitions_column, **shuffle);
  py::list columns = py::list(df.attr("columns"));
  columns.append(place);
  return sort_partitions(dask_projection.get()(shuffled, columns), by, ascending, dask_repartition.available(), sorter);
}

}  // namespace

py::object ranged_sort_type() { return ranged_sort_class(); }

py::object dask_sorted(py::object df, py::handle by, py::handle ascending, py::handle known) {
  if (!has_expr(df)) return py::object();
  if (!dask_sort_parts_known()) {
    // Without Dask's parts of a sort: pandas' own sort of the whole frame, in one partition (Dask's
    // own sort_values refuses keys pandas sorts, a nullable one with missing cells among them).
    py::dict k;
    k["by"] = by;
    k["ascending"] = ascending;
    k["meta"] = meta_of(df);
    return df.attr("repartition")(py::arg("npartitions") = 1).attr("map_partitions")(pandas_sort_values.get(), **k);
  }
  return sort_dask(df, py::list(py::reinterpret_borrow<py::object>(by)), py::list(py::reinterpret_borrow<py::object>(ascending)),
                   known.is_none() ? py::handle() : known);
}

py::object dask_sort_frame(py::object df, py::handle by) {
  if (!dask_sort_parts_known() || !has_expr(df) || py::len(by) == 0) return df;
  const Py_ssize_t parts = py::int_(df.attr("npartitions")).cast<Py_ssize_t>();
  return sort_shuffles(df, parts) ? kept_for_sort(std::move(df), by) : df;
}

py::object dask_sort_ranges_pass(py::handle df, py::handle by) {
  if (!dask_sort_parts_known() || !has_expr(df) || py::len(by) == 0) return py::none();
  const Py_ssize_t parts = py::int_(df.attr("npartitions")).cast<Py_ssize_t>();
  if (!sort_shuffles(df, parts)) return py::none();
  return ranges_pass(ranked_key(df, py::reinterpret_borrow<py::object>(by)[py::int_(0)]), parts);
}

namespace {

// One partition with each row's place in the frame (`before`: the count of the rows ahead of it) in
// the column `label`.
py::object sort_places_call(py::handle self, py::object part, py::object before) {
  const long long first = py::int_(before).cast<long long>();
  py::object out = part.attr("copy")(py::arg("deep") = false);
  set_column(out, self.attr("label"),
             numpy_arange.get()(first, first + static_cast<long long>(py::len(part)), py::arg("dtype") = "int64"));
  return out;
}

py::dict sort_places_getstate(py::handle self) {
  py::dict state;
  state["label"] = self.attr("label");
  return state;
}

// A shuffled partition sorted by the keys and then by the rows' places, the place column dropped; a
// partition without it (the frame's own rows, in their order) by the keys alone.
py::object placed_sort_call(py::handle self, py::object part, py::object by, py::object ascending,
                            py::object na_position, py::object ignore_index) {
  py::object place = self.attr("place");
  py::dict k;
  k["na_position"] = na_position;
  k["ignore_index"] = ignore_index;
  if (!vmr::contains(part.attr("columns"), place)) {
    k["by"] = by;
    k["ascending"] = ascending;
    return part.attr("sort_values")(**k);
  }
  py::list keys, directions, dropped;  // copies: the lists are the sort's own, read by every partition
  for (py::handle name : by) keys.append(name);
  for (py::handle direction : ascending) directions.append(direction);
  keys.append(place);
  directions.append(py::bool_(true));
  dropped.append(place);
  k["by"] = keys;
  k["ascending"] = directions;
  return part.attr("sort_values")(**k).attr("drop")(py::arg("columns") = dropped);
}

py::dict placed_sort_getstate(py::handle self) {
  py::dict state;
  state["place"] = self.attr("place");
  return state;
}

}  // namespace

void add_sort_ranges_class(vmr::ModuleContext& ctx) {
  ctx.module().attr("__sort_one_task_rows__") = py::int_(kOneTaskRows);
  vmr::ClassBuilder places(ctx, "__sort_places__");
  places.attr("__doc__", py::str("Gives one partition of a Dask frame a column of its rows' places in the frame, from the "
                                 "count of the rows before it; it travels to worker processes as its column's name."));
  places.method({"__call__", {{"self"}, {"part"}, {"before"}}, nullptr, vmr::typed<sort_places_call>(),
                 "The partition with the column `label` holding before, before + 1, ..."});
  places.method({"__getstate__", {{"self"}}, "dict", vmr::typed<sort_places_getstate>(), "The column's name."});
  places.build();
  vmr::ClassBuilder placed(ctx, "__placed_sort__");
  placed.attr("__doc__", py::str("Sorts one partition of a Dask frame shuffled by its first sort key's ranges by the keys "
                                 "and then by its rows' places in the frame, which it drops; it travels to worker "
                                 "processes as the place column's name."));
  placed.method({"__call__", {{"self"}, {"part"}, {"by"}, {"ascending"}, {"na_position"}, {"ignore_index"}}, nullptr,
                 vmr::typed<placed_sort_call>(),
                 "The partition sorted by `by`, then by the place column (dropped), as pandas' sort_values with these "
                 "keywords; a partition without the place column by `by` alone."});
  placed.method({"__getstate__", {{"self"}}, "dict", vmr::typed<placed_sort_getstate>(), "The place column's name."});
  placed.build();

  vmr::ClassBuilder ranger(ctx, "__sort_key_ranges__");
  ranger.attr("__doc__", py::str("Reads one partition of a sort's first key for its ranges: the summary Dask's quantiles "
                                 "take of its cells that are there, its least and greatest such cell and whether it misses "
                                 "one; it travels to worker processes as its fields."));
  ranger.method({"__call__", {{"self"}, {"key"}, {"number"}}, nullptr, vmr::typed<key_ranges_call>(),
                 "The summary, type details, least and greatest cell and missing mark of one partition of the key."});
  ranger.method({"__getstate__", {{"self"}}, "dict", vmr::typed<key_ranges_getstate>(),
                 "The number of partitions and their random states."});
  ranger.build();
}

}  // namespace wrangle
