// The manager's set-up, the worksheet state under its busy flag, operation results and the
// activity log, naming and profiling.
#include <string>

#include "sheetdesk.hpp"

namespace sheetdesk {
namespace {

// constinit rules out any Python call while the library's statics are set up; the class is reached
// through get() when create_profile runs.
constinit vmr::Import profile_request{"velmoracore.msgdefs", "ProfileSheetmodelRequest"};

// Read afresh at each call, so an entry carries the name current when it is written. The
// _current_username property returns this same value, which lets has_others_comment compare like
// with like.
py::object username() { return basecfg_glbl.get().attr("current_username"); }

// `name` is the parameter name the Python caller sees in the TypeError. None passes, as do
// instances of str subclasses.
void check_text_or_none(py::handle value, const char* name) {
  if (!value.is_none() && !PyUnicode_Check(value.ptr()))
    vmr::raise(PyExc_TypeError, "Argument '%s' has incorrect type (expected str, got %s)", name,
               Py_TYPE(value.ptr())->tp_name);
}

// `state` and `type` are looked up as attributes by name, so a misspelt one raises before anything
// is appended and the log stays as it was.
void append_entry(py::handle self, const char* state, py::handle text, const char* type) {
  py::object entry = activity_log_class.get()(activity_state.get().attr(state), text, activity_type.get().attr(type),
                                              username());
  worksheet_of(self).attr("activity_log_list").attr("append")(entry);
}

// None and empty details both add nothing. With msg "Saved" and details "3 rows" the text is
// "Saved", a line break, then "Details: 3 rows".
py::str entry_text(py::handle msg, py::handle details) {
  py::str text = py::str(msg);
  if (vmr::truthy(details)) text = text + py::str("\nDetails: ") + py::str(details);
  return text;
}

// Runs `change` with the worksheet's busy flag raised; the flag ends as it was found (a flag that
// was already set stays set for whoever set it).
template <typename Change>
void while_busy(py::handle self, Change&& change) {
  // Held for the whole call, so the flag is put back on the same worksheet even if the manager is
  // given another one meanwhile.
  py::object worksheet = worksheet_of(self);
  py::object prev_busy_state = worksheet.attr("busy");
  worksheet.attr("busy") = py::bool_(true);
  try {
    change(worksheet);
  } VMR_PASS_FORCED_UNWIND catch (...) {
    // Only a flag that was down needs putting back, and it gets its former value, not a plain
    // False. In a nested call the inner one finds the flag up and leaves it up for the outer one.
    if (!vmr::truthy(prev_busy_state)) worksheet.attr("busy") = prev_busy_state;
    throw;
  }
  if (!vmr::truthy(prev_busy_state)) worksheet.attr("busy") = prev_busy_state;
}

}  // namespace

// Sets the attributes that the other functions read from `self`. The worksheet has to be in place
// before the sampling settings, which are stored on it and not on the manager.
void init(py::handle self, py::handle sheetmodel, py::handle node, py::handle cloud_manager, py::handle running_on_node,
          py::handle sampling_settings) {
  self.attr("logger") = log_manager_glbl.get().attr("get_logger")();
  self.attr("running_on_node") = running_on_node;
  self.attr("sheetmodel") = sheetmodel;
  // Goes through the Python attribute, so a subclass that overrides create_worksheet supplies its
  // own worksheet here.
  if (sheetmodel.is_none()) self.attr("sheetmodel") = self.attr("create_worksheet")();
  // A worksheet passed in has its sampling settings replaced too: without the argument it gets
  // empty ones.
  worksheet_of(self).attr("sampling_settings") =
      sampling_settings.is_none() ? sampling_settings_class.get().attr("create_empty")()
                                  : py::reinterpret_borrow<py::object>(sampling_settings);
  self.attr("node") = node;
  self.attr("callhub") = callhub_class.get()(cloud_manager);
  // None means that the tab has no worker yet; load_from_node tests for this and takes one first.
  self.attr("sockline") = py::none();
  self.attr("diskio") = diskio_class.get()();
  self.attr("timer") = timer_class.get()();
  self.attr("_save_conn_conf") = py::none();
  self.attr("worker_uuid") = py::none();
  self.attr("tab_name") = py::none();
}

py::object create_worksheet() { return worksheet_class.get()(); }

// A missing or empty log gives False. Otherwise the first comment that does not belong to the
// current user ends the search.
bool has_others_comment(py::handle self) {
  py::object entries = worksheet_of(self).attr("activity_log_list");
  if (entries.is_none() || !vmr::truthy(entries)) return false;
  py::list visited = list_copy(entries);  // a copy: the caller's thread may append meanwhile
  for (py::handle entry : visited) {
    if (!vmr::truthy(entry.attr("is_comment"))) continue;
    if (!vmr::truthy(entry.attr("belongs_to")(self.attr("_current_username")))) return true;
  }
  return false;
}

// Also bound as add_sys_log_loading_success, so both Python methods name success_log_message in a
// type error.
void add_sys_log_success(py::handle self, py::handle text) {
  check_text_or_none(text, "success_log_message");
  append_entry(self, "SUCCESSFUL", text, "SYS_LOG");
}

void add_sys_log_err(py::handle self, py::handle text) {
  check_text_or_none(text, "err_log_message");
  append_entry(self, "ERROR", text, "SYS_LOG");
}

// Called straight from C++, as load does for a noted or shortened load; unlike its siblings it
// does not check the type of the text.
void add_sys_log_warning(py::handle self, py::handle text) { append_entry(self, "WARNING", text, "SYS_LOG"); }

void add_comment(py::handle self, py::handle text) {
  check_text_or_none(text, "comment_text");
  append_entry(self, "SUCCESSFUL", text, "COMMENT");
}

// The log entry joins message and details into one text, while the result keeps them in separate
// fields. Logging goes through the Python method, so an override of it takes effect.
py::object success(py::handle self, py::handle msg, py::handle details) {
  self.attr("add_sys_log_success")(entry_text(msg, details));
  return op_result.get()(py::arg("success") = true, py::arg("msg") = msg, py::arg("details") = details);
}

py::object error(py::handle self, py::handle msg, py::handle details) {
  self.attr("add_sys_log_err")(entry_text(msg, details));
  return op_result.get()(py::arg("error") = true, py::arg("msg") = msg, py::arg("details") = details);
}

// Finds a text to show for an exception: its own, else the first one along its chain, else the
// name of its class. An outer error without text raised from ValueError("bad cell") gives
// "ValueError: bad cell".
py::str failure_text(py::handle exc) {
  // An exception's own __str__ may raise; that counts as having no text, so the search goes on.
  auto text_of = [](py::handle e) -> py::str {
    return vmr::guard_exception([&]() -> py::str { return py::str(e); },
                                [](py::error_already_set&) -> py::str { return py::str(""); });
  };
  auto kind_of = [](py::handle e) -> py::str { return py::str(py::type::handle_of(e).attr("__name__")); };
  py::str text = text_of(exc);
  if (py::len(text) > 0) return text;
  // An error raised over another without a text of its own (the workbook library's row writer
  // does so) is told by the first error of its chain that has one.
  py::object link = py::reinterpret_borrow<py::object>(exc);
  // The limit of 16 links ends the walk on a chain that loops without coming back to `exc`; the
  // test inside catches a loop that does.
  for (int depth = 0; depth < 16; ++depth) {
    py::object next = link.attr("__cause__");
    // An explicit cause is preferred; the context, the error being handled at the time, is used
    // only when there is none.
    if (next.is_none()) next = link.attr("__context__");
    if (next.is_none() || next.is(exc)) break;
    py::str own = text_of(next);
    if (py::len(own) > 0) return py::str("{}: {}").format(kind_of(next), own);
    link = next;
  }
  return kind_of(exc);
}

// The outcome is still a success for the caller; only the activity entry is marked as a warning.
py::object warning(py::handle self, py::handle msg, py::handle details) {
  append_entry(self, "WARNING", entry_text(msg, details), "SYS_LOG");
  return op_result.get()(py::arg("success") = true, py::arg("msg") = msg, py::arg("details") = details);
}

void append_latency(py::handle self, py::handle sockline) {
  py::object seconds = sockline.attr("ping_last_result_sec");
  // Without a positive ping time there is no latency to report, and no entry is written.
  if (!(seconds > py::int_(0))) return;
  const long long msec = py::int_(seconds * py::int_(1000)).cast<long long>();  // cut towards zero
  // Each upper bound belongs to its own class: 30 is "very fast", 31 is "fast", 300 is "slow" and
  // 301 "very slow". A ping of 0.0425 seconds is cut to 42 and reads "fast".
  const char* stat = msec <= 30 ? "very fast" : msec <= 50 ? "fast" : msec <= 100 ? "medium" : msec <= 300 ? "slow"
                                                                                                           : "very slow";
  py::object node = sockline.attr("node");
  // The seconds come from the manager's timer. During a load they count from the start of that
  // load, not from the request for the worker.
  py::str text = py::str("Created a dedicated Worker Node worker for this data tab in {} seconds.\nDNS: {} Instance id: "
                         "{}\nTested network connection quality, API latency is {} milliseconds ({}).")
                     .format(self.attr("timer").attr("seconds_passed")(), node.attr("dns_address"),
                             node.attr("instance_id"), msec, stat);
  self.attr("add_sys_log_success")(text);
}

void load_df(py::handle self, py::handle df, py::handle load_step) {
  while_busy(self, [&](py::object& worksheet) {
    worksheet.attr("load_df")(py::arg("df") = df, py::arg("load_step") = load_step);
  });
}

// None is refused before the flag is touched, so a refused call leaves the worksheet unchanged.
void update_df(py::handle self, py::handle df) {
  if (df.is_none()) vmr::raise(PyExc_AssertionError, "Dataframe to update = None");
  while_busy(self, [&](py::object& worksheet) { worksheet.attr("df") = df; });
}

void update_steps(py::handle self, py::handle new_step_list) {
  while_busy(self, [&](py::object& worksheet) {
    // The copy keeps later changes to the caller's list out of the worksheet.
    worksheet.attr("step_list") = list_copy(new_step_list);
  });
}

// Back to the loaded data and the load steps. The present frame goes only once the copy of the
// loaded data is made; a worksheet that kept no loaded data (made without keeping it, or opened
// from a file saved without it) keeps its frame. Nothing changes before every part is ready.
void reset_steps(py::handle self) {
  py::object worksheet = worksheet_of(self);
  py::list loads;
  for (py::handle step : list_copy(worksheet.attr("step_list")))
    if (vmr::truthy(step_type.get().attr("is_load_step")(step.attr("step_type")))) loads.append(step);
  py::object original = worksheet.attr("original_df");
  const bool kept = !original.is_none() && vmr::truthy(worksheet.attr("keep_original_df"));
  // A copy, so that steps which alter the present frame in place cannot reach the loaded data, and
  // a later reset still finds it whole.
  if (kept) worksheet.attr("df") = original.attr("copy")();
  worksheet.attr("step_list") = loads;
  // Comes last because the view state is built from the columns of the present frame, which may
  // just have been replaced.
  self.attr("reset_col_view_stat_list")();
}

void delete_data(py::handle self) { worksheet_of(self).attr("delete")(); }

py::object current_username(py::handle) { return username(); }

py::object create_profile(py::handle self, py::handle sockline, py::handle profile_uuid, py::handle profile_title,
                          py::handle compare_to_original) {
  check_text_or_none(profile_uuid, "profile_uuid");
  check_text_or_none(profile_title, "profile_title");
  // Any false value is refused, not only None, with an AssertionError. The request then goes over
  // the sockline passed in, not the one stored on the manager.
  if (!vmr::truthy(sockline)) vmr::raise_none(PyExc_AssertionError);
  py::object request = profile_request.get()(py::arg("profile_uuid") = profile_uuid, py::arg("title") = profile_title,
                                             py::arg("compare_to_original") = compare_to_original);
  return self.attr("callhub").attr("get_op_result")(py::arg("request") = request, py::arg("sockline") = sockline);
}

// Blanks become "_", then lower case; only ASCII letters, digits and "_" stay; a leading digit
// gets "_" in front.
py::str code_friendly_name(py::handle self) {
  // The tab name "2024 Sales-Q1" becomes "2024_sales-q1" here; the loop drops the hyphen, and the
  // leading digit then makes it "_2024_salesq1".
  py::str lowered = py::str(self.attr("tab_name")).attr("replace")(" ", "_").attr("lower")();
  std::string kept;
  for (py::handle ch : lowered) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(ch.ptr(), 0);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')
      kept.push_back(static_cast<char>(c));
  }
  // A name with no usable character stays an empty string, so the caller must be ready for one.
  if (!kept.empty() && kept[0] >= '0' && kept[0] <= '9') kept.insert(kept.begin(), '_');
  return py::str(kept);
}

}  // namespace sheetdesk
