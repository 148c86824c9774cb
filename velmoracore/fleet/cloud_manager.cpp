// CloudManager: the one door to the worker nodes of every region. It picks the region's node
// back-end, keeps the user's node list (refresh with pings, lookups, listed states), passes the
// lifecycle and key-pair operations on, keeps the pool of ready websocket clients and hands out
// the machine-image templates.
//
// Threads: several callers may share one manager, and the node API manager fills the pool from
// threads of its own. The node list and each node's worker id list are only ever replaced whole
// (under `node_list_lock`), and every walk runs over a copy, so no reader sees a list being
// changed. The pool is read and changed only under `sockline_pool_lock`, which is awaited at
// most 3 seconds; nothing slow (network, logging) happens while either lock is held.
#include <vector>

#include "fleet.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/host_lock.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace fleet {
namespace {

using vmr::Check;

constinit vmr::Import new_lock{"threading", "Lock"};
constinit vmr::Import get_logger{"logging", "getLogger"};
constinit vmr::Import node_state{"velmoracore.skyspec", "NodeState"};
constinit vmr::Import pay_type{"velmoracore.skyspec", "InstanceTemplatePayType"};
constinit vmr::Import ping_request{"velmoracore.msgdefs", "PingRequest"};

constexpr double kPoolLockWaitSec = 3.0;
constexpr long kPingTimeoutSec = 2;

// A name bound in this module, looked up at each call: tests and callers may replace the
// back-end classes, the websocket client and the account configuration class there.
py::object module_name(const char* name) { return vmr::this_module().attr(name); }

py::object state_member(const char* name) { return node_state.get().attr(name); }

// A snapshot of a list field: walks never run over a list another thread may change.
py::list snapshot(py::handle sequence) {
  PyObject* copy = PySequence_List(sequence.ptr());
  if (!copy) vmr::rethrow();
  return py::reinterpret_steal<py::list>(copy);
}

void log_debug(py::handle self, const char* text, bool with_trace) {
  py::object logger = self.attr("logger");
  if (with_trace) logger.attr("debug")(py::str(text), py::arg("exc_info") = true);
  else logger.attr("debug")(py::str(text));
}

// ---- construction and back-end ---------------------------------------------------------------

void init(py::handle self, py::handle sdk_interaction) {
  self.attr("basecfg") = basecfg_glbl.get();
  self.attr("skycfg_manager") = module_name("SkycfgManager")(sdk_interaction);
  self.attr("node_list") = py::list();
  self.attr("node_list_lock") = new_lock.get()();
  self.attr("sockline_pool") = py::list();
  self.attr("sockline_pool_lock") = new_lock.get()();
  self.attr("logger") = get_logger.get()("CloudManager");
  self.attr("is_cloud_vendor_ready") = py::bool_(false);
}

py::object get_node_manager(py::handle region) {
  py::object cloud = region.attr("cloud");
  if (vmr::equal(cloud, py::str("AWS"))) return module_name("AWSNodeManager")();
  if (vmr::equal(cloud, py::str("local"))) return module_name("LocalContainerNodeManager")();
  vmr::raise(PyExc_NotImplementedError, "Cloud Region %S is not supported", cloud.ptr());
}

// Through the instance, as the class's own operations call it.
py::object backend(py::handle self, py::handle region) { return self.attr("_get_node_manager")(region); }

// ---- the pool of ready websocket clients -------------------------------------------------------

// Clients that leave the pool without being handed out: each is closed, and the worker it was
// bound to (never worker 0, the node's main service) goes to the node API manager's kill, so no
// worker stays alive without anybody knowing of it. Runs without the pool lock.
void retire_clients(py::handle self, const std::vector<py::object>& clients, bool kill_workers) {
  std::vector<PyObject*> seen;
  for (const py::object& client : clients) {
    bool repeated = false;
    for (PyObject* s : seen) repeated = repeated || s == client.ptr();
    if (repeated) continue;  // a client added twice is retired once
    seen.push_back(client.ptr());
    vmr::guard_exception([&] { client.attr("disconnect")(); },
                         [&](py::error_already_set&) { log_debug(self, "Could not close a pooled Worker Node client", true); });
    if (!kill_workers) continue;
    vmr::guard_exception(
        [&] {
          py::object worker_id = client.attr("worker_id");
          if (worker_id.is_none() || !vmr::truthy(worker_id)) return;
          // Looked up at the call: the node API manager lives in a module that imports this one.
          py::object callhub = vmr::live_attr("velmoracore.callhub", "Callhub")(py::arg("cloud_manager") = self);
          callhub.attr("kill_worker")(client.attr("node"), worker_id);
        },
        [&](py::error_already_set&) { log_debug(self, "Could not end the worker of a pooled Worker Node client", true); });
  }
}

void add_to_sockline_pool(py::handle self, py::handle sockline) {
  {
    vmr::HostLockHeld lock(self.attr("sockline_pool_lock"), kPoolLockWaitSec);
    if (lock.held()) {
      self.attr("sockline_pool").attr("append")(sockline);
      return;
    }
  }
  // The pool stayed busy: the client is not kept, so its worker is ended rather than lost.
  retire_clients(self, {py::reinterpret_borrow<py::object>(sockline)}, true);
}

py::object get_from_sockline_pool(py::handle self, py::handle node_uuid) {
  py::object candidate = py::none();
  std::vector<py::object> discarded;
  {
    vmr::HostLockHeld lock(self.attr("sockline_pool_lock"), kPoolLockWaitSec);
    if (!lock.held()) return py::none();  // the caller makes a worker of its own
    py::list pool = snapshot(self.attr("sockline_pool"));
    py::list kept;
    for (py::handle client : pool) {
      if (vmr::equal(client.attr("node").attr("uuid"), node_uuid)) {
        if (!candidate.is_none()) discarded.push_back(candidate);
        candidate = py::reinterpret_borrow<py::object>(client);
      } else {
        kept.append(client);
      }
    }
    if (!candidate.is_none()) self.attr("sockline_pool") = kept;
  }
  // Earlier clients of the node leave the pool with the one handed out; the same client added
  // twice is the one handed out, not a second worker.
  std::vector<py::object> others;
  for (py::object& c : discarded)
    if (!c.is(candidate)) others.push_back(c);
  retire_clients(self, others, true);
  return candidate;
}

// A node that stops, ends or restarts takes its workers with it: its pooled clients are closed
// so none is handed out later. The provider has done the transition by then, so a pool that
// cannot be read is logged, not reported as a failed transition.
void drop_pooled_clients_of(py::handle self, py::handle instance_id) {
  std::vector<py::object> dropped;
  vmr::guard_exception(
      [&] {
        vmr::HostLockHeld lock(self.attr("sockline_pool_lock"), kPoolLockWaitSec);
        if (!lock.held()) return;
        py::list pool = snapshot(self.attr("sockline_pool"));
        py::list kept;
        std::vector<py::object> found;
        for (py::handle client : pool) {
          if (vmr::equal(client.attr("node").attr("instance_id"), instance_id))
            found.push_back(py::reinterpret_borrow<py::object>(client));
          else
            kept.append(client);
        }
        if (!found.empty()) self.attr("sockline_pool") = kept;
        dropped.swap(found);
      },
      [&](py::error_already_set&) { log_debug(self, "Could not take a Worker Node's clients out of the pool", true); });
  retire_clients(self, dropped, false);
}

// ---- the node list ---------------------------------------------------------------------------

void set_node_list(py::handle self, py::handle node_list) {
  vmr::HostLockHeld lock(self.attr("node_list_lock"));
  self.attr("node_list") = node_list;
}

// Installs a completely built list: under the lock, the worker ids of the list being replaced
// move to the new records of the same instance (each a list of its own), then the field is
// swapped. Readers see the old list or the new one, never a half-built one.
void install_node_list(py::handle self, py::handle fresh) {
  vmr::HostLockHeld lock(self.attr("node_list_lock"));
  py::list previous = snapshot(self.attr("node_list"));
  py::list records = snapshot(fresh);
  for (py::handle old : previous) {
    py::object ids = old.attr("worker_id_list");
    if (ids.is_none() || !vmr::truthy(ids)) continue;
    py::object instance_id = old.attr("instance_id");
    for (py::handle record : records)
      if (vmr::equal(record.attr("instance_id"), instance_id)) record.attr("worker_id_list") = snapshot(ids);
  }
  self.attr("node_list") = fresh;
}

py::object list_instances(py::handle self, py::handle region, py::handle auth, py::handle username) {
  return backend(self, region).attr("list_instances")(py::arg("region") = region, py::arg("auth") = auth,
                                                      py::arg("username") = username);
}

void ping_running(py::handle records) {
  py::object running = state_member("RUNNING");
  for (py::handle record : snapshot(records)) {
    if (!vmr::equal(record.attr("state"), running)) continue;
    py::object client =
        module_name("WebSocketClient")(record, py::arg("client_timeout_sec") = py::int_(kPingTimeoutSec));
    py::object result = client.attr("api_get_op_result")(ping_request.get()(), py::arg("reconnect") = true,
                                                        py::arg("auto_shutdown") = true, py::arg("compress") = true);
    if (vmr::truthy(result.attr("success"))) {
      record.attr("ready") = py::bool_(true);
      client.attr("refresh_system_stat")();
    }
  }
}

void refresh_node_list(py::handle self, py::handle region, py::handle auth, py::handle username) {
  vmr::guard_exception(
      [&] {
        py::object answer = self.attr("list_instances")(py::arg("region") = region, py::arg("auth") = auth,
                                                        py::arg("username") = username);
        if (answer.is_none()) {
          install_node_list(self, py::list());  // the back-end knows of no node
          return;
        }
        if (!PyList_Check(answer.ptr()))
          vmr::raise(PyExc_TypeError, "Worker Node listing gave %R, not a list", answer.ptr());
        ping_running(answer);
        install_node_list(self, answer);
      },
      [&](py::error_already_set&) {
        // The list in place is kept as it was, with every node's worker ids.
        log_debug(self, "Error occurred while refreshing Worker Node list", true);
      });
}

// Looks one node up by its instance id through the region's back-end (no user name needed) and
// puts its record into the list in place of the records of that instance, with their worker ids.
// Errors of the back-end reach the caller; an unknown instance changes nothing and gives None.
py::object refresh_node_by_instance_id(py::handle self, py::handle region, py::handle auth, py::handle instance_id) {
  py::object found = backend(self, region).attr("find_instance")(py::arg("region") = region, py::arg("auth") = auth,
                                                                 py::arg("instance_id") = instance_id);
  if (found.is_none()) return found;
  vmr::HostLockHeld lock(self.attr("node_list_lock"));
  py::list fresh;
  for (py::handle old : snapshot(self.attr("node_list"))) {
    if (!vmr::equal(old.attr("instance_id"), instance_id)) {
      fresh.append(old);
      continue;
    }
    py::object ids = old.attr("worker_id_list");
    if (!ids.is_none() && vmr::truthy(ids)) found.attr("worker_id_list") = snapshot(ids);
  }
  fresh.append(found);
  self.attr("node_list") = fresh;
  return found;
}

void change_node_state(py::handle self, py::handle instance_id, py::handle new_state) {
  for (py::handle record : snapshot(self.attr("node_list"))) {
    if (!vmr::equal(record.attr("instance_id"), instance_id)) continue;
    vmr::HostLockHeld lock(self.attr("node_list_lock"));
    record.attr("state") = new_state;
  }
}

py::object find_node_by(py::handle self, const char* field, py::handle value) {
  for (py::handle record : snapshot(self.attr("node_list")))
    if (vmr::equal(record.attr(field), value)) return py::reinterpret_borrow<py::object>(record);
  return py::none();
}

py::object find_node_by_instance_id(py::handle self, py::handle instance_id) {
  return find_node_by(self, "instance_id", instance_id);
}

py::object find_node_by_uuid(py::handle self, py::handle uuid) { return find_node_by(self, "uuid", uuid); }

py::object get_ready_node_next_in_line(py::handle self) {
  for (py::handle record : snapshot(self.attr("node_list")))
    if (vmr::truthy(record.attr("ready"))) return py::reinterpret_borrow<py::object>(record);
  return py::none();
}

bool has_free_tier(py::handle self) {
  py::object terminated = state_member("TERMINATED");
  py::object shutting_down = state_member("SHUTTING_DOWN");
  for (py::handle record : snapshot(self.attr("node_list"))) {
    if (!vmr::truthy(record.attr("is_free_tier"))) continue;
    py::object state = record.attr("state");
    if (!vmr::equal(state, terminated) && !vmr::equal(state, shutting_down)) return true;
  }
  return false;
}

// ---- lifecycle and key pairs -----------------------------------------------------------------

py::object launch_node(py::handle self, py::handle region, py::handle auth, py::handle instance_type_def,
                       py::handle instance_config, py::handle username, py::handle wait_until_cloud_provider_ready) {
  return backend(self, region)
      .attr("launch_node")(py::arg("region") = region, py::arg("auth") = auth,
                           py::arg("instance_type_def") = instance_type_def,
                           py::arg("instance_config") = instance_config, py::arg("username") = username,
                           py::arg("wait_until_cloud_provider_ready") = wait_until_cloud_provider_ready);
}

py::object try_launching_node(py::handle self, py::handle region, py::handle auth, py::handle instance_type_def,
                              py::handle instance_config, py::handle wait_until_cloud_provider_ready) {
  py::object answer = backend(self, region)
                          .attr("launch_node")(py::arg("region") = region, py::arg("auth") = auth,
                                               py::arg("instance_type_def") = instance_type_def,
                                               py::arg("instance_config") = instance_config,
                                               py::arg("username") = py::str("dry_run"), py::arg("dry_run") = true,
                                               py::arg("wait_until_cloud_provider_ready") = wait_until_cloud_provider_ready);
  if (!PyTuple_Check(answer.ptr()) || PyTuple_GET_SIZE(answer.ptr()) != 2)
    vmr::raise(PyExc_TypeError, "Worker Node launch gave %R, not a pair", answer.ptr());
  py::object result = py::reinterpret_borrow<py::tuple>(answer)[1];
  py::object would_succeed = op_result_codes.get().attr("DRY_RUN_OPERATION");
  if (vmr::equal(result.attr("error_code"), would_succeed)) return op_result.get()(py::arg("success") = true);
  return result;
}

// A back-end that tells the outcome of a transition in a result (the EC2 wait, the container
// engine) may report a failure there: it goes to the caller, and the listed state stays.
bool reported_failed(py::handle outcome) {
  return !outcome.is_none() && vmr::truthy(vmr::attr_or(outcome, "error", py::none()));
}

py::object start_node(py::handle self, py::handle region, py::handle auth, py::handle instance_id,
                      py::handle wait_until_cloud_provider_ready, bool reboot) {
  py::object outcome = backend(self, region).attr("start_node")(
      py::arg("region") = region, py::arg("auth") = auth, py::arg("instance_id") = instance_id,
      py::arg("wait_until_cloud_provider_ready") = wait_until_cloud_provider_ready, py::arg("reboot") = py::bool_(reboot));
  if (!reported_failed(outcome)) change_node_state(self, instance_id, state_member("STARTING"));
  // A reboot that was sent ends the node's workers, whether the wait after it succeeded or not.
  if (reboot) drop_pooled_clients_of(self, instance_id);
  return outcome;
}

py::object stop_node(py::handle self, py::handle region, py::handle auth, py::handle instance_id) {
  py::object outcome = backend(self, region).attr("stop_node")(py::arg("region") = region, py::arg("auth") = auth,
                                                               py::arg("instance_id") = instance_id);
  if (!reported_failed(outcome)) change_node_state(self, instance_id, state_member("STOPPING"));
  drop_pooled_clients_of(self, instance_id);
  return outcome;
}

void terminate_node(py::handle self, py::handle region, py::handle auth, py::handle instance_id) {
  backend(self, region)
      .attr("terminate_node")(py::arg("region") = region, py::arg("auth") = auth, py::arg("instance_id") = instance_id);
  change_node_state(self, instance_id, state_member("SHUTTING_DOWN"));
  drop_pooled_clients_of(self, instance_id);
}

py::object cloud_backend(py::handle self, py::handle region, const char* refusal) {
  py::object manager = backend(self, region);
  vmr::check_assert(vmr::is_instance(manager, module_name("FleetManager")), refusal);
  return manager;
}

py::object create_key_pair(py::handle self, py::handle region, py::handle auth, py::handle key_pair_name,
                           py::handle username) {
  return cloud_backend(self, region, "Creating key pair is only supported for Cloud regions")
      .attr("create_key_pair")(region, auth, key_pair_name, username);
}

py::object delete_key_pair(py::handle self, py::handle region, py::handle auth, py::handle key_pair_name) {
  return cloud_backend(self, region, "Deleting key pair is only supported for Cloud regions")
      .attr("delete_key_pair")(region, auth, key_pair_name);
}

// ---- templates -------------------------------------------------------------------------------

py::object list_current_instance_templates(py::handle self, py::handle region, py::handle auth,
                                           py::handle is_public) {
  return backend(self, region)
      .attr("list_instance_templates")(py::arg("region") = region, py::arg("auth") = auth,
                                       py::arg("is_public") = is_public);
}

py::object extract_instance_template(py::handle instance_templates, py::handle wanted_pay_type, py::handle is_gpu) {
  for (py::handle t : snapshot(instance_templates)) {
    if (!vmr::equal(t.attr("is_gpu"), is_gpu)) continue;
    if (vmr::equal(t.attr("product_pay_type"), wanted_pay_type)) return py::reinterpret_borrow<py::object>(t);
  }
  return py::none();
}

py::object get_default_instance_template(py::handle self, py::handle region, py::handle auth,
                                         py::handle mp_subscription) {
  py::object templates = self.attr("list_current_instance_templates")(region, auth, py::bool_(true));
  if (!vmr::truthy(templates)) return py::none();
  struct Kind {
    const char* descriptor;
    const char* pay_type;
    bool is_gpu;
  };
  static constexpr Kind kKinds[] = {{"CpuPaygMpSubscription", "MP_PAYG", false},
                                    {"GpuPaygMpSubscription", "MP_PAYG", true},
                                    {"CpuByolMpSubscription", "MP_BYOL", false},
                                    {"GpuByolMpSubscription", "MP_BYOL", true}};
  for (const Kind& kind : kKinds) {
    if (!vmr::is_instance(mp_subscription, module_name(kind.descriptor))) continue;
    return extract_instance_template(templates, pay_type.get().attr(kind.pay_type), py::bool_(kind.is_gpu));
  }
  return py::none();
}

// ---- the class -------------------------------------------------------------------------------

const vmr::Param kSelf{"self"};
const vmr::Param kRegion{"region", "CloudRegionDef"};
const vmr::Param kAuth{"auth", "CloudAuth"};
const vmr::Param kAuthOrNone{"auth", "Optional[CloudAuth]", "None"};
const vmr::Param kUsernameOrNone{"username", "Optional[str]", "None"};
const vmr::Param kInstanceId{"instance_id", "str"};
const vmr::Param kWait{"wait_until_cloud_provider_ready", "bool", "False"};
const vmr::Param kKeyPairName{"key_pair_name", "str"};

}  // namespace

