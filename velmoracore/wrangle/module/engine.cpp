// The engine object, the engine of a frame, step dispatch and the seam of the formula language.
#include <span>
#include <string>
#include <string_view>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/output.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "engine_parts.hpp"
#include "py_names.hpp"
#include "step_engines.hpp"
#include "step_kinds.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {

void init(py::handle self) {
  py::object held = py::reinterpret_borrow<py::object>(self);
  held.attr("arr_f") = py::list();
  held.attr("populate_arr_f")();
  held.attr("arr_udf") = py::list();
  held.attr("arr_udf_code") = py::list();
  held.attr("_arr_non_gui_udf_code") = py::list();
}

py::object get_eng(py::handle df) { return ns("VMREng").attr("get_eng")(df); }

// One VMRFunction per catalogue entry, ordered by function name (a stable sort).
void populate_arr_f(py::handle self) {
  py::list functions = py::reinterpret_borrow<py::object>(self).attr("arr_f");
  functions.attr("clear")();
  py::object catalogue = ns("WrangleC2").attr("arr_fn");
  py::object by_name = py::reinterpret_borrow<py::object>(item_getter.get())(1);
  py::dict sort_kw;
  sort_kw["key"] = by_name;
  py::list ordered = py::reinterpret_borrow<py::object>(builtin_sorted.get())(catalogue, **sort_kw);
  py::object record_class = ns("VMRFunction");
  for (py::handle entry : ordered) functions.append(record_class(entry));
}

// The engine's handler of a step kind: `_step_` and the kind's name in lower case.
std::string handler_of(const StepKind& k) {
  std::string name = std::string("_step_") + k.kind;
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return name;
}

// A pandas frame cut from another (the result of a delete of missing cells, of a filter) remembers
// it, for pandas' warning on writes into a copy of a slice. A step's writes into the frame it is
// given are the step's own, not the user's: while the step runs the frame forgets where it was cut
// from, and remembers it again after, for the user's own writes.
struct CutFrom {
  py::object frame;
  py::object was;
  explicit CutFrom(py::handle df) {
    if (!vmr::is_instance(df, pandas_frame.get())) return;
    py::object held = pandas_cut_from(df);
    if (held.is_none()) return;
    frame = py::reinterpret_borrow<py::object>(df);
    was = held;
    pandas_set_cut_from(frame, py::none());
  }
  // Kept whatever ends the step (an error on its way out stays the step's).
  ~CutFrom() {
    if (frame) pandas_set_cut_from_keeping_error(frame, was);
  }
  CutFrom(const CutFrom&) = delete;
  CutFrom& operator=(const CutFrom&) = delete;
};

// pandas on Spark cannot work on a frame whose column labels repeat (a rename can leave one): its
// own failure there is a bare AssertionError. The step `name` fails as pandas' own step fails on a
// frame of those labels and types (with pandas' kind of error and its text), else with a
// ValueError naming the labels.
void refuse_repeated_labels(py::handle engine, py::handle df, py::handle step, const char* name) {
  py::list labels = spark_column_labels(df);
  py::set seen;
  py::list repeated;
  for (py::handle label : vmr::snapshot(labels)) {  // the labels' own __eq__ and __hash__ run here
    if (seen.contains(label)) {
      if (!repeated.contains(label)) repeated.append(label);
    } else {
      seen.add(label);
    }
  }
  if (repeated.empty()) return;
  py::object pd = vmr::import_module("pandas");
  py::list fields(spark_internal(df).attr("data_fields"));
  py::list columns;
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(fields.size()); ++i) {
    py::dict k;
    k["dtype"] = fields[i].attr("dtype");
    k["name"] = py::int_(i);
    columns.append(pd.attr("Series")(py::list(), **k));
  }
  py::dict along;
  along["axis"] = 1;
  py::object rows = pd.attr("concat")(columns, **along);
  rows.attr("columns") = pd.attr("MultiIndex").attr("from_tuples")(labels);
  if (py::len(labels[0]) == 1) rows.attr("columns") = rows.attr("columns").attr("get_level_values")(0);
  vmr::guard_exception([&] { run_step_with_notes(engine, rows, py::reinterpret_borrow<py::object>(step)); },
                       [&](py::error_already_set& err) {
                         if (!err.matches(PyExc_Exception)) throw;
                         py::str text = text_of(err.value());
                         vmr::raise(err.type().ptr(), "%s: %U", name, text.ptr());
                       });
  py::list shown;
  for (py::handle label : vmr::snapshot(repeated))
    shown.append(py::repr(py::len(label) == 1 ? py::object(label[py::int_(0)]) : py::reinterpret_borrow<py::object>(label)));
  py::str names = py::str(", ").attr("join")(shown);
  vmr::raise(PyExc_ValueError, "%s: pandas on Spark cannot work on a frame whose column labels repeat: %U", name,
             names.ptr());
}

