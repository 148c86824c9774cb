// Worksheet exchange: the command text of an Excel preparation workbook turned into steps, the
// Excel, CSV and JSON exports, and the workbook requests to the tab's worker.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "sheetdesk.hpp"
#include "velmoracore/support/interop/files.hpp"
#include "velmoracore/support/interop/logging.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace sheetdesk {
namespace {

constinit vmr::Import err_class{"velmoracore.bedrock", "Err"};
constinit vmr::Import vmr_eng{"velmoracore.bedrock", "VMREng"};
constinit vmr::Import ntpath_split{"ntpath", "split"};
constinit vmr::Import uuid4{"uuid", "uuid4"};
constinit vmr::Import tempfile_dir{"tempfile", "TemporaryDirectory"};
constinit vmr::Import shutil_copy{"shutil", "copy2"};  // keeps the file times: an unchanged workbook is not sent again
constinit vmr::Import token_error{"tokenize", "TokenError"};

// The command rules work on code points with the host's text rules (its white space and line
// breaks, find and slicing with negative positions), in C++ over one copy of the text.
using Text = std::u32string;

Text text_of(py::handle s) {
  if (!PyUnicode_Check(s.ptr()))
    vmr::raise(PyExc_TypeError, "expected a text, got %.200s", Py_TYPE(s.ptr())->tp_name);
  const Py_ssize_t n = PyUnicode_GetLength(s.ptr());
  const int kind = PyUnicode_KIND(s.ptr());
  const void* data = PyUnicode_DATA(s.ptr());
  Text t(static_cast<std::size_t>(n), U'\0');
  for (Py_ssize_t i = 0; i < n; ++i) t[static_cast<std::size_t>(i)] = PyUnicode_READ(kind, data, i);
  return t;
}

py::str str_of(const Text& t) {
  PyObject* s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, t.data(), static_cast<Py_ssize_t>(t.size()));
  if (!s) vmr::rethrow();
  return py::reinterpret_steal<py::str>(s);
}

Text ascii(const char* s) {
  Text t;
  for (; *s; ++s) t.push_back(static_cast<char32_t>(static_cast<unsigned char>(*s)));
  return t;
}

bool space(char32_t c) { return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)); }

Text strip(const Text& t, bool right = true) {
  std::size_t a = 0, b = t.size();
  while (a < b && space(t[a])) ++a;
  while (right && b > a && space(t[b - 1])) --b;
  return t.substr(a, b - a);
}

Py_ssize_t normalized(Py_ssize_t at, Py_ssize_t n) {
  if (at < 0) at = std::max<Py_ssize_t>(n + at, 0);
  return std::min(at, n);
}

// str.find(what, from) / str.rfind(what).
Py_ssize_t find(const Text& t, const Text& what, Py_ssize_t from = 0) {
  const auto n = static_cast<Py_ssize_t>(t.size());
  from = from < 0 ? std::max<Py_ssize_t>(n + from, 0) : from;
  if (from > n) return -1;
  const std::size_t at = t.find(what, static_cast<std::size_t>(from));
  return at == Text::npos ? -1 : static_cast<Py_ssize_t>(at);
}
Py_ssize_t rfind(const Text& t, const Text& what) {
  const std::size_t at = t.rfind(what);
  return at == Text::npos ? -1 : static_cast<Py_ssize_t>(at);
}

// t[a:b] (b absent: to the end).
Text cut(const Text& t, Py_ssize_t a, std::optional<Py_ssize_t> b = std::nullopt) {
  const auto n = static_cast<Py_ssize_t>(t.size());
  const Py_ssize_t from = normalized(a, n), to = b ? normalized(*b, n) : n;
  return from < to ? t.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)) : Text();
}

Text remove_all(const Text& t, const Text& what) {
  Text out;
  std::size_t at = 0;
  while (true) {
    const std::size_t hit = t.find(what, at);
    if (hit == Text::npos) break;
    out.append(t, at, hit - at);
    at = hit + what.size();
  }
  out.append(t, at, Text::npos);
  return out;
}

bool starts(const Text& t, const Text& prefix) { return t.compare(0, prefix.size(), prefix) == 0; }
bool starts(py::handle text, const char* prefix) { return vmr::truthy(text.attr("startswith")(prefix)); }

