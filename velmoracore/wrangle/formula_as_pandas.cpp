// A formula's column as pandas computes it, on Dask and pandas on Spark (see step_engines.hpp): what
// the step computes, how the column is made and how pandas' types are declared, the formula's own
// pieces on each engine (formula_eval.cpp) run in their turn. The formula library's column forms on
// pandas-on-Spark columns are declared here too, from the first rows kept with the frame.
#include <string>

#include "formula.hpp"
#include "step_engines.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace wrangle {
namespace {

constinit vmr::Import spark_from_pandas{"pyspark.pandas", "from_pandas"};
constinit vmr::Import spark_series{"pyspark.pandas", "Series"};
constinit vmr::Import pandas_series{"pandas", "Series"};
constinit vmr::Import numpy_dtype{"numpy", "dtype"};
constinit vmr::Import builtin_bool{"builtins", "bool"};
constinit vmr::Import builtin_range{"builtins", "range"};

const FormulaPieces& pieces_of(Eng e) { return e == Eng::DASK ? dask_formula_pieces : spark_formula_pieces; }

// The formula as the engine's own expression on `df`, tried on the frame's first rows (pandas'
// failure there is the step's); an empty object where it is none, or where the engine's column type
// would not be pandas' answer's there.
py::object own_expression(py::handle df, Eng e, py::handle statement, const FormulaPieces& p) {
  py::object code = formula_arithmetic(statement, df, p.own_arithmetic);
  if (!code) return py::object();
  FirstRows first = first_rows(df, e);
  py::object answer;
  if (first.rows && py::len(first.rows) > 0) answer = formula_on(code, first.rows);
  py::object value = formula_on(code, df);
  if (answer && !equals(value.attr("dtype"), answer.attr("dtype"))) return py::object();
  return value;
}

// The formula on whole columns of each part of `df`. `added`: a column the frame was given for the
// work, let go once the formula's column is set.
py::object by_formula_parts(py::object df, Eng e, py::handle formula, const FormulaPieces& p, py::object& added) {
  py::object fn = formula_part_function(formula);
  py::list columns = formula_columns(formula);
  // Each part holds only the columns the formula reads (where it reads any), so the engine reads and
  // sends no other.
  py::list read;
  for (py::handle name : vmr::snapshot(columns))
    if (!vmr::contains(read, name)) read.append(name);
  const bool narrowed = py::len(read) > 0 && truthy(df.attr("columns").attr("is_unique"));
  const FormulaDeclared d = p.by_parts(df, fn, columns);
  if (d.dtype) fn.attr("dtype") = d.dtype;
  if (formula_reads_positions(formula)) {
    if (e == Eng::DASK) {
      // A partition's positions follow from the rows before it, counted in the same pass.
      py::object parts = narrowed ? py::object(df.attr("__getitem__")(read)) : df;
      if (py::int_(parts.attr("npartitions")).cast<long>() > 1) return with_rows_before(parts, fn, d.answer, true);
    } else {
      // The positions become a column of the frame itself: a column of another frame would be
      // joined to it through the session's setting for work across frames, and that join gives
      // categorical columns back as their codes.
      py::str label("__vmr_position__");
      while (vmr::contains(df.attr("columns"), label)) label = py::str(label + py::str("_"));
      py::object whole = df.attr("pandas_on_spark").attr("attach_id_column")("distributed-sequence", label);
      df.attr("_update_internal_frame")(whole.attr("_internal"));
      added = label;
      fn.attr("positions") = label;
      read.append(label);
    }
  }
  return by_parts(narrowed ? py::object(df.attr("__getitem__")(read)) : df, fn, d.answer);
}

}  // namespace

py::object formula_set_by_parts(py::object df, Eng e, py::handle name, py::handle formula, py::handle statement) {
  const FormulaPieces& p = pieces_of(e);
  check_columns_exist(df, formula_columns(formula));
  py::object added;
  py::object value = own_expression(df, e, statement, p);
  if (!value) value = by_formula_parts(df, e, formula, p, added);
  set_column(df, name, value);
  if (added) {
    py::list gone;
    gone.append(added);
    df.attr("_update_internal_frame")(df.attr("drop")(py::arg("columns") = gone).attr("_internal"));
  }
  return df;
}

py::object formula_set_by_rows(py::object df, Eng e, py::handle name, py::handle row_fn, py::handle formula,
                               py::handle return_type, bool given) {
  const FormulaPieces& p = pieces_of(e);
  py::object dtype = p.row_type(return_type, given);
  py::list columns = formula_columns(formula);
  check_columns_exist(df, columns);
  py::object fn = formula_rows_function(row_fn);
  const FormulaDeclared d = p.by_rows(df, fn, columns, dtype);
  if (d.dtype) fn.attr("dtype") = d.dtype;
  set_column(df, name, by_parts(df, fn, d.answer));
  return df;
}

py::object engine_column_of(py::object column, Eng e) {
  if (e == Eng::DASK) return dask_frame_of(column);
  if (e == Eng::SPARK) return spark_from_pandas.get()(column);
  return column;
}

py::object row_brought_here(py::handle df, Eng e, long long row_no) {
  if (e != Eng::DASK) return py::object();
  long long position = row_no;
  if (position < 0) position += static_cast<long long>(py::len(df));
  if (position < 0) return df.attr("_meta");  // no such row: an empty frame of the same columns
  py::object rows = df.attr("head")(py::int_(position + 1), py::arg("npartitions") = -1, py::arg("compute") = true);
  py::slice one(py::int_(position), py::int_(position + 1), py::none());
  return rows.attr("iloc")[one];
}

