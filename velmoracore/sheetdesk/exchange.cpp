// Worksheet exchange: the command text of an Excel preparation workbook turned into steps, the
// Excel, CSV and JSON exports, and the workbook requests to the tab's worker.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "sheetdesk.hpp"

namespace sheetdesk {
namespace {

constinit vmr::Import err_class{"velmoracore.bedrock", "Err"};
constinit vmr::Import vmr_eng{"velmoracore.bedrock", "VMREng"};
constinit vmr::Import os_module{"os"};
constinit vmr::Import ntpath_split{"ntpath", "split"};
constinit vmr::Import uuid4{"uuid", "uuid4"};
constinit vmr::Import tempfile_dir{"tempfile", "TemporaryDirectory"};
constinit vmr::Import shutil_copy{"shutil", "copy2"};  // keeps the file times: an unchanged workbook is not sent again

Py_ssize_t find(py::handle text, const char* what, py::object from = py::none()) {
  return (from.is_none() ? text.attr("find")(what) : text.attr("find")(what, from)).cast<Py_ssize_t>();
}

py::str cut(py::handle text, Py_ssize_t a, std::optional<Py_ssize_t> b = std::nullopt) {
  PyObject* s = b ? PySlice_New(py::int_(a).ptr(), py::int_(*b).ptr(), Py_None)
                  : PySlice_New(py::int_(a).ptr(), Py_None, Py_None);
  if (!s) vmr::rethrow();
  py::object slice = py::reinterpret_steal<py::object>(s);
  return py::reinterpret_borrow<py::str>(text)[slice];
}

py::str remove_all(py::handle text, const char* what) { return text.attr("replace")(what, ""); }

bool starts(py::handle text, const char* prefix) { return vmr::truthy(text.attr("startswith")(prefix)); }

// Formula and filter texts from a workbook meet the formula language's screen here already, so
// a refused one becomes a message of its line instead of a step that could never run.
std::optional<std::string> refused_formula(py::handle expression) {
  py::object wrangle = py::reinterpret_borrow<py::object>(wrangle_class.get());
  if (!py::hasattr(wrangle, "_convert_to_pandas_function")) return std::nullopt;
  std::optional<std::string> reason;
  try {
    wrangle.attr("_convert_to_pandas_function")(vmr_eng.get().attr("PANDAS"), 1, expression, false, true);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_RuntimeError)) reason = py::str(e.value()).cast<std::string>();
    else if (!e.matches(PyExc_Exception)) throw;
    // any other error (an unknown function, say) is the step's own business when it runs
  }
  return reason;
}

}  // namespace