// str.splitlines(): LF, CR, CR LF, VT, FF, FS, GS, RS, NEL, LS, PS.
std::vector<Text> split_lines(const Text& t) {
  std::vector<Text> lines;
  std::size_t start = 0, i = 0;
  while (i < t.size()) {
    const char32_t c = t[i];
    if (Py_UNICODE_ISLINEBREAK(static_cast<Py_UCS4>(c))) {
      lines.push_back(t.substr(start, i - start));
      i += (c == U'\r' && i + 1 < t.size() && t[i + 1] == U'\n') ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < t.size()) lines.push_back(t.substr(start));
  return lines;
}

// Formula texts from a workbook meet the formula language's screen here already, so a refused
// one becomes a message of its line instead of a step that could never run.
std::optional<std::string> refused_formula(py::handle expression) {
  py::object wrangle = py::reinterpret_borrow<py::object>(wrangle_class.get());
  if (!vmr::has_attr(wrangle, "_convert_to_pandas_function")) return std::nullopt;
  std::optional<std::string> reason;
  try {
    wrangle.attr("_convert_to_pandas_function")(vmr_eng.get().attr("PANDAS"), 1, expression, false, true);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_RuntimeError)) reason = py::str(e.value()).cast<std::string>();
    else if (!vmr::is_ordinary_error(e)) throw;
    // any other error (an unknown function, say) is the step's own business when it runs
  }
  return reason;
}

// The names a filter text could use: every run of word characters in it, also in the normal form
// the host's parser gives names.
py::set names_in(py::handle text) {
  const Text t = text_of(text);
  py::set names;
  py::object normalize = py::module_::import("unicodedata").attr("normalize");
  for (std::size_t i = 0; i < t.size();) {
    std::size_t j = i;
    while (j < t.size() && (t[j] == U'_' || Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(t[j])))) ++j;
    if (j == i) {
      ++i;
      continue;
    }
    py::str word = str_of(t.substr(i, j - i));
    names.add(word);
    names.add(normalize("NFKC", word));
    i = j;
  }
  return names;
}

// Filter texts meet the filter language's own screen, the one the filter step applies. The
// frame's columns are known only when the step runs (and it screens again), so here any name
// passes that the language allows for a column. A text that cannot even be read as an
// expression still makes its step, as any malformed line of a known form does.
std::optional<std::string> refused_filter(py::handle expression) {
  py::object wrangle = py::reinterpret_borrow<py::object>(wrangle_class.get());
  std::optional<std::string> reason;
  try {
    py::object query = wrangle.attr("_convert_filter_to_query")(expression, vmr_eng.get().attr("PANDAS"));
    wrangle.attr("_check_filter_query")(query, names_in(query));
  } catch (py::error_already_set& e) {
    if (!vmr::is_ordinary_error(e)) throw;
    if (e.matches(PyExc_ValueError)) {
      py::object unreadable = e.value().attr("__context__");
      const bool syntax = PyObject_IsInstance(unreadable.ptr(), PyExc_SyntaxError) == 1 ||
                          PyObject_IsInstance(unreadable.ptr(), token_error.get().ptr()) == 1;
      if (!syntax) reason = py::str(e.value()).cast<std::string>();
    }
  }
  return reason;
}

}  // namespace

