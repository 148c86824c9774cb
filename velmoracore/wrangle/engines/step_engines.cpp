// How a step runs on the lazy engines (see step_engines.hpp): the first rows a step makes here, and
// the types pandas on Spark is told.
#include "step_engines.hpp"
#include "step_kinds.hpp"

#include <initializer_list>
#include <string>

#include "velmoracore/support/data/arrow_columns.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "dask_expressions.hpp"
#include "engine_parts.hpp"
#include "py_names.hpp"

namespace wrangle {
namespace {


// The step kinds whose result's rows are made each from one row of the input (or dropped), in the
// input's order, whatever the other rows hold: their result's first rows are pandas' step on the
// input's. The kinds declare it (step_kinds.cpp).
bool made_row_by_row(py::handle step) { return step_made_row_by_row(step); }

// `rows` in the column types `declared` (the lazy result's), or an empty object where they cannot
// be held so (another set of columns, a value of another type).
py::object in_types_of(py::object rows, py::handle declared) {
  py::object columns = rows.attr("columns");
  py::object names = declared.attr("index");
  if (!equals(py::list(columns), py::list(names))) return py::object();
  if (!truthy(columns.attr("is_unique"))) return py::object();
  // (the labels are the same, once each and in the same order: the types are compared by position)
  py::list own = rows.attr("dtypes").attr("tolist")(), wanted = declared.attr("tolist")(), labels(names);
  py::dict differ;
  for (size_t i = 0; i < labels.size(); ++i)
    if (!equals(own[i], wanted[i])) differ[labels[i]] = wanted[i];
  if (differ.empty()) return rows;
  return vmr::guard_exception([&]() -> py::object { return rows.attr("astype")(differ); },
                              [](py::error_already_set&) -> py::object { return py::object(); });
}

// The column types a lazy frame's parts hold, as pandas holds them: pandas on Spark declares texts
// it was told of as numpy's texts and dates without their unit, which pandas holds as objects and
// as nanoseconds.
py::object declared_types(py::handle df, Eng e) {
  if (e == Eng::DASK) return meta_of(df).attr("dtypes");
  py::object dtypes = spark_frame_types(df);
  for (py::handle name : py::list(dtypes.attr("index"))) {
    py::object dtype = dtypes.attr("__getitem__")(name);
    if (!vmr::is_instance(dtype, numpy_dtype.get())) continue;
    const std::string shown = py::str(dtype);
    const std::string kind = py::str(dtype.attr("kind"));
    if (kind == "U") dtypes.attr("__setitem__")(name, numpy_dtype.get()("O"));
    else if (shown == "datetime64" || shown == "timedelta64") dtypes.attr("__setitem__")(name, numpy_dtype.get()(shown + "[ns]"));
  }
  return dtypes;
}

// pandas' step on the input's first rows, its notes (a sample's counts) left out.
py::object pandas_step(py::handle engine, py::handle rows, py::handle step) {
  py::tuple done = run_step_with_notes(engine, rows.attr("copy")(), py::reinterpret_borrow<py::object>(step));
  return done[0];
}

}  // namespace

// The pandas-on-Spark frame `df` (or another result of a step) with each column declared of the type
// its batches hold, pandas' own, where pandas on Spark declares numpy's texts or dates and durations
// of no unit. Its Spark columns are unchanged.
py::object spark_declared_as_held(py::object df) {
  if (!vmr::is_instance(df, spark_frame_class.get())) return df;
  py::object internal = spark_internal(df);
  py::list fields(internal.attr("data_fields"));
  bool changed = false;
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(fields.size()); ++i) {
    py::object dtype = fields[i].attr("dtype");
    if (!vmr::is_instance(dtype, numpy_dtype.get())) continue;
    const std::string shown = py::str(dtype);
    py::object held;
    if (std::string(py::str(dtype.attr("kind"))) == "U") held = numpy_dtype.get()("O");
    else if (shown == "datetime64" || shown == "timedelta64") held = numpy_dtype.get()(shown + "[ns]");
    if (!held) continue;
    py::dict k;
    k["dtype"] = held;
    fields[i] = fields[i].attr("copy")(**k);
    changed = true;
  }
  if (!changed) return df;
  py::dict k;
  k["data_fields"] = fields;
  return spark_frame_class.get()(internal.attr("copy")(**k));
}