py::tuple process_dp_commands(py::handle dp_content) {
  if (!dp_content.is_none() && !PyUnicode_CheckExact(dp_content.ptr()))
    vmr::raise(PyExc_TypeError, "Argument 'dp_content' has incorrect type (expected str, got %s)",
               Py_TYPE(dp_content.ptr())->tp_name);
  // Joining pass: a raw line that begins with a blank or a tab continues the line before it.
  py::list raw = dp_content.attr("splitlines")();
  std::vector<py::list> logical;  // the trimmed pieces of each logical line
  for (py::handle line : raw) {
    py::str trimmed = line.attr("strip")();
    const bool continues = PyUnicode_GetLength(line.ptr()) > 0 &&
                           (PyUnicode_READ_CHAR(line.ptr(), 0) == ' ' || PyUnicode_READ_CHAR(line.ptr(), 0) == '\t');
    if (continues && !logical.empty()) {
      logical.back().append(trimmed);
    } else {
      py::list pieces;
      pieces.append(trimmed);
      logical.push_back(pieces);
    }
  }
  py::list steps;
  std::vector<py::object> messages;
  py::str empty("");
  long number = 0;
  for (py::list& pieces : logical) {
    ++number;
    py::str L = py::str(empty.attr("join")(pieces)).attr("strip")();
    if (PyUnicode_GetLength(L.ptr()) == 0 || starts(L, "#") || starts(L, "Input_Columns")) continue;
    auto add = [&](const char* kind_name, py::dict params) { steps.append(step_class.get()(kind(kind_name), params)); };
    auto message = [&](py::str text) { messages.push_back(text); };
    if (starts(L, "Rename_Column")) {
      const Py_ssize_t a = find(L, "col[") + 4, b = find(L, "]", py::int_(a));
      const Py_ssize_t c = find(L, "col[", py::int_(b)) + 4, d = find(L, "]", py::int_(c));
      py::dict params;
      params[param("FROM_COLUMN_NAME")] = cut(L, a, b);
      params[param("TO_COLUMN_NAME")] = cut(L, c, d);
      add("RENAME_COLUMN", params);
    } else if (starts(L, "col[")) {
      const Py_ssize_t a = find(L, "col[") + 4, b = find(L, "]", py::int_(a));
      const Py_ssize_t e = find(L, "=", py::int_(b)) + 1;
      py::str expression = cut(L, e).attr("lstrip")();
      if (auto reason = refused_formula(expression)) {
        message(py::str("Could not process line {}: {}\n  {}\n").format(number, L, *reason));
        continue;
      }
      py::dict params;
      params[param("NEW_COLUMN_NAME")] = cut(L, a, b);
      params[param("FORMULA_EXPRESSION")] = expression;
      add("RUN_FORMULA", params);
    } else if (starts(L, "Filter")) {
      py::str rest = remove_all(L, "Filter(");
      py::str expression = cut(rest, 0, -1);
      if (auto reason = refused_formula(expression)) {
        message(py::str("Could not process line {}: {}\n  {}\n").format(number, L, *reason));
        continue;
      }
      py::dict params;
      params[param("FILTER_EXPRESSION")] = expression;
      add("RUN_FILTER", params);
    } else if (starts(L, "Update")) {
      const Py_ssize_t a = find(L, "col[") + 4, b = find(L, "]", py::int_(a));
      const Py_ssize_t quotes = L.attr("count")("\"").cast<Py_ssize_t>();
      if (quotes > 4) {
        message(py::str("Could not process no {}: {}\n  Too many \" characters. Max 4 is supported\n").format(number, L));
        continue;
      }
      Py_ssize_t k = b;
      if (quotes == 4) k = find(L, "\"", py::int_(find(L, "\"") + 1));
      const Py_ssize_t t = find(L, " to ", py::int_(k));
      const Py_ssize_t z = L.attr("rfind")(")").cast<Py_ssize_t>();
      py::dict params;
      params[param("COLUMN_NAME")] = cut(L, a, b);
      params[param("OLD_VALUE")] = remove_all(cut(L, b + 1, t).attr("strip")(), "\"");
      params[param("NEW_VALUE")] = remove_all(cut(L, t + 4, z).attr("strip")(), "\"");
      add("UPDATE_VALUES", params);
    } else if (starts(L, "Reorder_Columns")) {
      py::str reduced = remove_all(remove_all(L, "Reorder_Columns("), ")");
      message(py::str("Reordering of columns as the below will be ignored:\n{}\n").format(reduced));
    } else if (starts(L, "Drop_Column") || starts(L, "Hide_Column")) {
      const bool hide = starts(L, "Hide_Column");
      py::str name = remove_all(remove_all(L, hide ? "Hide_Column(col[" : "Drop_Column(col["), "])");
      py::list columns;
      columns.append(name);
      py::dict params;
      params[param("COLUMN_LIST")] = columns;
      add("DELETE_COLUMNS", params);
      if (hide) message(py::str("Deleting hidden column '{}'. Remove this step if column is needed.\n").format(name));
    } else {
      message(py::str("Could not process line {}: {}\n").format(number, L));
    }
  }
  py::list parts;
  for (auto& m : messages) parts.append(m);
  return py::make_tuple(steps, empty.attr("join")(parts));
}

