// PortbridgeManager: the application's registry of tunnels, and the starting of the known services
// of a worker node (Jupyter Lab, MLflow, Airflow), reached through a tunnel on an EC2 node and
// directly on the local container node.
#include "portbridge.hpp"

#include <type_traits>
#include <vector>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace portbridge {
namespace {

// constinit makes these constant-initialised, so loading the library runs no initialisation code
// for them; the Python objects are asked for through get() where they are used.
constinit vmr::Import aws_fleet{"velmoracore.skyspec", "AWSFleet"};
constinit vmr::Import local_test_fleet{"velmoracore.skyspec", "LocalTestFleet"};
constinit vmr::Import start_request{"velmoracore.msgdefs", "StartExtSvcRequest"};
// The lock has to be re-entrant: give_up_tunnels_since calls tunnels(), which takes the lock
// again, while already holding it. A plain Lock would block there for ever.
constinit vmr::Import manager_rlock{"threading", "RLock"};

// Number of consecutive ports find_port probes. With a start of 8000 it tries 8000 to 8099; the
// 8100 named in its error text is the exclusive end.
constexpr int kPortsSearched = 100;

// Looked up at each call: the class a test may stand in for.
py::object module_attr(const char* name) { return vmr::live_attr("velmoracore.portbridge", name); }

// A copy of the registry taken under its lock (py::list of a list would be that same list).
py::list tunnels(py::handle self) {
  // Callers walk this copy after the lock is released, so a slow probe or disconnect does not hold
  // up the registry, and a tunnel added or removed meanwhile does not disturb their loop.
  return holding(self, [&] {
    PyObject* copy = PySequence_List(py::object(self.attr("portbridge_list")).ptr());
    // A null result means a Python exception is pending. Throwing it from inside the body lets
    // holding() release the lock on the way out.
    if (!copy) vmr::rethrow();
    // PySequence_List returns a new reference, so it is stolen; borrowing it would leak the list.
    return py::reinterpret_steal<py::list>(copy);
  });
}

// The pair is not a unique key: add_portbridge does not look for duplicates, so several registered
// tunnels may match, and each caller decides whether it wants the first, the last or all of them.
bool designates(py::handle tunnel, py::handle instance_id, py::handle svc_name) {
  return vmr::equal(tunnel.attr("instance_id"), instance_id) && vmr::equal(tunnel.attr("svc_name"), svc_name);
}

void init(py::handle self, bool dark_mode) {
  self.attr("logger") = log_manager_glbl.get().attr("get_logger")();
  self.attr("portbridge_list") = py::list();
  self.attr("dark_mode") = py::bool_(dark_mode);
  // holding() finds the lock by this field name, on the manager as on a tunnel.
  self.attr("_lock") = manager_rlock.get()();
}

// Constructs, connects, then registers. The lock is taken just for the append, so building and
// connecting a tunnel do not block other users of the registry.
void add_portbridge(py::handle self, py::object svc_name, py::object instance_id, py::object host_dns,
                    py::object key_path, py::object remote_port, py::object local_port, py::object keep_alive,
                    py::object open_browser, py::object compress) {
  vmr::check_text_arg(svc_name, "svc_name");
  vmr::check_text_arg(instance_id, "instance_id");
  vmr::check_text_arg(host_dns, "host_dns");
  vmr::check_text_arg(key_path, "key_path");
  py::object tunnel = module_attr("Portbridge")(
      py::arg("svc_name") = svc_name, py::arg("instance_id") = instance_id, py::arg("host_dns") = host_dns,
      py::arg("key_path") = key_path, py::arg("remote_port") = remote_port, py::arg("local_port") = local_port,
      py::arg("keep_alive") = keep_alive, py::arg("open_browser") = open_browser, py::arg("compress") = compress);
  // Connecting comes before registering, so a tunnel whose connect raises never enters the list.
  // connect() starts ssh on a thread of its own and returns, so a registered tunnel need not be
  // accepting connections yet.
  tunnel.attr("connect")();
  holding(self, [&] { self.attr("portbridge_list").attr("append")(tunnel); });
}

// Takes the first match out of the list under the lock and disconnects it after the lock is
// released. Further tunnels with the same pair stay registered, and no match is silently accepted.
void remove_portbridge(py::handle self, py::object instance_id, py::object svc_name) {
  vmr::check_text_arg(instance_id, "instance_id");
  vmr::check_text_arg(svc_name, "svc_name");
  py::object found = holding(self, [&]() -> py::object {
    // Converting a Python list to py::list gives the same list, not a copy, so the pop below
    // changes the registry itself.
    py::list list = self.attr("portbridge_list");
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(list.size()); ++i) {
      // An owning reference keeps the tunnel alive once pop has dropped the registry's own.
      py::object tunnel = list[i];
      if (designates(tunnel, instance_id, svc_name)) {
        list.attr("pop")(i);
        return tunnel;
      }
    }
    return py::none();
  });
  if (found.is_none()) return;
  found.attr("disconnect")();
  self.attr("logger").attr("debug")(py::str("Removed tcp tunnel for instance id: ") + py::str(instance_id));
}

