// The step verbs: one recorded step per call, for columns, rows, formulas, joins and the
// script's own code.
#include "autorun.hpp"

namespace autorun {

// ---- column verbs -----------------------------------------------------------------------------

void delete_columns(py::handle self, py::handle column_list) {
  run_new_step(self, "DELETE_COLUMNS", {{"COLUMN_LIST", column_list}});
}
void rename_column(py::handle self, py::handle from, py::handle to) {
  run_new_step(self, "RENAME_COLUMN", {{"FROM_COLUMN_NAME", from}, {"TO_COLUMN_NAME", to}});
}
void change_column_type(py::handle self, py::handle column_name, py::handle column_type) {
  run_new_step(self, "CHANGE_COLUMN_TYPE", {{"COLUMN_NAME", column_name}, {"COLUMN_TYPE", column_type}});
}
void one_hot(py::handle self, py::handle column_name, py::handle column_prefix) {
  run_new_step(self, "ONE_HOT", {{"COLUMN_NAME", column_name}, {"COLUMN_PREFIX", column_prefix}});
}
void categorical_map(py::handle self, py::handle column_name, py::handle column_suffix) {
  run_new_step(self, "CATEGORICAL_MAP", {{"COLUMN_NAME", column_name}, {"COLUMN_SUFFIX", column_suffix}});
}
void split_column(py::handle self, py::handle column_name, py::handle split_using) {
  run_new_step(self, "SPLIT_COLUMN", {{"COLUMN_NAME", column_name}, {"SPLIT_USING", split_using}});
}
void handle_missing(py::handle self, py::handle technique, py::handle column_list, py::handle custom_value) {
  run_new_step(self, "HANDLE_MISSING",
               {{"HANDLE_MISSING_TECHNIQUE", technique}, {"COLUMN_LIST", column_list},
                {"HANDLE_MISSING_CUSTOM_VALUE", custom_value}});
}
void sort_column(py::handle self, py::handle column_list, py::handle ascending) {
  run_new_step(self, "SORT", {{"COLUMN_LIST", column_list}, {"ASCENDING_LIST", ascending}});
}
void group_by_column(py::handle self, py::handle columns, py::handle aggregation) {
  vmr::check_dict_arg(aggregation, "aggregation");
  run_new_step(self, "GROUP_BY", {{"COLUMN_LIST", columns}, {"GROUP_BY_AGG_DICT", aggregation}});
}
void update_values(py::handle self, py::handle column_name, py::handle old_value, py::handle new_value) {
  run_new_step(self, "UPDATE_VALUES", {{"COLUMN_NAME", column_name}, {"OLD_VALUE", old_value}, {"NEW_VALUE", new_value}});
}

// ---- filter, formula, join --------------------------------------------------------------------

void filter(py::handle self, py::handle filter_expression) {
  run_new_step(self, "RUN_FILTER", {{"FILTER_EXPRESSION", filter_expression}});
}

void run_formula(py::handle self, py::handle new_column_name, py::handle formula_expression) {
  // The registry itself, not a copy: functions registered later reach a recorded step too.
  py::object registry = self.attr("_arr_non_gui_udf_code");
  run_new_step(self, "RUN_FORMULA",
               {{"NEW_COLUMN_NAME", new_column_name}, {"FORMULA_EXPRESSION", formula_expression},
                {"UDF_DEF_CODE_LIST", registry}});
}

void join(py::handle self, py::handle left_key, py::handle right_key, py::handle conn_conf_file,
          py::handle conn_conf_json, py::handle right_sheetmodel_name, py::handle join_technique,
          py::handle suffix_for_overlap, py::handle summary_column) {
  py::object json = py::reinterpret_borrow<py::object>(conn_conf_json);
  if (json.is_none()) {
    vmr::check_assert(!conn_conf_file.is_none() && vmr::truthy(conn_conf_file),
                      "Either conn_conf_json or conn_conf_file must be provided");
    json = read_conn_conf_json(conn_conf_file);
  }
  py::object conn_conf = conn_conf_factory.get().attr("create_or_get")(json);
  run_new_step(self, "JOIN",
               {{"CONN_CONF", conn_conf}, {"RIGHT_SHEETMODEL_NAME", right_sheetmodel_name},
                {"LEFT_KEY_COLUMN_NAME", left_key}, {"RIGHT_KEY_COLUMN_NAME", right_key},
                {"JOIN_TECHNIQUE", join_technique}, {"JOIN_SUFFIX_FOR_OVERLAP", suffix_for_overlap},
                {"JOIN_SUMMARY_COLUMN", summary_column}});
}

// ---- the script's own code --------------------------------------------------------------------

py::str utf8_base64(py::handle text) {
  PyObject* bytes = PyUnicode_AsUTF8String(text.ptr());
  if (!bytes) vmr::rethrow();
  py::object utf8 = py::reinterpret_steal<py::object>(bytes);
  return py::str(b64encode.get()(utf8).attr("decode")("ascii"));
}

namespace {

// `inspect` is taken when the capture runs, as a script's import would.
py::object getsource(py::handle function) { return vmr::import_module("inspect").attr("getsource")(function); }

}  // namespace

py::object get_custom_function_code(py::handle custom_function) {
  return vmr::guard_exception(
      [&]() -> py::object {
        if (!PyCallable_Check(custom_function.ptr()))
          vmr::raise(PyExc_AttributeError, "Parameter passed as custom code is not a function (not callable)");
        return getsource(custom_function);
      },
      [&](py::error_already_set& e) -> py::object {
        // raise AttributeError(...) from the capture's own error
        py::object error = py::reinterpret_borrow<py::object>(PyExc_AttributeError)("Could not capture custom code");
        error.attr("__cause__") = e.value();
        PyErr_SetObject(PyExc_AttributeError, error.ptr());
        throw py::error_already_set();
      });
}

void register_udf_code(py::handle self, py::handle udf) {
  if (!PyCallable_Check(udf.ptr())) vmr::raise(PyExc_AttributeError, "The passed parameter is not a function");
  py::object source = getsource(udf);
  self.attr("_arr_non_gui_udf_code").attr("append")(source);
}

py::object get_registered_udf_code_list(py::handle self) { return self.attr("_arr_non_gui_udf_code"); }

void run_custom_code(py::handle self, py::handle custom_function) {
  py::object code = get_custom_function_code(custom_function);
  if (!vmr::truthy(code)) return;
  if (using_node(self)) {
    py::str encoded = utf8_base64(code);
    run_new_step(self, "RUN_CODE", {{"CODE_BLOCK", encoded}, {"CODE_BLOCK_IS_ENCODED", py::bool_(true)}});
  } else {
    run_new_step(self, "RUN_CODE", {{"CODE_BLOCK", code}, {"CODE_BLOCK_IS_ENCODED", py::bool_(false)}});
  }
}

void run_custom_sql(py::handle self, py::handle custom_sql, py::handle sql_table_name) {
  py::str encoded = utf8_base64(custom_sql);
  run_new_step(self, "NODE_RUN_SQL", {{"CODE_BLOCK", encoded}, {"TABLE_NAME", sql_table_name}});
}

}  // namespace autorun