namespace {

// What the kind of the step declares it does to its given frame (a kind not declared: in place).
GivenFrame given_frame_of(py::handle step) {
  const StepKind* k = step_kind_of(step);
  return k ? step_given_frame(*k, step) : GivenFrame::in_place;
}

// The plan of a Dask frame given to a step that leaves it untouched, set back as the step ends. The
// layer's passes at a step keep what they compute by giving the frame they computed a plan that
// reads the kept partitions (as Dask's own assignment into a frame does); for the given frame of
// such a step that plan would read partitions pinned in this process or held by a cluster, which
// outlive neither the result nor the cluster. The result keeps them; the given frame reads its own
// sources again. The kinds that change the given frame in place or beside their result (as each
// kind's declaration says: step_kinds.cpp) keep theirs.
struct GivenPlan {
  py::object frame, expr;
  bool untouched_even_failing;
  GivenPlan(py::handle df, py::handle step)
      : frame(py::reinterpret_borrow<py::object>(df)),
        expr(has_expr(df) ? py::object(expr_of(py::reinterpret_borrow<py::object>(df))) : py::object()),
        untouched_even_failing(given_frame_of(step) == GivenFrame::untouched) {}
  void set_back() {
    if (expr && expr_of(frame).ptr() != expr.ptr()) set_expr(frame, expr);
  }
  // Set back where the step gave a new frame (a step that changes its frame in place returns it).
  void ended(py::handle result, py::handle step) {
    if (result.ptr() != frame.ptr() && given_frame_of(step) != GivenFrame::beside) set_back();
  }
  // A step that failed: set back where its kind never changes the given frame (the step's error
  // stays the one raised; only a lack of memory fails the setting back, which then gives way).
  void failed() {
    if (!untouched_even_failing) return;
    try {
      set_back();
    } catch (py::error_already_set& err) {
      err.discard_as_unraisable("setting back the plan of a step's given frame");
    }
  }
};

py::object given_untouched(py::object df, py::handle step, const std::function<py::object()>& run) {
  GivenPlan given(df, step);
  py::object result;
  try {
    result = run();
  } catch (py::error_already_set&) {
    given.failed();
    throw;
  }
  given.ended(result, step);
  return result;
}

}  // namespace

