// The facade's state, its one road for steps, and the recorded steps with the activity log.
#include "autorun.hpp"
#include "velmoracore/support/interop/output.hpp"
#include "velmoracore/support/interop/typed.hpp"

#include <vector>

namespace autorun {

py::object module_name(const char* name) { return vmr::live_attr("velmoracore.autorun", name); }

namespace {

// A new frame object over the same column arrays: O(columns), no data copied. Steps replace whole
// columns of the frame they run on, so the kept frame keeps the data a replay starts from. An
// object without a shallow copy (the facade takes any object) is kept as it is.
py::object shallow_copy(py::handle df) {
  return vmr::guard_exception([&]() -> py::object { return df.attr("copy")(py::arg("deep") = false); },
                              [&](py::error_already_set&) -> py::object { return py::reinterpret_borrow<py::object>(df); });
}

// A new list of the items of `value` (the step list may be any sequence).
py::list list_of(py::handle value) {
  PyObject* copied = PySequence_List(value.ptr());
  if (!copied) vmr::rethrow();
  return py::reinterpret_steal<py::list>(copied);
}

py::object error_text(py::handle result) {
  py::object msg = result.attr("msg");
  py::object details = result.attr("details");
  py::str text = vmr::text_form(msg);
  if (vmr::truthy(details)) return py::str("{}\n{}").format(text, details);
  return text;
}

[[noreturn]] void raise_step_error(py::handle result) {
  py::str text = py::str("Error occurred while running step: {}").format(error_text(result));
  PyErr_SetObject(PyExc_SystemError, text.ptr());
  throw py::error_already_set();
}

bool is_load_step(py::handle step) { return vmr::equal(step.attr("step_type"), kind("LOAD")); }

}  // namespace

void keep_start_frame(py::handle self) {
  self.attr("_DataPipelineInternal__start_df") = shallow_copy(worksheet_of(self).attr("df"));
}

void work_locally(py::handle self) {
  self.attr("using_node") = py::bool_(false);
  py::object worksheet = worksheet_class.get()(py::arg("keep_original_df") = false);
  self.attr("sheetdesk") = manager_class.get()(py::arg("sheetmodel") = worksheet);
  self.attr("_DataPipelineInternal__dpc") = wrangle_class.get()();
}

void init(py::handle self, py::handle df, py::handle logger) {
  self.attr("logger") = vmr::truthy(logger) ? py::reinterpret_borrow<py::object>(logger)
                                            : log_manager_glbl.get().attr("get_logger")();
  self.attr("sheetdesk") = py::none();
  self.attr("active_node_config_dict") = py::none();
  self.attr("create_model_response") = py::none();
  self.attr("_arr_non_gui_udf_code") = py::list();
  if (!df.is_none()) {
    work_locally(self);
    worksheet_of(self).attr("load_df")(py::arg("df") = df);
    keep_start_frame(self);
  } else {
    self.attr("using_node") = py::bool_(true);
  }
}

py::object get_eng(py::handle df) { return vmr_eng.get().attr("get_eng")(df); }

py::object run_step(py::handle self, py::handle step, py::handle record_step) {
  py::object manager = manager_of(self);
  py::object result;
  if (using_node(self)) {
    py::list one;
    one.append(step);
    result = manager.attr("run_step_list_on_node")(py::arg("step_list") = one);
    if (vmr::truthy(result.attr("success")) && vmr::truthy(record_step))
      manager.attr("sheetmodel").attr("step_list").attr("append")(step);
  } else {
    result = manager.attr("run_step")(py::arg("step") = step, py::arg("dpc") = self.attr("_DataPipelineInternal__dpc"),
                                      py::arg("record_step") = record_step);
  }
  if (!vmr::truthy(result.attr("success"))) raise_step_error(result);
  manager.attr("add_sys_log_success")(step.attr("get_friendly_name")());
  return py::none();
}

void run_new_step(py::handle self, const char* kind_name,
                  std::initializer_list<std::pair<const char*, py::handle>> params) {
  py::dict step_params;
  for (const auto& [key, value] : params) step_params[param(key)] = value;
  py::object step = step_class.get()(kind(kind_name), step_params);
  run_step(self, step, py::bool_(true));
}

// ---- recorded steps ---------------------------------------------------------------------------

void show_recorded_steps(py::handle self) {
  py::list steps = list_of(worksheet_of(self).attr("step_list"));
  Py_ssize_t number = 1;
  for (py::handle step : steps) {
    vmr::print(vmr::Stream::out, {py::str("{}) {}").format(number, step.attr("get_friendly_name")())});
    ++number;
  }
}

void delete_recorded_steps(py::handle self, vmr::Rest numbers) {
  py::object worksheet = worksheet_of(self);
  py::list steps = list_of(worksheet.attr("step_list"));
  const Py_ssize_t count = py::len(steps);
  // Every number is checked before any step goes, so a bad one leaves the list as it was.
  std::vector<bool> doomed(static_cast<size_t>(count), false);
  for (py::handle value : numbers.values) {
    PyObject* converted = PyNumber_Long(value.ptr());
    if (!converted) vmr::rethrow();
    py::object number = py::reinterpret_steal<py::object>(converted);
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (n == -1 && !overflow && PyErr_Occurred()) vmr::rethrow();
    if (overflow || !vmr::equal(number, value) || n < 1 || n > count)
      vmr::raise(PyExc_AttributeError, "Step number needs to be between 1 and %zd", count);
    doomed[static_cast<size_t>(n - 1)] = true;
  }
  py::list kept;
  for (Py_ssize_t i = 0; i < count; ++i)
    if (!doomed[static_cast<size_t>(i)]) kept.append(steps[i]);
  worksheet.attr("step_list") = kept;
}

void reset_recorded_steps(py::handle self) {
  py::object manager = manager_of(self);
  manager.attr("sheetmodel") = worksheet_class.get()();
  if (!using_node(self)) keep_start_frame(self);
}

// Replays start from the data the facade started from (or last loaded), never from data the
// steps already changed: locally the kept frame comes back first; a node is asked to go back
// to its loaded data before it runs the list.
void run_recorded_steps(py::handle self) {
  py::list steps = list_of(worksheet_of(self).attr("step_list"));
  if (py::len(steps) == 0) return;
  py::list replayed;
  for (py::handle step : steps) {
    if (is_load_step(step)) replayed = py::list();
    else replayed.append(step);
  }
  py::object manager = manager_of(self);
  if (using_node(self)) {
    py::object result = manager.attr("run_step_list_on_node")(py::arg("step_list") = replayed,
                                                              py::arg("reset_steps") = true);
    if (!vmr::truthy(result.attr("success"))) raise_step_error(result);
    for (py::handle step : replayed) manager.attr("add_sys_log_success")(step.attr("get_friendly_name")());
    return;
  }
  // A step that fails changes nothing itself; the steps replayed before it stay applied.
  worksheet_of(self).attr("df") = shallow_copy(self.attr("_DataPipelineInternal__start_df"));
  for (py::handle step : replayed) run_step(self, step, py::bool_(false));
}

py::object get_sheetmodel_activity_log(py::handle self, py::handle use_markdown) {
  py::object text = worksheet_of(self).attr("get_activity_text")(py::arg("use_markdown") = use_markdown);
  if (!text.is_none() && !PyUnicode_CheckExact(text.ptr()))
    vmr::raise(PyExc_TypeError, "Expected str, got %s", Py_TYPE(text.ptr())->tp_name);
  return text;
}

}  // namespace autorun
