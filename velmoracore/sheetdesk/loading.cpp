// Loading a worksheet: the dispatch by kind of connection, local data files, data read through a
// worker node, and worksheet files.
#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "sheetdesk.hpp"
#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/logging.hpp"

namespace sheetdesk {
namespace {

constinit vmr::Import load_request{"velmoracore.msgdefs", "LoadRequest"};
constinit vmr::Import ping_request{"velmoracore.msgdefs", "PingRequest"};
constinit vmr::Import os_fsencode{"os", "fsencode"};
constinit vmr::Import os_path_isfile{"os.path", "isfile"};

// How much of a CSV file's start shows its separator: its first lines, in at most this many bytes.
constexpr std::size_t kSeparatorSniffBytes = 64 * 1024;
constexpr std::size_t kSeparatorSniffLines = 10;

// How many times each line of `head` (whole lines only, empty ones passed over) holds `sep`
// outside double quotes; the separators are ASCII, so the count holds in any ASCII-compatible
// encoding.
std::vector<std::size_t> separators_per_line(const std::string& head, bool cut, char sep) {
  std::vector<std::size_t> counts;
  std::size_t count = 0, chars = 0;
  bool quoted = false;
  for (char c : head) {
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == '\n' || c == '\r')) {
      if (chars > 0) counts.push_back(count);
      if (counts.size() == kSeparatorSniffLines) return counts;
      count = chars = 0;
      continue;
    }
    ++chars;
    if (!quoted && c == sep) ++count;
  }
  if (!cut && chars > 0) counts.push_back(count);
  return counts;
}

bool splits_evenly(const std::vector<std::size_t>& counts) {
  if (counts.size() < 2 || counts[0] == 0) return false;
  for (std::size_t n : counts)
    if (n != counts[0]) return false;
  return true;
}

// A note when the first lines of the CSV file at `path` split evenly on another common separator
// and not on the comma this load reads; None otherwise (and for anything but a regular file).
py::object separator_note(py::handle path, py::handle df) {
  if (!vmr::truthy(os_path_isfile.get()(path))) return py::none();
  const std::string name = py::bytes(os_fsencode.get()(path));
  struct Head {
    std::string bytes;
    bool cut = false;
  };
  const Head head = vmr::without_lock([&] {
    Head h;
    std::ifstream file(name, std::ios::binary);
    h.bytes.resize(kSeparatorSniffBytes + 1);
    file.read(h.bytes.data(), static_cast<std::streamsize>(h.bytes.size()));
    h.bytes.resize(static_cast<std::size_t>(file.gcount()));
    h.cut = h.bytes.size() > kSeparatorSniffBytes;
    if (h.cut) h.bytes.resize(kSeparatorSniffBytes);
    return h;
  });
  if (splits_evenly(separators_per_line(head.bytes, head.cut, ','))) return py::none();
  struct Other {
    char sep;
    const char* shown;
    const char* in_python;
  };
  constexpr std::array<Other, 3> kOthers{{{';', "';'", "';'"}, {'\t', "a tab", "'\\t'"}, {'|', "'|'", "'|'"}}};
  for (const auto& [sep, shown, in_python] : kOthers) {
    if (!splits_evenly(separators_per_line(head.bytes, head.cut, sep))) continue;
    const Py_ssize_t columns = py::len(df.attr("columns"));
    return py::str("The first lines of {} split evenly on {}, not on ',', the separator this load reads: the file may "
                   "be separated by {} (it was read as {} {}). To load it here, write it separated by ',' (with "
                   "pandas: pandas.read_csv(path, sep={}).to_csv(new_path, index=False)) and load that file")
        .format(path, shown, shown, columns, columns == 1 ? "column" : "columns", in_python);
  }
  return py::none();
}

py::object success_only() { return op_result.get()(py::arg("success") = true); }

bool ends_with(py::handle text, const char* suffix) { return vmr::truthy(text.attr("endswith")(suffix)); }

// "~" alone or "~/..." (the platform's separators) stands for the home folder; "~user" and a
// "~" inside a name are left as they are.
py::object expand_home(py::handle path) {
  if (!PyUnicode_Check(path.ptr()) || !vmr::truthy(path.attr("startswith")("~"))) return py::none();
  py::str text = py::reinterpret_borrow<py::str>(path);
  const Py_ssize_t n = PyUnicode_GetLength(text.ptr());
  if (n > 1) {
    const Py_UCS4 next = PyUnicode_READ_CHAR(text.ptr(), 1);
    py::object sep = os_path.get().attr("sep"), altsep = os_path.get().attr("altsep");
    py::str next_text(std::string(1, static_cast<char>(next < 128 ? next : '?')));
    const bool separator = next < 128 && (next_text.equal(sep) || (!altsep.is_none() && next_text.equal(altsep)));
    if (!separator) return py::none();
  }
  return home_text() + text[py::slice(1, n, 1)];
}

}  // namespace