py::object run_on_lazy(py::handle engine, py::object df, py::handle step, const std::function<py::object()>& run_handler) {
  // A frame of no engine is the handler's to refuse, with its own error.
  const Eng e = vmr::guard_exception([&] { return engine_of(df); }, [](py::error_already_set&) { return Eng::OTHER; });
  if (e != Eng::DASK && e != Eng::SPARK) return run_handler();
  refuse_without_core_parts(e);
  const std::function<py::object()> run = e == Eng::DASK ? std::function<py::object()>([&] {
    return given_untouched(df, step, run_handler);
  }) : run_handler;
  // (a fill by a statistic makes its rows row by row where it fills none of the input's first rows)
  const bool row_wise = made_row_by_row(step);
  if (!row_wise && !fills_with_statistic(step)) return e == Eng::SPARK ? spark_declared_as_held(run()) : run();
  // Where the input's first rows are kept is taken before the handler runs: a handler that changes
  // its frame in place gives it another place. (The handler may have read them itself.)
  const RowsPlace input = rows_place(df, e);
  py::object result = run();
  if (e == Eng::SPARK) result = spark_declared_as_held(result);
  // (rows some cells of which are not the frame's serve a step that reads none of those columns)
  FirstRows before = known_first_rows(input);
  if (!before.rows) {
    before = known_first_rows(input, py::list());
    if (before.rows) before = known_first_rows(input, declared_reads(df, step));
  }
  if (!before.rows || before.texts_apart || result.is_none()) return result;
  const Eng out = engine_of(result);
  if (out != e) return result;
  // A fill by a statistic that fills some of those rows' cells: the statistic is the whole
  // column's, not the rows', so those columns' cells there are not known (the steps after that read
  // none of them take the rows all the same; the others read the frame's first rows).
  py::object filled_in = row_wise ? py::object() : cells_filled_in(step, before.rows);
  const bool statistic_unknown = filled_in && py::len(filled_in) > 0;
  // pandas' own step on those rows: a row-by-row step that pandas refuses on some of the rows it
  // refuses on all of them, so its failure there is the step's, with pandas' own error (the engine
  // would only meet it at the compute).
  if (!row_wise && !statistic_unknown && !fills_no_cell_of(step, before.rows)) return result;
  // (pandas' statistic of the rows alone is not the column's: its refusal there is not the step's)
  py::object made = row_wise ? pandas_step(engine, before.rows, step)
                             : vmr::guard_exception([&]() -> py::object { return pandas_step(engine, before.rows, step); },
                                                    [](py::error_already_set& err) -> py::object {
                                                      if (!err.matches(PyExc_Exception)) throw;
                                                      return py::object();
                                                    });
  if (!made || !vmr::is_instance(made, pandas_frame.get())) return result;
  made = in_types_of(made, declared_types(result, e));
  if (!made) return result;
  // A step that dropped every first row leaves rows unknown, unless they were the whole partition.
  if (py::len(made) == 0 && !before.part_whole) return result;
  FirstRows kept{.rows = made, .part_whole = before.part_whole, .part = before.part};
  py::list unknown;
  if (before.unknown)
    for (py::handle label : before.unknown) unknown.append(label);
  if (statistic_unknown)
    for (py::handle label : filled_in)
      if (!vmr::contains(unknown, label)) unknown.append(label);
  // (by their labels: a step that renames or drops one leaves the rows unknown)
  for (py::handle label : unknown)
    if (!vmr::contains(made.attr("columns"), label)) return result;
  if (py::len(unknown) > 0) kept.unknown = unknown;
  keep_first_rows(result, e, kept);
  return result;
}

bool keep_made_first_rows(py::handle result, Eng e, py::object made, bool whole) {
  if (!truthy(made.attr("columns").attr("is_unique"))) return false;
  made = in_types_of(std::move(made), declared_types(result, e));
  if (!made) return false;
  keep_first_rows(result, e, FirstRows{.rows = made, .part_whole = whole, .part = 0});
  return true;
}

py::object spark_return_type(py::handle answer) {
  auto hint_of = [](py::handle column) -> py::object {
    py::object dtype = column.attr("dtype");
    py::handle types = pandas_types.get();
    if (vmr::is_instance(dtype, numpy_dtype.get()) && py::str(dtype).equal(py::str("object"))) {
      // Objects are held by Spark as texts where they are texts, and as truth values where they are
      // truth values (pandas holds them as objects beside a missing cell).
      bool texts = true, booleans = true, any = false;
      for (py::handle v : py::list(column.attr("dropna")())) {
        any = true;
        texts = texts && PyUnicode_Check(v.ptr());
        booleans = booleans && PyBool_Check(v.ptr());
      }
      if (texts) return py::reinterpret_borrow<py::object>(builtin_str.get());
      if (any && booleans) return py::reinterpret_borrow<py::object>(builtin_bool.get());
      return py::object();
    }
    if (truthy(types.attr("is_datetime64_any_dtype")(dtype)) && !vmr::attr_or(dtype, "tz", py::none()).is_none())
      return py::object();
    if (std::string(py::str(py::type::handle_of(dtype).attr("__name__"))) == "ArrowDtype") return py::object();
    return py::reinterpret_borrow<py::object>(dtype);
  };
  if (vmr::is_instance(answer, pandas_series.get())) {
    py::object hint = hint_of(answer);
    if (!hint) return py::object();
    return spark_series.get().attr("__class_getitem__")(hint);
  }
  py::list names, hints;
  for (py::handle name : answer.attr("columns")) {
    py::object hint = hint_of(answer.attr("__getitem__")(name));
    if (!hint) return py::object();
    names.append(name);
    hints.append(hint);
  }
  return spark_frame_class.get().attr("__class_getitem__")(builtin_zip.get()(names, hints));
}

