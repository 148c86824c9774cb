// Worker processes of a node: creation (with the optional wait for the first answer), the pool of
// ready workers and its background refill, kills on the caller's thread or in the background,
// file transfers through a temporary worker, node replication and the service restart.
#include "callhub.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace callhub {
namespace {

constinit vmr::Import log_manager_glbl{"velmoracore.basecfg", "log_manager_glbl"};
constinit vmr::Import basecfg_glbl{"velmoracore.basecfg", "basecfg_glbl"};
constinit vmr::Import userprefs_glbl{"velmoracore.userprefs", "userprefs_glbl"};
constinit vmr::Import create_worker_request{"velmoracore.msgdefs", "CreateWorkerRequest"};
constinit vmr::Import kill_worker_request{"velmoracore.msgdefs", "KillWorkerRequest"};
constinit vmr::Import kill_workers_request{"velmoracore.msgdefs", "KillWorkersRequest"};
constinit vmr::Import restart_request{"velmoracore.msgdefs", "RestartNodeSvcRequest"};
constinit vmr::Import replicate_request{"velmoracore.msgdefs", "ReplicateNodeRequest"};
constinit vmr::Import instance_files_manager{"velmoracore.hostfiles", "InstanceFilesManager"};

// Clients made on background threads wait this long at most, not the default two hours: a node
// that does not answer must not keep a refill or a kill thread alive for long.
constexpr long kBackgroundClientTimeoutSec = 30;

py::object no_time_out() { return py::none(); }
py::object background_time_out() { return py::int_(kBackgroundClientTimeoutSec); }

bool succeeded(py::handle op_result) { return vmr::truthy(op_result.attr("success")); }

[[noreturn]] void raise_caused_by(PyObject* type, const char* text, py::error_already_set& cause) {
  py::object exc = py::reinterpret_borrow<py::object>(type)(py::str(text));
  exc.attr("__cause__") = cause.value();
  PyErr_SetObject(type, exc.ptr());
  throw py::error_already_set();
}

// The text form of a ping outcome: the exception's text, or the result's fields.
py::str outcome_text(py::handle outcome) {
  if (PyExceptionInstance_Check(outcome.ptr())) return py::str(outcome);
  return py::str(py::repr(outcome.attr("__dict__")));
}

// Waits until a new worker answers a ping; true once it has, false after the time limit.
bool wait_for_pings(py::handle self, py::handle client, py::object& last_outcome) {
  py::object start = now();
  for (;;) {
    py::object seconds = py::none();
    bool answered = vmr::guard_exception(
        [&] {
          py::tuple pair = ping(self, py::none(), py::none(), client, true, false);
          seconds = pair[0];
          last_outcome = pair[1];
          return succeeded(last_outcome) && !seconds.is_none() && vmr::compares(seconds, py::float_(0.0), Py_GT);
        },
        [&](py::error_already_set& e) {
          last_outcome = py::reinterpret_borrow<py::object>(e.value());  // counts as no answer
          return false;
        });
    if (answered) {
      client.attr("ping_last_result_sec") = seconds;
      return true;
    }
    module_name("sleep")(constant("API_WAIT_BETWEEN_PING_MSEC") / py::float_(1000.0));
    if (vmr::compares(py::float_(seconds_since(start)), constant("WAIT_FOR_CREATE_WORKER_TO_FINISH_SEC"), Py_GT))
      return false;
  }
}

// While it waits, each ping is bounded by the wait's own limit (at least a second) instead of the
// client's two hours; the client's time-out, and that of a connection left open, come back after.
bool wait_for_first_answer(py::handle self, py::handle client, py::object& last_outcome) {
  py::object own = client.attr("client_timeout_sec");
  py::object limit = py::float_(constant("WAIT_FOR_CREATE_WORKER_TO_FINISH_SEC"));
  client.attr("client_timeout_sec") = vmr::compares(limit, py::float_(1.0), Py_LT) ? py::float_(1.0) : limit;
  auto restore = [&] {
    client.attr("client_timeout_sec") = own;
    py::object webs = client.attr("webs");
    if (!webs.is_none())
      webs.attr("settimeout")(vmr::truthy(own) ? own : constant("API_DEFAULT_TIMEOUT_SEC"));
  };
  bool answered = false;
  try {
    answered = wait_for_pings(self, client, last_outcome);
  } catch (py::error_already_set&) {
    vmr::guard_exception(restore, [](py::error_already_set&) {});
    throw;
  }
  restore();
  return answered;
}

// A worker that never answered is ended and its connection closed, so no process is left behind.
void give_up_on_worker(py::handle self, py::handle node, py::handle client, py::handle worker_id) {
  vmr::guard_exception([&] { client.attr("disconnect")(); }, [](py::error_already_set&) {});
  start_daemon_thread(background_kill_worker_function(),
                      py::make_tuple(self, node, worker_id, py::none()));
}

// Creates a worker through worker 0, whose client waits at most `time_out` (none: the default).
py::object create_worker_with(py::handle self, py::handle node, bool auto_ping, py::handle time_out) {
  return vmr::guard_exception(
      [&]() -> py::object {
        py::object main_client = api_get_sockline(node, py::int_(0), time_out);
        py::object reply = main_client.attr("api_get_response")(create_worker_request.get()());
        py::object outcome = reply.attr("op_result");
        if (!succeeded(outcome)) return py::make_tuple(py::none(), py::none(), outcome);
        py::object worker_id = reply.attr("worker_id");
        if (worker_id.is_none()) vmr::raise(PyExc_ValueError, "The node's reply names no worker id");
        py::object client = api_get_sockline(node, worker_id, py::none());
        if (auto_ping) {
          py::object last_outcome = py::none();
          if (!wait_for_first_answer(self, client, last_outcome)) {
            give_up_on_worker(self, node, client, worker_id);
            py::object limit = constant("WAIT_FOR_CREATE_WORKER_TO_FINISH_SEC");
            py::str msg = py::str("Worker created but did not respond within ") + py::str(py::int_(limit)) +
                          py::str(" seconds. Please try again later.");
            py::object failure = op_result_class.get()(py::arg("error") = true, py::arg("msg") = msg,
                                                       py::arg("details") = outcome_text(last_outcome));
            return py::make_tuple(py::none(), py::none(), failure);
          }
        }
        node.attr("worker_id_list").attr("append")(worker_id);
        return py::make_tuple(client, worker_id, success_result());
      },
      [&](py::error_already_set& e) -> py::object {
        raise_caused_by(PyExc_SystemError, "Could not create Node worker", e);
      });
}

// Takes one occurrence of `worker_id` out of the node's list in one call, so the test and the
// removal cannot be split by another thread changing the same list.
void forget_worker(py::handle node, py::handle worker_id) {
  py::object ids = node.attr("worker_id_list");
  vmr::guard_exception([&] { ids.attr("remove")(worker_id); },
                       [&](py::error_already_set& e) {
                         if (!e.matches(PyExc_ValueError)) throw;  // not in the list: nothing to forget
                       });
}

void log_kill_failure(py::handle self, py::handle node, py::str what, py::handle outcome) {
  log(self, "error", py::str("Could not kill ") + what + py::str(" of Worker Node ") +
                         py::str(vmr::get_field(node, "name")) + py::str(". ") + py::str(outcome.attr("msg")) +
                         py::str("\n") + py::str(outcome.attr("details")));
}

py::object kill_worker_with(py::handle self, py::handle node, py::handle worker_id, py::handle worker_uuid,
                            py::handle time_out) {
  // The request goes to the worker that is to end, not to worker 0.
  py::object client = api_get_sockline(node, worker_id, time_out);
  py::object outcome = client.attr("api_get_op_result")(
      kill_worker_request.get()(py::arg("worker_id") = worker_id, py::arg("worker_uuid") = worker_uuid));
  if (succeeded(outcome)) forget_worker(node, worker_id);
  else log_kill_failure(self, node, py::str("worker ") + py::str(worker_id), outcome);
  return outcome;
}

py::object kill_workers_with(py::handle self, py::handle node, py::handle worker_id_list, py::handle time_out) {
  // A copy: the caller may pass the node's own list, which the removals below change.
  PyObject* copied = PySequence_List(worker_id_list.ptr());
  if (!copied) vmr::rethrow();
  py::list ids = py::reinterpret_steal<py::list>(copied);
  py::object client = api_get_sockline(node, py::int_(0), time_out);
  py::object outcome = client.attr("api_get_op_result")(kill_workers_request.get()(py::arg("worker_id_list") = ids));
  if (succeeded(outcome)) {
    for (py::handle id : ids) forget_worker(node, id);
  } else {
    log_kill_failure(self, node, py::str("workers ") + py::str(ids), outcome);
  }
  return outcome;
}

void after_transfer(py::handle self, py::handle client) {
  self.attr("kill_worker")(client.attr("node"), client.attr("worker_id"));
}

// Runs `transfer` on a temporary worker of the node that `node` or `sockline` names; the worker is
// killed afterwards, also when the transfer raises.
template <class Transfer>
void through_temporary_worker(py::handle self, py::handle node, py::handle sockline, const char* failure,
                              Transfer&& transfer) {
  py::object target = py::reinterpret_borrow<py::object>(node);
  if (sockline.is_none()) vmr::check_assert(!node.is_none(), "If no sockline is provided Worker Node must be provided");
  else target = sockline.attr("node");
  py::tuple created = self.attr("create_worker")(target);
  py::object client = created[0], outcome = created[2];
  if (!succeeded(outcome)) vmr::raise(PyExc_RuntimeError, "%s", failure);
  try {
    transfer(client);
  } catch (py::error_already_set&) {
    // The transfer's own exception is the one the caller gets; a failing kill is only logged.
    vmr::guard_exception([&] { after_transfer(self, client); },
                         [&](py::error_already_set&) { log(self, "error", py::str("Could not kill worker"), true); });
    throw;
  }
  after_transfer(self, client);
}

}  // namespace