py::tuple process_dp_commands(py::handle dp_content) {
  if (!dp_content.is_none() && !PyUnicode_CheckExact(dp_content.ptr()))
    vmr::raise(PyExc_TypeError, "Argument 'dp_content' has incorrect type (expected str, got %s)",
               Py_TYPE(dp_content.ptr())->tp_name);
  if (dp_content.is_none()) py::object split = dp_content.attr("splitlines");  // None cannot be split: AttributeError
  // Joining pass: a raw line that begins with a blank or a tab continues the line before it.
  std::vector<Text> logical;
  for (const Text& raw : split_lines(text_of(dp_content))) {
    const bool continues = !raw.empty() && (raw[0] == U' ' || raw[0] == U'\t');
    if (continues && !logical.empty()) logical.back() += strip(raw);
    else logical.push_back(strip(raw));
  }
  static const Text kHash = ascii("#"), kInput = ascii("Input_Columns"), kRename = ascii("Rename_Column"),
                    kCol = ascii("col["), kClose = ascii("]"), kEq = ascii("="), kFilter = ascii("Filter"),
                    kFilterOpen = ascii("Filter("), kUpdate = ascii("Update"), kQuote = ascii("\""),
                    kTo = ascii(" to "), kParen = ascii(")"), kReorder = ascii("Reorder_Columns"),
                    kReorderOpen = ascii("Reorder_Columns("), kDrop = ascii("Drop_Column"),
                    kDropOpen = ascii("Drop_Column(col["), kHide = ascii("Hide_Column"),
                    kHideOpen = ascii("Hide_Column(col["), kEnd = ascii("])");
  py::object rename_kind = kind("RENAME_COLUMN"), formula_kind = kind("RUN_FORMULA"), filter_kind = kind("RUN_FILTER"),
             update_kind = kind("UPDATE_VALUES"), delete_kind = kind("DELETE_COLUMNS");
  py::handle make_step = step_class.get();
  const py::object from_p = param("FROM_COLUMN_NAME"), to_p = param("TO_COLUMN_NAME"), new_p = param("NEW_COLUMN_NAME"),
                   formula_p = param("FORMULA_EXPRESSION"), filter_p = param("FILTER_EXPRESSION"),
                   column_p = param("COLUMN_NAME"), old_value_p = param("OLD_VALUE"), new_value_p = param("NEW_VALUE"),
                   list_p = param("COLUMN_LIST");
  py::list steps;
  Text messages;
  long number = 0;
  auto line_message = [&](const Text& L, const Text& extra) {
    messages += ascii(("Could not process line " + std::to_string(number) + ": ").c_str()) + L + U'\n' + extra;
  };
  for (const Text& raw_line : logical) {
    ++number;
    const Text L = strip(raw_line);
    if (L.empty() || starts(L, kHash) || starts(L, kInput)) continue;
    py::dict params;
    if (starts(L, kRename)) {
      const Py_ssize_t a = find(L, kCol) + 4, b = find(L, kClose, a);
      const Py_ssize_t c = find(L, kCol, b) + 4, d = find(L, kClose, c);
      params[from_p] = str_of(cut(L, a, b));
      params[to_p] = str_of(cut(L, c, d));
      steps.append(make_step(rename_kind, params));
    } else if (starts(L, kCol)) {
      const Py_ssize_t a = find(L, kCol) + 4, b = find(L, kClose, a);
      const Py_ssize_t e = find(L, kEq, b) + 1;
      py::str expression = str_of(strip(cut(L, e), false));
      if (auto reason = refused_formula(expression)) {
        line_message(L, ascii("  ") + text_of(py::str(*reason)) + U'\n');
        continue;
      }
      params[new_p] = str_of(cut(L, a, b));
      params[formula_p] = expression;
      steps.append(make_step(formula_kind, params));
    } else if (starts(L, kFilter)) {
      py::str expression = str_of(cut(remove_all(L, kFilterOpen), 0, -1));
      if (auto reason = refused_filter(expression)) {
        line_message(L, ascii("  ") + text_of(py::str(*reason)) + U'\n');
        continue;
      }
      params[filter_p] = expression;
      steps.append(make_step(filter_kind, params));
    } else if (starts(L, kUpdate)) {
      const Py_ssize_t a = find(L, kCol) + 4, b = find(L, kClose, a);
      const auto quotes = std::count(L.begin(), L.end(), U'"');
      if (quotes > 4) {
        messages += ascii(("Could not process no " + std::to_string(number) + ": ").c_str()) + L +
                    ascii("\n  Too many \" characters. Max 4 is supported\n");
        continue;
      }
      Py_ssize_t k = b;
      if (quotes == 4) k = find(L, kQuote, find(L, kQuote) + 1);
      const Py_ssize_t t = find(L, kTo, k), z = rfind(L, kParen);
      params[column_p] = str_of(cut(L, a, b));
      params[old_value_p] = str_of(remove_all(strip(cut(L, b + 1, t)), kQuote));
      params[new_value_p] = str_of(remove_all(strip(cut(L, t + 4, z)), kQuote));
      steps.append(make_step(update_kind, params));
    } else if (starts(L, kReorder)) {
      messages += ascii("Reordering of columns as the below will be ignored:\n") +
                  remove_all(remove_all(L, kReorderOpen), kParen) + U'\n';
    } else if (starts(L, kDrop) || starts(L, kHide)) {
      const bool hide = starts(L, kHide);
      const Text name = remove_all(remove_all(L, hide ? kHideOpen : kDropOpen), kEnd);
      py::list columns;
      columns.append(str_of(name));
      params[list_p] = columns;
      steps.append(make_step(delete_kind, params));
      if (hide) messages += ascii("Deleting hidden column '") + name + ascii("'. Remove this step if column is needed.\n");
    } else {
      line_message(L, Text());
    }
  }
  return py::make_tuple(steps, str_of(messages));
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

// A cell that holds no value or one not equal to itself (NaN, a missing date); `na` is pandas' NA.
bool empty_cell(py::handle v, py::handle na) {
  if (v.is_none() || v.is(na)) return true;
  if (PyFloat_Check(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
  // A real comparison (RichCompareBool would take identity for equality).
  PyObject* differs = PyObject_RichCompare(v.ptr(), v.ptr(), Py_NE);
  const int truth = differs ? PyObject_IsTrue(differs) : -1;
  Py_XDECREF(differs);
  if (truth < 0) {
    vmr::discard_ordinary_error();  // a value that cannot answer (an array) is there all the same
    return false;
  }
  return truth == 1;
}

}  // namespace

py::object export_to_xl(py::handle self, py::handle export_file_path, py::handle sampling_method,
                        py::handle sample_size, py::handle for_xl_prep) {
  py::object timer = self.attr("timer");
  py::object workbook;
  try {
    timer.attr("start")();
    py::object workbook_class, write_only_cell, dataframe_to_rows, formula_kinds, cell_kinds;
    try {
      workbook_class = py::module_::import("openpyxl").attr("Workbook");
      write_only_cell = py::module_::import("openpyxl.cell.cell").attr("WriteOnlyCell");
      cell_kinds = py::module_::import("openpyxl.cell.cell").attr("KNOWN_TYPES");
      dataframe_to_rows = py::module_::import("openpyxl.utils.dataframe").attr("dataframe_to_rows");
      py::module_ formulas = py::module_::import("openpyxl.worksheet.formula");
      formula_kinds = py::make_tuple(formulas.attr("ArrayFormula"), formulas.attr("DataTableFormula"));
    } catch (py::error_already_set& e) {
      if (!vmr::is_ordinary_error(e)) throw;
      py::object error = py::reinterpret_borrow<py::object>(PyExc_SystemError)(
          "Could not import openpyxl. Please try to manually install it", e.value());
      PyErr_SetObject(PyExc_SystemError, error.ptr());
      throw py::error_already_set();
    }
    // No cell of any sheet is a live formula, labels included: a value the library would write
    // as one (a text beginning with "=", given as text or bytes, or one of its formula objects)
    // is written as a text cell of its text.
    auto cell_of = [&](py::handle sheet, py::handle value) -> py::object {
      py::object cell = write_only_cell(sheet, py::arg("value") = value);
      if (!py::str(cell.attr("data_type")).equal(py::str("f"))) return cell;
      py::object bound = cell.attr("value");
      py::object text = PyUnicode_Check(bound.ptr()) ? bound : py::object(py::str(value));
      cell = write_only_cell(sheet, py::arg("value") = text);
      cell.attr("data_type") = "s";
      return cell;
    };
    py::object na = pandas_module.get().attr("NA");
    // A value no cell holds as it is (a list, a dictionary, a period, the label of a column with
    // two levels) is written as its text, as the CSV export writes it.
    auto writable = [&](py::handle value) -> py::object {
      PyObject* v = value.ptr();
      py::object held = py::reinterpret_borrow<py::object>(value);
      if (value.is(na)) return py::none();
      if (value.is_none() || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v) ||
          PyBool_Check(v))
        return held;
      for (PyObject* kinds : {cell_kinds.ptr(), formula_kinds.ptr()}) {
        const int kind = PyObject_IsInstance(v, kinds);
        if (kind < 0) vmr::rethrow();
        if (kind == 1) return held;
      }
      return py::str(value);
    };
    auto plain_cell = [&](py::handle sheet, py::handle given) -> py::object {
      py::object value = writable(given);
      bool may_be_formula = PyBytes_Check(value.ptr());
      if (PyUnicode_Check(value.ptr())) {
        may_be_formula = starts(value, "=");
      } else if (!may_be_formula) {
        const int kind = PyObject_IsInstance(value.ptr(), formula_kinds.ptr());
        if (kind < 0) vmr::rethrow();
        may_be_formula = kind == 1;
      }
      return may_be_formula ? cell_of(sheet, value) : value;
    };
    py::object df = worksheet_of(self).attr("df");
    py::str method = py::str(sampling_method).attr("upper")();
    py::object rows;
    if (method.equal(py::str("TOP"))) rows = df.attr("head")(sample_size);
    else if (method.equal(py::str("RANDOM"))) rows = df.attr("sample")(py::arg("n") = sample_size);
    else if (method.equal(py::str("BOTTOM"))) rows = df.attr("tail")(sample_size);
    else rows = df.attr("copy")();
    rows = rows.attr("reset_index")(py::arg("drop") = true);
    // Labels of several levels make one header row of their own labels (each written as its text),
    // so the data rows start right below it as the layout has them.
    if (py::int_(rows.attr("columns").attr("nlevels")).cast<long>() > 1)
      rows.attr("columns") = pandas_module.get().attr("Index")(list_copy(rows.attr("columns")),
                                                                py::arg("tupleize_cols") = false);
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
      py::list labels = list_copy(rows.attr("columns"));
      for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(labels)); ++i)
        types.attr("append")(py::make_tuple(plain_cell(types, labels[i]), type_text(dtypes.attr("iloc")[py::int_(i)])));
    }
    // A missing value (NaN, a missing date, pd.NA) is an empty cell, as pandas' own export writes it.
    auto as_text_cell = [&](py::handle sheet, py::handle value) -> py::object {
      if (!PyLong_CheckExact(value.ptr()) && !PyUnicode_CheckExact(value.ptr()) && empty_cell(value, na)) return py::none();
      return plain_cell(sheet, value);
    };
    long written = 0;
    for (py::handle row : dataframe_to_rows(rows, py::arg("index") = prep, py::arg("header") = true)) {
      py::list cells = list_copy(row);
      const Py_ssize_t width = static_cast<Py_ssize_t>(py::len(cells));
      bool all_empty = true;
      for (Py_ssize_t i = 0; i < width && all_empty; ++i) all_empty = empty_cell(PyList_GET_ITEM(cells.ptr(), i), na);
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
          out = cell_of(data, writable(v));
          out.attr("style") = "Pandas";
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
    {
      // The workbook goes into a new file beside the target, which it replaces once whole; a
      // failure to make or move that file names the target the caller gave.
      vmr::FileBeside out(export_file_path);
      workbook.attr("save")(out.file());
      workbook.attr("close")();
      workbook = py::object();
      out.commit();
    }
    py::str message = py::str("Excel export completed in {} seconds. File: {}").format(timer.attr("seconds_passed")(),
                                                                                      export_file_path);
    return self.attr("success")(message);
  } catch (py::error_already_set& e) {
    if (!vmr::is_ordinary_error(e)) throw;
    vmr::HandlingScope handling(e);
    py::object details = err_class.get().attr("get_err_traceback")();
    py::object failure = e.value();
    py::str text = py::str("Excel Export Failed failed ({})").format(failure_text(failure));
    // Nothing half-made stays: the workbook is closed (its new file went on the way here). Its
    // sheets are closed first: a sheet's row writer left open fails later, whenever it is collected.
    if (workbook) {
      vmr::guard_exception(
          [&] {
            for (py::handle sheet : workbook.attr("worksheets"))
              if (!vmr::truthy(sheet.attr("closed")))
                vmr::guard_exception([&] { sheet.attr("close")(); }, [](py::error_already_set&) {});
          },
          [](py::error_already_set&) {});
      vmr::guard_exception([&] { workbook.attr("close")(); }, [](py::error_already_set&) {});
    }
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
        py::object df = worksheet_of(self).attr("df");
        // The writer gets the new file itself, never a name: it writes plain text whatever the
        // target's name ends in.
        vmr::FileBeside out(file_path);
        if (json) {
          // Repeated row labels cannot key the default layout: the rows go by position then.
          if (!vmr::truthy(df.attr("index").attr("is_unique"))) df = df.attr("reset_index")(py::arg("drop") = true);
          df.attr("to_json")(out.file());
        } else {
          df.attr("to_csv")(out.file(), py::arg("index") = false, py::arg("encoding") = "utf-8");
        }
        out.commit();
        logger_of(self).attr("debug")(done);
        return op_result.get()(py::arg("msg") = done, py::arg("success") = true);
      },
      [&](py::error_already_set&) -> py::object {
        vmr::log_told(logger_of(self), "error", py::str(failed), true);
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
  } VMR_PASS_FORCED_UNWIND catch (...) {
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
  py::str xl_name = py::str("{}_{}.xlsx").format(str_of(remove_all(text_of(base), ascii(".xlsx"))), py::str(uuid4.get()()));
  py::object request = py::module_::import("velmoracore.msgdefs").attr("XLModelRequest")(
      py::arg("model_conf_path") = model_conf_path, py::arg("xl_name") = xl_name, py::arg("num_rows") = num_rows);
  py::object reply =
      self.attr("callhub").attr("get_response")(py::arg("request") = request, py::arg("sockline") = self.attr("sockline"));
  py::object result = reply.attr("op_result");
  if (vmr::truthy(result.attr("success"))) return py::make_tuple(reply.attr("xl_path"), result);
  return py::make_tuple(py::none(), result);
}

}  // namespace sheetdesk