// None selects every tunnel. The disconnected ones stay in the registry, but their
// start_disconnect flag makes health() pass over them.
void disconnect_all(py::handle self, py::object instance_id) {
  for (py::handle tunnel : tunnels(self)) {
    if (!instance_id.is_none() && !vmr::equal(tunnel.attr("instance_id"), instance_id)) continue;
    self.attr("logger").attr("debug")(py::str("Disconnecting tcp tunnel for ") + py::str(tunnel.attr("svc_name")));
    tunnel.attr("disconnect")();
  }
}

// Disconnects every match without unregistering it and hands back a port the caller can reuse, so
// a restarted service keeps its local address. The -1 means there was no matching tunnel.
py::object kill_existing_for_singleton(py::handle self, py::object svc_name, py::object node) {
  vmr::check_text_arg(svc_name, "svc_name");
  py::object port = py::int_(-1);
  py::list list = tunnels(self);
  if (list.size() == 0) return port;
  py::object instance_id = node.attr("instance_id");
  for (py::handle tunnel : list) {
    if (!designates(tunnel, instance_id, svc_name)) continue;
    // A later match overwrites an earlier one: with matching tunnels on 8888 and then 8890 the
    // result is 8890. Tunnels disconnected earlier match too, so their port can also be returned.
    port = tunnel.attr("local_port");
    tunnel.attr("disconnect")();
  }
  return port;
}

// ---- local ports ---------------------------------------------------------------------------------

bool port_already_used(py::handle port) {
  // Made outside the guards: failing to create a socket is raised to the caller instead of being
  // taken for an answer about the port.
  py::object sock = ipv4_stream_socket();
  // connect_ex returns 0 on success and an error number for a refused connection. A port therefore
  // counts as used when something accepts on it; an exception counts as not used.
  bool used = vmr::guard_exception(
      [&] { return vmr::equal(sock.attr("connect_ex")(py::make_tuple("127.0.0.1", port)), py::int_(0)); },
      [](py::error_already_set&) { return false; });
  // Closing has a guard of its own, so an error here cannot replace the answer already found.
  vmr::guard_exception([&] { sock.attr("close")(); }, [](py::error_already_set&) {});
  return used;
}

py::object find_port(py::object svc_name) {
  // Starts from the configured port of the service; a failed lookup of svc_name is raised before
  // any port is probed.
  py::object start = constant("EXT_SVC_DEFAULT_PORTS")[svc_name];
  py::object port = start;
  for (int i = 0; i < kPortsSearched; ++i) {
    // The port is probed, not reserved. ssh binds it later, and its ExitOnForwardFailure option
    // ends the process if that bind fails.
    if (!port_already_used(port)) return port;
    port = vmr::add(port, py::int_(1));
  }
  py::object end = vmr::add(start, py::int_(kPortsSearched));
  // PyErr_Format just sets the Python error; the rethrow after it turns that into a C++ exception,
  // which is why no return follows.
  PyErr_Format(PyExc_ConnectionError, "Could not find a suitable local port in range %S - %S", start.ptr(), end.ptr());
  vmr::rethrow();
}

py::object default_port(py::str svc_name) {
  // Matching is by lower-case prefix, so "Jupyter Lab" becomes "jupyter lab" and yields 8888.
  // These numbers are fixed here and do not come from EXT_SVC_DEFAULT_PORTS.
  py::str name = svc_name.attr("lower")();
  if (vmr::truthy(name.attr("startswith")("jupyter"))) return py::int_(8888);
  if (vmr::truthy(name.attr("startswith")("mlflow"))) return py::int_(5000);
  if (vmr::truthy(name.attr("startswith")("airflow"))) return py::int_(8585);
  PyErr_Format(PyExc_NotImplementedError, "Unknown service %U", name.ptr());
  vmr::rethrow();
}

