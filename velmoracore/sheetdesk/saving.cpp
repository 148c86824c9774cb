// Saving a worksheet file: home-folder paths in "~" form, secure copies of every configuration,
// sampled data, and the column types beside the data. The live worksheet is not changed.
#include "sheetdesk.hpp"
#include "velmoracore/support/interop/logging.hpp"

namespace sheetdesk {
namespace {

constinit vmr::Import json_dumps{"json", "dumps"};
constinit vmr::Import string_io{"io", "StringIO"};
constinit vmr::Import copy_copy{"copy", "copy"};

bool kind_is(py::handle step, const char* name) { return vmr::equal(step.attr("step_type"), kind(name)); }

// The step's connection, as the step itself builds or reads it; None when it has none.
py::object conn_conf_of(py::handle step) { return step.attr("get_conn_conf")(); }

// The file's steps, secured already by the worksheet's trimming: local paths of LOAD and SAVE
// steps under the home folder in "~" form, on copies (the trimmed steps may be the live ones).
py::list with_home_paths(py::handle steps) {
  py::list out;
  const py::object conn_key = param("CONN_CONF");
  for (py::handle step : list_copy(steps)) {
    py::object params = step.attr("step_params");
    const bool rewritten = (kind_is(step, "LOAD") || kind_is(step, "SAVE")) && PyDict_Check(params.ptr()) &&
                           params.contains(conn_key) && is_instance(params[conn_key], diskio_conn_conf);
    py::object tilde = rewritten ? home_to_tilde(params[conn_key].attr("file_path")) : py::none();
    if (tilde.is_none()) {
      out.append(step);
      continue;
    }
    py::object conn = copy_copy.get()(params[conn_key]);
    conn.attr("file_path") = tilde;
    py::dict copied = dict_copy(params);
    copied[conn_key] = conn;
    py::object shown = copy_copy.get()(step);
    shown.attr("step_params") = copied;
    out.append(shown);
  }
  return out;
}

// The rows of `df` that go into the file. RANDOM asks for more rows than there are: all rows, as
// TOP and BOTTOM do; `positions` (when given) are the rows drawn for both frames of one save.
py::object sample(py::handle df, py::handle method, py::handle size, py::handle positions) {
  if (!positions.is_none()) return df.attr("iloc")[positions];
  return wrangle_class.get().attr("sample")(py::arg("df") = df, py::arg("sampling_method") = method,
                                            py::arg("sample_size") = size);
}

bool has_rows(py::handle df) { return !df.is_none() && py::len(df) > 0; }

py::object csv_text(py::handle df) {
  py::object buffer = string_io.get()();
  df.attr("to_csv")(buffer, py::arg("index") = false, py::arg("encoding") = "utf-8");
  buffer.attr("seek")(0);
  return buffer;
}

// Random positions shared by both frames: a permutation of the longer frame's rows, each frame
// taking the first `size` positions that it has, in row order.
py::object shared_random_positions(py::handle method, py::handle size, py::handle a, py::handle b) {
  if (method.is_none() || !PyUnicode_Check(method.ptr()) ||
      !py::str(method).attr("upper")().equal(py::str("RANDOM")))
    return py::none();
  const Py_ssize_t na = has_rows(a) ? static_cast<Py_ssize_t>(py::len(a)) : 0;
  const Py_ssize_t nb = has_rows(b) ? static_cast<Py_ssize_t>(py::len(b)) : 0;
  py::object np = py::reinterpret_borrow<py::object>(numpy_module.get());
  py::object order = np.attr("random").attr("permutation")(std::max(na, nb));
  return py::make_tuple(order, size);
}

py::object positions_for(py::handle shared, py::handle df) {
  if (shared.is_none()) return py::none();
  py::object np = py::reinterpret_borrow<py::object>(numpy_module.get());
  py::object order = shared[py::int_(0)];
  py::object size = shared[py::int_(1)];
  py::object mine = order[order.attr("__lt__")(py::int_(py::len(df)))];
  if (!size.is_none()) mine = mine[py::slice(0, py::int_(size).cast<Py_ssize_t>(), 1)];
  return np.attr("sort")(mine);
}

}  // namespace

py::object home_to_tilde(py::handle path) {
  if (!PyUnicode_Check(path.ptr())) return py::none();
  py::str home = home_text();
  py::str text = py::reinterpret_borrow<py::str>(path);
  if (!vmr::truthy(text.attr("startswith")(home))) return py::none();
  const Py_ssize_t n = PyUnicode_GetLength(home.ptr());
  if (n == 0) return py::none();
  py::str rest = text[py::slice(n, PyUnicode_GetLength(text.ptr()), 1)];
  // The home folder only as a whole leading component: "/home/al" never matches "/home/alice".
  py::object sep = os_path.get().attr("sep"), altsep = os_path.get().attr("altsep");
  const bool whole = PyUnicode_GetLength(rest.ptr()) == 0 || vmr::truthy(rest.attr("startswith")(sep)) ||
                     (!altsep.is_none() && vmr::truthy(rest.attr("startswith")(altsep)));
  if (!whole) return py::none();
  return py::str("~") + rest;
}

void replace_home_dir(py::handle self) {
  py::object steps = worksheet_of(self).attr("step_list");
  const Py_ssize_t count = static_cast<Py_ssize_t>(py::len(steps));
  for (Py_ssize_t i = 0; i < count; ++i) {
    py::object step = steps[py::int_(i)];
    if (!kind_is(step, "LOAD") && !kind_is(step, "SAVE")) continue;
    py::object conn = conn_conf_of(step);
    if (conn.is_none() || !is_instance(conn, diskio_conn_conf)) continue;
    py::object tilde = home_to_tilde(conn.attr("file_path"));
    if (tilde.is_none()) continue;
    conn.attr("file_path") = tilde;
    step.attr("step_params")[param("CONN_CONF")] = conn;
    steps[py::int_(i)] = step;
  }
}

py::object save_sheetmodel_simple(py::handle self, py::handle dest, py::handle include_data) {
  return vmr::guard_exception(
      [&]() -> py::object {
        py::object worksheet = worksheet_of(self);
        // The file the worksheet was opened from keeps the steps this version left out.
        py::object refusal = save_refusal(worksheet, dest.attr("file_path"));
        if (!refusal.is_none()) {
          vmr::log_told(logger_of(self), "warning", refusal, false);
          return op_result.get()(py::arg("error") = true, py::arg("msg") = refusal);
        }
        // The file's copy of the worksheet: every configuration of every step secured (in any
        // form, stored forms included) and secret texts masked; the live worksheet keeps its own.
        py::object trimmed = worksheet.attr("get_trimmed_sheetmodel_for_json")();
        trimmed.attr("step_list") = with_home_paths(trimmed.attr("step_list"));
        py::object converter = trimmed.attr("json_converter");
        py::dict saved = dict_copy(converter(trimmed));
        saved["step_list"] = file_steps(worksheet, saved["step_list"]);
        py::object original = worksheet.attr("original_df"), present = worksheet.attr("df");
        py::object original_text = py::none(), present_text = py::none();
        py::dict types;
        if (vmr::truthy(include_data)) {
          py::object method = dest.attr("sampling_method"), size = dest.attr("sample_size");
          py::object shared = shared_random_positions(method, size, original, present);
          if (has_rows(original)) {
            py::object rows = sample(original, method, size, positions_for(shared, original));
            if (has_rows(rows)) {
              original_text = csv_text(rows);
              types["original_df"] = column_types_of(rows);
            }
          }
          if (has_rows(present)) {
            py::object rows = sample(present, method, size, positions_for(shared, present));
            if (has_rows(rows)) {
              present_text = csv_text(rows);
              types["df"] = column_types_of(rows);
            }
          }
        }
        // Readers that do not know this entry pass over it.
        saved["vmr_column_types"] = types;
        py::object json = json_dumps.get()(saved, py::arg("indent") = 2, py::arg("default") = converter);
        sheetmodel_file.get().attr("save_sheetmodel_file")(
            py::arg("path") = dest.attr("file_path"), py::arg("sheetmodel_data_json") = json,
            py::arg("original_df_str_io") = original_text, py::arg("present_df_str_io") = present_text);
        logger_of(self).attr("debug")("Completed saving Worksheet");
        // The file is written: a success, whose details say what it lacks or keeps unrun.
        py::object note = save_note(worksheet);
        if (!note.is_none())
          return op_result.get()(py::arg("success") = true,
                                 py::arg("msg") = py::str("Completed saving Worksheet. ") + py::str(note),
                                 py::arg("details") = note);
        return op_result.get()(py::arg("msg") = "Completed saving Worksheet", py::arg("success") = true);
      },
      [&](py::error_already_set&) -> py::object {
        py::object result = failure_result("Could not save Worksheet");
        vmr::log_told(logger_of(self), "error", py::str("Could not save Worksheet"), true);
        return result;
      });
}

py::object save_sheetmodel(py::handle self, py::handle dest, py::handle include_data) {
  if (!is_instance(dest, diskio_conn_conf))
    vmr::raise(PyExc_NotImplementedError, "Saving worksheets to cloud locations is not supported yet");
  logger_of(self).attr("debug")(py::str("Saving Worksheet to ") + py::str(dest.attr("file_path")));
  py::object result = self.attr("save_sheetmodel_simple")(dest, py::arg("include_data") = include_data);
  // The entry tells what happened, so it is written once the outcome is known.
  py::str text = py::str("Saving to ") + py::str(dest.attr("friendly_desc"));
  const bool written = vmr::truthy(result.attr("success"));
  if (written && result.attr("details").is_none()) self.attr("add_sys_log_success")(text);
  else if (written) add_sys_log_warning(self, text + py::str(". ") + py::str(result.attr("msg")));
  else self.attr("add_sys_log_err")(text + py::str(". ") + py::str(result.attr("msg")));
  return result;
}

}  // namespace sheetdesk
