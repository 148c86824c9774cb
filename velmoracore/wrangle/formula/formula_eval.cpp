// Evaluating formulas: the formula step on every engine and the one-row preview. The expression is
// rewritten, screened and compiled once per call; row-wise on pandas it is evaluated in one loop
// that binds each row's values in a small table instead of building a row Series per row.
#include <algorithm>
#include <string>
#include <vector>

#include "executor.hpp"
#include "formula.hpp"
#include "velmoracore/support/data/arrays.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/threads.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "py_names.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {

// Rows per pass of the row loop: bounds the row values held at once.
constexpr Py_ssize_t kRowChunk = 65536;
const char* const kPreviewColumn = "__VMR_FORMULA_RESULT__";

// Global names of an evaluation without user-defined functions: no built-in is reachable.
py::dict restricted_globals() {
  py::dict g;
  g["__builtins__"] = py::dict();
  return g;
}

// Runs the registration code into a new table and returns the table.
py::dict registered_udfs(py::handle registration) {
  py::dict table;
  py::dict globals;
  globals["__udf_dict"] = table;
  builtin_exec.get()(registration, globals);
  return table;
}

py::object eval_code(py::handle code, py::handle globals, py::handle locals) {
  PyObject* r = PyEval_EvalCode(code.ptr(), globals.ptr(), locals.ptr());
  if (!r) vmr::rethrow();
  return py::reinterpret_steal<py::object>(r);
}

py::object row_locals(py::handle row) {
  py::dict locals;
  locals["WrangleC2"] = ns("WrangleC2");
  locals["_vmr_row"] = row;
  return locals;
}

// The frame labelled by position 0 .. n - 1 (a shallow copy when its labels are other ones), so
// single values the column forms widen line up with its rows.
py::object positional(py::object df) {
  py::object index = df.attr("index");
  const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(df));
  if (PyObject_IsInstance(index.ptr(), pandas_range_index.ptr()) == 1 &&
      py::int_(index.attr("start")).cast<Py_ssize_t>() == 0 && py::int_(index.attr("step")).cast<Py_ssize_t>() == 1)
    return df;
  py::object view = df.attr("copy")(py::arg("deep") = false);
  view.attr("index") = pandas_range_index.get()(n);
  return view;
}

// A formula's values as a frame takes them. numpy's fixed-width texts (IF and CHOOSE give them for
// text values) become the column of objects pandas makes of them, here with one object per text a
// moment before rather than one per row; where pandas is set to make them its own text type, the
// texts go to pandas as they are.
py::object as_column_values(py::handle value) {
  py::object objects = vmr::fixed_texts_as_objects(value);
  if (!objects || truthy(pandas_get_option.get()("future.infer_string"))) return py::reinterpret_borrow<py::object>(value);
  return objects;
}

// Gives a result to the frame (the lazy engines' are the layer's to give).
void assign(py::object df, py::handle name, py::handle value, Eng eng) {
  if (eng == Eng::PANDAS && !pandas_cut_from(df).is_none()) {
    // A frame cut from another (a filter's result) is the step's own: the new column goes into it,
    // and pandas' warning about writing into a copy of the source does not apply.
    pandas_set_cut_from(df, py::none());
  }
  set_column(df, name, as_column_values(value));
}

// The row function handed to a frame's apply: picklable (the expression text and the registration
// code travel; the compiled form is made again where it runs).
py::object make_row_function(py::handle statement, py::handle registration, py::handle code, py::handle globals) {
  py::object fn = row_class.get()();
  fn.attr("statement") = statement;
  fn.attr("registration") = registration;
  fn.attr("_run") = py::make_tuple(code, globals);
  return fn;
}

py::object row_call(py::handle self, py::handle row) {
  py::object fn = py::reinterpret_borrow<py::object>(self);
  py::dict own = fn.attr("__dict__");
  if (!own.contains("_run")) {
    py::object registration = fn.attr("registration");
    py::object globals = py::len(registration) > 0 ? py::object(registered_udfs(registration)) : py::object(restricted_globals());
    fn.attr("_run") = py::make_tuple(compile_formula(fn.attr("statement")), globals);
  }
  py::tuple run = fn.attr("_run");
  return eval_code(run[0], run[1], row_locals(row));
}

py::dict row_getstate(py::handle self) {
  py::dict state;
  state["statement"] = self.attr("statement");
  state["registration"] = self.attr("registration");
  return state;
}

}  // namespace