void init(py::handle self, py::handle cloud_manager) {
  self.attr("logger") = log_manager_glbl.get().attr("get_logger")();
  self.attr("basecfg") = basecfg_glbl.get();
  self.attr("userprefs") = userprefs_glbl.get();
  // The cloud manager's module is imported only when a Callhub has to make one.
  self.attr("cloud_manager") = cloud_manager.is_none() ? vmr::live_attr("velmoracore.fleet", "CloudManager")()
                                                       : py::reinterpret_borrow<py::object>(cloud_manager);
  self.attr("last_ping_sec") = py::none();
}

py::object create_worker_internal(py::handle self, py::handle node, bool auto_ping) {
  return create_worker_with(self, node, auto_ping, no_time_out());
}

py::object create_worker(py::handle self, py::handle node, bool auto_ping, bool pool) {
  if (auto_ping) return self.attr("_create_worker")(node, auto_ping);
  py::object created;
  if (pool) {
    py::object pooled = self.attr("cloud_manager").attr("get_from_sockline_pool")(node.attr("uuid"));
    if (!pooled.is_none()) created = py::make_tuple(pooled, pooled.attr("worker_id"), success_result());
  }
  if (!created) created = self.attr("_create_worker")(node, auto_ping);
  if (pool) self.attr("_add_to_worker_pool")(node);
  return created;
}

