// A formula's column as pandas computes it, on Dask and pandas on Spark (see step_engines.hpp): what
// the step computes, how the column is made and how pandas' types are declared, the formula's own
// pieces on each engine (formula_eval.cpp) run in their turn.
#include <string>

#include "formula.hpp"
#include "step_engines.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace wrangle {
namespace {

constinit vmr::Import spark_from_pandas{"pyspark.pandas", "from_pandas"};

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
  for (py::handle name : columns)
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

}  // namespace wrangle