TextSubjects text_subjects_read(py::str statement, py::handle only, bool wrap) {
  TextSubjects found;
  found.statement = statement;
  py::object tree = ast_parse.get()(statement, py::arg("mode") = "eval");
  py::object subjects = py::reinterpret_borrow<py::object>(text_subjects_of.get());
  bool changed = false;
  py::list nodes = py::list(ast_walk.get()(tree));  // walked whole before any is changed
  for (py::handle node : nodes) {
    if (std::string(py::str(py::type::handle_of(node).attr("__name__"))) != "Call") continue;
    py::object func = node.attr("func");
    if (std::string(py::str(py::type::handle_of(func).attr("__name__"))) != "Attribute") continue;
    py::object owner = func.attr("value");
    if (!vmr::has_attr(owner, "id") || !equals(owner.attr("id"), py::str("WrangleC2"))) continue;
    py::object method = func.attr("attr");
    if (!vmr::contains(subjects, method)) continue;
    const Py_ssize_t at = py::int_(subjects.attr("__getitem__")(method)).cast<Py_ssize_t>();
    py::list args = node.attr("args");
    if (at >= static_cast<Py_ssize_t>(py::len(args))) continue;
    py::object arg = args[static_cast<size_t>(at)];
    // A column of the part itself: df[<label>]
    if (std::string(py::str(py::type::handle_of(arg).attr("__name__"))) != "Subscript") continue;
    py::object base = arg.attr("value"), key = arg.attr("slice");
    if (!vmr::has_attr(base, "id") || !equals(base.attr("id"), py::str("df"))) continue;
    if (std::string(py::str(py::type::handle_of(key).attr("__name__"))) != "Constant") continue;
    py::object label = key.attr("value");
    if (only && !only.is_none() && !vmr::contains(only, label)) continue;
    if (!vmr::contains(found.labels, label)) found.labels.append(label);
    if (!wrap) continue;
    py::list wrapped;
    wrapped.append(arg);
    args[static_cast<size_t>(at)] = ast_call.get()(py::arg("func") = ast_name.get()(py::arg("id") = "_vmr_texts",
                                                                                 py::arg("ctx") = ast_load.get()()),
                                                 py::arg("args") = wrapped, py::arg("keywords") = py::list());
    changed = true;
  }
  if (changed) found.statement = ast_unparse.get()(ast_fix_locations.get()(tree));
  return found;
}

namespace {

// CREATE_INDICES() as the formula rewritten for `n` rows calls it: the positions 0 .. n - 1 of a
// pandas frame's rows, as a column of one row each.
py::str positions_call(Py_ssize_t n) {
  return rewrite_formula(ns("VMREng").attr("PANDAS"), py::int_(n), py::str("CREATE_INDICES()"), true, false);
}

}  // namespace

// The formula on whole columns of one pandas part of a frame: rewritten for that part's own row
// count and evaluated on its rows by position, so single values the column forms widen line up with
// the part's rows whatever its labels (after a filter, a sample). The result is a column labelled
// like the part. The positions CREATE_INDICES gives are those of the rows in the whole frame: the
// part holds them in its column `positions`, or is given the count of the rows before it (`before`).
py::object formula_part_column(py::handle self, py::object part, py::handle before) {
  py::object formula = self.attr("formula");
  py::dict own = self.attr("__dict__");
  py::object offsets;
  if (own.contains("positions") && vmr::contains(part.attr("columns"), own["positions"])) {
    offsets = part.attr("__getitem__")(own["positions"]).attr("to_numpy")(py::arg("dtype") = "int64");
    py::list gone;
    gone.append(own["positions"]);
    part = part.attr("drop")(py::arg("columns") = gone);
  }
  const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(part));
  if (!offsets && before && !before.is_none()) {
    const long long first = py::int_(py::reinterpret_borrow<py::object>(before)).cast<long long>();
    offsets = py::reinterpret_borrow<py::object>(numpy_arange.get())(first, first + n, py::arg("dtype") = "int64");
  }
  py::str statement = rewrite_formula(ns("VMREng").attr("PANDAS"), py::int_(n), formula, true, false);
  py::dict locals;
  if (own.contains("texts") && py::len(own["texts"]) > 0) {
    statement = text_subjects_read(statement, own["texts"], true).statement;
    locals["_vmr_texts"] = texts_taken_fn.get();
  }
  if (offsets) {
    statement = py::str(statement.attr("replace")(positions_call(n), "_vmr_positions"));
    locals["_vmr_positions"] = offsets.attr("reshape")(n, 1);
  }
  locals["df"] = positional(part);
  locals["WrangleC2"] = ns("WrangleC2");
  py::object value = eval_code(compile_formula(statement), restricted_globals(), locals);
  // CREATE_INDICES alone gives its positions as a column of one row each.
  if (vmr::is_instance(value, numpy_ndarray.get()) && py::len(value.attr("shape")) == 2 &&
      py::int_(value.attr("shape")[py::int_(1)]).cast<Py_ssize_t>() == 1)
    value = value.attr("ravel")();
  py::object index = part.attr("index");
  bool column = false;
  if (vmr::has_attr(value, "dtype") && vmr::has_attr(value, "__len__")) {
    const Py_ssize_t length = PyObject_Length(value.ptr());
    if (length < 0) vmr::discard_ordinary_error();  // a zero-dimensional array: a single value
    column = length == n;
  }
  py::object result;
  if (column) {
    // A Series keeps its own column type (Arrow-held text stays Arrow-held), only relabelled.
    py::object values = vmr::is_instance(value, pandas_series.get()) ? py::object(value.attr("array")) : as_column_values(value);
    result = pandas_series.get()(values, py::arg("index") = index);
  } else {
    result = pandas_series.get()(value, py::arg("index") = index);
  }
  return result;
}