py::object with_return_type(py::handle fn, py::handle type) {
  py::object parameter = inspect_parameter.get()("part", inspect_parameter.get().attr("POSITIONAL_OR_KEYWORD"));
  py::list parameters;
  parameters.append(parameter);
  py::object signature = inspect_signature_class.get()(parameters, py::arg("return_annotation") = type);
  py::object held = py::reinterpret_borrow<py::object>(fn);
  held.attr("__signature__") = signature;
  py::dict annotations;
  annotations["return"] = type;
  held.attr("__annotations__") = annotations;
  return held;
}

py::object spark_batches(py::handle df, py::handle fn, py::handle answer) {
  py::object batches = py::reinterpret_borrow<py::object>(df).attr("pandas_on_spark");
  py::object type = answer ? spark_return_type(answer) : py::object();
  if (!type) return batches.attr("transform_batch")(fn);
  py::object column = batches.attr("transform_batch")(with_return_type(fn, type));
  if (!equals(py::str(answer.attr("dtype")), py::str("object"))) return column;
  // Told of texts, pandas on Spark declares numpy's texts, which pandas holds as objects: the
  // column is declared as the objects pandas' own answer is.
  return declared_as_objects(column);
}

py::object declared_as(py::object column, py::handle dtype) {
  py::object field = spark_internal(column).attr("data_fields")[py::int_(0)];
  py::dict k;
  k["dtype"] = numpy_dtype.get()(dtype);
  return spark_with_field(column, column.attr("spark").attr("column"), field.attr("copy")(**k));
}

py::object spark_batches_of(py::handle df, py::handle fn, py::handle dtype) {
  py::object answer = pandas_series.get()(py::list(), py::arg("dtype") = dtype);
  return spark_batches(df, fn, answer);
}

py::object dask_frame_of(py::handle answer) { return one_part_frame(answer.attr("copy")(), true); }

py::list spark_column_labels(py::handle df) {
  py::list labels;
  if (has_spark_internal(df)) {
    for (py::handle label : vmr::snapshot(spark_internal(df).attr("column_labels"))) labels.append(label);
    return labels;
  }
  for (py::handle name : vmr::snapshot(df.attr("columns")))
    labels.append(PyTuple_Check(name.ptr()) ? py::reinterpret_borrow<py::object>(name) : py::object(py::make_tuple(name)));
  return labels;
}

py::object declared_as_objects(py::object column) { return declared_as(std::move(column), py::str("O")); }

namespace {

struct RowsBeforeState {
  py::object cls;  // made on first use: its base is Dask's
};

py::object rows_before_meta(py::handle self) { return self.attr("operand")("declared"); }

py::tuple rows_before_divisions(py::handle self) {
  // A function that keeps each partition's row labels keeps the frame's divisions.
  if (truthy(self.attr("operand")("labels_kept"))) return divisions_of(self.attr("frame"));
  const Py_ssize_t parts = py::int_(self.attr("frame").attr("npartitions")).cast<Py_ssize_t>();
  py::list divisions;
  for (Py_ssize_t i = 0; i <= parts; ++i) divisions.append(py::none());
  return py::tuple(divisions);
}

// The tasks: each partition's length, the count of the rows before each (the one before's count and
// length), and the function's result on each partition with that count.
py::dict rows_before_layer(py::handle self) {
  py::list keys = self.attr("frame").attr("__dask_keys__")();
  py::str name = expr_name(self);
  py::str lengths = py::str("len-") + name, before = py::str("before-") + name;
  py::object fn = self.attr("operand")("function");
  py::handle add = operator_add.get();
  py::dict layer;
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(keys.size()); ++i) {
    layer[py::make_tuple(lengths, i)] = py::make_tuple(builtin_len.get(), keys[i]);
    layer[py::make_tuple(before, i)] =
        i == 0 ? py::object(py::int_(0))
               : py::object(py::make_tuple(add, py::make_tuple(before, i - 1), py::make_tuple(lengths, i - 1)));
    layer[py::make_tuple(name, i)] = py::make_tuple(fn, keys[i], py::make_tuple(before, i));
  }
  return layer;
}