// A step's kind as its failures name it: "HANDLE_MISSING" as "Handle missing".
std::string step_shown(std::string_view kind) {
  std::string shown(kind);
  for (size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] == '_') shown[i] = ' ';
    else if (i > 0 && shown[i] >= 'A' && shown[i] <= 'Z') shown[i] = static_cast<char>(shown[i] - 'A' + 'a');
  }
  return shown;
}

py::object run_step(py::handle self, py::object df, py::object step) {
  py::object kind = step.attr("step_type");
  // Tested on the kind value itself: a step without a kind fails here with the host's own error.
  vmr::check_assert(!truthy(kind.attr("startswith")("NODE_")), "Node steps need to be run in the child class at the Node");
  py::object engine = py::reinterpret_borrow<py::object>(self);
  // (the kinds in the order of their declarations, each with its handler)
  size_t count = 0;
  const StepKind* kinds = step_kinds_table(count);
  for (const StepKind& route : std::span(kinds, count)) {
    if (!route.handled || !equals(step.attr("step_type"), ns("StepType").attr(route.kind))) continue;
    // Handlers are fetched from the object, so a derived engine's own definitions serve it.
    py::object handler = engine.attr(handler_of(route).c_str());
    if (std::string_view(route.kind) == "RUN_FORMULA") {
      py::object registration = py::str("");
      if (has_param(step, "UDF_DEF_CODE_LIST"))
        registration = ns("WrangleC").attr("_get_udf_registration_code")(param(step, "UDF_DEF_CODE_LIST"));
      if (engine_of(df) == Eng::SPARK) refuse_repeated_labels(engine, df, step, "Formula");
      CutFrom quiet(df);
      return run_on_lazy(engine, df, step, [&] { return handler(df, step, registration); });
    }
    CutFrom quiet(df);
    if (engine_of(df) != Eng::SPARK) {
      py::object result = run_on_lazy(engine, df, step, [&] { return handler(df, step); });
      if (std::string_view(route.kind) == "SAVE") return df;
      return result;
    }
    // The steps that pandas on Spark works on a frame whose labels repeat give its answer; the
    // others meet its bare AssertionError there, and fail as the formula does instead.
    py::object result = vmr::guard_exception(
        [&]() -> py::object { return run_on_lazy(engine, df, step, [&] { return handler(df, step); }); },
        [&](py::error_already_set& err) -> py::object {
          if (!err.matches(PyExc_AssertionError)) throw;
          refuse_repeated_labels(engine, df, step, step_shown(route.kind).c_str());
          throw;
        });
    if (std::string_view(route.kind) == "SAVE") return df;
    return result;
  }
  py::str shown = formatted(step.attr("step_type"));
  vmr::raise(PyExc_AttributeError, "Unknown step %U", shown.ptr());
}

// The notes of the step running in this context: a list while run_step_with_notes runs it. A
// context variable, so steps run at the same time on other threads keep their own.
struct NotesState {
  py::object notes;
};

py::handle notes_var() {
  NotesState& s = vmr::module_state<NotesState>();
  if (!s.notes) {
    PyObject* var = PyContextVar_New("velmoracore.wrangle.step_notes", nullptr);
    if (!var) vmr::rethrow();
    s.notes = py::reinterpret_steal<py::object>(var);
  }
  return s.notes;
}

}  // namespace