py::object load(py::handle self, py::handle conn_conf, py::handle node_eng_conf, py::handle encoding,
                py::handle estimated_row_count, py::handle pool) {
  const bool local_file = is_instance(conn_conf, diskio_conn_conf);
  const bool in_memory = is_instance(conn_conf, in_memory_conn_conf);
  if (!local_file && !in_memory && self.attr("node").is_none())
    vmr::raise(PyExc_SystemError, "Need a Worker Node for connection: %U",
               py::str(conn_conf.attr("friendly_desc")).ptr());
  py::object timer = self.attr("timer");
  timer.attr("start")();
  py::dict params;
  params[param("CONN_CONF")] = conn_conf;
  if (!node_eng_conf.is_none()) params[param("NODE_ENG_CONF")] = node_eng_conf;
  py::object step = step_class.get()(kind("LOAD"), py::arg("step_params") = params);
  py::object result;
  if (local_file && ends_with(conn_conf.attr("file_path"), py::str(bedrock_class.get().attr("APP_FILE_TYPE")).cast<std::string>().c_str())) {
    result = self.attr("load_sheetmodel")(conn_conf);
    step = py::none();
  } else if (local_file) {
    result = self.attr("_load_from_local")(py::arg("load_step") = step, py::arg("encoding") = encoding,
                                           py::arg("estimated_row_count") = estimated_row_count);
  } else if (in_memory) {
    self.attr("load_df")(py::arg("df") = conn_conf.attr("df"));
    result = success_only();
  } else {
    result = self.attr("_load_from_node")(py::arg("load_step") = step, py::arg("pool") = pool);
  }
  // A worksheet opened without some of what its file recorded is a warning, which says what.
  const bool opened_short = step.is_none() && vmr::truthy(result.attr("warning"));
  if (vmr::truthy(result.attr("success")) || opened_short) {
    py::str message;
    // What the data looks like when it may not have been read as meant goes with the outcome: in
    // its message and details, and a warning entry of the activity log.
    bool noted = local_file && !step.is_none() && !result.attr("details").is_none();
    if (!step.is_none()) {
      worksheet_of(self).attr("step_list").attr("append")(step);
      message = py::str("{} completed in {} seconds").format(step.attr("get_friendly_name")(),
                                                             timer.attr("seconds_passed")());
      if (noted) message = message + py::str(". ") + py::str(result.attr("details"));
    } else {
      message = py::str("Worksheet load completed in {} seconds").format(timer.attr("seconds_passed")());
      // What the opened worksheet lacks (left-out steps, a table to give again) goes with it.
      py::object note = reopen_note(worksheet_of(self));
      if (!note.is_none()) message = message + py::str(", ") + py::str(note);
      noted = !note.is_none();
    }
    result.attr("msg") = message;
    if (opened_short || noted) add_sys_log_warning(self, message);
    else self.attr("add_sys_log_loading_success")(message);
  } else {
    py::str text = step.is_none() ? py::str(result.attr("msg"))
                                  : py::str("{}. {}").format(step.attr("get_friendly_name")(), result.attr("msg"));
    self.attr("add_sys_log_err")(text);
  }
  return result;
}

