/*
 * Exposes the C++ functions of the sheetdesk namespace to Python as one class, WorksheetManager.
 * On import the module body binds the Python classes it relies on, stores the engine table on the
 * module, and then builds the class from a chain of entries, each pairing a Python name and
 * signature with a free function. The functions keep their state in attributes of the Python
 * object, which __init__ sets up, so that must run before the other instance methods. Several
 * functions call each other through Python names, which makes the names in the chain part of the
 * contract between them.
 */
#include "sheetdesk.hpp"
#include "velmoracore/support/interop/classes.hpp"
#include "velmoracore/support/interop/module.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace sheetdesk {

// These declarations repeat the signatures of the definitions, so change both together. A
// differing parameter list declares another overload and fails at link time, while a differing
// return type may go unnoticed. Functions bound below without a line here, such as load_df,
// success and error, are declared by an included header.
void init(py::handle, py::handle, py::handle, py::handle, py::handle, py::handle);
// Takes no handle because it is bound as a static method; init still reaches it through the
// instance, which Python allows.
py::object create_worksheet();
// Bound as a property getter, so Python code reads it without a call.
bool has_others_comment(py::handle self);
void add_comment(py::handle self, py::handle text);
// Bound as _append_latency_activity_log, the name take_worker calls once it has stored a new
// client on the manager.
void append_latency(py::handle self, py::handle sockline);
void update_df(py::handle self, py::handle df);
void update_steps(py::handle self, py::handle new_step_list);
// Bound as "delete", a C++ keyword that could not name the function itself.
void delete_data(py::handle self);
// The handle is the instance that a property getter is given; the definition has no use for it.
py::object current_username(py::handle self);
py::object create_profile(py::handle, py::handle, py::handle, py::handle, py::handle);
// Python knows it as get_code_friendly_sheetmodel_name, so a search for either name alone misses
// half of the uses.
py::str code_friendly_name(py::handle self);
// The way in for every kind of connection. It builds the LOAD step, hands over to one of the three
// loaders below or to load_df, and writes the activity entry. The step is recorded only after
// success, and never for a worksheet file, which brings its own steps.
py::object load(py::handle, py::handle, py::handle, py::handle, py::handle, py::handle);
// Turns most errors into a failed result, but an encoding that is neither None nor a str raises a
// TypeError to the caller. It stores the frame without its step, because load appends the step
// itself.
py::object load_from_local(py::handle, py::handle, py::handle, py::handle);
// Tries a second time only if the tab already had a worker, the request failed and that worker
// does not answer a ping. A failure reported by a live worker is returned as it is.
py::object load_from_node(py::handle, py::handle, py::handle);
// Reads everything before it replaces the manager's worksheet, so a file that cannot be opened
// leaves the present one in place.
py::object load_sheetmodel(py::handle, py::handle);
// Deals with the "~" form of paths, which expand_home turns back into the home folder when
// load_from_local runs. A stored path can thus follow the user to a different home folder.
void replace_home_dir(py::handle self);
// Takes the same arguments as save_sheetmodel; by their entries below, this one writes the file
// and the other also records the outcome in the activity log.
py::object save_sheetmodel_simple(py::handle, py::handle, py::handle);
py::object save_sheetmodel(py::handle, py::handle, py::handle);
// Calls reset_col_view_stat_list through its Python name as its last act, so that entry must keep
// its name.
void reset_steps(py::handle self);
void reset_col_view_stat_list(py::handle self);
void refresh_col_view_stat(py::handle self);
void reorder_col_view_index(py::handle self);
// The handles are self, the step, dpc and record_step, in the order of the entry below.
py::object run_step(py::handle, py::handle, py::handle, py::handle);
py::list get_steps_from_dict(py::handle, py::handle);
// The fourth and fifth handles are reset_steps and record_step, both plain flags; swapping them
// would compile and go unnoticed until run time.
py::list run_step_list(py::handle, py::handle, py::handle, py::handle, py::handle);
py::list get_steps_dict(py::handle self);
// Bound as a static method: the only handle is the list of steps, not an instance.
bool has_node_only_step(py::handle step_list);
py::object upload_model_files(py::handle, py::handle);
py::object node_pre_processing(py::handle, py::handle);
py::object run_step_list_on_node(py::handle, py::handle, py::handle);
// Not a method: the module body calls it and keeps the result as a module attribute.
py::object new_engine_table();
py::object get_col_stats(py::handle, py::handle);
// The last handle is rows_to_return, which has no default in the entry below, so callers must
// state a limit.
py::object get_unique_values(py::handle, py::handle, py::handle);
py::object get_unique_values_count(py::handle, py::handle);
// Static as well; its one handle is the command text, and the tuple pairs the steps with a message
// text.
py::tuple process_dp_commands(py::handle dp_content);
py::object export_to_xl(py::handle, py::handle, py::handle, py::handle, py::handle);
py::object export_to_csv(py::handle, py::handle);
py::object export_to_json(py::handle, py::handle);
py::tuple import_from_xl(py::handle, py::handle);
py::tuple export_to_xl_model(py::handle, py::handle, py::handle, py::handle);