// ---- The column forms on pandas-on-Spark columns ---------------------------------------------------
//
// A column form called on pandas-on-Spark columns runs on their batches (velmoracore.wrangle2); told
// no type, pandas on Spark would run a job through the column's whole lineage at every call to find
// it. The type is pandas' answer's on the first rows of the columns' frame, which are kept here.

namespace {

// The first cells of the pandas-on-Spark columns `columns` (a list) of one frame: a pandas frame of
// one column each, labelled by position, from the first rows kept with the frame (read once where
// none are kept, and kept then). None where they are of several frames, or no row is known.
py::object first_cells(py::handle columns) {
  py::list wanted = listed(columns);
  py::object frame;
  py::list labels, positions;
  for (py::handle column : wanted) {
    if (!of_pandas_on_spark(column) || !vmr::has_attr(column, "_psdf") || !vmr::has_attr(column, "_column_label"))
      return py::none();
    py::object own = column.attr("_psdf");
    if (!frame) {
      frame = own;
      labels = spark_column_labels(frame);
    }
    if (own.ptr() != frame.ptr()) return py::none();
    py::object label = column.attr("_column_label");
    Py_ssize_t at = -1;
    for (size_t i = 0; i < labels.size() && at < 0; ++i) {
      py::object held = labels[i];
      if (equals(held, label)) at = static_cast<Py_ssize_t>(i);
    }
    if (at < 0) return py::none();
    positions.append(at);
  }
  if (!frame) return py::none();
  FirstRows first = first_rows(frame, Eng::SPARK);
  if (!first.rows || py::len(first.rows) == 0) return py::none();
  py::object cells = first.rows.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), positions)];
  return cells.attr("set_axis")(builtin_range.get()(py::len(positions)), py::arg("axis") = 1);
}

// pandas on Spark's return type for batches whose pandas answer is `answer`, or an empty object
// where pandas on Spark is to find it: an answer that is no column, a column of objects holding no
// value or values that are neither all texts nor all Booleans, or one of no declared Spark type.
py::object declared_type_of(py::handle answer) {
  if (!vmr::is_instance(answer, pandas_series.get())) return py::object();
  py::object dtype = answer.attr("dtype");
  if (!vmr::is_instance(dtype, numpy_dtype.get()) || !py::str(dtype).equal(py::str("object")))
    return spark_return_type(answer);
  bool texts = true, booleans = true, any = false;
  for (py::handle v : py::reinterpret_borrow<py::object>(answer).attr("dropna")()) {
    any = true;
    texts = texts && PyUnicode_Check(v.ptr());
    booleans = booleans && PyBool_Check(v.ptr());
  }
  if (!any || (!texts && !booleans)) return py::object();
  // Booleans with a missing cell, which pandas holds as objects: Spark's Booleans, declared so.
  if (booleans) return spark_series.get().attr("__class_getitem__")(builtin_bool.get());
  return spark_return_type(answer);
}

// `fn` run on each batch of the pandas-on-Spark frame or column `lazy`, declared of the type of fn's
// pandas answer on `rows` (lazy's first rows as its batches hold them), each batch's answer given in
// that type; pandas on Spark finds the type itself where `rows` holds none or the answer has no
// declared type.
py::object batches_declared(py::handle lazy, py::handle fn, py::handle rows) {
  py::object batches = lazy.attr("pandas_on_spark");
  py::object answer;
  if (!rows.is_none() && py::len(rows) > 0) answer = fn(rows);
  py::object type = answer ? declared_type_of(answer) : py::object();
  if (!type) return batches.attr("transform_batch")(fn);
  py::object dtype = answer.attr("dtype");
  py::object column = batches.attr("transform_batch")(with_return_type(typed_work(fn, dtype), type));
  // Told of texts or Booleans, pandas on Spark declares numpy's texts or Booleans: the column is
  // declared as the objects pandas' answer is.
  if (py::str(dtype).equal(py::str("object"))) column = declared_as_objects(column);
  // A frame's batches told of a column give it no name: the answer's is given back.
  py::object named = answer.attr("name");
  if (vmr::has_attr(lazy, "columns") && !equals(column.attr("name"), named)) column = column.attr("rename")(named);
  return column;
}

}  // namespace

void add_column_form_callables(vmr::ModuleContext& ctx) {
  py::object first = ctx.function({"__first_cells__", {{"columns"}}, nullptr, vmr::typed<first_cells>(),
                "The first cells of the pandas-on-Spark columns `columns` (a list of columns of one frame): a pandas "
                "frame of one column each, labelled 0, 1, ..., from the first rows this module keeps with the frame "
                "from step to step (read from the frame once where none are kept, and kept then). None where the "
                "columns are of several frames or no row of the frame is known."});
  py::object declared = ctx.function({"__batches_declared__", {{"lazy"}, {"fn"}, {"rows"}}, nullptr, vmr::typed<batches_declared>(),
                "`fn` (picklable) run on each batch of the pandas-on-Spark frame or column `lazy` by its "
                "transform_batch, told the type of fn's pandas answer on `rows` (lazy's first rows as its batches "
                "hold them, or None), so that pandas on Spark runs no job to find it; each batch's answer is given "
                "in that type. Where `rows` holds no row, or the answer is no column of a type pandas on Spark can "
                "be told (a column of objects must hold texts or Booleans), pandas on Spark finds the type itself."});
  // The formula library stands below this module and imports nothing of it: it is handed these
  // two here, and where this module was never imported pandas on Spark finds the batches' type.
  py::module_::import("velmoracore.wrangle2").attr("__step_engine_batches__") = py::make_tuple(first, declared);
}

}  // namespace wrangle