void add_cloud_manager(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder cls(ctx, "CloudManager");
  cls.attr("__doc__",
           py::str("The one door to the worker nodes of every region: the back-end per region, the user's node "
                   "list with its states, the node lifecycle and key pairs, the pool of ready websocket clients "
                   "and the machine-image templates."))
      .attr("velmora_security_group_name", py::str("velmora-security-group"))
      .method({"__init__", {kSelf, {"sdk_interaction", "Optional[SdkInteraction]", "None"}}, nullptr,
               vmr::typed<init>(),
               "Sets the configuration, a new account configuration manager, the empty node list and pool with "
               "a lock each, and the logger; lists and contacts nothing."})
      .property("has_free_tier", {"has_free_tier", {kSelf}, "bool", vmr::typed<has_free_tier>(),
                                  "Whether a listed node runs on a free-tier instance type and is not going away."})
      .method({"get_ready_node_next_in_line", {kSelf}, "Optional[Fleet]", vmr::typed<get_ready_node_next_in_line>(),
               "The first listed node that has answered a ping, or None."})
      .method({"add_to_sockline_pool", {kSelf, {"sockline", "WebSocketClient"}}, nullptr,
               vmr::typed<add_to_sockline_pool>(),
               "Puts a client whose worker is ready at the end of the pool (when the pool stays busy for 3 "
               "seconds the client is closed and its worker ended instead)."})
      .method({"get_from_sockline_pool", {kSelf, {"node_uuid", "Optional[str]", nullptr, Check::text}},
               "Optional[WebSocketClient]", vmr::typed<get_from_sockline_pool>(),
               "Takes the node's latest pooled client out of the pool, or None; the node's other pooled "
               "clients are closed and their workers ended."})
      .method({"find_node_by_instance_id", {kSelf, {"instance_id", "str"}}, "Optional[Fleet]",
               vmr::typed<find_node_by_instance_id>(), "The first listed node with this instance id, or None."})
      .method({"find_node_by_uuid", {kSelf, {"uuid", "str"}}, "Optional[Fleet]", vmr::typed<find_node_by_uuid>(),
               "The first listed node with this uuid, or None."})
      .method({"_change_node_state", {kSelf, kInstanceId, {"node_state", "NodeState"}}, nullptr,
               vmr::typed<change_node_state>(), "Gives every listed node of this instance id the new state."})
      .method({"_set_node_list", {kSelf, {"node_list", "List[Fleet]"}}, nullptr, vmr::typed<set_node_list>(),
               "Replaces the node list, under the node list lock."})
      .method({"refresh_node_list", {kSelf, kRegion, kAuthOrNone, kUsernameOrNone}, nullptr,
               vmr::typed<refresh_node_list>(),
               "Lists the user's nodes, pings the running ones (2-second clients) and installs the new list "
               "with the worker ids carried over; a failure is logged and keeps the list as it was."})
      .method({"refresh_node_by_instance_id", {kSelf, kRegion, kAuth, kInstanceId}, "Optional[Fleet]",
               vmr::typed<refresh_node_by_instance_id>(),
               "Looks the node of this instance id up (whoever it was launched for) and lists its new record in "
               "place of the old ones; None when the back-end knows no such instance."})
      .static_method({"_get_node_manager", {kRegion}, "NodeManager", vmr::typed<get_node_manager>(),
                      "A new node back-end for the region's cloud (\"AWS\" or \"local\")."})
      .method({"launch_node",
               {kSelf, kRegion, kAuth, {"instance_type_def", "CloudInstanceTypeDef"},
                {"instance_config", "CloudInstanceConfig"}, {"username", "Optional[str]"}, kWait},
               "Tuple[Optional[Fleet], OPResult]", vmr::typed<launch_node>(),
               "Launches one node through the region's back-end and returns its answer."})
      .method({"try_launching_node",
               {kSelf, kRegion, kAuth, {"instance_type_def", "CloudInstanceTypeDef"},
                {"instance_config", "CloudInstanceConfig"}, kWait},
               "OPResult", vmr::typed<try_launching_node>(),
               "Asks the back-end for a dry-run launch: success when the launch would be allowed, else why not."})
      .method({"list_instances", {kSelf, kRegion, kAuthOrNone, kUsernameOrNone}, "Optional[List[Fleet]]",
               vmr::typed<list_instances>(), "The back-end's new records of the user's nodes in the region."})
      .method({"start_node", {kSelf, kRegion, kAuth, kInstanceId, kWait, {"reboot", "bool", "False"}},
               "Optional[OPResult]", vmr::typed<start_node>(),
               "Starts (or reboots) the node and marks it starting; a rebooted node's pooled clients are closed. "
               "Gives the back-end's result: an error result (a failed wait) leaves the listed state."})
      .method({"stop_node", {kSelf, kRegion, kAuth, kInstanceId}, "Optional[OPResult]", vmr::typed<stop_node>(),
               "Stops the node, marks it stopping and closes its pooled clients. Gives the back-end's result: an "
               "error result leaves the listed state."})
      .method({"terminate_node", {kSelf, kRegion, kAuth, kInstanceId}, nullptr, vmr::typed<terminate_node>(),
               "Terminates the node, marks it shutting down and closes its pooled clients."})
      .method({"create_key_pair", {kSelf, kRegion, kAuth, kKeyPairName, {"username", "Optional[str]"}},
               "Tuple[Optional[str], OPResult]", vmr::typed<create_key_pair>(),
               "Creates a key pair through a cloud back-end; returns the private key text and the result."})
      .method({"delete_key_pair", {kSelf, kRegion, kAuth, kKeyPairName}, nullptr, vmr::typed<delete_key_pair>(),
               "Deletes a key pair through a cloud back-end."})
      .method({"list_current_instance_templates", {kSelf, kRegion, kAuthOrNone, {"is_public", "bool", "True"}},
               "List[InstanceTemplate]", vmr::typed<list_current_instance_templates>(),
               "The region's machine-image templates, in the back-end's order."})
      .method({"get_default_instance_template", {kSelf, kRegion, kAuth, {"mp_subscription", "MpSubscription"}},
               "Optional[InstanceTemplate]", vmr::typed<get_default_instance_template>(),
               "The first public template of the listing's pay type and processor kind, or None."});
  // A private name of the class: stored under its mangled name, as a class statement would.
  py::object extract = cls.function(
      {"__extract_instance_template",
       {{"instance_templates", "List[InstanceTemplate]"}, {"pay_type", "InstanceTemplatePayType"},
        {"is_gpu", "bool"}},
       "Optional[InstanceTemplate]", vmr::typed<extract_instance_template>(),
       "The first template of the list with this processor kind and pay type, or None."},
      vmr::Binding::function, py::none());
  cls.attr("_CloudManager__extract_instance_template", py::module_::import("builtins").attr("staticmethod")(extract));
  cls.build();
}

}  // namespace fleet