void add_to_worker_pool(py::handle self, py::handle node) {
  start_daemon_thread(self.attr("_add_to_worker_pool_async"), py::make_tuple(node));
}

void add_to_worker_pool_async(py::handle self, py::handle node) {
  vmr::guard_exception(
      [&] {
        py::tuple created = create_worker_with(self, node, false, background_time_out());
        py::object client = created[0], outcome = created[2];
        if (succeeded(outcome)) {
          self.attr("cloud_manager").attr("add_to_sockline_pool")(client);
        } else {
          log(self, "error", py::str("Could not create worker for worker pool. ") + py::str(outcome.attr("msg")) +
                                 py::str("\n") + py::str(outcome.attr("details")));
        }
      },
      [&](py::error_already_set&) { log(self, "error", py::str("Could not create worker"), true); });
}

py::object kill_worker(py::handle self, py::handle node, py::handle worker_id, bool kill_async, py::handle worker_uuid) {
  if (!kill_async) return kill_worker_sync(self, node, worker_id, worker_uuid);
  start_daemon_thread(background_kill_worker_function(), py::make_tuple(self, node, worker_id, worker_uuid));
  return success_result();
}

py::object kill_worker_sync(py::handle self, py::handle node, py::handle worker_id, py::handle worker_uuid) {
  return kill_worker_with(self, node, worker_id, worker_uuid, no_time_out());
}

