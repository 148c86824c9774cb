// Module velmoracore.callhub: Callhub, the object through which the rest of the system talks to
// worker nodes: requests to workers, pings and logs, the node lifecycle, the worker pool and
// worker kills, file transfers through a temporary worker, replication and service restart.
#pragma once

#include "velmoracore/support/interop/classes.hpp"
#include "velmoracore/support/interop/imports.hpp"

namespace callhub {

// Outside objects, looked up on first use.
extern vmr::Import op_result_class;
extern vmr::Import bedrock_class;
extern vmr::Import node_state;
extern vmr::Import instance_files_manager;

// Names this module binds and looks up at each call, so that a test (or a caller) that replaces
// them in the module is heard: the client class, the thread class, the clock and the sleep.
py::object module_name(const char* name);

// Small shared pieces (requests.cpp).
py::object success_result();
py::object error_result(py::handle msg);
py::object constant(const char* name);  // a Bedrock constant, read at the moment of the call
void log(py::handle self, const char* level, py::handle text, bool with_trace = false);
py::object now();
double seconds_since(py::handle start);
void start_daemon_thread(py::handle target, py::tuple args);
py::list& background_threads();  // the threads started, for the bounded join at exit
bool& exiting();                 // set when the join at exit begins; no thread is started after
void join_background_threads();

// Requests to a worker (requests.cpp).
py::object api_get_sockline(py::handle node, py::handle worker_id, py::handle client_timeout_sec);
py::object get_response(py::handle self, py::handle request, py::handle node, py::handle worker_id, py::handle sockline,
                        bool reconnect, bool auto_shutdown, bool compress);
py::object get_op_result(py::handle self, py::handle request, py::handle node, py::handle worker_id, py::handle sockline,
                         bool reconnect, bool auto_shutdown, bool compress);
py::object get_str(py::handle self, py::handle request, py::handle node, py::handle worker_id, py::handle sockline,
                   bool reconnect, bool auto_shutdown, bool compress);
py::object get_df(py::handle self, py::handle request, py::handle node, py::handle worker_id, py::handle sockline,
                  bool reconnect, bool auto_shutdown, bool compress);
py::object start_multipart_node_to_app(py::handle self, py::handle request, py::handle handler, py::handle node,
                                       py::handle worker_id, py::handle sockline, bool reconnect, bool compress);
bool is_webs_error(py::handle op_result);
py::object ping(py::handle self, py::handle node, py::handle worker_id, py::handle sockline, bool reconnect,
                bool auto_shutdown);
py::object view_logs(py::handle self, bool view_velmora_log, bool view_velmora_audit_log, py::handle log_size_mb,
                     py::handle node, py::handle worker_id, py::handle sockline);
py::object clone_logs(py::handle sockline, py::handle node, py::handle worker_id);

// Workers: creation, pool, kills, transfers, replication, restart (workers.cpp).
void init(py::handle self, py::handle cloud_manager);
py::object create_worker_internal(py::handle self, py::handle node, bool auto_ping);
py::object create_worker(py::handle self, py::handle node, bool auto_ping, bool pool);
void add_to_worker_pool(py::handle self, py::handle node);
void add_to_worker_pool_async(py::handle self, py::handle node);
py::object kill_worker(py::handle self, py::handle node, py::handle worker_id, bool kill_async, py::handle worker_uuid);
py::object kill_worker_sync(py::handle self, py::handle node, py::handle worker_id, py::handle worker_uuid);
py::object kill_workers(py::handle self, py::handle node, py::handle worker_id_list, bool kill_async);
py::object kill_workers_sync(py::handle self, py::handle node, py::handle worker_id_list);
void background_kill_worker(py::handle self, py::handle node, py::handle worker_id, py::handle worker_uuid);
void background_kill_workers(py::handle self, py::handle node, py::handle worker_id_list);
void upload_files(py::handle self, py::handle client_path_list, py::handle node_path, py::handle client_path_to_cut,
                  py::handle recursive, py::handle skip_unmodified_files, py::handle node, py::handle sockline);
void download_files(py::handle self, py::handle node_path_list, py::handle client_dir_path, py::handle node_path_to_cut,
                    py::handle recursive, py::handle skip_unmodified_files, py::handle node, py::handle sockline);
py::object restart_node_svc(py::handle self, py::handle node, py::handle restart_reason_to_log);
py::object replicate_node(py::handle self, py::handle source_node, py::handle target_node);

// The node lifecycle (lifecycle.cpp).
py::object launch_node(py::handle self, py::handle region, py::handle instance_type_def, py::handle instance_config,
                       py::handle auth, py::handle username, bool wait_until_ready,
                       bool wait_until_cloud_provider_ready);
py::object try_launch_node(py::handle self, py::handle region, py::handle auth, py::handle instance_type_def,
                           py::handle instance_config, py::handle wait_until_cloud_provider_ready);
py::object get_default_instance_template(py::handle self, py::handle region, py::handle auth, bool is_gpu);
bool wait_until_node_to_be_ready(py::handle self, py::handle region, py::handle instance_id, py::handle auth,
                                 py::handle username, py::handle initial_wait_secs,
                                 bool wait_until_cloud_provider_ready);
py::object start_node(py::handle self, py::handle region, py::handle auth, py::handle instance_id,
                      py::handle wait_until_cloud_provider_ready, bool reboot);
py::object stop_node(py::handle self, py::handle region, py::handle auth, py::handle instance_id);
void terminate_node(py::handle self, py::handle region, py::handle auth, py::handle instance_id);

// The hidden bodies of the background kill threads, made when the module loads (module.cpp).
py::handle background_kill_worker_function();
py::handle background_kill_workers_function();

}  // namespace callhub
