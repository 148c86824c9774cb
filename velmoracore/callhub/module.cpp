// The Callhub class, its table of operations, and what the module does when it loads.
#include "callhub.hpp"
#include "velmoracore/support/interop/module.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace callhub {
namespace {

using vmr::Check;

// Keeps what the background kills and the exit wait share between calls. The three function
// objects are empty until build_background_bodies fills them during import. The other source files
// reach the fields through the accessors near the end of the namespace, since State itself is
// local to this one.
struct State {
  py::object background_kill_worker;   // bodies of the kill threads; not names of the module
  py::object background_kill_workers;
  py::object join_at_exit;
  // Threads started by start_daemon_thread are recorded here, so that the exit handler has
  // something to join.
  py::list threads;
  // Turned on by join_background_threads before its first join. From then on start_daemon_thread
  // runs its target in the calling thread instead of starting another one.
  bool exiting = false;
};
// Returns a reference into the module's own state, so a write through it is seen by later callers.
State& state() { return vmr::module_state<State>(); }

// These descriptions are shared by the entries of the table, so an edit here changes each
// signature that lists the constant. The fields are the name, the annotation text, the default as
// text and a check. A null pointer skips a field: kReconnect has a default but no annotation,
// while kInstanceId has an annotation and a check but no default.
const vmr::Param kSelf{"self"};
const vmr::Param kRequest{"request", "VMRRequest"};
// None is accepted here because a request may come with a client instead. choose_client then
// insists on either a sockline or both a node and a worker id.
const vmr::Param kNode{"node", "Optional[Fleet]", "None"};
// Absence is tested against None and not by truth, so worker id 0 counts as given. It is a real
// id: workers are created through worker 0.
const vmr::Param kWorkerId{"worker_id", "Optional[int]", "None"};
const vmr::Param kSockline{"sockline", "Optional[WebSocketClient]", "None"};
const vmr::Param kReconnect{"reconnect", nullptr, "True"};
const vmr::Param kAutoShutdown{"auto_shutdown", nullptr, "True"};
const vmr::Param kCompress{"compress", nullptr, "True"};
const vmr::Param kRegion{"region", "CloudRegionDef"};
const vmr::Param kAuth{"auth", "CloudAuth"};
const vmr::Param kInstanceId{"instance_id", "str", nullptr, Check::text};
const vmr::Param kInstanceTypeDef{"instance_type_def", "CloudInstanceTypeDef"};
const vmr::Param kInstanceConfig{"instance_config", "CloudInstanceConfig"};
const vmr::Param kWaitProvider{"wait_until_cloud_provider_ready", nullptr, "False"};
// Has the same Python name as kNode but no default, for operations that cannot work without a
// node. Swapping the two constants would change whether a caller may leave the argument out.
const vmr::Param kWorkerNode{"node", "Fleet"};

// Builds the entries of get_str, get_response, get_df and get_op_result, which differ in name,
// return annotation, body and doc. The parameters stand in the same order as those of the C++
// functions in requests.cpp, so a change to one side has to be made on the other. ping takes no
// compress and the multipart start takes no auto_shutdown, so both spell out their own lists.
vmr::FunctionSpec request_call(const char* name, const char* returns, vmr::Body body, const char* doc) {
  return {name, {kSelf, kRequest, kNode, kWorkerId, kSockline, kReconnect, kAutoShutdown, kCompress}, returns, body, doc};
}

// Builds the upload and download entries, whose first three arguments play the same roles under
// different names: upload has node_path where download has client_dir_path. There is no worker id,
// because the transfer runs on a worker created for it. A sockline serves just to name the node,
// and its node wins when both are given.
vmr::FunctionSpec transfer_call(const char* name, const char* paths, const char* target, const char* cut,
                                vmr::Body body, const char* doc) {
  // The null third field of the target path leaves it without a default while still reaching the
  // check in the fourth. The path to cut is optional and carries no check.
  return {name,
          {kSelf, {paths, "List[str]"}, {target, "str", nullptr, Check::text}, {cut, "Optional[str]", "None"},
           {"recursive", nullptr, "False"}, {"skip_unmodified_files", nullptr, "True"}, kNode, kSockline},
          nullptr, body, doc};
}

// Ties the Python names to their C++ bodies. Some names are also called back from C++ through
// self, among them create_worker, _create_worker, kill_worker and _add_to_worker_pool. Renaming
// one of those still compiles and then fails at run time, and an override in a Python subclass
// takes effect on those paths. Calls made directly between C++ functions, such as ping using
// get_op_result, do not see overrides.
void build_class(vmr::ModuleContext& ctx) {
  // The static entries list no self, and neither do their C++ functions. Positional callers should
  // note that clone_logs takes the sockline first, before the node and the worker id.
  vmr::ClassBuilder(ctx, "Callhub")
      .doc("The node API manager: requests to the workers of worker nodes, pings and logs, the node lifecycle "
           "through its cloud manager, the pool of ready workers, worker kills, file transfers through a "
           "temporary worker, node replication and service restart.")
      .method({"__init__", {kSelf, {"cloud_manager", "Optional['CloudManager']", "None"}}, nullptr,
               vmr::typed<init>(),
               "Sets the logger, the configuration, the node user settings, the cloud manager (a new one when "
               "none is given) and the last ping time (none)."})
      .static_method({"api_get_sockline",
                      {{"node", "Fleet"}, {"worker_id", "Optional[int]", "None"},
                       {"client_timeout_sec", "Optional[int]", "None"}},
                      "WebSocketClient", vmr::typed<api_get_sockline>(),
                      "A new client for one worker of a node; it opens no connection."})
      .method(request_call("get_str", "Tuple[Optional[str], OPResult]", vmr::typed<get_str>(),
                           "Sends a request whose reply is a text; over `sockline`, else over a new client of "
                           "`node` and `worker_id`."))
      .method(request_call("get_response", "VMRResponse", vmr::typed<get_response>(),
                           "Sends a request and returns the typed response object."))
      .method({"ping", {kSelf, kNode, kWorkerId, kSockline, kReconnect, kAutoShutdown},
               "Tuple[Optional[float], OPResult]", vmr::typed<ping>(),
               "Pings a worker; the seconds the exchange took and a new success result, or none and the "
               "exchange's result."})
      .method({"view_logs",
               {kSelf, {"view_velmora_log", nullptr, "True"}, {"view_velmora_audit_log", nullptr, "True"},
                {"log_size_mb", nullptr, "10"}, kNode, kWorkerId, kSockline},
               "Tuple[Optional[str], Optional[str], OPResult]", vmr::typed<view_logs>(),
               "The node's service log and audit log as texts, with the result."})
      .static_method({"is_webs_error", {{"op_result", "OPResult"}}, "bool", vmr::typed<is_webs_error>(),
                      "Whether a failed result is a websocket error (its details mention a websocket)."})
      .method(request_call("get_df", "Tuple[Optional[pd.DataFrame], OPResult]", vmr::typed<get_df>(),
                           "Sends a request whose reply is a data frame."))
      .method(request_call("get_op_result", "OPResult", vmr::typed<get_op_result>(),
                           "Sends a request whose reply is only a result."))
      .method({"start_multipart_node_to_app",
               {kSelf, kRequest, {"node_to_app_receive_handler", "Callable[[Any, OPResult, Optional[dict]], None]"},
                kNode, kWorkerId, kSockline, kReconnect, kCompress},
               "OPResult", vmr::typed<start_multipart_node_to_app>(),
               "Starts a stream of messages from the node, each handed to the receive handler."})
      .method(transfer_call("upload_files", "client_path_list", "node_path", "client_path_to_cut",
                            vmr::typed<upload_files>(),
                            "Uploads local files to a node through a temporary worker, killed afterwards."))
      .method(transfer_call("download_files", "node_path_list", "client_dir_path", "node_path_to_cut",
                            vmr::typed<download_files>(),
                            "Downloads node files into a local folder through a temporary worker, killed afterwards."))
      .static_method({"clone_logs", {kSockline, kNode, kWorkerId}, "Optional[str]", vmr::typed<clone_logs>(),
                      "Asks the node to copy its logs; the failure message, or none on success."})
      .method({"launch_node",
               {kSelf, kRegion, kInstanceTypeDef, kInstanceConfig, {"auth", "Optional[CloudAuth]", "None"},
                {"username", "Optional[str]", "None"}, {"wait_until_ready", nullptr, "False"}, kWaitProvider},
               "Tuple[Optional[Fleet], OPResult]", vmr::typed<launch_node>(),
               "Launches a node (the default template when none is set), optionally waiting until it answers."})
      .method({"try_launch_node", {kSelf, kRegion, kAuth, kInstanceTypeDef, kInstanceConfig, kWaitProvider},
               "OPResult", vmr::typed<try_launch_node>(), "The dry-run launch probe."})
      .method({"_get_default_instance_template", {kSelf, kRegion, kAuth, {"is_gpu", "bool"}},
               "Optional[InstanceTemplate]", vmr::typed<get_default_instance_template>(),
               "The newest template of the region that fits the GPU need (and, without development images, "
               "the pay-as-you-go listing)."})
      .method({"wait_until_node_to_be_ready",
               {kSelf, kRegion, kInstanceId, {"auth", "Optional[CloudAuth]", "None"},
                {"username", "Optional[str]", "None"}, {"initial_wait_secs", "Optional[int]", "None"}, kWaitProvider},
               "bool", vmr::typed<wait_until_node_to_be_ready>(),
               "Polls the node's state until it runs, then pings it until it answers."})
      .method({"start_node", {kSelf, kRegion, kAuth, kInstanceId, kWaitProvider, {"reboot", nullptr, "False"}},
               "Optional[OPResult]", vmr::typed<start_node>(),
               "Starts or reboots a node through the cloud manager; gives its result (an error result when the "
               "provider's wait failed)."})
      .method({"stop_node", {kSelf, kRegion, kAuth, kInstanceId}, "Optional[OPResult]", vmr::typed<stop_node>(),
               "Stops a node through the cloud manager; gives its result."})
      .method({"terminate_node", {kSelf, kRegion, kAuth, kInstanceId}, nullptr, vmr::typed<terminate_node>(),
               "Terminates a listed node and deletes its local folder."})
      .method({"_add_to_worker_pool", {kSelf, kWorkerNode}, nullptr, vmr::typed<add_to_worker_pool>(),
               "Starts the background refill of the node's worker pool."})
      .method({"_add_to_worker_pool_async", {kSelf, kWorkerNode}, nullptr, vmr::typed<add_to_worker_pool_async>(),
               "Body of the refill thread: creates one worker and pools its client; never raises."})
      .method({"_create_worker", {kSelf, kWorkerNode, {"auto_ping", nullptr, "False"}},
               "Tuple[Optional[WebSocketClient], Optional[int], OPResult]", vmr::typed<create_worker_internal>(),
               "Has worker 0 create a new worker and makes its client; with `auto_ping`, waits for its first answer."})
      .method({"create_worker", {kSelf, kWorkerNode, {"auto_ping", nullptr, "False"}, {"pool", nullptr, "True"}},
               "Tuple[Optional[WebSocketClient], Optional[int], OPResult]", vmr::typed<create_worker>(),
               "Hands out a worker: from the pool when it can, else a new one; refills the pool."})
      .method({"kill_worker",
               {kSelf, kWorkerNode, {"worker_id", "int"}, {"kill_async", nullptr, "True"},
                {"worker_uuid", "Optional[str]", "None"}},
               "OPResult", vmr::typed<kill_worker>(), "Kills one worker, in the background by default."})
      .method({"_kill_worker_sync", {kSelf, kWorkerNode, {"worker_id", "int"}, {"worker_uuid", "Optional[str]", "None"}},
               "OPResult", vmr::typed<kill_worker_sync>(), "Kills one worker and waits for the answer."})
      .method({"kill_workers", {kSelf, kWorkerNode, {"worker_id_list", "List[int]"}, {"kill_async", nullptr, "True"}},
               "OPResult", vmr::typed<kill_workers>(), "Kills several workers, in the background by default."})
      .method({"_kill_workers_sync", {kSelf, kWorkerNode, {"worker_id_list", "List[int]"}}, "OPResult",
               vmr::typed<kill_workers_sync>(), "Kills several workers through worker 0 and waits for the answer."})
      .method({"restart_node_svc", {kSelf, kWorkerNode, {"restart_reason_to_log", "Optional[str]", "None"}},
               "OPResult", vmr::typed<restart_node_svc>(),
               "Asks the node to restart its service, through a worker handed out by create_worker."})
      .method({"replicate_node", {kSelf, {"source_node", "Fleet"}, {"target_node", "Fleet"}}, "OPResult",
               vmr::typed<replicate_node>(),
               "Has the target node copy the source node, giving it the source node's name, address and SSH key."})
      .build();
}

// Wraps the thread bodies as Python callables, because threading.Thread needs a Python target.
// They are kept in State and not bound as module names or methods, so self is an ordinary first
// argument that the caller puts in the argument tuple.
void build_background_bodies(vmr::ModuleContext& ctx) {
  // None of the four parameters has a default, so a caller without a uuid must pass none
  // explicitly, as give_up_on_worker does. Unlike the synchronous kill, this body uses a client
  // limited to 30 seconds and logs an exception instead of raising it, since no caller is left to
  // receive it.
  state().background_kill_worker = vmr::make_function(
      {"_background_kill_worker", {kSelf, kWorkerNode, {"worker_id"}, {"worker_uuid"}}, nullptr,
       vmr::typed<background_kill_worker>(), "Body of a background kill of one worker."},
      vmr::Binding::function, ctx.name(), "", ctx.scope());
  // Takes three arguments, the last being the whole id list. The request goes to worker 0, whereas
  // the single kill goes to the worker that is to end.
  state().background_kill_workers = vmr::make_function(
      {"_background_kill_workers", {kSelf, kWorkerNode, {"worker_id_list"}}, nullptr,
       vmr::typed<background_kill_workers>(), "Body of a background kill of several workers."},
      vmr::Binding::function, ctx.name(), "", ctx.scope());
  // Has no parameters because it is registered below without arguments for atexit to pass on.
  state().join_at_exit = vmr::make_function(
      {"_join_background_threads", {}, nullptr, vmr::typed<join_background_threads>(),
       "Waits a few seconds at most for the module's background threads to end."},
      vmr::Binding::function, ctx.name(), "", ctx.scope());
  // atexit runs its handlers in reverse order of registration. Handlers registered after this
  // import therefore run first, while background work still gets threads of its own.
  py::module_::import("atexit").attr("register")(state().join_at_exit);
}

}  // namespace