// ---- known services ------------------------------------------------------------------------------

py::object start_known_service(py::handle self, py::object svc_name, py::object node, py::object callhub,
                               py::object auto_start_after_failure, py::object singleton_service_per_node,
                               py::object additional_start_args) {
  // The node's class picks the route: an AWS node gets a searched or reused local port and a
  // tunnel, a local test node is reached on the service's default port with no tunnel. A node that
  // is an instance of both counts as AWS.
  const bool aws = vmr::is_instance(node, aws_fleet.get());
  const bool local = !aws && vmr::is_instance(node, local_test_fleet.get());
  // Rejected before any tunnel is disconnected or request sent, so an unsupported node leaves
  // nothing changed.
  if (!aws && !local)
    vmr::raise(PyExc_NotImplementedError, "Using external service on this type of Worker Node is not supported yet");
  py::object local_port;
  if (aws) {
    // For a singleton the old tunnels are disconnected first and their port is taken over. The
    // explicit py::object gives both branches of the conditional the same type.
    local_port = vmr::truthy(singleton_service_per_node) ? kill_existing_for_singleton(self, svc_name, node)
                                                         : py::object(py::int_(-1));
    // A reused port such as 8890 is positive and kept without probing; -1 leads to a search from
    // the default port.
    if (!vmr::compares(local_port, py::int_(0), Py_GT)) local_port = find_port(svc_name);
  } else {
    local_port = constant("EXT_SVC_DEFAULT_PORTS")[svc_name];
  }
  // The local port is also the port asked for on the node. The node may settle on another one, so
  // the tunnel below takes its remote end from the reply.
  py::object request = start_request.get()(
      py::arg("svc_name") = svc_name, py::arg("port") = local_port, py::arg("dark_mode") = self.attr("dark_mode"),
      py::arg("auto_start_after_failure") = auto_start_after_failure,
      py::arg("singleton_service_per_node") = singleton_service_per_node,
      py::arg("additional_start_args") = additional_start_args);
  py::object reply = callhub.attr("get_response")(py::arg("node") = node, py::arg("worker_id") = 0,
                                                  py::arg("request") = request);
  py::object result = reply.attr("op_result");
  // Checked before the tunnel is made, so a refused start registers nothing. Singleton tunnels
  // disconnected above stay disconnected.
  if (!vmr::truthy(result.attr("success"))) {
    py::str text = py::str("Could not connect Worker Node web.\n") + py::str(result.attr("msg")) + py::str("\n") +
                   py::str(result.attr("details"));
    vmr::raise_object(PyExc_ConnectionError, text);
  }
  if (aws) {
    py::tuple paths = module_attr("InstanceFilesManager")().attr("get_certificate_full_paths")(node.attr("uuid"));
    // Called through the Python attribute, so a subclass override takes effect. keep_alive,
    // open_browser and compress are left to the declared defaults: True, False and True.
    self.attr("add_portbridge")(py::arg("svc_name") = svc_name, py::arg("instance_id") = node.attr("instance_id"),
                                py::arg("host_dns") = node.attr("dns_address"), py::arg("key_path") = paths[2],
                                py::arg("remote_port") = reply.attr("port"), py::arg("local_port") = local_port);
  }
  // The port is returned without probing it; get_or_start_known_service is the one that waits for
  // an answer.
  return local_port;
}

