// The DataPipelineInternal class, its table of methods, and what the module takes when it loads.
#include "autorun.hpp"
#include "velmoracore/support/interop/module.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace autorun {

// These declarations let the method table name functions defined in other sources. Parameter types
// must match the definitions exactly: a different list declares another overload, and the link
// then fails for want of its body. Names and defaults that Python sees come from the table, not
// from here.
void init(py::handle self, py::handle df, py::handle logger);
// Takes no self, so its table row is a static method; the same holds for the other declarations
// here without one, apart from build_node_config_dict.
py::object get_eng(py::handle df);
void show_recorded_steps(py::handle self);
// The step numbers arrive together as the rest of the positional arguments, which is why the row
// ends in star_args instead of a named parameter.
void delete_recorded_steps(py::handle self, vmr::Rest numbers);
void reset_recorded_steps(py::handle self);
// After a local load the replay starts from the frame that load kept through keep_start_frame, so
// changing when load keeps it changes what a replay produces.
void run_recorded_steps(py::handle self);
py::object get_sheetmodel_activity_log(py::handle self, py::handle use_markdown);
// The node's steps are taken over even when it answers busy; a failed answer raises before they
// are touched. The wait here is in seconds, and wait_until_sheetmodel_is_free passes 3 on its
// first round and 60 on later ones instead of the table's default.
py::object refresh_node_sheetmodel_state(py::handle self, py::handle wait_for_free_sec);
// Fetches at once, without asking whether the node is busy. get_df_copy is the caller that waits
// first.
py::object get_df_from_node(py::handle self);
// The order is connection, engine, encoding, estimated row count, pool. Despite the name it also
// serves local loads, since it goes through whichever manager the facade holds. load passes false
// for pool, while a direct call from Python gets the table's default of True.
void load_from_node(py::handle, py::handle, py::handle, py::handle, py::handle, py::handle);
// Sends the export request and checks its result but does no waiting; save puts a wait on either
// side of it.
void save_on_node(py::handle self, py::handle conn_conf);
// Exactly one of the two connection arguments may be given. With no node bound, a DISKIO or
// IN_MEMORY connection switches the facade to local work, and if that first load fails the switch
// is undone, so a node can still be bound afterwards.
void load(py::handle self, py::handle conn_conf_file, py::handle conn_conf_json, py::handle engine);
// The time limit applies to each of the two waits separately: with timeout_min=600 the wait before
// the export and the wait after it may each last 600 minutes.
void save(py::handle self, py::handle conn_conf_file, py::handle conn_conf_json, py::handle timeout_min);
// With the table's defaults, 'TOP' and 1000, a local frame of 5000 rows gives a file of 1000 rows
// and a note on the error stream saying so. In node mode a sampling method other than None first
// fetches the node's data into the local worksheet, which may wait for the node.
void save_sheetmodel(py::handle self, py::handle file_path, py::handle sampling_method, py::handle sample_size);
// From here through join, the arguments after self follow the order of the method's table row. All
// have the same type, so the compiler cannot notice two that are swapped; change a declaration,
// its definition and its row together.
void delete_columns(py::handle, py::handle);
void rename_column(py::handle, py::handle, py::handle);
void change_column_type(py::handle, py::handle, py::handle);
void one_hot(py::handle, py::handle, py::handle);
void categorical_map(py::handle, py::handle, py::handle);
void split_column(py::handle, py::handle, py::handle);
// The order is technique, column list, custom value. The row gives none of them a default, so a
// caller passes a custom value even for a technique that deletes.
void handle_missing(py::handle, py::handle, py::handle, py::handle);
// The sort directions are a list beside the column list, and the row makes both required: there is
// no default direction.
void sort_column(py::handle, py::handle, py::handle);
void group_by_column(py::handle, py::handle, py::handle);
// The row declares both the old and the new value as text, whatever the type of the column.
void update_values(py::handle, py::handle, py::handle, py::handle);
void filter(py::handle, py::handle);
void run_formula(py::handle, py::handle, py::handle);
// Only the two key columns are required. The row lets the other arguments default to no
// connection, no right worksheet, a 'Left' join, the suffix '_right' and no summary column.
void join(py::handle, py::handle, py::handle, py::handle, py::handle, py::handle, py::handle, py::handle, py::handle);
py::object get_custom_function_code(py::handle custom_function);
// models.cpp
py::object build_model(py::handle self, py::handle model_conf_file, py::handle model_conf_json, py::handle timeout_min);
// Takes no model argument: what it registers is decided by the reply the latest build_model stored
// on self.
void register_model(py::handle self);
py::object find_model(py::handle self, py::handle model_text);
// The column names come last here and are sent as COLUMN_LIST; the new column's name precedes
// them.
void predict(py::handle self, py::handle mlflow_model_uri, py::handle new_column_name, py::handle column_names);
void register_udf_code(py::handle self, py::handle udf);
// Because the row promises the list itself, a change a script makes to the returned list reaches
// the facade's own registrations.
py::object get_registered_udf_code_list(py::handle self);
void run_custom_code(py::handle self, py::handle custom_function);
// The table name is a required argument with no default, so the query and the name it uses for the
// data are always given together.
void run_custom_sql(py::handle self, py::handle custom_sql, py::handle sql_table_name);
// nodes.cpp
py::object create_auth(py::handle cloud, py::handle access_key_id, py::handle secret_access_key);
// Region and instance type are looked up by cloud first and then by name, both as plain text, and
// neither lookup needs a facade object.
py::object get_region(py::handle cloud, py::handle region_name);
py::object get_instance_type(py::handle cloud, py::handle instance_type_name);
py::object is_local_velmora_svc_active();
// Works from a dictionary alone, so a script can end a node it never connected to;
// terminate_active_node relies on the configuration that connect_to_existing_node was given.
void terminate_node(py::handle active_node_config_dict);
void terminate_active_node(py::handle self);
// Until this has bound a node, a facade in node mode refuses save, and accepts load only for
// connections it can read in this process.
void connect_to_existing_node(py::handle self, py::handle active_node_config_dict);
// Returns a configuration object, whereas setup_node returns a dictionary, the form that
// connect_to_existing_node and terminate_node take.
py::object launch_node(py::handle task_params);
py::object setup_node(py::handle task_params);
// The row makes kill_async optional and False, so a plain call does not ask for the asynchronous
// form.
void kill_worker(py::handle self, py::handle kill_async);
// Not a method: it takes the module context and is called once, while the module is being set up.
void build_node_config_dict(vmr::ModuleContext& ctx);

