// The worksheet data model of module velmoracore.sheetmodel: the worksheet, its saved form, the
// column view state and statistics, the sampling settings and the activity log.
#pragma once

#include "velmoracore/support/interop/classes.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace sheetmodel {

// What the module keeps across calls: the classes it made and the members it compares with.
struct State {
  py::object worksheet_class;
  py::object col_view_stat_class;
  py::object col_stats_class;
  py::object sampling_settings_class;
  py::object activity_type_class;
  py::object activity_state_class;
  py::object activity_log_class;
  py::object state_successful;  // ActivityState.SUCCESSFUL
  py::object state_error;       // ActivityState.ERROR
  py::object type_sys_log;      // ActivityType.SYS_LOG
  py::object type_comment;      // ActivityType.COMMENT
};
State& state();

// The classes and helpers of the modules this one stands on (import cache).
extern vmr::Import step_class;
extern vmr::Import step_type_class;
extern vmr::Import step_param_class;
extern vmr::Import deserializer;      // VmrDeserializer.deserialize
extern vmr::Import vmr_eng;           // VMREng
extern vmr::Import conn_conf_factory; // ConnConfFactory.create_or_get
extern vmr::Import eng_conf_factory;  // EngConfFactory.create_or_get
extern vmr::Import model_conf_factory; // ModelConfFactory.create_or_get
extern vmr::Import mask_secret;       // msgbase.mask_secret

// Small host operations, under the names the module's code uses.
using vmr::contains;
using vmr::equal;
using vmr::set_field;
using vmr::truthy;
inline py::object field(py::handle self, const char* name) { return vmr::get_field(self, name); }
inline py::object item(py::handle container, py::handle key) { return vmr::get_item(container, key); }
// The StepParam / StepType member of that name.
py::object step_param(const char* name);
py::object step_kind(const char* name);
// TypeError for an argument that is neither a dictionary (exactly, when `exact`) nor None.
void check_dict_or_none(py::handle value, const char* name, bool exact);
// VmrDeserializer.deserialize(target, stored, key, **hints).
void restore(py::handle target, py::handle stored, const char* key, py::dict hints = py::dict());

void build_col_view(vmr::ModuleContext& ctx);  // ColViewStat, ColStats
void build_sampling(vmr::ModuleContext& ctx);  // SamplingSettings
void build_activity(vmr::ModuleContext& ctx);  // ActivityType, ActivityState, ActivityLog
void build_worksheet(vmr::ModuleContext& ctx); // Worksheet

// Pieces of Worksheet built in their own files.
py::object make_col_view_stat(py::handle col_name, py::handle view_index);
py::object activity_text(py::handle self, bool use_markdown);
py::object trimmed_for_json(py::handle self);
py::object json_converter(py::handle cls, py::handle o);
py::object worksheet_from_dict(py::handle sheetmodel_dict);

}  // namespace sheetmodel