// Made as it is: it is not lowered into other expressions (as Dask's cumulative sums are). A
// numbering of the rows, or a sort's placing of them, reads no column and carries them all, so a
// later projection reaches the frame it numbers; any other function's declaration is the whole
// frame's.
py::object rows_before_lowered(py::handle) { return py::none(); }
py::object rows_before_simplify_up(py::handle self, py::handle parent, py::handle dependents) {
  py::object fn = self.attr("operand")("function");
  // (a sort's placing of each row adds its place and carries the rest too)
  if ((!vmr::is_instance(fn, rows_from_class.get()) && !vmr::is_instance(fn, sort_places_class.get())) ||
      !vmr::has_attr(self.attr("operand")("declared"), "columns"))
    return py::none();
  return projection_through(self, parent, dependents, py::list());
}

py::object rows_before_class() {
  RowsBeforeState& state = vmr::module_state<RowsBeforeState>();
  if (state.cls) return state.cls;
  // Dask's cumulative sums are its base: Dask takes a frame made of it and of the frame it reads as
  // lined up partition by partition (an assignment of its column into the frame needs no alignment).
  py::object cls = dask_expression_class(
      "__rows_before__",
      "Each partition of a frame given to a function with the count of the rows of the partitions before it, "
      "counted in the same computation.",
      dask_cumulative.get(), {"frame", "function", "declared", "labels_kept"});
  cls.attr(dask_protocol::meta) = builtin_property.get()(py::cpp_function(rows_before_meta, py::name(dask_protocol::meta), py::is_method(cls)));
  cls.attr(dask_protocol::divisions) = py::cpp_function(rows_before_divisions, py::name(dask_protocol::divisions), py::is_method(cls));
  cls.attr(dask_protocol::layer) = py::cpp_function(rows_before_layer, py::name(dask_protocol::layer), py::is_method(cls));
  cls.attr(dask_protocol::lower) = py::cpp_function(rows_before_lowered, py::name(dask_protocol::lower), py::is_method(cls));
  cls.attr(dask_protocol::simplify_up) = py::cpp_function(rows_before_simplify_up, py::name(dask_protocol::simplify_up), py::is_method(cls),
                                              py::arg("parent"), py::arg("dependents"));
  state.cls = cls;
  return cls;
}

}  // namespace

py::object rows_before_type() { return rows_before_class(); }

// Without Dask's part the expression is made of: each partition a delayed value, given to `fn` with
// the sum of the lengths of those before it, all counted in the compute that reads them.
py::object rows_before_delayed(py::object lazy, py::handle fn, py::handle declared, bool labels_kept) {
  py::list parts = lazy.attr("to_delayed")();
  py::handle delayed = dask_delayed.get();
  py::object length = delayed(builtin_len.get()), add = delayed(operator_add.get()), work = delayed(fn);
  py::object before = py::int_(0);
  py::list made;
  for (py::handle part : parts) {
    made.append(work(part, before));
    before = add(before, length(part));
  }
  py::dict k;
  k["meta"] = declared;
  k["verify_meta"] = false;
  if (labels_kept && truthy(lazy.attr("known_divisions"))) k["divisions"] = lazy.attr("divisions");
  return dask_from_delayed.get()(made, **k);
}

py::object with_rows_before(py::object lazy, py::handle fn, py::handle declared, bool labels_kept) {
  if (!engine_part(EnginePart::cumulative)) return rows_before_delayed(std::move(lazy), fn, declared, labels_kept);
  py::object expr = rows_before_class()(lazy.attr("expr"), fn, no_rows_like(declared), py::bool_(labels_kept));
  return as_frame(expr);
}

py::object numbered_rows(py::object df) {
  if (py::int_(df.attr("npartitions")).cast<long>() <= 1) return df;
  return with_rows_before(df, rows_from_class.get()(), meta_of(df), false);
}

py::object without_numbered_rows(py::object df) {
  if (!vmr::has_attr(df, "expr") || !engine_part(EnginePart::cumulative)) return df;
  py::object expr = df.attr("expr");
  if (!vmr::is_instance(expr, rows_before_class()) ||
      !vmr::is_instance(expr.attr("operand")("function"), rows_from_class.get()))
    return df;
  return as_frame(expr.attr("frame"));
}

