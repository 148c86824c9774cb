// Models on the worker node: search and prediction through the model-tracking store, and the
// build with its wait and the registration of what it made.
#include "autorun.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/output.hpp"

namespace autorun {

namespace {

// These imports are constant-initialized, so no Python code runs while the library's static
// objects are set up; the classes are fetched through get() when a function needs them.
constinit vmr::Import create_model_request{"velmoracore.msgdefs", "CreateModelRequest"};
constinit vmr::Import register_model_request{"velmoracore.msgdefs", "RegisterModelRequest"};
constinit vmr::Import search_models_request{"velmoracore.msgdefs", "SearchModelsRequest"};
constinit vmr::Import model_conf_factory{"velmoracore.msgdefs", "ModelConfFactory"};
// Build state is compared with this value by equality, both after the start reply and after each
// successful poll.
constinit vmr::Import model_state_completed{"velmoracore.bedrock", "Bedrock.MODEL_STATE_COMPLETED"};

// The node searches at most this many models, whatever the script wants.
constexpr int kMaxSearchResults = 100;
// The build wait: a pause before every poll, and the failed polls in a row put up with.
constexpr int kPollPauseSec = 20;
// With 3 tolerated, the fourth failed poll in a row raises: the first three see counts 0, 1 and 2
// and go on, the fourth sees 3. At 20 seconds a pause that is about 80 seconds of failures.
constexpr int kToleratedFailedPolls = 3;

// The tracking-store address, read at every call from the configuration (None when unset). It
// can carry a database password: worksheet files mask it (data.cpp).
py::object tracking_uri() { return module_name("basecfg_glbl").attr("mlflow__db_conn_str"); }

// Fits replies of get_response, which wrap their outcome in op_result. What get_op_result returns
// is the outcome itself, so register_model tests its success directly.
bool succeeded(py::handle reply) { return vmr::truthy(reply.attr("op_result").attr("success")); }

// Separate from succeeded(): a status reply can succeed while the build it describes is still
// running.
bool completed(py::handle model_config) {
  return vmr::equal(model_config.attr("state"), model_state_completed.get());
}

// The lead and the messages are joined with nothing between them, so callers end the lead with a
// newline.
[[noreturn]] void raise_with_msgs(PyObject* type, const char* lead, py::handle result) {
  vmr::raise_object(type, py::str(lead) + vmr::text_form(result.attr("msgs")));
}

// The two addressing keywords every model request goes with: the worker that holds the data.
py::object send(py::handle manager, const char* how, py::handle request) {
  // The method named by how decides the shape of the answer: "get_response" gives a reply holding
  // op_result and its own fields, "get_op_result" a bare result.
  return manager.attr("callhub").attr(how)(py::arg("sockline") = manager.attr("sockline"),
                                           py::arg("request") = request);
}

// JSON text wins when both arguments are given, unlike load and save, which refuse the pair. An
// empty text counts as not given, so it falls through to the file.
py::object model_conf_text(py::handle model_conf_file, py::handle model_conf_json) {
  if (!model_conf_json.is_none() && vmr::truthy(model_conf_json))
    return py::reinterpret_borrow<py::object>(model_conf_json);
  if (model_conf_file.is_none() || !vmr::truthy(model_conf_file))
    vmr::raise(PyExc_AttributeError,
               "if model_conf_json parameter is not provided, model_conf_file parameter must be provided");
  // Model files are found the way connection files are: first as named, then beside the source of
  // the calling scripts, from the nearest caller outward.
  return read_conn_conf_json(model_conf_file);
}

// Polls the build of the start reply until it is completed; every reply is kept as the last one.
py::object wait_for_build(py::handle self, py::handle manager, py::object reply, py::handle timeout_min) {
  // One request serves every poll. It carries the configuration the node sent back in its start
  // reply, not the one the script supplied, and status_check tells it apart from a request to
  // build.
  py::object status_request =
      create_model_request.get()(py::arg("model_config") = reply.attr("model_config"), py::arg("status_check") = true);
  int failed_in_a_row = 0;
  py::object started = module_name("datetime").attr("now")();
  for (;;) {
    // The pause comes before the poll, so a build that was not complete at the start is reported
    // 20 seconds later at the earliest.
    module_name("sleep")(py::int_(kPollPauseSec));
    reply = send(manager, "get_response", status_request);
    // Stored before the outcome is examined, so that register_model judges the newest reply even
    // when this function leaves by an exception.
    self.attr("create_model_response") = reply;
    if (!succeeded(reply)) {
      if (failed_in_a_row >= kToleratedFailedPolls)
        raise_with_msgs(PyExc_SystemError, "Could not build model.\n", reply.attr("op_result"));
      ++failed_in_a_row;
      // Skips the time-out check too: a run of failed polls is bounded by its count, not by
      // timeout_min.
      continue;
    }
    // Only consecutive failures count; one good poll restores the full tolerance.
    failed_in_a_row = 0;
    // Tested ahead of the time limit, so a build found complete after the limit has passed is
    // still returned.
    if (completed(reply.attr("model_config"))) return reply;
    py::object elapsed = (module_name("datetime").attr("now")() - started).attr("total_seconds")();
    // The conversion drops the fraction and the comparison is strict, so with timeout_min=300 an
    // elapsed 300.9 minutes becomes 300 and polling goes on; the error comes once 301 whole
    // minutes have passed.
    py::int_ current_min(elapsed / py::int_(60));
    if (vmr::compares(current_min, timeout_min, Py_GT))
      vmr::raise_object(
          PyExc_TimeoutError,
          py::str("AI Model building did not finish in {} minutes. Please do one or more of the following:\n"
                  "- Increase time-out minutes by passing timeout_min=xxx parameter\n"
                  "- Check model log files on Worker Node under ~/models/model_name/date/logs/*.log\n"
                  "- Check model configuration and limit algorithms for complex problems to speed up training\n"
                  "- Check training data to make sure it contains relevant and sufficient data\n")
              .format(current_min));
  }
}

// Build errors are printed, not raised, so a script learns of them from the returned configuration
// as well. Scores are tested against None rather than for truth, so that a score of 0 is still
// shown.
void report_build(py::handle model_config) {
  py::object errors = model_config.attr("errors");
  if (vmr::truthy(errors))
    vmr::print(vmr::Stream::err,
               {py::str("Error occurred while building full-fledged model:\n") + vmr::text_form(errors)});
  py::object excel_errors = model_config.attr("excel_errors");
  if (vmr::truthy(excel_errors))
    vmr::print(vmr::Stream::err, {py::str("Error occurred while building Excel model:\n") + vmr::text_form(excel_errors)});
  py::object score = model_config.attr("score");
  if (!score.is_none()) vmr::print(vmr::Stream::out, {py::str("Model score: "), score});
  py::object excel_score = model_config.attr("excel_score");
  if (!excel_score.is_none()) vmr::print(vmr::Stream::out, {py::str("Excel model score: "), excel_score});
}

}  // namespace

py::object build_model(py::handle self, py::handle model_conf_file, py::handle model_conf_json,
                       py::handle timeout_min) {
  vmr::print(vmr::Stream::out, "Starting to build AI model");
  py::object text = model_conf_text(model_conf_file, model_conf_json);
  // The configuration is read and parsed before the connection is looked at, so a bad one is
  // reported even when no node is connected.
  py::object model_config = model_conf_factory.get().attr("create_or_get")(text);
  py::object manager = manager_of(self);
  if (manager.is_none())
    vmr::raise(PyExc_ConnectionError, "No Worker Node connected. Use connect_to_existing_node and load data first");
  py::object start_request =
      create_model_request.get()(py::arg("model_config") = model_config, py::arg("status_check") = false);
  py::object reply = send(manager, "get_response", start_request);
  // Replaces the reply of any earlier build, even if this start failed; from here on
  // register_model can no longer register the earlier model.
  self.attr("create_model_response") = reply;
  // A failed start raises at once; the tolerance for failures applies to status polls only.
  if (!succeeded(reply)) raise_with_msgs(PyExc_SystemError, "Could not build model.\n", reply.attr("op_result"));
  // A build already complete in the start reply skips the wait and its first pause.
  if (!completed(reply.attr("model_config"))) reply = wait_for_build(self, manager, reply, timeout_min);
  vmr::print(vmr::Stream::out, "AI model build completed");
  py::object final_config = reply.attr("model_config");
  report_build(final_config);
  return final_config;
}

// Works from the reply build_model left on self, and refuses unless it exists, succeeded, carries
// no errors and is complete.
void register_model(py::handle self) {
  py::object reply = self.attr("create_model_response");
  if (reply.is_none())
    vmr::raise(PyExc_SystemError, "Cannot register model. There is no previously built AI model");
  if (!succeeded(reply))
    vmr::raise(PyExc_SystemError, "Cannot register model. The latest AI model build was not successful");
  py::object model_config = reply.attr("model_config");
  if (vmr::truthy(model_config.attr("errors")))
    vmr::raise(PyExc_SystemError, "Cannot register model. The latest AI model build had errors");
  // A build that timed out leaves its last unfinished poll here: its model directory is not a
  // model yet.
  if (!completed(model_config))
    vmr::raise(PyExc_SystemError, "Cannot register model. The latest AI model build did not complete");
  vmr::print(vmr::Stream::out,
             "Registering last built AI model\n(Using mlflow database which was configured during model build)");
  // Only the model directory is sent, as the node named it in its last reply.
  py::object request = register_model_request.get()(py::arg("model_dir") = model_config.attr("model_dir"));
  py::object result = send(manager_of(self), "get_op_result", request);
  // A refused registration is printed to the error stream and does not raise, so the script goes
  // on.
  if (vmr::truthy(result.attr("success")))
    vmr::print(vmr::Stream::out, "AI model registered successfully");
  else
    vmr::print(vmr::Stream::err, {py::str("Could not register AI model.\n") + vmr::text_form(result.attr("msgs"))});
}

// The filter text travels as base64 of its UTF-8 bytes, together with the tracking address in
// force at this call.
py::object find_model(py::handle self, py::handle model_text) {
  py::str filter_b64 = utf8_base64(model_text);
  py::object request = search_models_request.get()(py::arg("mlflow_tracking_uri") = tracking_uri(),
                                                   py::arg("filter_string_b64") = filter_b64,
                                                   py::arg("max_results") = kMaxSearchResults);
  py::object reply = send(manager_of(self), "get_response", request);
  // A failed search must not pass for a search that found nothing.
  if (!succeeded(reply)) raise_with_msgs(PyExc_SystemError, "Could not search models.\n", reply.attr("op_result"));
  return reply.attr("model_search_results");
}

// Unlike the other model calls, which go straight to the node, this one becomes a step; the
// tracking address is read now and stored among the step's parameters.
void predict(py::handle self, py::handle mlflow_model_uri, py::handle new_column_name, py::handle column_names) {
  py::object uri = tracking_uri();
  run_new_step(self, "NODE_PREDICT",
               {{"NODE_MODEL_MLFLOW_TRACKING_URI", uri}, {"NODE_MODEL_MLFLOW_MODEL_URI", mlflow_model_uri},
                {"NEW_COLUMN_NAME", new_column_name}, {"COLUMN_LIST", column_names}});
}

}  // namespace autorun