namespace {

using vmr::Check;
using vmr::typed;

// Shared first parameter of every instance method's row. Static rows leave it out, in step with
// C++ functions that have no self.
const vmr::Param kSelf{"self"};

// The default is written as a Python expression, hence the inner quotes in "'TOP'" as against the
// bare "None". Without a default the parameter is required and annotated str; with one it is
// annotated Optional[str], even where the default is a string. The text check is attached in both
// cases.
vmr::Param text(const char* name, const char* default_value = nullptr) {
  return {name, default_value ? "Optional[str]" : "str", default_value, Check::text};
}

// Each row gives a module, an attribute in it and the name it is bound to here; a null attribute
// binds the module itself, so pandas becomes pd. The other sources ask for datetime, sleep and
// basecfg_glbl by the names in the last column, so renaming those rows means changing the callers.
// Note that datetime is the class, which is why they call now on it directly.
void bind_imports(vmr::ModuleContext& ctx) {
  ctx.bind_imports({
      {"os", nullptr, "os"},
      {"sys", nullptr, "sys"},
      {"datetime", "datetime", "datetime"},
      {"time", "sleep", "sleep"},
      {"typing", "List", "List"},
      {"typing", "Optional", "Optional"},
      {"typing", "cast", "cast"},
      {"pandas", nullptr, "pd"},
      {"velmoracore.msgbase", "ConnConf", "ConnConf"},
      {"velmoracore.msgbase", "EngConf", "EngConf"},
      {"velmoracore.msgbase", "ConnConfFactory", "ConnConfFactory"},
      {"velmoracore.msgbase", "EngConfFactory", "EngConfFactory"},
      {"velmoracore.msgbase", "DiskioConnConf", "DiskioConnConf"},
      {"velmoracore.msgdefs", "ExportDataRequest", "ExportDataRequest"},
      {"velmoracore.msgdefs", "CreateModelRequest", "CreateModelRequest"},
      {"velmoracore.msgdefs", "CreateModelResponse", "CreateModelResponse"},
      {"velmoracore.msgdefs", "RegisterModelRequest", "RegisterModelRequest"},
      {"velmoracore.msgdefs", "ModelConfFactory", "ModelConfFactory"},
      {"velmoracore.msgdefs", "SearchModelsRequest", "SearchModelsRequest"},
      {"velmoracore.msgdefs", "SearchModelsResponse", "SearchModelsResponse"},
      {"velmoracore.msgdefs", "ModelSearchResults", "ModelSearchResults"},
      {"velmoracore.msgdefs", "ModelConfig", "ModelConfig"},
      {"velmoracore.callhub", "Callhub", "Callhub"},
      {"velmoracore.skyspec", "CloudInstanceConfig", "CloudInstanceConfig"},
      {"velmoracore.skyspec", "AWSCloudAuth", "AWSCloudAuth"},
      {"velmoracore.skyspec", "CloudRegionDef", "CloudRegionDef"},
      {"velmoracore.skyspec", "CloudRegions", "CloudRegions"},
      {"velmoracore.skyspec", "CloudInstanceTypeDef", "CloudInstanceTypeDef"},
      {"velmoracore.skyspec", "CloudInstances", "CloudInstances"},
      {"velmoracore.skyspec", "CloudAuth", "CloudAuth"},
      {"velmoracore.skyspec", "LocalTestFleet", "LocalTestFleet"},
      {"velmoracore.skyspec", "ActiveNodeConfig", "ActiveNodeConfig"},
      {"velmoracore.skyspec", "LocalCloudAuth", "LocalCloudAuth"},
      {"velmoracore.basecfg", "log_manager_glbl", "log_manager_glbl"},
      {"velmoracore.basecfg", "basecfg_glbl", "basecfg_glbl"},
      {"velmoracore.bedrock", "VMREng", "VMREng"},
      {"velmoracore.bedrock", "Bedrock", "Bedrock"},
      {"velmoracore.wrangle", "WrangleC", "WrangleC"},
      {"velmoracore.hostfiles", "InstanceFilesManager", "InstanceFilesManager"},
      {"velmoracore.sshkeys", "KeyPairManager", "KeyPairManager"},
      {"velmoracore.tlssessions", "SSLSessionManager", "SSLSessionManager"},
      {"velmoracore.steps", "Step", "Step"},
      {"velmoracore.steps", "StepType", "StepType"},
      {"velmoracore.steps", "StepParam", "StepParam"},
      {"velmoracore.userprefs", "userprefs_glbl", "userprefs_glbl"},
      {"velmoracore.sheetmodel", "Worksheet", "Worksheet"},
      {"velmoracore.sheetdesk", "WorksheetManager", "WorksheetManager"},
      {"velmoracore.skycfg", "SkycfgManager", "SkycfgManager"},
  });
}

// A verb whose one argument may come by keyword too (one-argument methods refuse keywords by
// default).
vmr::FunctionSpec general(vmr::FunctionSpec spec) {
  // The specification was taken by value, so only the returned copy changes; a row has to pass
  // through this call inside the table to accept its argument by keyword.
  spec.style = vmr::CallStyle::general;
  return spec;
}

}  // namespace
}  // namespace autorun

