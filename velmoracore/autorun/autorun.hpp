// The automation pipeline facade: shared declarations of its source files.
#pragma once

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/py.hpp"

#include <initializer_list>
#include <utility>

namespace autorun {

// What the facade takes from the modules it stands on; looked up on first use.
inline constinit vmr::Import step_class{"velmoracore.steps", "Step"};
inline constinit vmr::Import step_type{"velmoracore.steps", "StepType"};
inline constinit vmr::Import step_param{"velmoracore.steps", "StepParam"};
inline constinit vmr::Import worksheet_class{"velmoracore.sheetmodel", "Worksheet"};
inline constinit vmr::Import manager_class{"velmoracore.sheetdesk", "WorksheetManager"};
inline constinit vmr::Import wrangle_class{"velmoracore.wrangle", "WrangleC"};
inline constinit vmr::Import vmr_eng{"velmoracore.bedrock", "VMREng"};
inline constinit vmr::Import vmr_bedrock{"velmoracore.bedrock", "Bedrock"};
inline constinit vmr::Import log_manager_glbl{"velmoracore.basecfg", "log_manager_glbl"};
inline constinit vmr::Import conn_conf_factory{"velmoracore.msgbase", "ConnConfFactory"};
inline constinit vmr::Import eng_conf_factory{"velmoracore.msgbase", "EngConfFactory"};
inline constinit vmr::Import diskio_conn_conf{"velmoracore.msgbase", "DiskioConnConf"};
inline constinit vmr::Import mask_secret{"velmoracore.msgbase", "mask_secret"};
inline constinit vmr::Import export_data_request{"velmoracore.msgdefs", "ExportDataRequest"};
inline constinit vmr::Import inspect_getsource{"inspect", "getsource"};
inline constinit vmr::Import b64encode{"base64", "b64encode"};
inline constinit vmr::Import os_path_exists{"os.path", "exists"};
inline constinit vmr::Import os_path_dirname{"os.path", "dirname"};
inline constinit vmr::Import os_path_join{"os.path", "join"};

inline py::object kind(const char* name) { return step_type.get().attr(name); }
inline py::object param(const char* name) { return step_param.get().attr(name); }

// The facade's worksheet manager and its worksheet; in node mode before a node is bound the
// manager is None and reaching into it fails with the host's attribute error.
inline py::object manager_of(py::handle self) { return self.attr("sheetdesk"); }
inline py::object worksheet_of(py::handle self) { return manager_of(self).attr("sheetmodel"); }
inline bool using_node(py::handle self) { return vmr::truthy(self.attr("using_node")); }

// A name of this module, looked up at each use so that a test can replace it (sleep, datetime).
py::object module_name(const char* name);

// `value` unpacked into exactly `expected` items, with the host's unpacking errors.
py::tuple unpack_exactly(py::handle value, Py_ssize_t expected);

// core.cpp
py::object run_step(py::handle self, py::handle step, py::handle record_step);
// A step of `kind` with the parameters given in order, run and recorded.
void run_new_step(py::handle self, const char* kind, std::initializer_list<std::pair<const char*, py::handle>> params);
// The frame replays start from: captured when the facade is made and after each local load.
void keep_start_frame(py::handle self);
// Local mode's state: an empty worksheet, a worksheet manager without a node, the local engine.
void work_locally(py::handle self);

// verbs.cpp
// Standard Base64 of a text's UTF-8 bytes, as text: how code and filters travel to a node.
py::str utf8_base64(py::handle text);

// data.cpp
py::object read_conn_conf_json(py::handle conn_conf_file);
void wait_until_sheetmodel_is_free(py::handle self, py::handle timeout_min);
py::object get_df_copy(py::handle self, py::handle timeout_min);

}  // namespace autorun