py::object kill_workers(py::handle self, py::handle node, py::handle worker_id_list, bool kill_async) {
  if (!kill_async) return kill_workers_sync(self, node, worker_id_list);
  start_daemon_thread(background_kill_workers_function(), py::make_tuple(self, node, worker_id_list));
  return success_result();
}

py::object kill_workers_sync(py::handle self, py::handle node, py::handle worker_id_list) {
  return kill_workers_with(self, node, worker_id_list, no_time_out());
}

void background_kill_worker(py::handle self, py::handle node, py::handle worker_id, py::handle worker_uuid) {
  vmr::guard_exception([&] { kill_worker_with(self, node, worker_id, worker_uuid, background_time_out()); },
                       [&](py::error_already_set&) { log(self, "error", py::str("Could not kill worker"), true); });
}

void background_kill_workers(py::handle self, py::handle node, py::handle worker_id_list) {
  vmr::guard_exception([&] { kill_workers_with(self, node, worker_id_list, background_time_out()); },
                       [&](py::error_already_set&) { log(self, "error", py::str("Could not kill workers"), true); });
}

void upload_files(py::handle self, py::handle client_path_list, py::handle node_path, py::handle client_path_to_cut,
                  py::handle recursive, py::handle skip_unmodified_files, py::handle node, py::handle sockline) {
  through_temporary_worker(self, node, sockline, "Could not create worker for upload operation", [&](py::handle client) {
    client.attr("api_upload_files")(client_path_list, node_path, client_path_to_cut, recursive, skip_unmodified_files);
    client.attr("api_stop_multipart_app_to_node")();
  });
}

void download_files(py::handle self, py::handle node_path_list, py::handle client_dir_path, py::handle node_path_to_cut,
                    py::handle recursive, py::handle skip_unmodified_files, py::handle node, py::handle sockline) {
  through_temporary_worker(self, node, sockline, "Could not create worker for download operation", [&](py::handle client) {
    client.attr("api_download_files")(node_path_list, client_dir_path, node_path_to_cut, recursive, skip_unmodified_files);
  });
}

py::object restart_node_svc(py::handle self, py::handle node, py::handle restart_reason_to_log) {
  py::tuple created = self.attr("create_worker")(node);
  py::object client = created[0], worker_id = created[1], outcome = created[2];
  if (client.is_none()) return outcome;  // no worker, nothing to send the request on
  py::object answer =
      client.attr("api_get_op_result")(restart_request.get()(py::arg("restart_reason_to_log") = restart_reason_to_log));
  // The worker served this one request; it is not left running.
  self.attr("kill_worker")(client.attr("node"), worker_id);
  return answer;
}

py::object replicate_node(py::handle self, py::handle source_node, py::handle target_node) {
  py::object pem = instance_files_manager.get()().attr("get_key_pair_pem_content")(source_node.attr("uuid"));
  if (pem.is_none()) return error_result(py::str("Unable to find source Worker Node pem data. Replication aborted."));
  py::object request = replicate_request.get()(py::arg("source_node_name") = source_node.attr("name"),
                                               py::arg("source_node_dns") = source_node.attr("dns_address"),
                                               py::arg("source_node_pem_data") = pem);
  py::tuple created = self.attr("_create_worker")(target_node);
  py::object worker_id = created[1];
  py::object client = api_get_sockline(target_node, worker_id.is_none() ? py::object(py::int_(0)) : worker_id, py::none());
  // The request carries an SSH private key: the client logs none of its traffic.
  client.attr("log_websocket_traffic_kb") = py::float_(0.0);
  py::object answer = get_op_result(self, request, py::none(), py::none(), client, true, true, true);
  if (!worker_id.is_none()) self.attr("kill_worker")(target_node, worker_id);
  return answer;
}

}  // namespace callhub
