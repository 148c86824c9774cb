// The filter's rows on Dask and pandas on Spark, declared for the executor (executor.hpp): what is
// tried and computed at the step and what is kept, and what only one engine knows of the filter's
// query, each part given the filter's own pandas work (filter.cpp).
#include <functional>
#include <string>

#include "executor.hpp"
#include "engine_parts.hpp"
#include "py_names.hpp"
#include "step_engines.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "filter_query.hpp"
#include "step_kinds.hpp"
#include "dask_expressions.hpp"

namespace wrangle {
namespace {

// What the filter is on one engine, otherwise than pandas.
struct FilterPieces {
  // The rows that the engine's own test keeps where it answers as pandas does and no row can fail
  // it, or empty. None: the engine has no test of its own.
  py::object (*own)(py::handle df, const FilterQuery& q);
  // Whether `own` gives the rows, told without making them. None: where `own` is.
  bool (*owns)(py::handle df, const FilterQuery& q);
  // Whether the frame's description tells, without its rows, that other rows than the first ones
  // could fail where those do not. None: only the first rows tell.
  bool (*told_unread)(py::handle df, const FilterQuery& q);
  // The engine's lazy Boolean column marking rows the query fails on, where the engine raises an
  // error of its own for a part that fails (pandas on Spark). None where it raises the part's own
  // (Dask): the rows kept are then computed at the step.
  py::object (*failing)(py::handle df, const FilterQuery& q);
  // The columns of objects the query's text tests read, where the engine has pandas judge each part
  // of them by its own cells (empty where a test reads anything else). None: the engine judges the
  // whole column.
  py::list (*text_columns)(py::handle df, const FilterQuery& q);
  // Whether each part keeps its rows (pandas on Spark's batches): it gives its row mask, by which
  // the frame picks its rows, where a part otherwise gives the rows it keeps.
  bool parts_keep_rows;
};

// The columns the checked expression reads.
py::set columns_read(const Checked& checked) {
  py::set read;
  for (py::handle n : vmr::snapshot(ast_walk.get()(checked.tree))) {
    if (node_type(n) != "Name") continue;
    py::object id = n.attr("id");
    auto found = checked.names.find(std::string(py::str(id)));
    read.add(found != checked.names.end() ? found->second : id);
  }
  return read;
}

// The columns of `columns` (a frame's labels) the checked expression reads, in the frame's order;
// `every` where the labels repeat or the query reads anything but its columns.
py::list labels_read(py::handle columns, const Checked& checked, bool& every) {
  py::list labels;
  for (py::handle label : vmr::snapshot(columns)) labels.append(label);
  py::list read;
  every = py::len(py::set(labels)) != py::len(labels);
  if (every) return read;
  py::set names = columns_read(checked);
  py::set found;
  for (py::handle label : vmr::snapshot(labels))
    if (names.contains(label)) {
      read.append(label);
      found.add(label);
    }
  every = py::len(found) != py::len(names);
  if (every) return py::list();
  return read;
}

// The frame's columns the checked expression reads (labels_read); empty where it reads every one.
py::list read_columns_of(py::handle df, const Checked& checked) {
  bool every = false;
  py::list read = labels_read(df.attr("columns"), checked, every);
  return every ? py::list() : read;
}

// Whether a column the expression reads is a categorical whose categories Dask does not know:
// each partition then has categories of its own, and compares by them.
bool reads_unknown_categories(py::handle df, const Checked& checked) {
  py::object meta = meta_of(df);
  py::object columns = meta.attr("columns");
  for (py::handle name : vmr::snapshot(columns_read(checked))) {
    if (!vmr::contains(columns, name) || !truthy(columns.attr("is_unique"))) continue;
    py::object column = meta.attr("__getitem__")(name);
    if (vmr::is_instance(column.attr("dtype"), pandas_categorical_dtype.get()) &&
        !truthy(dask_known_categories.get()(column)))
      return true;
  }
  return false;
}

// ---- Dask ----------------------------------------------------------------------------------------

// A column read of categories Dask does not know, or a made-up row of the frame's types whose test
// tells already that other rows could fail: the pass over every row follows, and the first rows are
// not read for it.
// Whether the query's test of a made-up row of the frame's types succeeds; `rows_decide` is then
// whether other rows could fail where it does not.
bool made_up_row_passes(py::handle df, const FilterQuery& q, bool& rows_decide) {
  // (of the columns the query reads alone, where it names them)
  py::object made_up = made_up_rows(df, read_columns_of(df, q.checked)).attr("iloc")[py::slice(0, 1, 1)];
  return unless_failed([&] { filter_rows_mask(made_up, q, &rows_decide); return true; },
                       [](py::error_already_set&) { return false; });
}

// What a frame's types tell of the query on Dask before any row is read, from one made-up row.
struct TypesTell {
  bool unknown_categories = false;
  bool passes = false;       // the made-up row's test succeeds
  bool rows_decide = false;  // and then, whether other rows could fail where it does not
};

TypesTell types_tell(py::handle df, const FilterQuery& q) {
  TypesTell t;
  t.unknown_categories = reads_unknown_categories(df, q.checked);
  if (!t.unknown_categories) t.passes = made_up_row_passes(df, q, t.rows_decide);
  return t;
}

// Whether other rows than the first ones could fail where those do not, told by the types alone.
bool told_unread_of(const TypesTell& t) { return t.unknown_categories || (t.passes && t.rows_decide); }

bool dask_told_unread(py::handle df, const FilterQuery& q) { return told_unread_of(types_tell(df, q)); }

// Whether the frame's types alone decide the query: its test of a made-up row of the frame's types
// succeeds, and tells that no other row could fail where that one does not (it reads no column of
// objects, nor of categories Dask does not know, nor a test that can hold missing cells). pandas'
// answer on the first rows then tells nothing more: nothing is read at the step, as plain Dask's
// own filter reads nothing there.
bool decided_by_types_of(const TypesTell& t) { return !t.unknown_categories && t.passes && !t.rows_decide; }

// The columns of objects the query's text tests read: pandas judges each whole column, where Dask
// has it judge each partition by its own cells.
py::list dask_text_columns(py::handle df, const FilterQuery& q) {
  py::object meta = meta_of(df);
  py::list labels;
  for (py::handle n : vmr::snapshot(ast_walk.get()(q.checked.tree))) {
    if (node_type(n) != "Call") continue;
    py::handle func = n.attr("func");
    const std::string method = py::str(func.attr("attr"));
    if (method == "isnull" || method == "notnull") continue;
    py::object label;
    try {
      label = column_name(q.checked, meta, func.attr("value").attr("value"));
    } catch (NotMasked&) {
      return py::list();
    }
    py::object column = meta.attr("__getitem__")(label);
    if (!vmr::is_instance(column, pandas_series.get())) return py::list();
    py::object dtype = column.attr("dtype");
    if (!vmr::is_instance(dtype, numpy_dtype.get()) || !equals(dtype.attr("kind"), py::str("O"))) continue;
    labels.append(label);
  }
  return labels;
}

// ---- pandas on Spark -----------------------------------------------------------------------------

// A failing batch's job raises Spark's error: each batch marks a row that fails alone.
py::object spark_failing(py::handle df, const FilterQuery& q) {
  py::object finder = failing_rows_class.get()();
  finder.attr("query") = q.text;
  return by_parts_of(df, finder, py::str("bool"));
}

// Whether the mask of each of a pandas on Spark frame's batches computes: where one fails, the
// rows of the frame that fail alone are looked for (halving the batch), one is taken back and its
// failure raised here, pandas' error for the same rows.
py::object failing_rows_part_call(py::handle self, py::object part) {
  py::str text = self.attr("query");
  Checked checked = check_query(text, part.attr("columns"));
  const FilterQuery q{checked, text};
  const bool seen = texts_seen_of(self);
  auto fails = [&](py::object rows) {
    return unless_failed([&] { filter_rows_mask(rows, q, nullptr, seen); return false; },
                         [](py::error_already_set&) { return true; });
  };
  const Py_ssize_t n = py::len(part);
  py::object marks = pandas_series.get()(false, py::arg("index") = part.attr("index"), py::arg("dtype") = "bool");
  if (n == 0 || !fails(part)) return marks;
  Py_ssize_t lo = 0, hi = n;
  while (hi - lo > 1) {
    const Py_ssize_t mid = lo + (hi - lo) / 2;
    if (fails(part.attr("iloc")[py::slice(lo, mid, 1)])) hi = mid;
    else lo = mid;
  }
  marks.attr("iloc").attr("__setitem__")(py::int_(lo), true);
  return marks;
}

const FilterPieces dask_filter_pieces{nullptr, nullptr, dask_told_unread, nullptr, dask_text_columns, false};
const FilterPieces spark_filter_pieces{spark_tested_rows, spark_tests_rows, nullptr, spark_failing, nullptr, true};

// The rows the query keeps, each part filtered by pandas as a pandas frame is (`answer`: pandas' row
// mask of the frame's first rows, or empty where none is known; `texts_seen`: as filter_rows_mask's),
// not by the engine's own query (pandas on Spark's takes Spark SQL, whose comparisons read values
// otherwise): the parts' rows, declared of the frame's types, or where the parts keep their rows the
// frame's rows picked by the parts' masks, declared as `answer`.
py::object picked(py::handle df, const FilterPieces& p, const FilterQuery& q, py::handle answer, bool texts_seen) {
  py::object part = filter_part(q.text, p.parts_keep_rows, texts_seen);
  // Each part's test reads the columns the query reads; the others are carried, so that what the
  // result never reads is never computed for the filter either.
  py::list reads = read_columns_of(df, q.checked);
  if (!p.parts_keep_rows)
    return reads.empty() ? by_parts(df, part, meta_of(df)) : carried_by_parts(df, part, meta_of(df), reads, true);
  py::object tested = reads.empty() ? py::reinterpret_borrow<py::object>(df) : df.attr("__getitem__")(reads);
  return df.attr("__getitem__")(by_parts(tested, part, answer));
}

// Whether the first rows are every row of the frame (Dask: every row of the last partition, the
// partitions before it holding none).
bool every_row_of(const FirstRows& first, py::handle df, Eng e) {
  if (!first.rows || !first.part_whole) return false;
  return e != Eng::DASK || first.part + 1 == py::int_(df.attr("npartitions")).cast<Py_ssize_t>();
}

// The lazy frame `rows` computed at the step, so that a failing part raises its error here, and
// kept so that its source is read once: on a cluster's workers, else here while it fits.
// `made` makes the rows of a frame, `reads` are the columns it reads: the columns `df` assigns row by
// row are not kept but made again over the kept rows (lean_frame).
// `known`: that frame below as the step has kept it already.
py::object computed_and_kept(py::object rows, Eng e, py::handle df = py::handle(),
                             const std::function<py::object(py::object)>& made = nullptr,
                             py::handle reads = py::handle(), const LeanFrame* known = nullptr) {
  LeanFrame lean;
  if (known) lean = *known;
  else if (e == Eng::DASK && made && df && reads) lean = lean_frame(df, reads);
  py::object source = lean.given ? made(lean.given) : rows;
  if (keep_on_cluster(source, e)) {
    check_computes(source, e, nullptr);
    return lean.given ? remade_over(df, lean, source) : source;
  }
  KeptHere here = kept_here(source, py::none());
  if (!here.frame) return rows;
  return lean.given ? remade_over(df, lean, here.frame) : here.frame;
}

}  // namespace

py::object with_first_part_read(py::object df, Eng e, bool across, py::handle reads) {
  if (e != Eng::DASK || !has_expr(df) || dask_on_cluster(df) || first_rows_found_here(df, e, reads)) return df;
  py::tuple divisions = df.attr("divisions");
  if (divisions.empty() || !divisions[0].is_none()) return df;
  const Py_ssize_t parts = py::int_(df.attr("npartitions")).cast<Py_ssize_t>();
  py::object typed = with_source_types(df);
  py::list read;
  Py_ssize_t rows = 0;
  long long bytes = 0;
  do {
    py::object part = partition_computed_here(typed.attr("get_partition")(py::int_(py::len(read))));
    if (!vmr::is_instance(part, pandas_frame.get()) ||
        !equals(py::list(part.attr("dtypes").attr("tolist")()), py::list(meta_of(df).attr("dtypes").attr("tolist")())) ||
        !equals(part.attr("columns").attr("tolist")(), meta_of(df).attr("columns").attr("tolist")()))
      return df;
    read.append(part);
    rows += static_cast<Py_ssize_t>(py::len(part));
    bytes += rows_size(part);
  } while (across && rows < kFirstRows && static_cast<Py_ssize_t>(py::len(read)) < parts);
  const Py_ssize_t held = static_cast<Py_ssize_t>(py::len(read));
  // First partitions of no rows are kept all the same (the first rows are then read past them, from
  // the kept frame, which reads the source's first partitions no more).
  FirstRows first;
  if (rows > 0) {
    py::object all = held == 1 ? py::object(read[0]) : py::object(pandas_concat.get()(read));
    first.part_whole = across ? rows <= kFirstRows : rows < kFirstRows;
    first.rows = in_own_buffers(all.attr("head")(kFirstRows));
    first.part = held - 1;
    keep_first_rows(df, e, first);
  }
  // Kept as the partitions a step keeps here are, within their share.
  if (!fits_kept_share(bytes)) return df;
  py::list pieces;
  for (py::handle part : vmr::snapshot(read))
    pieces.append(one_part_frame(py::reinterpret_borrow<py::object>(part), false));
  // (the partitions after from the sources given their types: a source that finds them by reading its
  // first partition would read it again for the new plan)
  if (held < parts) pieces.append(typed.attr("partitions")[py::slice(held, parts, 1)]);
  py::object frame = py::len(pieces) == 1 ? py::object(pieces[0]) : of_one_type_concat(dask_concat.get()(pieces));
  if (!equals(py::int_(frame.attr("npartitions")), py::int_(parts))) return df;
  if (first.rows) keep_first_rows(frame, e, first);
  return frame;
}

py::list query_reads(py::handle query, py::handle columns, bool& every) {
  Checked checked = check_query(query, columns);
  return labels_read(columns, checked, every);
}

namespace {

// ---- The filter, declared for the executor -------------------------------------------------------
//
// What the filter knows at the step: whether the engine's own test keeps its rows (nothing is
// computed then), pandas' row mask of the frame's first rows (pandas' failure there is the step's),
// whether other rows could fail where those do not, whether the first rows are every row, and where
// pandas' text accessor takes a whole column of objects that its first rows alone do not show.
// Where other rows could fail, pandas on Spark marks a row that fails in each batch in the one pass
// at the step; Dask computes the rows kept and keeps them (its parts raise their own errors), which
// the result then reads.

// The step's query for the frame, checked.
struct StepQuery {
  py::str text;
  Checked checked;
  StepQuery(py::handle df, py::handle step) : text(step_query_text(df, step)), checked(check_query(text, df.attr("columns"))) {}
  FilterQuery query() const { return FilterQuery{checked, text}; }
};

const FilterPieces& filter_pieces(Eng e) { return e == Eng::SPARK ? spark_filter_pieces : dask_filter_pieces; }

// What the filter knows, in at_step's order (a tuple).
enum FilterKnown { kAnswer, kRowsDecide, kSeenAll, kTextsSeen, kOwnTest, kFailing, kKept };

// Whether the first rows of `df` show a text in each of the columns `labels`.
bool texts_shown(py::handle df, Eng e, const py::list& labels) {
  for (py::handle label : vmr::snapshot(labels))
    if (!first_rows_hold_text(df, e, label)) return false;
  return true;
}

// Dask: filtered from a frame of its own (a pass at the step keeps what it computes by giving the
// frame it computed a plan of the kept partitions, which the given frame is not to take), its first
// partitions read here once where the try on the first rows reads them alone (a text test of a
// column of objects judges every partition at the step, and keeps them).
py::object filter_frame(py::object given, Eng e, py::handle step) {
  if (e != Eng::DASK || !has_expr(given)) return given;
  py::object df = as_frame(expr_of(given));
  StepQuery s(df, step);
  const FilterQuery q = s.query();
  const FilterPieces& p = filter_pieces(e);
  if (py::len(p.text_columns(df, q)) > 0) return df;
  const TypesTell t = types_tell(df, q);
  if (!told_unread_of(t) && !decided_by_types_of(t))
    df = with_first_part_read(std::move(df), e);
  return df;
}

py::list filter_at_step(py::handle df, Eng e, py::handle step) {
  StepQuery s(df, step);
  const FilterQuery q = s.query();
  const FilterPieces& p = filter_pieces(e);
  py::object answer = py::none();
  bool rows_decide = false, seen_all = false, texts_seen = false;
  py::object failing = py::bool_(false);
  // (the kept frame below the formula columns the test does not read, as a tuple of it and the
  // expression it stands for: a value taken as it is)
  py::object kept = py::none();
  auto known = [&](bool own) {
    py::list out;
    for (py::object v : {answer, py::object(py::bool_(rows_decide)), py::object(py::bool_(seen_all)),
                         py::object(py::bool_(texts_seen)), py::object(py::bool_(own)), failing, kept})
      out.append(v);
    return out;
  };
  // The engine's own test: nothing is computed at the step.
  if (p.owns && p.owns(df, q)) return known(true);
  // Known before anything is tried: pandas takes a text test of a whole column that holds a text
  // beyond the first rows, which it refuses on the first rows alone.
  py::list text_columns = p.text_columns ? p.text_columns(df, q) : py::list();
  // (Dask's types tell, from one made-up row, both whether other rows could fail and whether no
  // row is read at the step)
  const bool dask = e == Eng::DASK;
  const TypesTell told = dask ? types_tell(df, q) : TypesTell{};
  rows_decide = dask ? told_unread_of(told) : p.told_unread && p.told_unread(df, q);
  // The whole columns are judged in a pass that keeps the frame, which the rows tried and the result
  // then read: on Dask the frame below the formula columns the test does not read, those made again
  // over it, so that what nothing reads is not computed at the step.
  py::object tried = py::reinterpret_borrow<py::object>(df);
  if (py::len(text_columns) > 0) {
    py::list reads = read_columns_of(df, q.checked);
    LeanFrame lean;
    if (e == Eng::DASK && !reads.empty() && !texts_shown(df, e, text_columns)) lean = lean_frame(df, reads);
    texts_seen = whole_columns_take_text(lean.given ? lean.given : tried, e, text_columns);
    if (lean.given) {
      tried = remade_over(df, lean, lean.given);
      kept = py::make_tuple(lean.given, lean.below);
    }
  }
  // The frame's types decide: no row is read at the step (where the input's first rows are known
  // here, the result's are made from them).
  if (dask && !rows_decide && py::len(text_columns) == 0 && decided_by_types_of(told)) return known(false);
  if (!rows_decide) {
    // pandas' failure on the first rows is the step's; where none are known every row is tried.
    FirstRows first = first_rows(tried, e);
    seen_all = every_row_of(first, tried, e);
    rows_decide = true;
    if (first.rows && py::len(first.rows) > 0) answer = filter_rows_mask(first.rows, q, &rows_decide, texts_seen);
  }
  if (rows_decide && !seen_all && p.failing) failing = p.failing(df, q).attr("any")();
  return known(false);
}

// A row pandas on Spark found failing is the step's failure, in pandas' words for it.
py::object filter_known(py::handle df, Eng e, py::handle step, const py::list& computed) {
  if (truthy(computed[kFailing])) {
    StepQuery s(df, step);
    const FilterQuery q = s.query();
    filter_failed_on(first_marked(df, filter_pieces(e).failing(df, q)), q);
  }
  return py::tuple(computed);
}

// The filter's rows are the input's, of its columns and types.
py::object filter_types(py::handle input_types, py::handle, py::handle) { return input_types_frame(input_types); }

py::object filter_own(py::object df, Eng e, py::handle step, py::handle known, py::handle) {
  StepQuery s(df, step);
  const FilterQuery q = s.query();
  const FilterPieces& p = filter_pieces(e);
  py::tuple k = py::reinterpret_borrow<py::tuple>(known);
  if (truthy(k[kOwnTest])) {
    py::object own = p.own(df, q);
    if (own) return own;
  }
  LeanFrame kept;
  py::object given = df;
  if (!k[kKept].is_none()) {
    kept.given = k[kKept][py::int_(0)];
    kept.below = k[kKept][py::int_(1)];
    df = remade_over(df, kept, kept.given);
  }
  py::object answer = k[kAnswer].is_none() ? py::object() : py::object(k[kAnswer]);
  const bool texts_seen = truthy(k[kTextsSeen]);
  py::object rows = picked(df, p, q, answer, texts_seen);
  if (!truthy(k[kRowsDecide]) || truthy(k[kSeenAll]) || p.failing) return rows;
  py::list reads = read_columns_of(df, q.checked);
  if (reads.empty()) return computed_and_kept(std::move(rows), e);
  return computed_and_kept(std::move(rows), e, given, [&](py::object f) { return picked(f, p, q, answer, texts_seen); },
                           reads, kept.given ? &kept : nullptr);
}

}  // namespace

const LazyWork filter_work{.at_step = filter_at_step,
                           .known = filter_known,
                           .types = filter_types,
                           .own = filter_own,
                           .called = "filter",
                           .whole = true,
                           .frame = filter_frame};

void add_failing_rows_class(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder failing(ctx, "__filter_failing_rows__");
  failing.attr("__doc__", py::str("Marks, in one batch of pandas on Spark whose row mask fails to compute, one row that "
                                  "fails alone; it travels to worker processes as its query text."));
  failing.method({"__call__", {{"self"}, {"part"}}, nullptr, vmr::typed<failing_rows_part_call>(),
                  "A Boolean column of the batch's rows, true at most at one row that fails alone."});
  failing.method({"__getstate__", {{"self"}}, "dict", vmr::typed<filter_part_getstate>(),
                  "The query text (and `mask`, `texts_seen`)."});
  failing.build();
}

}  // namespace wrangle
