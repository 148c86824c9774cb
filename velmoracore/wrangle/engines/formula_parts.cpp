// The formula step on Dask and pandas on Spark: the handler's formula (formula_eval.cpp) handed to
// the executor, and the picklable work on each part (a Dask partition, a pandas-on-Spark batch) that
// travels to the engine's workers, on whole columns or row by row, each part's column in the type
// declared for it (formula_as_pandas.cpp).
#include <cmath>
#include <functional>
#include <utility>

#include "executor.hpp"
#include "formula.hpp"
#include "py_names.hpp"
#include "step_engines.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {

// The name of the step a part's work serves (its attribute `step`), or an empty handle.
py::object step_of(const py::dict& own) { return own.contains("step") ? py::object(own["step"]) : py::object(); }

// A column of objects as pandas' text accessor reads it in a whole column that takes it: as it is
// where the accessor takes it alone, else (it holds no text then) each cell that is not missing
// made missing, since pandas answers missing for such a cell of a column it takes.
py::object texts_taken(py::object column) {
  if (!vmr::is_instance(column, pandas_series.get()) || part_text_accessor(column)) return column;
  py::object values = column.attr("to_numpy")(py::arg("dtype") = "object", py::arg("copy") = true);
  py::object present = numpy_logical_not.get()(column.attr("isna")().attr("to_numpy")());
  values.attr("__setitem__")(present, py::float_(std::nan("")));
  return pandas_series.get()(values, py::arg("index") = column.attr("index"), py::arg("name") = column.attr("name"),
                             py::arg("dtype") = "object");
}

// The formula's column for one part (formula_part_column), in the type declared for it.
py::object part_call(py::handle self, py::object part, py::handle before) {
  try {
    py::object result = formula_part_column(self, std::move(part), before);
    py::dict own = self.attr("__dict__");
    if (own.contains("dtype")) result = in_declared_type(result, own["dtype"], step_of(own));
    if (own.contains("one_kind")) check_one_kind(result, own["one_kind"], step_of(own));
    return result;
  } catch (py::error_already_set& e) {
    note_failing_step(e, step_of(self.attr("__dict__")));
    throw;
  }
}

py::dict part_getstate(py::handle self) {
  py::dict state;
  state["formula"] = self.attr("formula");
  py::dict own = self.attr("__dict__");
  for (const char* name : {"dtype", "positions", "step", "one_kind", "texts"})
    if (own.contains(name)) state[name] = own[name];
  return state;
}

// The row function over one batch's rows: pandas' apply by rows, and an empty column (in the type
// declared, where one is) for a batch without rows, where pandas' apply gives an empty frame.
py::object rows_call(py::handle self, py::object part) {
  py::dict own = self.attr("__dict__");
  if (py::len(part) == 0) {
    py::object dtype = own.contains("dtype") ? py::object(own["dtype"]) : py::object(py::str("object"));
    return pandas_series.get()(py::list(), py::arg("index") = part.attr("index"), py::arg("dtype") = dtype);
  }
  py::object step = step_of(own);
  try {
    py::object values = part.attr("apply")(self.attr("row"), py::arg("axis") = 1);
    if (own.contains("dtype")) values = in_declared_type(values, own["dtype"], step);
    if (own.contains("one_kind")) check_one_kind(values, own["one_kind"], step);
    return values;
  } catch (py::error_already_set& e) {
    note_failing_step(e, step);
    throw;
  }
}

py::dict rows_getstate(py::handle self) {
  py::dict state;
  state["row"] = self.attr("row");
  py::dict own = self.attr("__dict__");
  for (const char* name : {"dtype", "step", "one_kind"})
    if (own.contains(name)) state[name] = own[name];
  return state;
}


// The formula on whole columns of one part (picklable: a Dask partition's or a Spark batch's
// function): it reads its rows' positions in the frame (CREATE_INDICES) as the count of the rows
// before it (its second argument) or as the column of the part its attribute `positions` names.
py::object formula_part_function(py::handle formula) {
  py::object fn = formula_part_class.get()();
  fn.attr("formula") = formula;
  return fn;
}

// The row function `row_fn` over one part's rows (picklable); its attribute `dtype`, where set, is
// the type each part's column is given (in_declared_type).
py::object formula_rows_function(py::handle row_fn) {
  py::object fn = rows_class.get()();
  fn.attr("row") = row_fn;
  return fn;
}

}  // namespace

py::object formula_run_declared(py::object df, Eng e, py::handle step, py::handle statement, bool use_fast,
                                py::handle return_type, bool return_type_given,
                                const std::function<py::object()>& row_function) {
  py::object formula_expression = param(step, "FORMULA_EXPRESSION");
  py::object row_dtype;
  if (!use_fast) row_dtype = formula_row_dtype(e, return_type, return_type_given);
  check_columns_exist(df, formula_columns(formula_expression));
  py::object fn;
  if (use_fast) {
    fn = formula_part_function(formula_expression);
  } else {
    fn = formula_rows_function(row_function());
  }
  py::object view = formula_step_view(step, statement, fn, use_fast, row_dtype);
  const FirstPartRead moved = first_part_read_in_place(df, e, !use_fast);
  run_declared(df, e, view);
  moved.carry_back();
  return df;
}

void add_formula_part_classes(vmr::ModuleContext& ctx) {
  {
    vmr::ClassBuilder part(ctx, "__formula_part__");
    part.attr("__doc__", py::str("The column-wise evaluation of one formula on one partition of a Dask frame or one "
                                 "batch of a pandas-on-Spark frame; it travels to worker processes as its formula."));
    part.method({"__call__", {{"self"}, {"part"}, {"before", nullptr, "None"}}, nullptr, vmr::typed<part_call>(),
                 "The formula's column for one pandas partition, labelled like the partition (`before`: the "
                 "count of the frame's rows before it, for the positions CREATE_INDICES gives)."});
    part.method({"__getstate__", {{"self"}}, "dict", vmr::typed<part_getstate>(),
                 "The formula text and the declared column type."});
    part.build();
  }
  add_typed_work_class(ctx);
  ctx.function({"__texts_taken__", {{"column"}}, nullptr, vmr::typed<texts_taken>(),
                "A part's column of objects as pandas' text accessor reads it in a whole column that takes it: as "
                "it is where the accessor takes it alone, else every cell that is not missing made missing."});
  {
    vmr::ClassBuilder rows(ctx, "__formula_rows__");
    rows.attr("__doc__", py::str("A formula worked row by row on one part of a lazy frame (a Dask partition, a "
                                 "pandas-on-Spark batch); it travels to worker processes as its row function and "
                                 "column type."));
    rows.method({"__call__", {{"self"}, {"part"}}, nullptr, vmr::typed<rows_call>(),
                 "The formula's column for the part's rows, labelled like them."});
    rows.method({"__getstate__", {{"self"}}, "dict", vmr::typed<rows_getstate>(),
                 "The row function and the declared column type."});
    rows.build();
  }
  add_column_form_callables(ctx);
}

}  // namespace wrangle
