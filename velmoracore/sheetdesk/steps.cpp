// Running steps: one step at a time on the local frame, whole lists locally or on the tab's
// worker, the steps' dictionary forms.
#include "sheetdesk.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "velmoracore/support/interop/logging.hpp"

namespace sheetdesk {
namespace {

// Runs steps on the worksheet and reports each outcome as a result object. run_step_list settles
// on one engine and calls run_step for each step, which swaps in the new frame, records the step
// if asked, and undoes both if a later action fails. run_step_list_on_node leaves the local frame
// alone: it does the pre-processing, then sends the steps' dictionary forms as one request through
// callhub. get_steps_from_dict goes the other way and rebuilds steps from dictionaries.
constinit vmr::Import err_class{"velmoracore.bedrock", "Err"};
constinit vmr::Import run_steps_request{"velmoracore.msgdefs", "RunStepsRequest"};
constinit vmr::Import modelspec_class{"velmoracore.modelspec", "Modelspec"};
constinit vmr::Import weak_key_dictionary{"weakref", "WeakKeyDictionary"};

// One step engine per manager, made on its first step without an engine of the caller's: an
// engine fills the whole formula catalogue when it is made.
py::object engine_for(py::handle self) {
  py::object engines = vmr::this_module().attr("__step_engines__");
  py::object engine = engines.attr("get")(self);
  if (engine.is_none()) {
    engine = wrangle_class.get()();
    // Stored under the manager, so its next call without an engine finds this one instead of
    // filling another catalogue.
    engines[self] = engine;
  }
  return engine;
}

// The attribute values go in without a copy, so the form can share its step_params object with the
// step.
py::dict dict_form(py::handle step) {
  py::dict form;
  form["step_type"] = step.attr("step_type");
  form["step_params"] = step.attr("step_params");
  form["run_on_node"] = step.attr("run_on_node");
  return form;
}

}  // namespace

// Ordinary failures come back as an error result, not as an exception. With record_step false the
// frame still changes, but the step list does not grow.
py::object run_step(py::handle self, py::handle step, py::handle dpc, py::handle record_step) {
  py::object worksheet = worksheet_of(self);
  // These live outside the try block so that the handler can tell how far the step got and what to
  // put back.
  py::object before_df;
  Py_ssize_t steps_before = -1;
  bool replaced = false;
  try {
    py::object engine = dpc.is_none() ? engine_for(self) : py::reinterpret_borrow<py::object>(dpc);
    py::object timer = self.attr("timer");
    timer.attr("start")();
    // Comes before the engine runs: an exception here finds replaced still false, so there is
    // nothing to restore.
    refuse_unkept_table(worksheet, step);
    py::tuple ran = wrangle_class.get().attr("run_step_with_notes")(engine, worksheet.attr("df"), step);
    py::object result_df = ran[0];
    py::list notes = ran[1];
    // Only a reference to the old frame is kept, which is enough because the worksheet is given
    // another frame object below.
    before_df = worksheet.attr("df");
    steps_before = static_cast<Py_ssize_t>(py::len(worksheet.attr("step_list")));
    worksheet.attr("df") = result_df;
    // Set right after the assignment, since from here on a failure in recording, naming or
    // reporting the step has to be undone.
    replaced = true;
    if (vmr::truthy(record_step)) worksheet.attr("step_list").attr("append")(step);
    py::str text = py::str("{} completed in {} seconds").format(step.attr("get_friendly_name")(),
                                                                timer.attr("seconds_passed")());
    if (py::len(notes) == 0) return self.attr("success")(text);
    // What the step could not do (values it could not read, columns it left alone) goes with its
    // outcome: its message, as a load's does, its details and a warning entry in the activity log.
    py::str told = py::str("\n").attr("join")(notes);
    py::object result = warning(self, text, told);
    // Set after warning() has built the result, so the message holds both parts: "Sort completed
    // in 2 seconds" and the note "1 value unread" become "Sort completed in 2 seconds. 1 value
    // unread".
    result.attr("msg") = py::str("{}. {}").format(text, told);
    return result;
  } catch (py::error_already_set& e) {
    if (!vmr::is_ordinary_error(e)) throw;
    if (replaced) {
      // The step did not complete: frame and step list go back to what they were together.
      worksheet.attr("df") = before_df;
      py::object steps = worksheet.attr("step_list");
      // With 5 steps before and 6 now, the slice 5 to 6 removes the new one from the same list
      // object. An unrecorded step leaves the length equal and nothing is cut.
      if (static_cast<Py_ssize_t>(py::len(steps)) > steps_before)
        steps.attr("__delitem__")(py::slice(steps_before, static_cast<Py_ssize_t>(py::len(steps)), 1));
    }
    // get_err_traceback is passed no exception, so it is called while this scope for e is open.
    vmr::HandlingScope handling(e);
    py::object details = err_class.get().attr("get_err_traceback")();
    py::str text = py::str("{} failed ({})").format(step.attr("get_friendly_name")(), failure_text(e.value()));
    return self.attr("error")(py::arg("msg") = text, py::arg("details") = details);
  }
}

// None gives an empty list, while an object that cannot be iterated raises. The result can be
// shorter than the input.
py::list get_steps_from_dict(py::handle self, py::handle step_dict_list) {
  py::list restored;
  if (step_dict_list.is_none()) return restored;
  py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(step_dict_list.ptr()));
  if (!iterator) vmr::rethrow();
  while (true) {
    py::object entry = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
    if (!entry) {
      // PyIter_Next returns null both at the end and on an error; only the error indicator tells
      // them apart. A failing iterator ends the call, unlike a bad entry.
      if (PyErr_Occurred()) vmr::rethrow();
      break;
    }
    // An entry that cannot be restored is left out; an interrupt still stops the whole call.
    vmr::guard_exception([&] { restored.append(step_class.get().attr("create_from_dict")(entry)); },
                         [&](py::error_already_set&) {
                           logger_of(self).attr("error")("Could not load step from dict", py::arg("exc_info") = true);
                         });
  }
  return restored;
}