namespace {

// The type text of a column in the data-type sheet. Nullable integers, floats and booleans are
// named for what they are, dates as dates; other kinds are texts.
const char* type_text(py::handle dtype) {
  std::string t = py::str(dtype).cast<std::string>();
  std::string lower;
  for (char c : t) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower.find("int") != std::string::npos) return "Integer";
  if (lower.find("float") != std::string::npos) return "Float";
  if (lower.find("bool") != std::string::npos) return "Bool";
  if (lower.rfind("datetime", 0) == 0) return "Date";
  return "String";
}

// A cell that holds no value or one not equal to itself (NaN, a missing date).
bool empty_cell(py::handle v) {
  if (v.is_none()) return true;
  if (PyFloat_Check(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
  // A real comparison (RichCompareBool would take identity for equality).
  PyObject* differs = PyObject_RichCompare(v.ptr(), v.ptr(), Py_NE);
  const int truth = differs ? PyObject_IsTrue(differs) : -1;
  Py_XDECREF(differs);
  if (truth < 0) {
    PyErr_Clear();  // pd.NA cannot answer: it is a missing value
    return true;
  }
  return truth == 1;
}

}  // namespace

py::object export_to_xl(py::handle self, py::handle export_file_path, py::handle sampling_method,
                        py::handle sample_size, py::handle for_xl_prep) {
  py::object timer = self.attr("timer");
  py::object workbook, temp_path;
  try {
    timer.attr("start")();
    py::object workbook_class, write_only_cell, dataframe_to_rows;
    try {
      workbook_class = py::module_::import("openpyxl").attr("Workbook");
      write_only_cell = py::module_::import("openpyxl.cell.cell").attr("WriteOnlyCell");
      dataframe_to_rows = py::module_::import("openpyxl.utils.dataframe").attr("dataframe_to_rows");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      py::object error = py::reinterpret_borrow<py::object>(PyExc_SystemError)(
          "Could not import openpyxl. Please try to manually install it", e.value());
      PyErr_SetObject(PyExc_SystemError, error.ptr());
      throw py::error_already_set();
    }
    py::object df = worksheet_of(self).attr("df");
    py::str method = py::str(sampling_method).attr("upper")();
    py::object rows;
    if (method.equal(py::str("TOP"))) rows = df.attr("head")(sample_size);
    else if (method.equal(py::str("RANDOM"))) rows = df.attr("sample")(py::arg("n") = sample_size);
    else if (method.equal(py::str("BOTTOM"))) rows = df.attr("tail")(sample_size);
    else rows = df.attr("copy")();
    rows = rows.attr("reset_index")(py::arg("drop") = true);
    const bool prep = vmr::truthy(for_xl_prep);
    workbook = workbook_class(py::arg("write_only") = true);
    py::object data = workbook.attr("create_sheet")(py::arg("title") = "Data");
    data.attr("freeze_panes") = "A2";
    py::object original, types;
    if (prep) {
      original = workbook.attr("create_sheet")(py::arg("title") = "__Original_Data");
      types = workbook.attr("create_sheet")(py::arg("title") = "__Data_Types");
      original.attr("sheet_state") = "veryHidden";
      types.attr("sheet_state") = "veryHidden";
      data.attr("column_dimensions")["A"].attr("hidden") = true;
      types.attr("append")(py::make_tuple("index", "Integer"));
      py::object dtypes = rows.attr("dtypes");
      for (py::handle label : rows.attr("columns"))
        types.attr("append")(py::make_tuple(label, type_text(dtypes[label])));
    }
    // Texts that read as formulas are written as texts: data never becomes a live formula. A
    // missing value (NaN, a missing date, pd.NA) is an empty cell, as pandas' own export writes it.
    auto as_text_cell = [&](py::handle sheet, py::handle value) -> py::object {
      if (!PyLong_CheckExact(value.ptr()) && !PyUnicode_CheckExact(value.ptr()) && empty_cell(value)) return py::none();
      if (PyUnicode_Check(value.ptr()) && starts(value, "=")) {
        py::object cell = write_only_cell(sheet, py::arg("value") = value);
        cell.attr("data_type") = "s";
        return cell;
      }
      return py::reinterpret_borrow<py::object>(value);
    };
    long written = 0;
    for (py::handle row : dataframe_to_rows(rows, py::arg("index") = prep, py::arg("header") = true)) {
      py::list cells = list_copy(row);
      const Py_ssize_t width = static_cast<Py_ssize_t>(py::len(cells));
      bool all_empty = true;
      for (Py_ssize_t i = 0; i < width && all_empty; ++i) all_empty = empty_cell(PyList_GET_ITEM(cells.ptr(), i));
      // The row of the index name (nothing after renumbering) is not data; data rows all stay.
      if (all_empty && (prep || written == 0)) continue;
      if (prep && written == 0) cells[0] = py::str("index");
      if (prep) {
        py::list plain(width);
        for (Py_ssize_t i = 0; i < width; ++i) {
          py::object v = as_text_cell(original, PyList_GET_ITEM(cells.ptr(), i));
          PyList_SET_ITEM(plain.ptr(), i, v.release().ptr());
        }
        original.attr("append")(plain);
      }
      for (Py_ssize_t i = 0; i < width; ++i) {
        py::handle v = PyList_GET_ITEM(cells.ptr(), i);
        py::object out;
        if (written == 0) {
          out = write_only_cell(data, py::arg("value") = v);
          out.attr("style") = "Pandas";
          if (PyUnicode_Check(v.ptr()) && starts(v, "=")) out.attr("data_type") = "s";
        } else {
          out = as_text_cell(data, v);
        }
        cells[i] = out;
      }
      data.attr("append")(cells);
      ++written;
    }
    if (prep) {
      py::object letter = py::module_::import("openpyxl.utils.cell").attr("get_column_letter")(
          py::len(rows.attr("columns")) + 1);
      data.attr("auto_filter").attr("ref") = py::str("A1:{}{}").format(letter, py::len(rows) + 1);
    }
    temp_path = py::str(export_file_path) + py::str(".tmp");
    workbook.attr("save")(temp_path);
    workbook.attr("close")();
    workbook = py::object();
    if (vmr::truthy(os_path.get().attr("exists")(temp_path))) os_module.get().attr("rename")(temp_path, export_file_path);
    py::str message = py::str("Excel export completed in {} seconds. File: {}").format(timer.attr("seconds_passed")(),
                                                                                      export_file_path);
    return self.attr("success")(message);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    vmr::HandlingScope handling(e);
    py::object details = err_class.get().attr("get_err_traceback")();
    py::str text = py::str("Excel Export Failed failed ({})").format(py::str(e.value()));
    // Nothing half-made stays: the workbook is closed and its temporary file removed.
    if (workbook) vmr::guard_exception([&] { workbook.attr("close")(); }, [](py::error_already_set&) {});
    if (temp_path && vmr::truthy(os_path.get().attr("exists")(temp_path)))
      vmr::guard_exception([&] { os_module.get().attr("remove")(temp_path); }, [](py::error_already_set&) {});
    return self.attr("error")(py::arg("msg") = text, py::arg("details") = details);
  }
}

namespace {

py::object export_text(py::handle self, py::handle file_path, bool json) {
  if (!file_path.is_none() && !PyUnicode_Check(file_path.ptr()))
    vmr::raise(PyExc_TypeError, "Argument 'file_path' has incorrect type (expected str, got %s)",
               Py_TYPE(file_path.ptr())->tp_name);
  const char* done = json ? "Completed saving to json" : "Completed saving to csv";
  const char* failed = json ? "Could not save to json" : "Could not save to csv";
  return vmr::guard_exception(
      [&]() -> py::object {
        self.attr("add_sys_log_success")(py::str(json ? "Saving json to " : "Saving csv to ") + py::str(file_path));
        py::object temp = py::reinterpret_borrow<py::str>(file_path) + py::str(".tmp");
        py::object df = worksheet_of(self).attr("df");
        if (json) {
          // Repeated row labels cannot key the default layout: the rows go by position then.
          if (!vmr::truthy(df.attr("index").attr("is_unique"))) df = df.attr("reset_index")(py::arg("drop") = true);
          df.attr("to_json")(temp);
        } else {
          df.attr("to_csv")(temp, py::arg("index") = false, py::arg("encoding") = "utf-8");
        }
        if (vmr::truthy(os_path.get().attr("exists")(temp))) os_module.get().attr("rename")(temp, file_path);
        logger_of(self).attr("debug")(done);
        return op_result.get()(py::arg("msg") = done, py::arg("success") = true);
      },
      [&](py::error_already_set&) -> py::object {
        logger_of(self).attr("error")(failed, py::arg("exc_info") = true);
        return failure_result(failed);
      });
}

}  // namespace

py::object export_to_csv(py::handle self, py::handle file_path) { return export_text(self, file_path, false); }
py::object export_to_json(py::handle self, py::handle file_path) { return export_text(self, file_path, true); }

py::tuple import_from_xl(py::handle self, py::handle import_file_path) {
  vmr::check_text_arg(import_file_path, "import_file_path");
  if (!vmr::truthy(os_path.get().attr("exists")(import_file_path)))
    vmr::raise(PyExc_FileNotFoundError, "Excel file %U not found", py::str(import_file_path).ptr());
  py::object sockline = self.attr("sockline");
  if (sockline.is_none()) vmr::raise_none(PyExc_AssertionError);
  py::tuple parts = ntpath_split.get()(import_file_path);
  // On the node the workbook is named after this worksheet too, so two tabs importing workbooks
  // of one name from different folders never overwrite each other's file.
  py::str node_name = py::str("{}_{}").format(worksheet_of(self).attr("sheetmodel_uuid"), parts[1]);
  py::object folder = tempfile_dir.get()(py::arg("prefix") = "velmora-xl-");
  py::object tree = folder.attr("__enter__")();
  try {
    py::object staged = os_path.get().attr("join")(tree, node_name);
    shutil_copy.get()(import_file_path, staged);
    py::list paths;
    paths.append(staged);
    self.attr("callhub").attr("upload_files")(py::arg("client_path_list") = paths, py::arg("client_path_to_cut") = tree,
                                              py::arg("node_path") = bedrock_class.get().attr("EXCEL_CACHE_ON_NODE"),
                                              py::arg("sockline") = sockline);
  } catch (...) {
    folder.attr("cleanup")();
    throw;
  }
  folder.attr("cleanup")();
  py::object request = py::module_::import("velmoracore.msgdefs").attr("XLImportRequest")(py::arg("file_name") = node_name);
  py::object reply = self.attr("callhub").attr("get_response")(py::arg("request") = request, py::arg("sockline") = sockline);
  py::object result = reply.attr("op_result");
  if (vmr::truthy(result.attr("success")))
    return py::make_tuple(reply.attr("dp_content"), reply.attr("dp_err_warning"), result);
  return py::make_tuple(py::none(), py::none(), result);
}

py::tuple export_to_xl_model(py::handle self, py::handle model_conf_path, py::handle xl_path, py::handle num_rows) {
  vmr::check_text_arg(model_conf_path, "model_conf_path");
  vmr::check_text_arg(xl_path, "xl_path");
  if (!vmr::truthy(os_path.get().attr("exists")(model_conf_path)))
    vmr::raise(PyExc_FileNotFoundError, "Model conf file %U not found", py::str(model_conf_path).ptr());
  self.attr("_upload_model_files")(model_conf_path);
  py::str base = py::tuple(ntpath_split.get()(xl_path))[1];
  py::str xl_name = py::str("{}_{}.xlsx").format(remove_all(base, ".xlsx"), py::str(uuid4.get()()));
  py::object request = py::module_::import("velmoracore.msgdefs").attr("XLModelRequest")(
      py::arg("model_conf_path") = model_conf_path, py::arg("xl_name") = xl_name, py::arg("num_rows") = num_rows);
  py::object reply =
      self.attr("callhub").attr("get_response")(py::arg("request") = request, py::arg("sockline") = self.attr("sockline"));
  py::object result = reply.attr("op_result");
  if (vmr::truthy(result.attr("success"))) return py::make_tuple(reply.attr("xl_path"), result);
  return py::make_tuple(py::none(), result);
}

}  // namespace sheetdesk