py::tuple run_step_with_notes(py::handle engine, py::object df, py::object step) {
  py::list notes;
  py::handle var = notes_var();
  PyObject* token = PyContextVar_Set(var.ptr(), notes.ptr());
  if (!token) vmr::rethrow();
  py::object held = py::reinterpret_steal<py::object>(token);
  py::object frame;
  try {
    frame = engine.attr("run_step")(df, step);
  } VMR_PASS_FORCED_UNWIND catch (...) {
    // The step's own error goes on; the collector is gone either way.
    if (PyContextVar_Reset(var.ptr(), held.ptr()) < 0) vmr::discard_ordinary_error();
    throw;
  }
  if (PyContextVar_Reset(var.ptr(), held.ptr()) < 0) vmr::rethrow();
  return py::make_tuple(frame, notes);
}

namespace {

void register_udf_code(py::handle self, py::handle udf) {
  if (!PyCallable_Check(udf.ptr())) vmr::raise(PyExc_AttributeError, "The passed parameter is not a function");
  py::object source = py::reinterpret_borrow<py::object>(inspect_getsource.get())(udf);
  py::list codes = py::reinterpret_borrow<py::object>(self).attr("_arr_non_gui_udf_code");
  codes.append(source);
}

py::object get_registered_udf_code_list(py::handle self) {
  return py::reinterpret_borrow<py::object>(self).attr("_arr_non_gui_udf_code");
}

void reset_registered_udf_code_list(py::handle self) {
  py::reinterpret_borrow<py::object>(self).attr("_arr_non_gui_udf_code") = py::list();
}

void set_column_op(py::handle df, py::handle name, py::handle values) { set_column(df, name, values); }

}  // namespace

void step_note(py::handle text) {
  PyObject* current = nullptr;
  if (PyContextVar_Get(notes_var().ptr(), nullptr, &current) < 0) vmr::rethrow();
  if (!current) return vmr::print(vmr::Stream::out, {text});
  py::object notes = py::reinterpret_steal<py::object>(current);
  if (PyList_Append(notes.ptr(), text.ptr()) < 0) vmr::rethrow();
}

void add_engine_ops(vmr::ClassBuilder& cls) {
  cls.method({"__init__", {{"self"}}, nullptr, vmr::typed<init>(),
              "Builds the engine object: the formula functions of the catalogue in `arr_f`, and empty lists of "
              "user-defined functions and their code."})
      .static_method({"get_eng", {{"df"}}, "VMREng", vmr::typed<get_eng>(),
                      "The engine of a data frame (VMREng.get_eng, looked up at each call)."})
      .method({"populate_arr_f", {{"self"}}, nullptr, vmr::typed<populate_arr_f>(),
               "Refills `arr_f` in place with one VMRFunction per catalogue entry, ordered by function name."})
      .method({"run_step", {{"self"}, {"df", kFrame}, {"step", "Step"}}, kFrame, vmr::typed<run_step>(),
               "Applies one step to the frame through the handler of its kind and returns the frame the step "
               "leaves; node-only kinds are refused, unknown kinds raise AttributeError."})
      .static_method({"run_step_with_notes", {{"engine"}, {"df", kFrame}, {"step", "Step"}}, "Tuple",
                      vmr::typed<run_step_with_notes>(),
                      "`engine.run_step(df, step)` with the notes its handlers make about a step that succeeds "
                      "(values they could not keep, columns they left alone) collected instead of printed: the pair "
                      "of the frame and the list of note texts."})
      .static_method({"_set_column", {{"df", kFrame}, {"name"}, {"values"}}, nullptr, vmr::typed<set_column_op>(),
                      "Gives a column result back to the frame; a pandas Series with other index labels is placed "
                      "by position."});
}

void add_formula_ops(vmr::ClassBuilder& cls) {
  cls.method({"register_udf_code", {{"self"}, {"udf"}}, nullptr, vmr::typed<register_udf_code>(),
              "Keeps the source text of a user-defined function for later formula steps."})
      .method({"get_registered_udf_code_list", {{"self"}}, "list", vmr::typed<get_registered_udf_code_list>(),
               "The list of registered user-defined function sources (the list itself)."})
      .method({"reset_registered_udf_code_list", {{"self"}}, nullptr, vmr::typed<reset_registered_udf_code_list>(),
               "Forgets the registered user-defined function sources."});
}

}  // namespace wrangle