namespace {

// Runs while sheetdesk is being imported, so a missing module or name makes that import fail at
// once instead of at first use. If a module listed here itself imports sheetdesk, it must have
// defined the wanted name before it does so.
void bind_imports(vmr::ModuleContext& ctx) {
  ctx.bind("ntpath", py::module_::import("ntpath"));
  ctx.bind("os", py::module_::import("os"));
  ctx.bind("Path", py::module_::import("pathlib").attr("Path"));
  ctx.bind("uuid4", py::module_::import("uuid").attr("uuid4"));
  // numpy and pandas are bound as whole modules under their usual short names, which the table
  // below cannot express; the annotation "pd.DataFrame" of update_df relies on the same short
  // form.
  ctx.bind("np", py::module_::import("numpy"));
  ctx.bind("pd", py::module_::import("pandas"));
  // One attribute to fetch from a module. `name` serves both as the attribute read and as the name
  // it is bound under, so an entry here cannot rename what it imports.
  struct Imported {
    const char* module;
    const char* name;
  };
  // Entries are imported from top to bottom, and this order decides which module is loaded first.
  // Repeating a module costs little, as Python finds it in sys.modules after the first import.
  static const Imported kImports[] = {
      {"velmoracore.wrangle", "WrangleC"},
      {"velmoracore.steps", "Step"},
      {"velmoracore.steps", "StepParam"},
      {"velmoracore.steps", "StepType"},
      {"velmoracore.basecfg", "log_manager_glbl"},
      {"velmoracore.basecfg", "basecfg_glbl"},
      {"velmoracore.msgbase", "ConnConf"},
      {"velmoracore.msgbase", "DiskioConnConf"},
      {"velmoracore.msgbase", "EngConf"},
      {"velmoracore.msgbase", "InMemoryConnConf"},
      {"velmoracore.msgdefs", "RunStepsRequest"},
      {"velmoracore.msgdefs", "ProfileSheetmodelRequest"},
      {"velmoracore.callhub", "Callhub"},
      {"velmoracore.skyspec", "Fleet"},
      {"velmoracore.fleet", "CloudManager"},
      {"velmoracore.bedrock", "OPResult"},
      {"velmoracore.bedrock", "Err"},
      {"velmoracore.bedrock", "Bedrock"},
      {"velmoracore.diskio", "Diskio"},
      {"velmoracore.diskio", "SheetmodelFile"},
      {"velmoracore.util", "VMRTimer"},
      {"velmoracore.sockline", "WebSocketClient"},
      {"velmoracore.sheetmodel", "Worksheet"},
      {"velmoracore.sheetmodel", "ActivityLog"},
      {"velmoracore.sheetmodel", "ActivityState"},
      {"velmoracore.sheetmodel", "ColStats"},
      {"velmoracore.sheetmodel", "ColViewStat"},
      {"velmoracore.sheetmodel", "SamplingSettings"},
      {"velmoracore.sheetmodel", "ActivityType"},
      {"velmoracore.modelspec", "Modelspec"},
  };
  for (const Imported& entry : kImports) ctx.bind(entry.name, py::module_::import(entry.module).attr(entry.name));
}

using vmr::typed;

// A parameter with neither annotation nor default, shared by the instance methods and property
// getters. Static methods leave it out, and their functions take no self handle.
const vmr::Param kSelf{"self"};

}  // namespace
}  // namespace sheetdesk