namespace {

// What a frame's row-wise apply hands the row function, without building the row Series: the
// values of one row of `frame.values` (the same interleaved array apply walks). Only frames whose
// rows apply builds from that array qualify; for the others the answer is empty.
struct RowPlan {
  std::vector<py::object> names;   // the columns the expression reads, once each
  std::vector<Py_ssize_t> places;  // their positions in the frame
};

bool plan_rows(py::object df, const FormulaShape& shape, RowPlan& plan) {
  if (py::len(df) == 0) return false;
  py::object columns = df.attr("columns");
  if (!truthy(columns.attr("is_unique"))) return false;
  for (py::handle dtype : df.attr("dtypes"))
    if (PyObject_IsInstance(dtype.ptr(), numpy_dtype.ptr()) != 1) return false;
  py::object kind = df.attr("iloc")[py::slice(0, 1, 1)].attr("values").attr("dtype").attr("kind");
  if (equals(kind, py::str("M")) || equals(kind, py::str("m"))) return false;  // rows are wrapped in Timestamps
  py::set seen;
  for (py::handle name : shape.row_columns) {
    if (seen.contains(name)) continue;
    seen.add(name);
    if (!truthy(columns.attr("__contains__")(name))) continue;  // the row's own KeyError comes at evaluation
    plan.names.push_back(py::reinterpret_borrow<py::object>(name));
    plan.places.push_back(py::int_(columns.attr("get_loc")(name)).cast<Py_ssize_t>());
  }
  return true;
}

// Evaluates `code` once per row; gives an empty object when the first result is a sequence
// (apply would expand it into a frame), so the caller takes apply's own path.
py::object rows_in_one_loop(py::object df, const RowPlan& plan, py::handle code, py::handle globals) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(df));
  py::dict row;
  py::object locals = row_locals(row);
  py::list results(n);
  std::vector<py::object> values(plan.names.size());
  for (Py_ssize_t start = 0; start < n; start += kRowChunk) {
    const Py_ssize_t stop = std::min(n, start + kRowChunk);
    py::object block = df.attr("iloc")[py::slice(start, stop, 1)].attr("values");
    for (size_t k = 0; k < plan.names.size(); ++k) {
      py::object column = block[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(plan.places[k]))];
      PyObject* as_list = PySequence_List(column.ptr());
      if (!as_list) vmr::rethrow();
      values[k] = py::reinterpret_steal<py::object>(as_list);
    }
    for (Py_ssize_t i = start; i < stop; ++i) {
      for (size_t k = 0; k < plan.names.size(); ++k) {
        PyObject* v = PyList_GET_ITEM(values[k].ptr(), i - start);
        if (PyDict_SetItem(row.ptr(), plan.names[k].ptr(), v) < 0) vmr::rethrow();
      }
      py::object r = eval_code(code, globals, locals);
      if (i == 0 && truthy(is_sequence.get()(r))) return py::object();
      PyList_SET_ITEM(results.ptr(), i, r.release().ptr());
    }
  }
  py::object column = pandas_series.get()(results);
  column.attr("index") = df.attr("index");
  return column;
}


py::object evaluate_formula_step(py::object df, py::object step, py::str all_udf_registration_code);

py::object step_run_formula(py::object df, py::object step, py::str all_udf_registration_code) {
  try {
    return evaluate_formula_step(df, step, all_udf_registration_code);
  } catch (py::error_already_set& e) {
    // A column the formula names and the frame lacks: say so, with the columns there are.
    if (e.matches(PyExc_KeyError) && has_param(step, "FORMULA_EXPRESSION"))
      name_missing_column(e, df, formula_columns(param(step, "FORMULA_EXPRESSION")));
    throw;
  }
}

