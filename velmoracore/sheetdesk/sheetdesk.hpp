// The worksheet manager of one data tab: shared declarations of its source files.
#pragma once

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/py.hpp"

namespace sheetdesk {

// What the manager takes from the modules it stands on; looked up on first use.
inline constinit vmr::Import log_manager_glbl{"velmoracore.basecfg", "log_manager_glbl"};
inline constinit vmr::Import basecfg_glbl{"velmoracore.basecfg", "basecfg_glbl"};
inline constinit vmr::Import worksheet_class{"velmoracore.sheetmodel", "Worksheet"};
inline constinit vmr::Import sampling_settings_class{"velmoracore.sheetmodel", "SamplingSettings"};
inline constinit vmr::Import activity_log_class{"velmoracore.sheetmodel", "ActivityLog"};
inline constinit vmr::Import activity_state{"velmoracore.sheetmodel", "ActivityState"};
inline constinit vmr::Import activity_type{"velmoracore.sheetmodel", "ActivityType"};
inline constinit vmr::Import col_view_stat_class{"velmoracore.sheetmodel", "ColViewStat"};
inline constinit vmr::Import callhub_class{"velmoracore.callhub", "Callhub"};
inline constinit vmr::Import diskio_class{"velmoracore.diskio", "Diskio"};
inline constinit vmr::Import sheetmodel_file{"velmoracore.diskio", "SheetmodelFile"};
inline constinit vmr::Import timer_class{"velmoracore.util", "VMRTimer"};
inline constinit vmr::Import op_result{"velmoracore.bedrock", "OPResult"};
inline constinit vmr::Import bedrock_class{"velmoracore.bedrock", "Bedrock"};
inline constinit vmr::Import step_class{"velmoracore.steps", "Step"};
inline constinit vmr::Import step_type{"velmoracore.steps", "StepType"};
inline constinit vmr::Import step_param{"velmoracore.steps", "StepParam"};
inline constinit vmr::Import wrangle_class{"velmoracore.wrangle", "WrangleC"};
inline constinit vmr::Import diskio_conn_conf{"velmoracore.msgbase", "DiskioConnConf"};
inline constinit vmr::Import in_memory_conn_conf{"velmoracore.msgbase", "InMemoryConnConf"};
inline constinit vmr::Import pandas_module{"pandas"};
inline constinit vmr::Import numpy_module{"numpy"};
inline constinit vmr::Import os_path{"os.path"};
inline constinit vmr::Import path_class{"pathlib", "Path"};

inline py::object kind(const char* name) { return step_type.get().attr(name); }
inline py::object param(const char* name) { return step_param.get().attr(name); }
inline bool is_instance(py::handle value, vmr::Import& cls) {
  const int r = PyObject_IsInstance(value.ptr(), cls.get().ptr());
  if (r < 0) vmr::rethrow();
  return r == 1;
}
// New containers with the items of `value` (pybind11's converting constructors would hand back a
// list or dictionary itself, not a copy).
inline py::list list_copy(py::handle value) {
  PyObject* copied = PySequence_List(value.ptr());
  if (!copied) vmr::rethrow();
  return py::reinterpret_steal<py::list>(copied);
}
inline py::dict dict_copy(py::handle value) {
  py::dict copied;
  if (PyDict_Update(copied.ptr(), value.ptr()) < 0) vmr::rethrow();
  return copied;
}
inline py::object worksheet_of(py::handle self) { return self.attr("sheetmodel"); }
inline py::object logger_of(py::handle self) { return self.attr("logger"); }
// The developer switch, read at each use so a test or a developer can turn it on.
inline bool developer_mode() { return vmr::truthy(bedrock_class.get().attr("DEBUG")); }
// An error result that takes in the exception being handled (its class, text and traceback).
inline py::object failure_result(const char* msg) {
  return op_result.get()(py::arg("msg") = py::str(msg), py::arg("exc_info") = true);
}
// The user's home folder as the path library renders it.
inline py::str home_text() { return py::str(path_class.get().attr("home")()); }

// Activity log and results (manager.cpp).
void add_sys_log_success(py::handle self, py::handle text);
void add_sys_log_err(py::handle self, py::handle text);
void add_sys_log_warning(py::handle self, py::handle text);
py::object success(py::handle self, py::handle msg, py::handle details);
py::object error(py::handle self, py::handle msg, py::handle details);
// The text of a failure for a message: the error's own text, or when it has none, the kind and text
// of the first error of its chain that has one, else its kind.
py::str failure_text(py::handle exc);
// A success with something to say: a WARNING entry, and a success result that carries `details`.
py::object warning(py::handle self, py::handle msg, py::handle details);
void load_df(py::handle self, py::handle df, py::handle load_step);

// Home folder forms of saved paths (saving.cpp): `path` with the home folder as its leading
// component replaced by "~", or None when it does not lie under the home folder.
py::object home_to_tilde(py::handle path);

// Column types of a frame as saved beside its CSV text: one dtype text per column, by position.
py::list column_types_of(py::handle df);
// pandas' read_csv of `buffer` with `options`; where `column_types` (as column_types_of gives
// them) names another type than pandas infers, the column is rebuilt from its text in that type.
py::object read_typed_csv(py::handle buffer, py::dict options, py::handle column_types);

// What a worksheet file cannot bring back (leftout.cpp).
// The worksheet record `data` with its step list cut before the first step this version cannot
// restore; `left_out` becomes the record of the steps cut off (None when every step restores).
py::object readable_steps_of(py::handle data, py::handle file_path, py::handle saving_version, py::object& left_out);
// Keeps that record on the opened worksheet, so that a later save knows of the steps.
void keep_left_out(py::handle worksheet, py::handle left_out);
// What an opened worksheet lacks (steps left out, in-memory tables of joins), to follow
// "Worksheet load completed in ... seconds, "; None when it lacks nothing.
py::object reopen_note(py::handle worksheet);
// The refusal of a save over the file whose steps the worksheet left out, or None.
py::object save_refusal(py::handle worksheet, py::handle dest_path);
// The steps a saved file holds: `steps` (the worksheet's, as the file writes them) with the steps
// left out at opening kept where they stood, while the worksheet's steps still begin with those
// it opened with.
py::object file_steps(py::handle worksheet, py::handle steps);
// What a saved file lacks or keeps unrun, in sentences to follow "Completed saving Worksheet. ";
// None when there is nothing to say.
py::object save_note(py::handle worksheet);
// Raises ValueError for a join whose in-memory table did not come back from a worksheet file.
void refuse_unkept_table(py::handle worksheet, py::handle step);

}  // namespace sheetdesk
