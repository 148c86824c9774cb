// Data in and out of the facade: the node worksheet's state and data, loads and saves, the
// worksheet file, and the lookup of connection configuration files.
#include <algorithm>

#include "autorun.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/files.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/output.hpp"

namespace autorun {

namespace {

// The node answers within this many seconds on the first poll of a wait, and within the longer
// one after that; between two polls the facade pauses.
constexpr int kFirstNodeWaitSec = 3;
constexpr int kLaterNodeWaitSec = 60;
constexpr int kPauseSec = 3;

bool has_node(py::handle self) {
  py::object manager = manager_of(self);
  return !manager.is_none() && !manager.attr("node").is_none();
}

void check_conn_arguments(py::handle conn_conf_file, py::handle conn_conf_json) {
  vmr::check_assert(!(conn_conf_file.is_none() && conn_conf_json.is_none()),
                    "conn_conf_file or conn_conf_json must be provided");
  vmr::check_assert(conn_conf_file.is_none() || conn_conf_json.is_none(),
                    "Only conn_conf_file OR conn_conf_json must be provided, and not both");
}

py::object conn_conf_from(py::handle conn_conf_file, py::handle conn_conf_json) {
  py::object json = py::reinterpret_borrow<py::object>(conn_conf_json);
  if (json.is_none()) json = read_conn_conf_json(conn_conf_file);
  return conn_conf_factory.get().attr("create_or_get")(json);
}

bool exists(py::handle path) { return vmr::truthy(os_path_exists.get()(path)); }

}  // namespace

// ---- the node worksheet -----------------------------------------------------------------------

py::object refresh_node_sheetmodel_state(py::handle self, py::handle wait_for_free_sec) {
  py::object request_class = vmr::live_attr("velmoracore.msgdefs", "GetSheetmodelStateRequest");
  py::object manager = manager_of(self);
  py::object callhub = manager.attr("callhub");
  py::object request = request_class(py::arg("wait_for_free_sec") = wait_for_free_sec);
  py::object reply = callhub.attr("get_response")(py::arg("sockline") = manager.attr("sockline"),
                                                  py::arg("request") = request);
  py::object result = reply.attr("op_result");
  if (!vmr::truthy(result.attr("success")))
    vmr::raise_object(PyExc_SystemError, py::str("Could not load state from Worker Node. {} {}")
                                      .format(vmr::text_form(result.attr("msg")), vmr::text_form(result.attr("details"))));
  py::object busy = reply.attr("busy");
  py::object steps = manager.attr("get_steps_from_dict")(reply.attr("step_dict_list"));
  // By position: the worksheet manager's one-argument method takes no keyword.
  manager.attr("update_steps")(steps);
  return busy;
}

void wait_until_sheetmodel_is_free(py::handle self, py::handle timeout_min) {
  if (!using_node(self)) return;
  py::object now = module_name("datetime").attr("now");
  py::object started = now();
  int node_wait = kFirstNodeWaitSec;
  for (;;) {
    if (!vmr::truthy(refresh_node_sheetmodel_state(self, py::int_(node_wait)))) return;
    vmr::print(vmr::Stream::out, node_wait == kFirstNodeWaitSec ? "Worker Node is busy executing steps. Waiting.. "
                                                                : "Worker Node is still busy executing steps. Waiting.. ");
    module_name("sleep")(py::int_(kPauseSec));
    py::object elapsed = (module_name("datetime").attr("now")() - started).attr("total_seconds")();
    py::object limit = timeout_min * py::int_(60);
    if (vmr::compares(elapsed, limit, Py_GT))
      vmr::raise(PyExc_TimeoutError,
                 "Timed out waiting for Worker Node to be free. Please fix or change using timeout_min=");
    node_wait = kLaterNodeWaitSec;
  }
}

py::object get_df_from_node(py::handle self) {
  py::object request = vmr::live_attr("velmoracore.msgdefs", "GetDFRequest")();
  py::object manager = manager_of(self);
  py::object answer = manager.attr("callhub").attr("get_df")(py::arg("sockline") = manager.attr("sockline"),
                                                           py::arg("request") = request);
  py::tuple pair = unpack_exactly(answer, 2);
  py::object df = pair[0], result = pair[1];
  if (vmr::truthy(result.attr("success"))) return df;
  vmr::raise_object(PyExc_SystemError, py::str("Could not load dataframe from Worker Node. \n{} {}")
                                    .format(vmr::text_form(result.attr("msg")), vmr::text_form(result.attr("details"))));
}

py::object get_df_copy(py::handle self, py::handle timeout_min) {
  if (using_node(self)) {
    wait_until_sheetmodel_is_free(self, timeout_min);
    return get_df_from_node(self);
  }
  return worksheet_of(self).attr("df").attr("copy")();
}

// ---- loads and saves --------------------------------------------------------------------------

namespace {

// Whether `details` (a text) holds nothing but the error line "Kind: text" whose text `msg` holds.
bool said_already(py::handle msg, py::handle details) {
  if (!PyUnicode_Check(details.ptr())) return false;
  py::str line = py::reinterpret_borrow<py::str>(details).attr("strip")();
  if (!vmr::truthy(line) || vmr::contains(line, py::str("\n"))) return false;
  py::list parts = line.attr("split")(": ", 1);
  if (py::len(parts) != 2) return false;
  py::str said = py::str(parts[0]) + py::str(" occurred: ") + py::str(parts[1]);
  return vmr::contains(msg, said);
}

}  // namespace

void load_from_node(py::handle self, py::handle conn_conf, py::handle node_eng_conf, py::handle encoding,
                    py::handle estimated_row_count, py::handle pool) {
  py::object result = manager_of(self).attr("load")(
      py::arg("conn_conf") = conn_conf, py::arg("node_eng_conf") = node_eng_conf, py::arg("encoding") = encoding,
      py::arg("estimated_row_count") = estimated_row_count, py::arg("pool") = pool);
  if (!vmr::truthy(result.attr("success"))) {
    py::str msg = vmr::text_form(result.attr("msg"));
    py::object details = result.attr("details");
    // Details that only repeat the error the message names already ("Kind: text" beside "Kind
    // occurred: text") are not given a second time.
    if (said_already(msg, details))
      vmr::raise_object(PyExc_SystemError, py::str("Couldn't load data. Error: {}").format(msg));
    vmr::raise_object(PyExc_SystemError, py::str("Couldn't load data. Error: {} {}").format(msg, vmr::text_form(details)));
  }
  // A local file that loaded but may not have been read as meant (another separator) is the
  // script's to know about.
  if (!using_node(self) && !result.attr("details").is_none()) vmr::print(vmr::Stream::err, {result.attr("msg")});
}

void save_on_node(py::handle self, py::handle conn_conf) {
  py::object request = export_data_request.get()(py::arg("conn_conf") = conn_conf, py::arg("source_conn_conf") = py::none(),
                                                 py::arg("eng_conf") = py::none(), py::arg("step_dict_list") = py::none());
  py::object manager = manager_of(self);
  py::object result = manager.attr("callhub").attr("get_op_result")(py::arg("sockline") = manager.attr("sockline"),
                                                                    py::arg("request") = request);
  if (!vmr::truthy(result.attr("success")))
    vmr::raise_object(PyExc_SystemError, py::str("Couldn't save data. Error: {}").format(vmr::text_form(result.attr("msgs"))));
}

void load(py::handle self, py::handle conn_conf_file, py::handle conn_conf_json, py::handle engine) {
  constexpr const char* kBindOrLoadLocally =
      "bind one with connect_to_existing_node(active_node_config_dict), or load a local file with "
      "load(conn_conf_json='{\"conn_type\": \"DISKIO\", \"file_path\": \"data.csv\"}'), or give the frame "
      "itself: DataPipelineInternal(df)";
  bool unbound = using_node(self) && !has_node(self);
  if (unbound && conn_conf_file.is_none() && conn_conf_json.is_none())
    vmr::raise_object(PyExc_ConnectionError,
                      py::str("load() requires a Worker Node or a connection to load, and neither is given: {}")
                          .format(kBindOrLoadLocally));
  check_conn_arguments(conn_conf_file, conn_conf_json);
  py::object conn_conf = conn_conf_from(conn_conf_file, conn_conf_json);
  if (unbound) {
    // Without a node a script reads local files and frames in this process, as a script built
    // around a frame does; what only a node reaches needs one.
    py::object conn_type = conn_conf.attr("conn_type");
    py::object type_name = vmr::has_attr(conn_type, "value") ? conn_type.attr("value") : conn_type;
    if (!vmr::equal(type_name, py::str("DISKIO")) && !vmr::equal(type_name, py::str("IN_MEMORY")))
      vmr::raise_object(PyExc_ConnectionError,
                        py::str("load() requires a Worker Node for a {} connection and none is bound: {}")
                            .format(type_name, kBindOrLoadLocally));
    work_locally(self);
  }
  py::object eng_conf = eng_conf_factory.get().attr("create")(engine);
  try {
    load_from_node(self, conn_conf, eng_conf, py::str("utf-8"), py::int_(0), py::bool_(false));
  } catch (py::error_already_set&) {
    // A first load that failed leaves the script as it was: unbound, with nothing loaded.
    if (unbound) {
      self.attr("using_node") = py::bool_(true);
      self.attr("sheetdesk") = py::none();
      if (PyObject_DelAttrString(self.ptr(), "_DataPipelineInternal__dpc") < 0) vmr::discard_ordinary_error();
    }
    throw;
  }
  // A local load replaces the data: later replays start from it.
  if (!using_node(self)) {
    keep_start_frame(self);
    // The engine of a load is the node's: a script without one works on pandas whatever it names.
    py::object eng_type = eng_conf.attr("eng_type");
    if (!vmr::equal(eng_type, vmr_eng.get().attr("PANDAS")))
      vmr::print(vmr::Stream::err,
                 {py::str("load(engine={!r}) names the engine of a Worker Node: without one, the data is read into "
                          "this process as a pandas frame and every step runs on pandas")
                      .format(eng_type.attr("value"))});
  }
}

void save(py::handle self, py::handle conn_conf_file, py::handle conn_conf_json, py::handle timeout_min) {
  if (using_node(self) && !has_node(self))
    vmr::raise(PyExc_ConnectionError, "save() requires a Worker Node and no Worker Node defined.");
  check_conn_arguments(conn_conf_file, conn_conf_json);
  py::object conn_conf = conn_conf_from(conn_conf_file, conn_conf_json);
  wait_until_sheetmodel_is_free(self, timeout_min);
  save_on_node(self, conn_conf);
  wait_until_sheetmodel_is_free(self, timeout_min);
}

namespace {

// The rows of `total` that a save with this sampling keeps (the worksheet manager's sampling).
long long rows_kept(long long total, py::handle sampling_method, py::handle sample_size) {
  if (sampling_method.is_none() || sample_size.is_none() ||
      vmr::equal(py::str(sampling_method).attr("upper")(), py::str("ALL")) || !PyLong_Check(sample_size.ptr()))
    return total;
  int overflow = 0;
  const long long size = PyLong_AsLongLongAndOverflow(sample_size.ptr(), &overflow);
  if (size == -1 && !overflow && PyErr_Occurred()) vmr::rethrow();
  if (overflow > 0) return total;
  return size < total ? std::max(size, 0LL) : total;
}

}  // namespace

void save_sheetmodel(py::handle self, py::handle file_path, py::handle sampling_method, py::handle sample_size) {
  // load reopens a worksheet file by its name; under another one it would be read as data, or not at all.
  const py::str app_type = py::str(vmr_bedrock.get().attr("APP_FILE_TYPE"));
  if (!vmr::truthy(file_path.attr("endswith")(app_type)))
    vmr::raise_object(PyExc_ValueError,
                      py::str("save_sheetmodel({!r}) writes a worksheet file, which load reopens only under a name "
                              "ending in {}: name it so")
                          .format(file_path, app_type));
  if (using_node(self) && !sampling_method.is_none())
    worksheet_of(self).attr("df") = get_df_copy(self, py::int_(600));
  py::object target = diskio_conn_conf.get()(py::arg("file_path") = file_path, py::arg("sampling_method") = sampling_method,
                                             py::arg("sample_size") = sample_size);
  // The worksheet manager writes the file without secrets (a prediction step's tracking-store
  // connection text masked); the live steps keep theirs.
  py::object result = manager_of(self).attr("save_sheetmodel")(target);
  // A write that failed is the caller's to know about, not only the worksheet manager's log; so is
  // what a written file lacks.
  if (vmr::truthy(result.attr("success"))) {
    if (!result.attr("details").is_none()) vmr::print(vmr::Stream::err, {result.attr("msg")});
    py::object df = worksheet_of(self).attr("df");
    if (!using_node(self) && !df.is_none()) {
      const long long total = static_cast<long long>(py::len(df));
      const long long kept = rows_kept(total, sampling_method, sample_size);
      if (kept < total)
        vmr::print(vmr::Stream::err,
                   {py::str("The worksheet file {} holds {} of the data's {} rows (sampling_method={!r}, "
                            "sample_size={!r}): save_sheetmodel(path, sampling_method='ALL') keeps every row")
                        .format(file_path, kept, total, sampling_method, sample_size)});
    }
    return;
  }
  if (!vmr::truthy(result.attr("success")))
    vmr::raise_object(PyExc_SystemError, py::str("Couldn't save worksheet. Error: {}").format(vmr::text_form(result.attr("msgs"))));
}

// ---- connection configuration files -----------------------------------------------------------

py::object read_conn_conf_json(py::handle conn_conf_file) {
  py::object path;
  if (exists(conn_conf_file)) {
    path = py::reinterpret_borrow<py::object>(conn_conf_file);
  } else {
    // Beside the source of each caller on the interpreter's stack, from the caller's caller
    // outward (this function runs no frame of its own, so the innermost frame is the caller).
    PyFrameObject* innermost = PyEval_GetFrame();
    if (innermost) {
      py::object frame = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(innermost)).attr("f_back");
      while (!frame.is_none()) {
        py::object folder = os_path_dirname.get()(frame.attr("f_code").attr("co_filename"));
        py::object candidate = os_path_join.get()(folder, conn_conf_file);
        if (exists(candidate)) {
          path = candidate;
          break;
        }
        frame = frame.attr("f_back");
      }
    }
  }
  if (!path)
    vmr::raise_object(PyExc_FileNotFoundError,
               py::str("load(conn_conf_file={} could not be located. Please provide file path using conn_conf_file=\n"
                       "You can also provide the json contents of .conn file using load(conn_conf_json=")
                   .format(conn_conf_file));
  return vmr::read_config_text(path, "rt", py::none());
}

}  // namespace autorun