py::tuple health(py::handle self, py::object svc_name, py::object node, bool need_http) {
  // Turns every Python error during the check into (False, -1), so callers can poll without
  // handling exceptions.
  return vmr::guard_exception(
      [&]() -> py::tuple {
        if (vmr::is_instance(node, aws_fleet.get())) {
          py::object instance_id = node.attr("instance_id");
          // The newest tunnel not disconnected: after a restart of a single-instance service the
          // older ones are disconnected and their ports may belong to nobody now.
          py::list list = tunnels(self);
          // The index is signed so that an empty list starts at -1 and skips the loop; an unsigned
          // one would wrap round.
          for (Py_ssize_t i = static_cast<Py_ssize_t>(list.size()) - 1; i >= 0; --i) {
            py::object tunnel = list[i];
            if (!designates(tunnel, instance_id, svc_name) || vmr::truthy(tunnel.attr("start_disconnect"))) continue;
            bool ok = vmr::truthy(need_http ? tunnel.attr("test_http_connection")()
                                            : tunnel.attr("test_tcp_connection")());
            // The result is also stored on the tunnel, in the same field its keep-alive thread
            // updates.
            tunnel.attr("healthy_connection") = py::bool_(ok);
            // The newest live tunnel decides alone. If its probe fails, the result is for example
            // (False, 8890), and older tunnels are not tried.
            return py::make_tuple(tunnel.attr("healthy_connection"), tunnel.attr("local_port"));
          }
          return py::make_tuple(false, -1);
        }
        if (vmr::is_instance(node, local_test_fleet.get())) {
          // No tunnel is involved here, so the default port is probed directly and returned even
          // when nothing answers.
          py::object port = constant("EXT_SVC_DEFAULT_PORTS")[svc_name];
          bool ok = need_http ? http_probe(port) : tcp_probe(port);
          return py::make_tuple(ok, port);
        }
        return py::make_tuple(false, -1);
      },
      [](py::error_already_set&) { return py::make_tuple(false, -1); });
}

// Unregisters and disconnects the tunnels of this node and service that are not in `before` (the
// registry's tunnels when the call began).
void give_up_tunnels_since(py::handle self, py::list before, py::handle instance_id, py::handle svc_name) {
  // Compares by identity, not equality: a new tunnel for the same node and service must not pass
  // for an old one.
  auto known = [&](py::handle tunnel) {
    for (py::handle old : before)
      if (old.is(tunnel)) return true;
    return false;
  };
  // The lock is held from the copy to the rewrite, so a tunnel another thread registers through
  // add_portbridge cannot fall between the two and be lost.
  py::list given_up = holding(self, [&] {
    py::list kept, dropped;
    // Over a copy: designates() runs Python code, which may change the registry meanwhile.
    for (py::handle tunnel : tunnels(self))
      (known(tunnel) || !designates(tunnel, instance_id, svc_name) ? kept : dropped).append(tunnel);
    py::list list = self.attr("portbridge_list");
    // The list is emptied and refilled in place, so the attribute keeps referring to the same list
    // object.
    list.attr("clear")();
    list.attr("extend")(kept);
    return dropped;
  });
  // Disconnecting happens after the lock is released, as in remove_portbridge; it also wakes the
  // keep-alive thread so that it stops.
  for (py::handle tunnel : given_up) {
    tunnel.attr("disconnect")();
    self.attr("logger").attr("debug")(py::str("Removed tcp tunnel for instance id: ") + py::str(instance_id));
  }
}

py::object get_or_start_known_service(py::handle self, py::object svc_name, py::object node, py::object callhub,
                                      py::object auto_start_after_failure, py::object singleton_service_per_node,
                                      py::object additional_start_args) {
  // A service that already answers over HTTP is returned as it is, with no request to the node.
  py::tuple test = health(self, svc_name, node, true);
  if (vmr::truthy(test[0])) return test[1];
  // Must be taken before the start below: whatever matches and is missing from this copy is
  // treated as made by this call if the wait fails.
  py::list before = tunnels(self);
  self.attr("start_known_service")(py::arg("svc_name") = svc_name, py::arg("node") = node,
                                   py::arg("callhub") = callhub,
                                   py::arg("auto_start_after_failure") = auto_start_after_failure,
                                   py::arg("singleton_service_per_node") = singleton_service_per_node,
                                   py::arg("additional_start_args") = additional_start_args);
  // The clock starts after the start request has returned, so the time spent on that is not part
  // of the limit. A monotonic clock is unaffected by changes to the system time.
  const double started = py::float_(monotonic.get()());
  while (true) {
    // Each round probes, sleeps, then checks the limit. With a limit of 10 seconds, polls of 3 and
    // instant probes, the checks fall at about 3, 6, 9 and 12 seconds, and the fourth gives up.
    test = health(self, svc_name, node, true);
    if (vmr::truthy(test[0])) return test[1];
    vmr::live_attr("time", "sleep")(vmr::this_module().attr("__service_poll_secs__"));
    py::object limit = constant("PORTBRIDGE_WAIT_FOR_REMOTE_SVC_TO_RESPOND_SEC");
    if (static_cast<double>(py::float_(monotonic.get()())) - started > static_cast<double>(py::float_(limit))) {
      // A port nobody answers on is no result: the caller learns the service did not come up,
      // and the tunnel this call made is taken back, its keep-alive with it.
      give_up_tunnels_since(self, before, node.attr("instance_id"), svc_name);
      // test[1] is the port from the last probe, which is -1 if no live tunnel was found.
      py::str text = py::str("Service {} did not answer on local port {} within {} seconds")
                         .format(svc_name, test[1], limit);
      vmr::raise_object(PyExc_ConnectionError, text);
    }
  }
}