py::object shuffle_method(py::handle lazy) {
  py::object meta = meta_of(py::reinterpret_borrow<py::object>(lazy));
  py::list dtypes;
  if (vmr::has_attr(meta, "columns")) dtypes = py::list(meta.attr("dtypes"));
  else dtypes.append(meta.attr("dtype"));  // a column
  for (py::handle dtype : dtypes) {
    if (vmr::is_instance(dtype, numpy_dtype.get()) && py::str(dtype).equal(py::str("object"))) return py::str("tasks");
    if (vmr::arrow_holder_of(dtype) == vmr::ArrowHolder::arrow_string) return py::str("tasks");
  }
  return py::none();
}

// ---- A step's answer made here, handed back as a frame of the engine ------------------------------

namespace {

// The numpy kind of a column's type ('?' for pandas' own types).
char numpy_kind(py::handle dtype) {
  if (!vmr::is_instance(dtype, numpy_dtype.get())) return '?';
  const std::string kind = py::str(dtype.attr("kind"));
  return kind.empty() ? '?' : kind[0];
}

py::object spark_frame_of(py::object answer, const char* step) {
  // Spark keeps times to the microsecond; finer ones (a mean, a standard deviation) are cut there.
  bool copied = false;
  for (py::handle label : py::list(answer.attr("columns"))) {
    py::object column = answer.attr("__getitem__")(label);
    const char kind = numpy_kind(column.attr("dtype"));
    if (kind != 'M' && kind != 'm') continue;
    if (!copied) answer = answer.attr("copy")(py::arg("deep") = false);
    copied = true;
    set_column(answer, label, column.attr("dt").attr("floor")("us"));
  }
  return vmr::guard_exception([&] { return spark_from_pandas.get()(answer); },
                              [&](py::error_already_set& err) -> py::object {
                                for (py::handle label : py::list(answer.attr("columns"))) {
                                  py::object column = answer.attr("__getitem__")(label);
                                  if (numpy_kind(column.attr("dtype")) != 'O') continue;
                                  const std::string found = py::str(infer_dtype.get()(column, py::arg("skipna") = true));
                                  if (found.rfind("mixed", 0) == 0)
                                    vmr::raise(PyExc_TypeError,
                                               "%s gives column %R values of more than one type (pandas makes it a "
                                               "column of objects); pandas on Spark holds one type of value per column",
                                               step, label.ptr());
                                }
                                py::str text = text_of(err.value());
                                vmr::raise(PyExc_TypeError, "%s: pandas on Spark cannot hold pandas' answer: %U", step,
                                           text.ptr());
                              });
}

}  // namespace

py::object engine_frame_of(py::object answer, Eng e, const char* step) {
  if (e == Eng::SPARK) return spark_frame_of(std::move(answer), step);
  if (e != Eng::DASK) return answer;
  // The answer's texts keep pandas' type (Dask would make its columns of objects pyarrow texts).
  py::object frame = dask_frame_of(answer);
  // On a cluster the small answer is kept on the workers, not sent with each computation.
  keep_on_cluster(frame, Eng::DASK);
  return frame;
}

// ---- A frame made by the user's own code, in the package's forms ----------------------------------

py::object with_pandas_sorts(py::object frame) {
  return engine_of(frame) == Eng::DASK ? with_sort_ranges(std::move(frame)) : frame;
}

py::object renumbered_rows(py::object frame) {
  py::object renumbered = frame.attr("reset_index")(py::arg("drop") = true);
  if (engine_of(renumbered) != Eng::DASK) return renumbered;
  // Dask numbers each partition's rows from 0; pandas numbers the frame's. The numbering reads the
  // partitions before each one: Dask's optimizer copies an expression under it for each path a
  // later one reads it by (every step that assigns a column reads the frame twice), a count that
  // doubles with each such step, so the frame is given as Dask optimizes it. (Unfused: Dask's fusing
  // loses a task of a reduction a renamed frame reads, "Missing dependency", also in plain Dask.)
  return numbered_rows(renumbered).attr("optimize")(py::arg("fuse") = false);
}

}  // namespace wrangle