py::object load_from_local(py::handle self, py::handle load_step, py::handle encoding,
                           py::handle estimated_row_count) {
  if (!encoding.is_none() && !PyUnicode_Check(encoding.ptr()))
    vmr::raise(PyExc_TypeError, "Argument 'encoding' has incorrect type (expected str, got %s)",
               Py_TYPE(encoding.ptr())->tp_name);
  return vmr::guard_exception(
      [&]() -> py::object {
        py::object conn_conf = load_step.attr("step_params")[param("CONN_CONF")];
        if (!is_instance(conn_conf, diskio_conn_conf))
          vmr::raise(PyExc_TypeError, "A local file load needs a DiskioConnConf, not %s",
                     Py_TYPE(conn_conf.ptr())->tp_name);
        py::object expanded = expand_home(conn_conf.attr("file_path"));
        if (!expanded.is_none()) conn_conf.attr("file_path") = expanded;
        py::object path = conn_conf.attr("file_path");
        py::object df;
        if (PyUnicode_Check(path.ptr()) && (ends_with(path, ".csv") || ends_with(path, ".part"))) {
          df = self.attr("diskio").attr("load_csv")(
              py::arg("file_path") = path, py::arg("encoding") = encoding,
              py::arg("sampling") = conn_conf.attr("sampling_method"), py::arg("samples") = conn_conf.attr("sample_size"),
              py::arg("estimated_row_count") = estimated_row_count);
        } else {
          df = diskio_class.get().attr("load_non_csv")(path);
        }
        self.attr("load_df")(py::arg("df") = df);
        // A file of another separator reads as one column without an error: say what it looks like.
        py::object note = ends_with(path, ".csv") ? separator_note(path, df) : py::object(py::none());
        if (!note.is_none()) return op_result.get()(py::arg("success") = true, py::arg("details") = note);
        return success_only();
      },
      [&](py::error_already_set& e) -> py::object {
        py::object result = failure_result("Error while loading file");
        // The notes of the error say what to do (the encoding to pass, say): the message the
        // user reads carries them, as the traceback does.
        py::object notes = vmr::attr_or(e.value(), "__notes__", py::none());
        if (PyList_Check(notes.ptr()))
          for (py::handle note : list_copy(notes))
            if (PyUnicode_Check(note.ptr())) result.attr("msg") = py::str(result.attr("msg")) + py::str("\n") + py::str(note);
        if (developer_mode()) logger_of(self).attr("error")("Error while loading file", py::arg("exc_info") = true);
        return result;
      });
}

namespace {

// The tab's own worker answers a ping: a failed request through it was the node's answer, not a
// dead worker.
bool worker_answers(py::handle self) {
  return vmr::guard_exception(
      [&] {
        py::object result = self.attr("callhub").attr("get_op_result")(py::arg("request") = ping_request.get()(),
                                                                        py::arg("sockline") = self.attr("sockline"));
        return vmr::truthy(result.attr("success"));
      },
      [](py::error_already_set&) { return false; });
}

// Takes a worker of the node for the tab; an error result when none can be had, else None.
py::object take_worker(py::handle self, py::handle pool) {
  py::tuple made = self.attr("callhub").attr("create_worker")(py::arg("node") = self.attr("node"),
                                                              py::arg("auto_ping") = false, py::arg("pool") = pool);
  py::object client = made[0], result = made[2];
  if (vmr::truthy(result.attr("error"))) {
    result.attr("msg") = py::str("Couldn't get new worker from node. Message :  ") + py::str(result.attr("msg"));
    return result;
  }
  self.attr("sockline") = client;
  self.attr("_append_latency_activity_log")(client);
  return py::none();
}

}  // namespace

py::object load_from_node(py::handle self, py::handle load_step, py::handle pool) {
  return vmr::guard_exception(
      [&]() -> py::object {
        py::dict params = load_step.attr("step_params");
        py::object conn_conf = params[param("CONN_CONF")];
        py::object eng_conf = params.contains(param("NODE_ENG_CONF")) ? py::object(params[param("NODE_ENG_CONF")])
                                                                        : py::object(py::none());
        const bool had_worker = !self.attr("sockline").is_none();
        if (!had_worker) {
          py::object refused = take_worker(self, pool);
          if (!refused.is_none()) return refused;
        }
        py::object request = load_request.get()(py::arg("conn_conf") = conn_conf, py::arg("eng_conf") = eng_conf,
                                                py::arg("sheetmodel_uuid") = worksheet_of(self).attr("sheetmodel_uuid"));
        auto ask = [&] {
          return py::tuple(self.attr("callhub").attr("get_df")(py::arg("request") = request,
                                                              py::arg("sockline") = self.attr("sockline")));
        };
        py::tuple reply = ask();
        if (had_worker && !vmr::truthy(reply[1].attr("success")) && !worker_answers(self)) {
          // The tab's worker is gone (node restarted, worker killed): one new worker, one more try.
          logger_of(self).attr("debug")("The data tab's worker does not answer; taking a new one");
          py::object refused = take_worker(self, pool);
          if (!refused.is_none()) return refused;
          reply = ask();
        }
        py::object df = reply[0], result = reply[1];
        const bool ok = vmr::truthy(result.attr("success"));
        // An error reply replaces no data: the load is not recorded, so the data must stay as well.
        if (ok && !df.is_none()) self.attr("load_df")(py::arg("df") = df);
        py::object worker_uuid = result.attr("worker_uuid");
        if (!worker_uuid.is_none()) self.attr("worker_uuid") = worker_uuid;
        if (ok) return result;
        py::str message = py::str("{} had an issue. Message: {}").format(request.attr("name"), result.attr("msg"));
        result.attr("msg") = message;
        logger_of(self).attr("debug")(message);
        return result;
      },
      [&](py::error_already_set&) -> py::object {
        py::object result = failure_result("Error while loading from Worker Node.");
        if (developer_mode())
          logger_of(self).attr("error")("Error while loading from Worker Node.", py::arg("exc_info") = true);
        return result;
      });
}