// A failed step does not stop the list: the later ones run on the frame as the last successful
// step left it.
py::list run_step_list(py::handle self, py::handle step_list, py::handle dpc, py::handle reset, py::handle record_step) {
  py::list results;
  vmr::guard_exception(
      [&] {
        if (vmr::truthy(reset)) self.attr("reset_steps")();
        // One engine serves the whole list when the caller gives none.
        py::object engine = dpc.is_none() ? engine_for(self) : py::reinterpret_borrow<py::object>(dpc);
        // A step that fails after another failed may fail only for that reason: its message says so.
        py::object failed_before = py::none();
        // Walks a copy, because run_step may append to the worksheet's step list; if that very
        // list were passed in, the loop would keep meeting its own additions.
        for (py::handle step : list_copy(step_list)) {
          py::object result = self.attr("run_step")(py::arg("step") = step, py::arg("dpc") = engine,
                                                     py::arg("record_step") = record_step);
          if (vmr::truthy(result.attr("error"))) {
            // Only the first failure is remembered. If A and C fail in the list A, B, C, the
            // message of C ends with "; an earlier step failed: A", even though B succeeded.
            if (failed_before.is_none())
              failed_before = step.attr("get_friendly_name")();
            else if (PyUnicode_Check(py::object(result.attr("msg")).ptr()))
              result.attr("msg") = py::str(result.attr("msg")) + py::str("; an earlier step failed: ") + py::str(failed_before);
          }
          results.append(result);
          // Done after failed steps too, so the view entries match the frame's columns before the
          // next step starts.
          self.attr("refresh_col_view_stat")();
        }
      },
      [&](py::error_already_set& e) {
        vmr::log_told(logger_of(self), "error", py::str("Could not run steps"), true);
        py::object details = err_class.get().attr("get_ex_details")(e.value());
        // Added after the results already gathered, so the caller still sees which steps ran
        // before the list broke off.
        results.append(op_result.get()(py::arg("error") = true, py::arg("msg") = "Could not run steps",
                                       py::arg("details") = details));
      });
  return results;
}

py::list get_steps_dict(py::handle self) {
  py::list forms;
  for (py::handle step : list_copy(worksheet_of(self).attr("step_list"))) forms.append(dict_form(step));
  return forms;
}

bool has_node_only_step(py::handle step_list) {
  return vmr::truthy(wrangle_class.get().attr("has_node_only_step")(step_list));
}

// Success here means that no call raised; what upload_files returns is not looked at.
py::object upload_model_files(py::handle self, py::handle model_conf_path) {
  if (!model_conf_path.is_none() && !PyUnicode_Check(model_conf_path.ptr()))
    vmr::raise(PyExc_TypeError, "Argument 'model_conf_path' has incorrect type (expected str, got %s)",
               Py_TYPE(model_conf_path.ptr())->tp_name);
  py::object spec = modelspec_class.get()(py::arg("model_conf_path") = model_conf_path);
  self.attr("callhub").attr("upload_files")(
      py::arg("client_path_list") = spec.attr("get_model_artifact_list")(),
      py::arg("node_path") = bedrock_class.get().attr("NODE_MODEL_CACHE_PATH"), py::arg("client_path_to_cut") = py::none(),
      py::arg("recursive") = false, py::arg("skip_unmodified_files") = true, py::arg("sockline") = self.attr("sockline"));
  return op_result.get()(py::arg("success") = true);
}

// Steps of other types, and predict steps without a model path among their parameters, upload
// nothing.
py::object node_pre_processing(py::handle self, py::handle step_list) {
  py::object predict = kind("NODE_PREDICT"), conf_path = param("NODE_MODEL_CONF_PATH");
  for (py::handle step : list_copy(step_list)) {
    if (!vmr::equal(step.attr("step_type"), predict)) continue;
    py::object params = step.attr("step_params");
    if (vmr::truthy(params.attr("__contains__")(conf_path))) self.attr("_upload_model_files")(params[conf_path]);
  }
  return op_result.get()(py::arg("success") = true);
}

py::object run_step_list_on_node(py::handle self, py::handle step_list, py::handle reset) {
  // Has to come before the request: an exception here means that no steps are sent.
  self.attr("_run_step_list_on_node_pre_processing")(py::arg("step_list") = step_list);
  py::list forms;
  for (py::handle step : list_copy(step_list)) forms.append(dict_form(step));
  // The reset flag only travels with the request; the local step list is not reset here.
  py::object request = run_steps_request.get()(py::arg("step_dict_list") = forms, py::arg("reset_steps") = reset);
  return self.attr("callhub").attr("get_op_result")(py::arg("sockline") = self.attr("sockline"),
                                                     py::arg("request") = request);
}

// Weak keys mean that an entry in the table does not by itself keep its manager alive.
py::object new_engine_table() { return weak_key_dictionary.get()(); }

}  // namespace sheetdesk
