// Requests to a worker: which client carries a request, the five request operations, the
// websocket-error test, pings and the node's logs. Also the small pieces the other files share.
#include "callhub.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/threads.hpp"

namespace callhub {

// constinit guarantees that these objects are set up without running code at load time, so no
// Python call happens before the interpreter is ready for it. The class is asked for with get() at
// the point of use.
constinit vmr::Import op_result_class{"velmoracore.bedrock", "OPResult"};
constinit vmr::Import bedrock_class{"velmoracore.bedrock", "Bedrock"};
constinit vmr::Import node_state{"velmoracore.skyspec", "NodeState"};
constinit vmr::Import instance_files_manager{"velmoracore.hostfiles", "InstanceFilesManager"};

namespace {

constinit vmr::Import ping_request{"velmoracore.msgdefs", "PingRequest"};
constinit vmr::Import view_logs_request{"velmoracore.msgdefs", "ViewLogsRequest"};
constinit vmr::Import clone_logs_request{"velmoracore.msgdefs", "CloneLogsRequest"};
constinit vmr::Import b64decode{"base64", "b64decode"};

const char* const kNoClient = "If no sockline is provided Worker Node and worker_id must be provided";

// The caller's client, else a new one for the node and the worker id, both of which must be given.
py::object choose_client(py::handle node, py::handle worker_id, py::handle sockline) {
  // A given client wins: node and worker_id are then ignored, even if they name another worker.
  if (!sockline.is_none()) return py::reinterpret_borrow<py::object>(sockline);
  // Both tests are against None, so node with worker id 0 passes, while a node without an id is
  // refused.
  vmr::check_assert(!node.is_none() && !worker_id.is_none(), kNoClient);
  return api_get_sockline(node, worker_id, py::none());
}

// Common path of the four plain request operations. The operation is the name of a client method,
// so a misspelt one shows up at run time as a missing attribute and not when compiling.
py::object call_client(const char* operation, py::handle request, py::handle node, py::handle worker_id,
                       py::handle sockline, bool reconnect, bool auto_shutdown, bool compress) {
  py::object client = choose_client(node, worker_id, sockline);
  return client.attr(operation)(request, py::arg("reconnect") = reconnect, py::arg("auto_shutdown") = auto_shutdown,
                                py::arg("compress") = compress);
}

// Undoes base64 first and then reads the bytes as UTF-8: "aGk=" becomes the two bytes of "hi".
// Bytes that are not valid UTF-8 raise.
py::object decoded_log(py::handle field) { return b64decode.get()(field).attr("decode")("utf-8"); }

}  // namespace

// ---- shared pieces -------------------------------------------------------------------------------

py::object module_name(const char* name) { return vmr::live_attr("velmoracore.callhub", name); }

// Makes a new object on each call, so a caller that changes its result does not affect another's.
py::object success_result() { return op_result_class.get()(py::arg("success") = true); }

py::object error_result(py::handle msg) {
  return op_result_class.get()(py::arg("error") = true, py::arg("msg") = msg);
}

py::object constant(const char* name) { return vmr::get_field(bedrock_class.get(), name); }

// The level is the name of the logger method to call, such as "error". With a trace, exc_info
// takes the exception being handled, so that form belongs in an error handler.
void log(py::handle self, const char* level, py::handle text, bool with_trace) {
  py::object logger = self.attr("logger");
  if (with_trace) logger.attr(level)(text, py::arg("exc_info") = true);
  else logger.attr(level)(text);
}

py::object now() { return module_name("datetime").attr("now")(); }

// The start must come from now(), so that both ends are the same kind of datetime. total_seconds
// keeps the fraction, so one and a half seconds gives 1.5.
double seconds_since(py::handle start) {
  py::object elapsed = (now() - py::reinterpret_borrow<py::object>(start)).attr("total_seconds")();
  double value = PyFloat_AsDouble(elapsed.ptr());
  // -1.0 is the conversion's error mark but also a possible value, so a pending Python error
  // decides which of the two it is.
  if (value == -1.0 && PyErr_Occurred()) vmr::rethrow();
  return value;
}

// Takes the arguments as a tuple that must fit the target's parameters, since they are passed by
// position in both branches.
void start_daemon_thread(py::handle target, py::tuple args) {
  // Once the interpreter exits, the work runs in the caller's thread: daemon threads that keep
  // asking for background work would otherwise start threads faster than the exit can wait for
  // them, and each new one competes with the exit for the interpreter lock.
  if (exiting()) {
    // Here the caller waits for the work to end, and an exception from the target would reach it.
    // The kill and refill bodies catch and log their own.
    target(*args);
    return;
  }
  // Daemon threads: a node that does not answer must not hold up the interpreter's exit.
  py::object thread = module_name("Thread")(py::arg("target") = target, py::arg("args") = args,
                                            py::arg("daemon") = true);
  // The thread is also recorded in the shared list; without that the exit handler could not wait
  // for it.
  vmr::start_kept_thread(background_threads(), thread);
}

// The five seconds are one budget for all the threads together. If the first join takes three
// seconds, the second may take two at most.
void join_background_threads() {
  // At exit, a thread still inside the extension when the interpreter stops its daemon threads
  // would abort the process; the short waits of these threads make a bounded join enough.
  constexpr double kExitWaitSec = 5.0;
  // Set before the snapshot below, because a thread started after the snapshot would not be
  // joined.
  exiting() = true;
  py::object clock = py::module_::import("time").attr("monotonic");
  const double deadline = clock().cast<double>() + kExitWaitSec;
  // Walks a snapshot, because join lets other threads run and they may change the list meanwhile.
  for (py::handle t : vmr::snapshot(background_threads())) {
    const double left = deadline - clock().cast<double>();
    // With the budget spent, the remaining threads are left alone; being daemon threads, they do
    // not hold up the exit.
    if (left <= 0) break;
    // A join that times out returns normally, so the loop goes on with whatever time is left.
    t.attr("join")(left);
  }
}

// ---- requests ------------------------------------------------------------------------------------

py::object api_get_sockline(py::handle node, py::handle worker_id, py::handle client_timeout_sec) {
  // The class is looked up on the module at each call. A time-out of none leaves the client its
  // default, while background work passes its own shorter limit.
  return module_name("WebSocketClient")(node, worker_id, client_timeout_sec);
}

// self is unused here and in the three operations below: what a request needs comes from its
// arguments, and each operation just picks its client method.
py::object get_response(py::handle, py::handle request, py::handle node, py::handle worker_id, py::handle sockline,
                        bool reconnect, bool auto_shutdown, bool compress) {
  return call_client("api_get_response", request, node, worker_id, sockline, reconnect, auto_shutdown, compress);
}

py::object get_op_result(py::handle, py::handle request, py::handle node, py::handle worker_id, py::handle sockline,
                         bool reconnect, bool auto_shutdown, bool compress) {
  return call_client("api_get_op_result", request, node, worker_id, sockline, reconnect, auto_shutdown, compress);
}

py::object get_str(py::handle, py::handle request, py::handle node, py::handle worker_id, py::handle sockline,
                   bool reconnect, bool auto_shutdown, bool compress) {
  return call_client("api_get_str", request, node, worker_id, sockline, reconnect, auto_shutdown, compress);
}

py::object get_df(py::handle, py::handle request, py::handle node, py::handle worker_id, py::handle sockline,
                  bool reconnect, bool auto_shutdown, bool compress) {
  return call_client("api_get_df", request, node, worker_id, sockline, reconnect, auto_shutdown, compress);
}

py::object start_multipart_node_to_app(py::handle, py::handle request, py::handle handler, py::handle node,
                                       py::handle worker_id, py::handle sockline, bool reconnect, bool compress) {
  // Checked before a client is chosen, so a call without a handler creates none.
  vmr::check_assert(!handler.is_none(), "Message receiving handler is required for a multi part Worker Node to app api call");
  py::object client = choose_client(node, worker_id, sockline);
  // Set before the stream starts, so the first message already finds it. On a caller's own client
  // the handler stays in place after this call.
  client.attr("multi_part_node_to_app_receive_handler") = handler;
  return client.attr("api_start_multipart_node_to_app")(request, py::arg("reconnect") = reconnect,
                                                         py::arg("compress") = compress);
}

bool is_webs_error(py::handle op_result) {
  if (vmr::truthy(op_result.attr("success"))) return false;
  py::object details = op_result.attr("details");
  // Missing or empty details cannot tell the kind of error, so they count as not being a websocket
  // one.
  if (details.is_none() || !vmr::truthy(details)) return false;
  // Compared in lower case: details of "WebSocket closed" match, "Connection refused" does not.
  return vmr::contains(py::str(details).attr("lower")(), py::str("websocket"));
}

// ---- ping and logs -------------------------------------------------------------------------------

py::object ping(py::handle self, py::handle node, py::handle worker_id, py::handle sockline, bool reconnect,
                bool auto_shutdown) {
  py::object request = ping_request.get()();
  // Taken before the client is chosen inside get_op_result, so the measured time includes making a
  // new client when none was given.
  py::object start = now();
  py::object outcome = get_op_result(self, request, node, worker_id, sockline, reconnect, auto_shutdown, true);
  // The failed result is passed on unchanged; the wait for a new worker keeps it to explain why
  // the worker never answered.
  if (!vmr::truthy(outcome.attr("success"))) return py::make_tuple(py::none(), outcome);
  return py::make_tuple(py::float_(seconds_since(start)), success_result());
}

py::object view_logs(py::handle self, bool view_velmora_log, bool view_velmora_audit_log, py::handle log_size_mb,
                     py::handle node, py::handle worker_id, py::handle sockline) {
  py::object request = view_logs_request.get()(py::arg("view_velmora_log") = view_velmora_log,
                                               py::arg("view_velmora_audit_log") = view_velmora_audit_log,
                                               py::arg("log_size_mb") = log_size_mb);
  // The three flags are reconnect, auto_shutdown and compress; view_logs offers its callers no
  // choice of them.
  py::object reply = get_response(self, request, node, worker_id, sockline, true, true, true);
  py::object outcome = reply.attr("op_result");
  // Returns before decoding, since a failed reply may carry no logs. The tuple keeps its three
  // places so callers can unpack it either way.
  if (!vmr::truthy(outcome.attr("success"))) return py::make_tuple(py::none(), py::none(), outcome);
  py::object service_log = decoded_log(reply.attr("velmora_log"));
  py::object audit_log = decoded_log(reply.attr("velmora_audit_log"));
  return py::make_tuple(service_log, audit_log, outcome);
}

py::object clone_logs(py::handle sockline, py::handle node, py::handle worker_id) {
  py::object client = choose_client(node, worker_id, sockline);
  py::object outcome = client.attr("api_get_op_result")(clone_logs_request.get()());
  // A missing result is treated like success and gives none; a message comes back just for a
  // result that reports failure.
  if (!outcome.is_none() && !vmr::truthy(outcome.attr("success"))) return outcome.attr("msg");
  return py::none();
}

}  // namespace callhub