namespace {

py::object read_member(py::handle buffer, py::object cap, py::handle column_types);

}  // namespace

py::object load_sheetmodel(py::handle self, py::handle source_conn_conf) {
  return vmr::guard_exception(
      [&]() -> py::object {
        if (!is_instance(source_conn_conf, diskio_conn_conf))
          vmr::raise(PyExc_NotImplementedError, "Loading Velmora AI worksheet from cloud location is not supported yet");
        py::object path = source_conn_conf.attr("file_path");
        py::object size = source_conn_conf.attr("sample_size");
        py::object cap = py::none();
        if (!size.is_none() && size > py::int_(0)) cap = size;
        py::object record = sheetmodel_file.get().attr("read_sheetmodel_file")(path);
        py::object data = record.attr("sheetmodel_data_dict");
        // Steps this version cannot restore are left out with those after them, and the
        // worksheet keeps the others; the restoring would otherwise drop the whole list.
        py::object left_out;
        py::object readable = readable_steps_of(data, path, record.attr("saving_core_version"), left_out);
        py::object worksheet = worksheet_class.get().attr("create_from_dict")(readable);
        keep_left_out(worksheet, left_out);
        // Column types written beside the worksheet by this version; older files have none.
        py::object types = py::none();
        if (PyDict_Check(data.ptr()) && py::reinterpret_borrow<py::dict>(data).contains("vmr_column_types"))
          types = data["vmr_column_types"];
        auto types_of = [&](const char* member) -> py::object {
          if (!PyDict_Check(types.ptr())) return py::none();
          py::dict d = py::reinterpret_borrow<py::dict>(types);
          return d.contains(member) ? py::object(d[member]) : py::object(py::none());
        };
        py::object original = record.attr("original_data_bytes_io");
        if (!original.is_none()) {
          worksheet.attr("original_df") = read_member(original, cap, types_of("original_df"));
          worksheet.attr("keep_original_df") = py::bool_(true);
          record.attr("__delattr__")("original_data_bytes_io");
        } else {
          worksheet.attr("original_df") = pandas_module.get().attr("DataFrame")();
          worksheet.attr("keep_original_df") = py::bool_(false);
        }
        py::object present = record.attr("present_data_bytes_io");
        if (!present.is_none()) {
          worksheet.attr("df") = read_member(present, cap, types_of("df"));
          record.attr("__delattr__")("present_data_bytes_io");
        }
        // The manager takes the worksheet only once all of it is read: a file that fails to open
        // leaves the worksheet it had.
        self.attr("sheetmodel") = worksheet;
        py::object note = reopen_note(worksheet);
        if (note.is_none()) return success_only();
        if (left_out.is_none())  // all of the file opened: a success, whose details say what to do
          return op_result.get()(py::arg("success") = true, py::arg("msg") = py::str("Worksheet opened, ") + py::str(note),
                                 py::arg("details") = note);
        vmr::log_told(logger_of(self), "warning", py::str("Worksheet {} opened without some of its steps").format(path), false);
        return op_result.get()(py::arg("warning") = true, py::arg("msg") = py::str("Worksheet opened, ") + py::str(note));
      },
      [&](py::error_already_set&) -> py::object {
        py::object result = failure_result("Could not load Worksheet");
        logger_of(self).attr("debug")("Could not load Worksheet", py::arg("exc_info") = true);
        return result;
      });
}

namespace {

// One data member of a worksheet file as a frame: pandas' own reading of the CSV text, then the
// saved column types put back where the file has them.
py::object read_member(py::handle buffer, py::object cap, py::handle column_types) {
  py::dict options;
  options["encoding"] = "utf-8";
  if (!cap.is_none()) options["nrows"] = cap;
  return read_typed_csv(buffer, options, column_types);
}

}  // namespace

}  // namespace sheetdesk