VMR_MODULE(autorun, "Automation pipeline facade: the class behind the scripting interface.", ctx) {
  using namespace autorun;
  bind_imports(ctx);
  build_node_config_dict(ctx);
  // Shared by save, wait_until_sheetmodel_is_free and get_df_copy, and counted in minutes, so the
  // default is ten hours. build_model spells out its own default of 300 minutes, and the 600 of
  // _refresh_node_sheetmodel_state is in seconds.
  const vmr::Param timeout{"timeout_min", nullptr, "600"};
  // Each row joins a Python name, its parameters, an optional return annotation, the C++ function
  // and its help text; parameters must stand in the function's own order. Names beginning with
  // _DataPipelineInternal__ are what Python makes of a double-underscore name used inside the
  // class, so they are spelled out in that form. One-argument verbs meant to take a keyword go
  // through general, and build closes the chain.
  vmr::ClassBuilder(ctx, "DataPipelineInternal")
      .attr("__doc__", py::str("One data set prepared by a script: in process on a data frame, or on a worker node; "
                               "every operation is a recorded step of the facade's worksheet.\n\n"
                               "In process the worksheet holds the script's own DataFrame object, not a copy: "
                               "the steps that change a frame in place (change a column's type, map categories, "
                               "fill missing values of listed columns, update values; one-hot encoding on Dask "
                               "makes its column categorical) change the script's DataFrame too, until a step "
                               "gives the worksheet a new frame (delete, rename, filter, sort...). Hand over a "
                               "copy to keep the original. A step that fails changes nothing, and custom code "
                               "runs on a copy of the frame."))
      .method({"__init__", {kSelf, {"df", "Optional[pd.DataFrame]", "None"}, {"logger", nullptr, "None"}}, nullptr,
               typed<init>(),
               "With a frame: local mode, the frame held in a worksheet and run on the facade's own engine. "
               "Without one: node mode, bound to a worker node later."})
      .static_method(general({"_DataPipelineInternal__create_auth",
                              {text("cloud"), text("access_key_id"), text("secret_access_key")}, "CloudAuth",
                              typed<create_auth>(), "The AWS credentials record of a pair of access keys."}))
      .static_method(general({"_DataPipelineInternal__get_region", {text("cloud"), text("region_name")},
                              "CloudRegionDef", typed<get_region>(),
                              "The region of a cloud by its exact code."}))
      .static_method(general({"_DataPipelineInternal__get_instance_type", {text("cloud"), text("instance_type_name")},
                              "CloudInstanceTypeDef", typed<get_instance_type>(),
                              "The instance type of a cloud by its exact name."}))
      .method({"_refresh_node_sheetmodel_state", {kSelf, {"wait_for_free_sec", nullptr, "600"}}, nullptr,
               typed<refresh_node_sheetmodel_state>(),
               "Asks the node once for its worksheet state, takes over its steps and returns its busy flag."})
      .method({"run_step", {kSelf, {"step", "Step"}, {"record_step", nullptr, "True"}}, nullptr, typed<run_step>(),
               "Runs one step where the facade's mode says, records it when asked and adds the activity entry; "
               "a failed step raises SystemError."})
      .static_method({"get_eng", {{"df"}}, "VMREng", typed<get_eng>(), "The engine of a data frame."})
      .method({"show_recorded_steps", {kSelf}, nullptr, typed<show_recorded_steps>(),
               "Prints the recorded steps, numbered from 1."})
      .method({"delete_recorded_steps", {kSelf, vmr::star_args("step_numbers")}, nullptr,
               typed<delete_recorded_steps>(),
               "Deletes the recorded steps of the given numbers (from 1) once every number is checked."})
      .method({"reset_recorded_steps", {kSelf}, nullptr, typed<reset_recorded_steps>(),
               "Starts over with a new, empty worksheet."})
      .method({"run_recorded_steps", {kSelf}, nullptr, typed<run_recorded_steps>(),
               "Replays the recorded steps from the data the facade started from (or last loaded), recording "
               "nothing again."})
      .method({"save_sheetmodel",
               {kSelf, text("file_path"), text("sampling_method", "'TOP'"), {"sample_size", "Optional[int]", "1000"}},
               nullptr, typed<save_sheetmodel>(),
               "Writes the worksheet, its steps and a sample of its data (the node's data in node mode) to a "
               "worksheet file; a failed write raises SystemError."})
      .method({"get_sheetmodel_activity_log", {kSelf, {"use_markdown", nullptr, "False"}}, "str",
               typed<get_sheetmodel_activity_log>(), "The activity log as text, or as Markdown."})
      .static_method({"is_local_velmora_svc_active", {}, "bool", typed<is_local_velmora_svc_active>(),
                      "Whether the worker node service of the local container answers a ping."})
      .static_method({"terminate_node", {{"active_node_config_dict", "dict"}}, nullptr, typed<terminate_node>(),
                      "Terminates the node of an active node configuration dictionary and deletes its temporary "
                      "key pair; a node the cloud no longer lists is an error and keeps its key pair."})
      .method({"terminate_active_node", {kSelf}, nullptr, typed<terminate_active_node>(),
               "Terminates the node of the configuration given to connect_to_existing_node."})
      .method(general({"connect_to_existing_node", {kSelf, {"active_node_config_dict", "dict"}}, nullptr,
                       typed<connect_to_existing_node>(),
                       "Binds the facade to a node through a new worksheet manager, ending the previous "
                       "manager's worker."}))
      .static_method({"launch_node", {{"task_params", "dict"}}, "ActiveNodeConfig", typed<launch_node>(),
                      "Launches an AWS worker node with fresh TLS material and a temporary key pair and waits "
                      "until it is ready; a failed launch removes what it made."})
      .static_method({"setup_node", {{"task_params", "dict"}}, "dict", typed<setup_node>(),
                      "The active node configuration dictionary of the local container's node when asked for "
                      "and answering, else of a newly launched node."})
      .method({"_load_from_node",
               {kSelf, {"conn_conf", "Optional[ConnConf]"}, {"node_eng_conf", "Optional[EngConf]", "None"},
                text("encoding", "'utf-8'"), {"estimated_row_count", nullptr, "0"}, {"pool", nullptr, "True"}},
               nullptr, typed<load_from_node>(), "Loads through the worksheet manager; a failed load raises SystemError."})
      .method(general({"_save_on_node", {kSelf, {"conn_conf", "ConnConf"}}, nullptr, typed<save_on_node>(),
                       "Asks the node to export its data to the target; a failed export raises SystemError."}))
      .static_method({"_read_conn_conf_json", {text("conn_conf_file")}, "str", typed<read_conn_conf_json>(),
                      "The text of a connection configuration file, found as named or beside the source of a "
                      "calling script."})
      .method({"load", {kSelf, text("conn_conf_file", "None"), text("conn_conf_json", "None"), {"engine", nullptr, "'PANDAS'"}},
               nullptr, typed<load>(),
               "Loads the data a connection configuration (JSON text or a file holding it) names."})
      .method({"save", {kSelf, text("conn_conf_file", "None"), text("conn_conf_json", "None"), timeout},
               nullptr, typed<save>(), "Has the node export its data to a connection configuration's target."})
      .method(general({"delete_columns", {kSelf, {"column_list", "List[str]"}}, nullptr, typed<delete_columns>(),
                       "Drops the listed columns."}))
      .method({"rename_column", {kSelf, text("from_column_name"), text("to_column_name")}, nullptr,
               typed<rename_column>(), "Renames one column."})
      .method({"change_column_type", {kSelf, text("column_name"), text("column_type")}, nullptr,
               typed<change_column_type>(), "Converts a column to Text, Integer, Decimal, Date Time or Boolean."})
      .method(general({"filter", {kSelf, text("filter_expression")}, nullptr, typed<filter>(),
                       "Keeps the rows that match a condition over col[name] references."}))
      .method({"one_hot", {kSelf, text("column_name"), text("column_prefix")}, nullptr, typed<one_hot>(),
               "Adds one indicator column per distinct value of a column."})
      .method({"categorical_map", {kSelf, text("column_name"), text("column_suffix")}, nullptr,
               typed<categorical_map>(), "Adds a column of codes 1, 2, 3... for a column's distinct values."})
      .method({"split_column", {kSelf, text("column_name"), text("split_using")}, nullptr, typed<split_column>(),
               "Splits a text column at a separator into new columns."})
      .method({"handle_missing", {kSelf, text("technique"), {"column_list", "List[str]"}, text("custom_value")},
               nullptr, typed<handle_missing>(), "Deletes or fills missing values."})
      .method({"sort_column", {kSelf, {"column_list", "List[str]"}, {"ascending", "List[bool]"}}, nullptr,
               typed<sort_column>(), "Sorts by the listed columns."})
      .method({"group_by_column", {kSelf, {"columns", "List[str]"}, {"aggregation", "dict"}}, nullptr,
               typed<group_by_column>(), "Groups by columns and aggregates with a column-to-functions map."})
      .method({"update_values", {kSelf, text("column_name"), text("old_value"), text("new_value")}, nullptr,
               typed<update_values>(), "Replaces one value of a column by another."})
      .method({"run_formula", {kSelf, text("new_column_name"), text("formula_expression")}, nullptr,
               typed<run_formula>(), "Adds a column computed by a formula; registered functions are sent along."})
      .method(general({"register_udf_code", {kSelf, {"udf"}}, nullptr, typed<register_udf_code>(),
                       "Keeps a function's source for the formula steps to call."}))
      .method({"get_registered_udf_code_list", {kSelf}, "List[str]", typed<get_registered_udf_code_list>(),
               "The registered function sources (the list itself)."})
      .method(general({"run_custom_code", {kSelf, {"custom_function"}}, nullptr, typed<run_custom_code>(),
                       "Runs a function of the data frame as a recorded step, carried as its source text."}))
      .method({"run_custom_sql", {kSelf, text("custom_sql"), text("sql_table_name")}, nullptr,
               typed<run_custom_sql>(), "Runs an SQL query on the node as a recorded step."})
      .static_method({"_get_custom_function_code", {{"custom_function"}}, "str", typed<get_custom_function_code>(),
                      "The source text of a function."})
      .method({"build_model", {kSelf, text("model_conf_file", "None"), text("model_conf_json", "None"),
                               {"timeout_min", nullptr, "300"}},
               "Optional[ModelConfig]", typed<build_model>(),
               "Builds a model on the node from a model configuration (JSON text or a file holding it), waits "
               "for the build, reports its errors and scores and returns the final model configuration."})
      .method({"register_model", {kSelf}, nullptr, typed<register_model>(),
               "Registers the model of the last completed build in the model-tracking database the build "
               "configured."})
      .method(general({"find_model", {kSelf, text("model_text")}, "Optional[ModelSearchResults]",
                       typed<find_model>(),
                       "Searches the node's model-tracking store with a filter text; a failed search raises "
                       "SystemError."}))
      .method({"predict", {kSelf, text("mlflow_model_uri"), text("new_column_name"), {"column_names", "List[str]"}},
               nullptr, typed<predict>(),
               "Adds a column of a tracked model's predictions over the listed columns, run on the node as a "
               "recorded step."})
      .method({"join",
               {kSelf, text("left_key_col_name"), text("right_key_col_name"), text("conn_conf_file", "None"),
                text("conn_conf_json", "None"), {"right_sheetmodel_name", nullptr, "None"},
                {"join_technique", nullptr, "'Left'"}, {"suffix_for_overlap", nullptr, "'_right'"},
                {"summary_column", nullptr, "False"}},
               nullptr, typed<join>(), "Merges the data a connection configuration names into the current data."})
      .method({"_get_df_from_node", {kSelf}, "pd.DataFrame", typed<get_df_from_node>(),
               "The node worksheet's data frame."})
      .method({"wait_until_sheetmodel_is_free", {kSelf, timeout}, nullptr, typed<wait_until_sheetmodel_is_free>(),
               "In node mode, waits until the node's worksheet is not busy, taking over its steps."})
      .method({"get_df_copy", {kSelf, timeout}, "pd.DataFrame", typed<get_df_copy>(),
               "A copy of the data: fetched from the node once it is free, or copied in process."})
      .method(general({"kill_worker", {kSelf, {"kill_async", nullptr, "False"}}, nullptr, typed<kill_worker>(),
                       "Ends the facade's worker process on its node; failures are logged, never raised."}))
      .build();
}