// Hands out the list itself and not a copy, so that threads added by start_daemon_thread are the
// ones the exit handler finds.
py::list& background_threads() { return state().threads; }
// A reference, because join_background_threads sets the flag through it.
bool& exiting() { return state().exiting; }

// A handle owns no reference: State keeps the function alive, and callers pass the handle straight
// on to start_daemon_thread. It is an empty handle until build_background_bodies has run.
py::handle background_kill_worker_function() { return state().background_kill_worker; }
py::handle background_kill_workers_function() { return state().background_kill_workers; }

}  // namespace callhub

// Two kinds of lookup meet in the names bound below. datetime, Thread, sleep and WebSocketClient
// are read back from this module by module_name, so replacing one of them here changes what the
// C++ code uses. The message classes, OPResult and the configuration objects are fetched from
// their home modules through vmr::Import, so rebinding those names here does not reach that code.
VMR_MODULE(callhub,
           "Node API manager: requests to workers, pings and logs, the node lifecycle, the worker pool and "
           "worker kills, file transfers through a worker, replication and service restart.",
           ctx) {
  // Bound in this order; a missing one fails the import. The cloud manager's module is imported
  // only when a Callhub has to make its own cloud manager.
  ctx.bind("base64", py::module_::import("base64"));
  // Binds the class and not the module of the same name, because now() calls the attribute "now"
  // directly on it.
  ctx.bind("datetime", py::module_::import("datetime").attr("datetime"));
  ctx.bind("Thread", py::module_::import("threading").attr("Thread"));
  // Called by the ping wait in workers.cpp, which converts its pause from milliseconds to seconds
  // first, as time.sleep expects: 500 becomes 0.5.
  ctx.bind("sleep", py::module_::import("time").attr("sleep"));
  // The return annotation of get_df is written with the short name pd, which this binding matches.
  ctx.bind("pd", py::module_::import("pandas"));
  py::module_ msgbase = py::module_::import("velmoracore.msgbase");
  for (const char* name : {"VMRRequest", "VMRResponse"}) ctx.bind(name, msgbase.attr(name));
  py::module_ msgdefs = py::module_::import("velmoracore.msgdefs");
  for (const char* name : {"PingRequest", "ViewLogsRequest", "ViewLogsResponse", "CloneLogsRequest", "CreateWorkerRequest",
                           "CreateWorkerResponse", "KillWorkerRequest", "KillWorkersRequest", "RestartNodeSvcRequest",
                           "ReplicateNodeRequest"})
    ctx.bind(name, msgdefs.attr(name));
  py::module_ skyspec = py::module_::import("velmoracore.skyspec");
  for (const char* name : {"Fleet", "CloudRegionDef", "CloudAuth", "CloudInstanceTypeDef", "CloudInstanceConfig",
                           "NodeState", "InstanceTemplate", "InstanceTemplatePayType"})
    ctx.bind(name, skyspec.attr(name));
  py::module_ basecfg = py::module_::import("velmoracore.basecfg");
  for (const char* name : {"log_manager_glbl", "basecfg_glbl"}) ctx.bind(name, basecfg.attr(name));
  py::module_ bedrock = py::module_::import("velmoracore.bedrock");
  for (const char* name : {"OPResult", "Bedrock", "CurrentNodeDeployUtil"}) ctx.bind(name, bedrock.attr(name));
  ctx.bind("InstanceFilesManager", py::module_::import("velmoracore.hostfiles").attr("InstanceFilesManager"));
  ctx.bind("userprefs_glbl", py::module_::import("velmoracore.userprefs").attr("userprefs_glbl"));
  // api_get_sockline builds its clients from this name, and requests, kills and worker creation
  // get their new clients from there.
  ctx.bind("WebSocketClient", py::module_::import("velmoracore.sockline").attr("WebSocketClient"));
  // Runs before the class is built, so that no Callhub method can be called while the kill
  // functions are still empty handles.
  callhub::build_background_bodies(ctx);
  // Comes last: if a step above raises, the import fails before there is a Callhub class.
  callhub::build_class(ctx);
}