py::object evaluate_formula_step(py::object df, py::object step, py::str all_udf_registration_code) {
  py::object engine = engine_member(df);
  const Eng eng = engine_tag(engine);
  const bool has_udf = py::len(all_udf_registration_code) > 0;
  py::object new_column_name = param(step, "NEW_COLUMN_NAME");
  py::object formula_expression = param(step, "FORMULA_EXPRESSION");
  const bool return_type_given = has_param(step, "FORMULA_RETURN_TYPE");
  py::object formula_return_type = py::str("");
  if (return_type_given)
    formula_return_type = step.attr("get_developer_friendly_type")(param(step, "FORMULA_RETURN_TYPE"));
  if (eng == Eng::RAPIDS_DASK) formula_return_type = row_type_declared(formula_return_type);
  const bool use_fast = has_udf ? false : formula_has_fast(formula_expression);
  // Frames of the lazy engines are worked part by part on whole columns; the rewriting here screens
  // the formula before anything runs, without counting the frame's rows.
  const bool lazy = lazy_engine(eng);
  py::object row_count = py::int_(use_fast && !lazy ? static_cast<Py_ssize_t>(py::len(df)) : -1);
  py::str statement = rewrite_formula(engine, row_count, formula_expression, use_fast, has_udf);
  py::object code = compile_formula(statement);

  if (lazy) {
    // The executor runs the step, given a view of it carrying what is made of the formula here.
    return formula_run_declared(df, eng, step, statement, use_fast, formula_return_type, return_type_given, [&] {
      py::object globals =
          has_udf ? py::object(registered_udfs(all_udf_registration_code)) : py::object(restricted_globals());
      return make_row_function(statement, all_udf_registration_code, code, globals);
    });
  }
  if (use_fast) {
    py::dict locals;
    locals["df"] = eng == Eng::PANDAS ? positional(df) : df;
    locals["WrangleC2"] = ns("WrangleC2");
    py::object value = eval_code(code, restricted_globals(), locals);
    assign(df, new_column_name, value, eng);
    return df;
  }

  py::object globals = has_udf ? py::object(registered_udfs(all_udf_registration_code)) : py::object(restricted_globals());
  py::object row_fn = make_row_function(statement, all_udf_registration_code, code, globals);
  py::object value;
  if (eng == Eng::PANDAS || equals(formula_return_type, py::str(""))) {
    if (eng == Eng::PANDAS) {
      RowPlan plan;
      if (plan_rows(df, screen_formula(statement, has_udf), plan)) value = rows_in_one_loop(df, plan, code, globals);
    }
    if (!value) value = df.attr("apply")(row_fn, py::arg("axis") = 1);
  } else if (eng == Eng::RAPIDS_DASK) {
    py::object dtype = numpy_dtype.get()(formula_return_type);
    value = df.attr("apply")(row_fn, py::arg("axis") = 1, py::arg("meta") = py::make_tuple(new_column_name, dtype));
  } else {
    py::str shown = formatted(engine);
    vmr::raise(PyExc_AttributeError, "Wrong engine %U", shown.ptr());
  }
  assign(df, new_column_name, value, eng);
  return df;
}

// A single value (not a column) as a column of `rows` equal cells labelled 0 .. rows - 1, in the
// column type of the frame's engine.
py::object widened(py::object value, Py_ssize_t rows, Eng eng) {
  if (vmr::is_instance(value, numpy_ndarray.get())) {
    if (py::int_(value.attr("ndim")).cast<int>() != 0) return value;
    value = value.attr("__getitem__")(py::tuple());
  } else if (!truthy(is_scalar.get()(value))) {
    return value;
  }
  return engine_column_of(pandas_series.get()(value, py::arg("index") = pandas_range_index.get()(rows)), eng);
}