// The body runs when Python imports the module, and the text is the module's description. An
// exception thrown in it makes the import fail.
VMR_MODULE(sheetdesk, "Worksheet manager: the worksheet of one data tab, its loading, saving and activity log.",
           ctx) {
  using namespace sheetdesk;
  // Comes first, so a failed import stops the set-up before the engine table is stored or the
  // class is built.
  bind_imports(ctx);
  // The table is created once for this module object, and Python code can reach it under this
  // name.
  ctx.module().attr("__step_engines__") = new_engine_table();
  // Parameters used by several entries are declared once, so their names, annotations and defaults
  // cannot drift apart. The fields are name, annotation and default, the last two written as
  // Python source text: a string default such as "'ALL'" carries its own quotes, a number such as
  // "50000" does not.
  const vmr::Param step_list{"step_list", "List[Step]"};
  const vmr::Param dpc{"dpc", "Optional[WrangleC]", "None"};
  // Without a default, so the three column queries that share it require the argument.
  const vmr::Param col_name{"col_name", "str"};
  // Callers see the keyword dest_conn_conf, not the C++ name. Both save methods use it, while
  // load_sheetmodel has its own source_conn_conf.
  const vmr::Param conn{"dest_conn_conf", "ConnConf"};
  // Saving includes the data unless the caller says otherwise, and both save methods share that
  // default.
  const vmr::Param include_data{"include_data", "bool", "True"};
  // The parameters of each entry must stand in the order of the C++ function's handles: all
  // handles have the same type, so the compiler cannot notice a swap. Renaming needs care too.
  // load calls "_load_from_local" with the keywords load_step, encoding and estimated_row_count,
  // and "_load_from_node" with load_step and pool; a changed name would fail only when that path
  // runs. A nullptr in place of an annotation leaves the parameter or result without one, as for
  // pool.
  vmr::ClassBuilder(ctx, "WorksheetManager")
      .attr("__doc__", py::str("The object behind one data tab: its worksheet and the means to fill, change, save "
                               "and reopen it, locally or through the tab's worker on a node."))
      .method({"__init__",
               {kSelf, {"sheetmodel", "Optional[Worksheet]", "None"}, {"node", "Optional[Fleet]", "None"},
                {"cloud_manager", "Optional[CloudManager]", "None"}, {"running_on_node", nullptr, "False"},
                {"sampling_settings", "Optional[SamplingSettings]", "None"}},
               nullptr, typed<init>(),
               "Takes the worksheet (a new one when none is given) with the given or empty sampling settings, the "
               "node, a Callhub over the cloud manager, a local file reader and a stopwatch."})
      .property("has_others_comment_in_activities",
                {"has_others_comment_in_activities", {kSelf}, "bool", typed<has_others_comment>(),
                 "True when the activity log holds a comment of another user."})
      .static_method({"create_worksheet", {}, "Worksheet", typed<create_worksheet>(), "A new, empty worksheet."})
      .method({"add_sys_log_loading_success", {kSelf, {"success_log_message", "str"}}, nullptr,
               typed<add_sys_log_success>(), "Appends the successful system entry of a finished load."})
      .method({"add_sys_log_success", {kSelf, {"success_log_message", "str"}}, nullptr, typed<add_sys_log_success>(),
               "Appends a successful system entry with the current user's name."})
      .method({"add_sys_log_err", {kSelf, {"err_log_message", "str"}}, nullptr, typed<add_sys_log_err>(),
               "Appends an error system entry with the current user's name."})
      .method({"add_comment", {kSelf, {"comment_text", "str"}}, nullptr, typed<add_comment>(),
               "Appends the current user's comment."})
      .method({"success", {kSelf, {"msg", "Optional[str]", "None"}, {"details", "Optional[str]", "None"}}, "OPResult",
               typed<success>(), "Records a successful system entry and returns a success result."})
      .method({"error", {kSelf, {"msg", "Optional[str]", "None"}, {"details", "Optional[str]", "None"}}, "OPResult",
               typed<error>(), "Records an error system entry and returns an error result."})
      .method({"run_step", {kSelf, {"step", "Step"}, dpc, {"record_step", nullptr, "True"}}, "OPResult",
               typed<run_step>(),
               "Runs one step on the present frame with the local engine, records it and reports the outcome; "
               "what a step that succeeds could not do (values it could not read, columns it left alone) is the "
               "result's details and makes its activity entry a warning."})
      .method({"run_step_list",
               {kSelf, step_list, dpc, {"reset_steps", nullptr, "False"}, {"record_step", nullptr, "True"}},
               "List[OPResult]", typed<run_step_list>(),
               "Runs the steps one by one on the present frame; one result per step."})
      .method({"_upload_model_files", {kSelf, {"model_conf_path", "str"}}, "OPResult", typed<upload_model_files>(),
               "Uploads a model's files into the node's model cache through a worker of the tab's node."})
      .method({"_run_step_list_on_node_pre_processing", {kSelf, step_list}, "OPResult", typed<node_pre_processing>(),
               "Uploads the model files that the list's prediction steps need.", false, vmr::CallStyle::general})
      .method({"run_step_list_on_node", {kSelf, step_list, {"reset_steps", nullptr, "False"}}, "OPResult",
               typed<run_step_list_on_node>(), "Sends the steps to the tab's worker on the node in one request."})
      .static_method({"has_node_only_step", {step_list}, "bool", typed<has_node_only_step>(),
                      "True when a step of the list must run on a worker node."})
      .method({"get_unique_values", {kSelf, col_name, {"rows_to_return", "int"}}, nullptr, typed<get_unique_values>(),
               "The column's distinct values in order of first appearance, at most rows_to_return of them."})
      .method({"get_unique_values_count", {kSelf, col_name}, "int", typed<get_unique_values_count>(),
               "The number of the column's distinct values, missing values not counted."})
      .method({"get_col_stats", {kSelf, col_name}, "Optional[ColStats]", typed<get_col_stats>(),
               "The column's summary and ten-bin histogram, or None when they cannot be made."})
      .method({"load",
               {kSelf, {"conn_conf", "Optional[ConnConf]"}, {"node_eng_conf", "Optional[EngConf]", "None"},
                {"encoding", "Optional[str]", "'utf-8'"}, {"estimated_row_count", nullptr, "0"}, {"pool", nullptr, "True"}},
               "OPResult", typed<load>(),
               "Loads data into the worksheet (in memory, a local file, a worksheet file or through the node) and "
               "records the load."})
      .method({"_load_from_node", {kSelf, {"load_step", "Step"}, {"pool", nullptr, "True"}},
               "OPResult", typed<load_from_node>(),
               "Loads through the tab's worker on the node, taking one first when the tab has none."})
      .method({"_load_from_local",
               {kSelf, {"load_step", "Step"}, {"encoding", "str"}, {"estimated_row_count", "int"}}, "OPResult",
               typed<load_from_local>(), "Reads a local data file (or folder of CSV parts) into the worksheet."})
      .method({"_append_latency_activity_log", {kSelf, {"sockline", "WebSocketClient"}}, nullptr,
               typed<append_latency>(), "Records how fast the tab's new worker answered its first ping."})
      .method({"reset_col_view_stat_list", {kSelf}, nullptr, typed<reset_col_view_stat_list>(),
               "The default column view state: one entry per column of the present frame, in column order."})
      .method({"refresh_col_view_stat", {kSelf}, nullptr, typed<refresh_col_view_stat>(),
               "Brings the column view state in step with the present frame's columns."})
      .method({"reorder_col_view_index", {kSelf}, nullptr, typed<reorder_col_view_index>(),
               "Renumbers the view positions 0 to n-1, keeping the display order."})
      .method({"reset_steps", {kSelf}, nullptr, typed<reset_steps>(),
               "Takes the worksheet back to its loaded data and load steps; a worksheet that kept no loaded data "
               "keeps its present frame."})
      .method({"load_df", {kSelf, {"df"}, {"load_step", "Optional[Step]", "None"}}, nullptr, typed<load_df>(),
               "Stores a freshly loaded frame (and its load step) with the worksheet's busy flag raised."})
      .method({"update_df", {kSelf, {"df", "pd.DataFrame"}}, nullptr, typed<update_df>(),
               "Replaces the worksheet's frame with the busy flag raised.", false, vmr::CallStyle::general})
      .method({"update_steps", {kSelf, {"new_step_list", "List[Step]"}}, nullptr, typed<update_steps>(),
               "Replaces the recorded steps with a copy of the list, with the busy flag raised.", false,
               vmr::CallStyle::general})
      .method({"get_steps_dict", {kSelf}, "List[dict]", typed<get_steps_dict>(),
               "The worksheet's steps in their dictionary form."})
      .method({"get_steps_from_dict", {kSelf, {"step_dict_list", "List[dict]"}}, "List[Step]",
               typed<get_steps_from_dict>(), "Steps rebuilt from their dictionary forms; entries that fail are logged and left out."})
      .method({"export_to_xl",
               {kSelf, {"export_file_path", "str"}, {"sampling_method", "Optional[str]", "'ALL'"},
                {"sample_size", "Optional[int]", "50000"}, {"for_xl_prep", nullptr, "True"}},
               "OPResult", typed<export_to_xl>(),
               "Writes the present data (or a sample of it) to an Excel workbook, plain or for preparation."})
      .method({"export_to_csv", {kSelf, {"file_path", "str"}}, "OPResult", typed<export_to_csv>(),
               "Writes the present data to a CSV file."})
      .method({"export_to_json", {kSelf, {"file_path", "str"}}, "OPResult", typed<export_to_json>(),
               "Writes the present data to a JSON file."})
      .method({"import_from_xl", {kSelf, {"import_file_path", "str"}}, "tuple", typed<import_from_xl>(),
               "Uploads an Excel preparation workbook to the tab's node and returns the command text it derives, "
               "its errors and warnings, and the outcome."})
      .method({"export_to_xl_model",
               {kSelf, {"model_conf_path", "str"}, {"xl_path", "str"}, {"num_rows", "int"}}, "tuple",
               typed<export_to_xl_model>(),
               "Uploads a model's files and asks the node for a model workbook: its path on the node and the outcome."})
      .static_method({"process_dp_commands", {{"dp_content", "str"}}, "Tuple[List[Step], str]",
                      typed<process_dp_commands>(),
                      "The steps of a workbook's command text and one message text with its warnings and the "
                      "lines that could not be used."})
      .method({"create_profile",
               {kSelf, {"sockline", "WebSocketClient"}, {"profile_uuid", "str"}, {"profile_title", "str"},
                {"compare_to_original", nullptr, "False"}},
               "OPResult", typed<create_profile>(), "Asks the worker to profile the tab's data."})
      .method({"_replace_home_dir", {kSelf}, nullptr, typed<replace_home_dir>(),
               "Writes local paths of LOAD and SAVE steps under the home folder in their \"~\" form."})
      .method({"save_sheetmodel", {kSelf, conn, include_data}, "OPResult", typed<save_sheetmodel>(),
               "Saves the worksheet into a worksheet file on the local disk and records the outcome."})
      .method({"save_sheetmodel_simple", {kSelf, conn, include_data}, "OPResult", typed<save_sheetmodel_simple>(),
               "Writes the worksheet file: the worksheet with secure connections and, on request, sampled data."})
      .method({"load_sheetmodel", {kSelf, {"source_conn_conf", "ConnConf"}}, "OPResult", typed<load_sheetmodel>(),
               "Opens a worksheet file in place of the manager's worksheet."})
      .method({"get_code_friendly_sheetmodel_name", {kSelf}, "str", typed<code_friendly_name>(),
               "The tab's name as an identifier: lower-case ASCII letters, digits and \"_\"."})
      .method({"delete", {kSelf}, nullptr, typed<delete_data>(), "Drops the worksheet's data frames."})
      .property("_current_username", {"_current_username", {kSelf}, "str", typed<current_username>(),
                                      "The operating system's login name, read at each use."})
      .build();
}