void stop_known_service(py::handle, py::object, py::object, py::object) { vmr::raise_none(PyExc_NotImplementedError); }

}  // namespace

void build_manager(vmr::ModuleContext& ctx) {
  // Bound into the module because start_known_service looks the class up there by name at each
  // call, so a replaced attribute is picked up.
  ctx.bind("InstanceFilesManager", py::module_::import("velmoracore.hostfiles").attr("InstanceFilesManager"));
  // Shared by start_known_service and get_or_start_known_service so the two signatures stay alike;
  // the order follows the parameters of both C++ functions.
  const std::vector<vmr::Param> service_args = {{"self"},
                                                {"svc_name", "str"},
                                                {"node", "Fleet"},
                                                {"callhub", "Callhub"},
                                                {"auto_start_after_failure", "bool", "False"},
                                                {"singleton_service_per_node", "bool", "True"},
                                                {"additional_start_args", "Optional[str]", "None"}};
  ctx.scope().add("Fleet", py::module_::import("velmoracore.skyspec").attr("Fleet"));
  // Callhub is handed in by the application; the annotation only names it.
  ctx.scope().add("Callhub", py::str("Callhub"));
  // The Python names matter inside this file too: get_or_start_known_service calls
  // start_known_service, and that calls add_portbridge, by attribute name. Renaming one here means
  // changing those lookups as well.
  vmr::ClassBuilder(ctx, "PortbridgeManager")
      .doc("The application's tunnels to node services, and the starting of the known services of a node.")
      .method({"__init__", {{"self"}, {"dark_mode", "bool", "True"}}, nullptr, vmr::typed<init>(),
               "An empty registry."})
      .method({"add_portbridge",
               tunnel_params(),
               nullptr, vmr::typed<add_portbridge>(), "Makes a tunnel, connects it and registers it."})
      .method({"remove_portbridge", {{"self"}, {"instance_id", "str"}, {"svc_name", "str"}}, nullptr,
               vmr::typed<remove_portbridge>(), "Disconnects and unregisters the first tunnel of a node and service."})
      .method({"disconnect_all_portbridges", {{"self"}, {"instance_id", "Optional[str]", "None"}}, nullptr,
               vmr::typed<disconnect_all>(), "Disconnects every tunnel, or those of one node; they stay registered."})
      .method({"_kill_existing_tunnel_for_singleton_svc", {{"self"}, {"svc_name", "str"}, {"node", "Fleet"}}, "int",
               vmr::typed<kill_existing_for_singleton>(),
               "Disconnects the tunnels of a node and service; the local port of the last one, or -1."})
      .method({"start_known_service", service_args, "int", vmr::typed<start_known_service>(),
               "Asks the node to start the service and makes it reachable; the local port."})
      .method({"get_or_start_known_service", service_args, "int", vmr::typed<get_or_start_known_service>(),
               "The local port of the service, started and waited for when it does not answer yet."})
      .method({"is_svc_connection_healthy",
               {{"self"}, {"svc_name", "str"}, {"node", "Fleet"}, {"need_http_connection", "bool", "True"}},
               "Tuple[bool, int]", vmr::typed<health>(), "Probes the service's local port: (healthy, port)."})
      .static_method({"get_default_port", {{"svc_name", "str"}}, "int", vmr::typed<default_port>(),
                      "The usual port of a service."})
      .static_method({"_find_port", {{"svc_name", "str"}}, "int", vmr::typed<find_port>(),
                      "The first free local port from the service's default port upwards."})
      .static_method({"_port_already_used", {{"port", "int"}}, "bool", vmr::typed<port_already_used>(),
                      "Whether a listener accepts connections on the port of 127.0.0.1."})
      .method({"stop_known_service", {{"self"}, {"svc_name", "str"}, {"node", "Fleet"}, {"callhub", "Callhub"}},
               nullptr, vmr::typed<stop_known_service>(), "Not supported: raises NotImplementedError."})
      .build();
}

}  // namespace portbridge