py::object instant_eval(py::str formula_statement, py::object df, long long row_no, py::list arr_udf_code) {
  const bool has_udf = py::len(arr_udf_code) > 0;
  py::object engine = ns("WrangleC").attr("get_eng")(df);
  if (row_no != -1) {
    // A frame without positional row access gives the row here, which the preview then reads as
    // any other.
    py::object row = row_brought_here(df, engine_tag(engine), row_no);
    if (row) {
      df = row;
      row_no = 0;
      engine = ns("VMREng").attr("PANDAS");
    }
  }
  py::object globals = restricted_globals();
  py::object registration = py::str("");
  if (has_udf) registration = ns("WrangleC").attr("_get_udf_registration_code")(arr_udf_code);
  const bool use_fast = has_udf ? false : formula_has_fast(formula_statement);
  py::object cut;
  Py_ssize_t rows = static_cast<Py_ssize_t>(py::len(df));
  if (row_no != -1) {
    // The one row, labelled by position: widened single values then line up with it whatever
    // its label in the caller's frame.
    py::slice one(py::int_(row_no), py::int_(row_no + 1), py::none());
    cut = df.attr("iloc")[one].attr("copy")();
    rows = static_cast<Py_ssize_t>(py::len(cut));
    cut.attr("index") = pandas_range_index.get()(rows);
  }
  py::object row_count = py::int_(use_fast ? rows : -1);
  py::str statement = rewrite_formula(engine, row_count, formula_statement, use_fast, has_udf);
  py::object code = compile_formula(statement);
  // The registration code runs only once the formula has passed the screen.
  if (has_udf) globals = registered_udfs(registration);
  if (row_no == -1) {
    py::dict locals;
    locals["WrangleC2"] = ns("WrangleC2");
    py::object value = eval_code(code, globals, locals);
    // Column forms give some single values back as they are; a formula that calls them gives a
    // column of the frame's rows whichever it calls.
    if (use_fast && calls_catalogue(formula_statement)) value = widened(value, rows, engine_tag(engine));
    return value;
  }
  py::object value;
  if (use_fast) {
    py::dict locals;
    locals["df"] = cut;
    locals["WrangleC2"] = ns("WrangleC2");
    value = eval_code(code, restricted_globals(), locals);
  } else {
    value = cut.attr("apply")(make_row_function(statement, registration, code, globals), py::arg("axis") = 1);
  }
  set_column(cut, py::str(kPreviewColumn), value);
  return cut.attr("__getitem__")(py::str(kPreviewColumn)).attr("iloc")[py::int_(0)];
}

}  // namespace

py::object formula_on(py::handle code, py::handle df) {
  py::dict locals;
  locals["df"] = df;
  locals["WrangleC2"] = ns("WrangleC2");
  return eval_code(code, restricted_globals(), locals);
}

py::object formula_column_on(py::handle code, py::handle part) {
  py::dict locals;
  locals["df"] = positional(py::reinterpret_borrow<py::object>(part));
  locals["WrangleC2"] = ns("WrangleC2");
  py::object value = eval_code(code, restricted_globals(), locals);
  if (vmr::is_instance(value, pandas_series.get())) return value;
  if (vmr::has_attr(value, "dtype") && vmr::has_attr(value, "__len__") && PyObject_Length(value.ptr()) == static_cast<Py_ssize_t>(py::len(part)))
    return pandas_series.get()(as_column_values(value), py::arg("index") = part.attr("index"));
  if (PyErr_Occurred()) vmr::discard_ordinary_error();
  return pandas_series.get()(value, py::arg("index") = part.attr("index"));
}

bool formula_reads_positions(py::handle formula) {
  return truthy(rewrite_formula(ns("VMREng").attr("PANDAS"), py::int_(1), formula, true, false)
                    .attr("__contains__")(positions_call(1)));
}

void add_formula_eval_ops(vmr::ClassBuilder& cls) {
  cls.static_method({"_step_run_formula",
                     {{"df", kFrame}, {"step", "Step"}, {"all_udf_registration_code", "str", "''", vmr::Check::text}},
                     kFrame, vmr::typed<step_run_formula>(),
                     "Handler of RUN_FORMULA: evaluates the step's formula on whole columns when every function it "
                     "calls has a column form (and no user-defined function code is given), row by row otherwise, "
                     "and stores the result as the step's new column of the frame, which is returned."})
      .static_method({"instant_eval",
                      {{"formula_statement", "str", nullptr, vmr::Check::text},
                       {"df", kFrame},
                       {"row_no", "int"},
                       {"arr_udf_code", "list"}},
                      nullptr, vmr::typed<instant_eval>(),
                      "The value the formula gives for the row at position `row_no` of the frame (-1: evaluated "
                      "without any row); the frame is not changed."});
}

void add_formula_row_class(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder cls(ctx, "__formula_row__");
  cls.attr("__doc__", py::str("The row function of one formula step: evaluates the compiled formula on the row it is "
                              "given; it travels to worker processes as its expression and registration code."));
  cls.method({"__call__", {{"self"}, {"row"}}, nullptr, vmr::typed<row_call>(),
              "The formula's value for one row."});
  cls.method({"__getstate__", {{"self"}}, "dict", vmr::typed<row_getstate>(),
              "The expression and registration code; the compiled form is made again where it runs."});
  cls.build();
}

}  // namespace wrangle
