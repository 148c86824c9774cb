// The node lifecycle through the cloud manager: launch (with the default template choice), the
// dry-run probe, start, stop, terminate with the node's local folder, and the wait until a new
// node runs and answers.
#include "callhub.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace callhub {
namespace {

constinit vmr::Import pay_type{"velmoracore.skyspec", "InstanceTemplatePayType"};
constinit vmr::Import deploy_util{"velmoracore.bedrock", "CurrentNodeDeployUtil"};
constinit vmr::Import attrgetter{"operator", "attrgetter"};
constinit vmr::Import sorted_fn{"builtins", "sorted"};

// A poll that has not seen the node running waits this long before the next one.
constexpr double kPollSleepSec = 3.0;
constexpr long kReadinessPingTimeoutSec = 2;

const char* const kPrivateDnsText =
    "Could not connect to the Worker Node.\nYou are using a custom VPC (Virtual Private Cloud) which doesn't have "
    "external access through a public DNS. Please make sure your computer has connectivity to this internal-only VPC, "
    "most likely through a VPN setup. If you need to disable custom VPC, please open settings/network dialog of the "
    "app, or update core.conf file directly.\nPrivate DNS address: ";

py::object cloud_manager(py::handle self) { return self.attr("cloud_manager"); }

void debug(py::handle self, py::handle text) { log(self, "debug", text); }
void debug(py::handle self, const char* text) { log(self, "debug", py::str(text)); }

bool in_state(py::handle node, const char* state) {
  return vmr::equal(node.attr("state"), vmr::get_field(node_state.get(), state));
}

py::object first_with_instance_id(py::handle node_list, py::handle instance_id) {
  for (py::handle node : py::reinterpret_borrow<py::iterable>(node_list)) {
    py::object held = py::reinterpret_borrow<py::object>(node);
    if (vmr::equal(held.attr("instance_id"), instance_id)) return held;
  }
  return py::none();
}

void refresh(py::handle self, py::handle region, py::handle auth, py::handle username) {
  cloud_manager(self).attr("refresh_node_list")(py::arg("region") = region, py::arg("auth") = auth,
                                                 py::arg("username") = username);
}

void note_current_node(py::handle region, py::handle instance_id) {
  if (vmr::truthy(constant("DEBUG"))) deploy_util.get().attr("update_current_node")(region.attr("name"), instance_id);
}

// The polling and pinging of the wait; `private_dns` is set once the node's address is private.
bool poll_and_ping(py::handle self, py::handle region, py::handle instance_id, py::handle auth, py::handle username,
                   py::object& private_dns) {
  py::object start = now();
  py::object node = py::none();
  py::object sleep = module_name("sleep");
  long polls = 0;
  while (vmr::compares(py::int_(polls), constant("LAUNCHING_NODE_STATUS_CHECK_MAX_COUNT"), Py_LT)) {
    ++polls;
    refresh(self, region, auth, username);
    py::object found = first_with_instance_id(cloud_manager(self).attr("node_list"), instance_id);
    if (!found.is_none()) {
      if (in_state(found, "RUNNING")) {
        node = found;
        debug(self, "New Worker Node is Running");
        break;
      }
      // A node still pending or starting is waited for; only one that has stopped or gone ends the wait.
      if (in_state(found, "STOPPED") || in_state(found, "TERMINATED")) {
        debug(self, "Node not starting or running. User probably terminated/stopped before it became available");
        return false;
      }
    }
    py::float_ elapsed(seconds_since(start));
    if (vmr::compares(elapsed, constant("START_LOGGING_NODE_CONNECTION_ISSUES_AFTER_SECS"), Py_GE))
      debug(self, py::str("Waiting for ") + py::str(elapsed) + py::str(" seconds for the Worker Node to start.. "));
    if (vmr::compares(elapsed, constant("TIMEOUT_NODE_CONNECTION_SECS"), Py_GE))
      vmr::raise(PyExc_TimeoutError, "Waited for too long for the Worker Node to start. Timing out");
    sleep(py::float_(kPollSleepSec));
  }

  if (!node.is_none() && in_state(node, "RUNNING")) {
    py::object dns = node.attr("dns_address");
    if (vmr::contains(dns, py::str("internal"))) private_dns = dns;
    long pings = 0;
    while (vmr::compares(py::int_(pings), constant("LAUNCHING_NODE_PING_CHECK_MAX_COUNT"), Py_LT)) {
      ++pings;
      debug(self, py::str("Pinging new node. Ping request #") + py::str(py::int_(pings)));
      py::object client =
          module_name("WebSocketClient")(node, py::arg("client_timeout_sec") = kReadinessPingTimeoutSec);
      py::object outcome = vmr::guard_exception(
          [&]() -> py::object {
            py::tuple pair = ping(self, py::none(), py::none(), client, true, true);
            self.attr("last_ping_sec") = pair[0];
            return pair[1];
          },
          [&](py::error_already_set& e) { return error_result(py::str(e.value())); });
      if (vmr::truthy(outcome.attr("success"))) {
        debug(self, py::str("Pinged new node. Ping time: ") + py::str(self.attr("last_ping_sec")));
        node.attr("ready") = py::bool_(true);
        break;
      }
      sleep(constant("LAUNCHING_NODE_PING_SLEEP_SEC"));
      if (!in_state(node, "RUNNING")) {
        debug(self, "Node not running. user probably terminated/stopped before it became available");
        return false;
      }
    }
  }

  if (!node.is_none() && vmr::truthy(node.attr("ready"))) {
    cloud_manager(self).attr("refresh_node_list")(region, auth, py::arg("username") = username);
    return true;
  }
  if (!private_dns.is_none()) {
    py::str text = py::str(kPrivateDnsText) + py::str(private_dns) + py::str("\n");
    vmr::raise_object(PyExc_ConnectionError, text);
  }
  return false;
}

}  // namespace

py::object get_default_instance_template(py::handle self, py::handle region, py::handle auth, bool is_gpu) {
  const bool use_dev_ami = vmr::truthy(self.attr("basecfg").attr("development_settings__use_development_ami"));
  py::object listed = cloud_manager(self).attr("list_current_instance_templates")(region, auth, py::bool_(!use_dev_ami));
  py::object paid = pay_type.get().attr("MP_PAYG");
  py::list kept;
  for (py::handle t : py::reinterpret_borrow<py::iterable>(listed)) {
    py::object held = py::reinterpret_borrow<py::object>(t);
    if (!vmr::equal(held.attr("is_gpu"), py::bool_(is_gpu))) continue;
    if (!use_dev_ami && !vmr::equal(held.attr("product_pay_type"), paid)) continue;
    kept.append(held);
  }
  // Newest first; the sort is stable, so equal dates keep the listing's order.
  py::list ordered = sorted_fn.get()(kept, py::arg("key") = attrgetter.get()("created_date"), py::arg("reverse") = true);
  if (ordered.empty()) vmr::raise(PyExc_SystemError, "No Default Instance template found. Please select an instance template.");
  py::object chosen = ordered[0];
  debug(self, py::str("Instance_template_id: ") + py::str(chosen.attr("instance_template_id")) + py::str(" will be used..."));
  return chosen;
}

py::object try_launch_node(py::handle self, py::handle region, py::handle auth, py::handle instance_type_def,
                           py::handle instance_config, py::handle wait_until_cloud_provider_ready) {
  if (instance_config.attr("instance_template").is_none()) {
    const bool is_gpu = vmr::compares(instance_type_def.attr("gpu_cores"), py::int_(0), Py_GT);
    instance_config.attr("instance_template") = get_default_instance_template(self, region, auth, is_gpu);
  }
  return cloud_manager(self).attr("try_launching_node")(
      py::arg("region") = region, py::arg("auth") = auth, py::arg("instance_type_def") = instance_type_def,
      py::arg("instance_config") = instance_config,
      py::arg("wait_until_cloud_provider_ready") = wait_until_cloud_provider_ready);
}

py::object launch_node(py::handle self, py::handle region, py::handle instance_type_def, py::handle instance_config,
                       py::handle auth, py::handle username, bool wait_until_ready,
                       bool wait_until_cloud_provider_ready) {
  return vmr::guard_exception(
      [&]() -> py::object {
        debug(self, "Launching new node");
        if (!vmr::truthy(region.attr("is_local")) && !vmr::truthy(instance_config.attr("instance_template"))) {
          const bool is_gpu = vmr::compares(instance_type_def.attr("gpu_cores"), py::int_(0), Py_GT);
          instance_config.attr("instance_template") = get_default_instance_template(self, region, auth, is_gpu);
        }
        py::tuple launched = cloud_manager(self).attr("launch_node")(
            py::arg("region") = region, py::arg("auth") = auth, py::arg("instance_type_def") = instance_type_def,
            py::arg("instance_config") = instance_config, py::arg("username") = username,
            py::arg("wait_until_cloud_provider_ready") = wait_until_cloud_provider_ready);
        py::object node = launched[0], outcome = launched[1];
        if (!vmr::truthy(outcome.attr("success"))) return py::make_tuple(py::none(), outcome);
        py::object instance_id = node.attr("instance_id");
        note_current_node(region, instance_id);
        if (wait_until_ready) {
          const bool ready = wait_until_node_to_be_ready(self, region, instance_id, auth, username, py::none(),
                                                         wait_until_cloud_provider_ready);
          refresh(self, region, auth, username);
          node = cloud_manager(self).attr("find_node_by_instance_id")(instance_id);
          // Success means a node the caller can use: one that is listed and answered.
          if (node.is_none())
            return py::make_tuple(node, error_result(py::str("Launched node ") + py::str(instance_id) +
                                                     py::str(" is no longer listed")));
          if (!ready)
            return py::make_tuple(node, error_result(py::str("Launched node ") + py::str(instance_id) +
                                                     py::str(" did not become ready")));
        }
        return py::make_tuple(node, op_result_class.get()(py::arg("success") = true, py::arg("msg") = "Launched new node"));
      },
      [&](py::error_already_set&) -> py::object {
        log(self, "error", py::str("Could not launch new node"), true);
        return py::make_tuple(py::none(), op_result_class.get()(py::arg("msg") = "Could not launch new node",
                                                                py::arg("exc_info") = true));
      });
}

py::object start_node(py::handle self, py::handle region, py::handle auth, py::handle instance_id,
                      py::handle wait_until_cloud_provider_ready, bool reboot) {
  debug(self, py::str(reboot ? "reboot" : "start") + py::str(" Worker Node operation started"));
  py::object outcome = cloud_manager(self).attr("start_node")(
      py::arg("region") = region, py::arg("auth") = auth, py::arg("instance_id") = instance_id,
      py::arg("wait_until_cloud_provider_ready") = wait_until_cloud_provider_ready, py::arg("reboot") = py::bool_(reboot));
  note_current_node(region, instance_id);
  return outcome;
}

py::object stop_node(py::handle self, py::handle region, py::handle auth, py::handle instance_id) {
  debug(self, "Stopping Worker Node started");
  return cloud_manager(self).attr("stop_node")(py::arg("region") = region, py::arg("auth") = auth,
                                               py::arg("instance_id") = instance_id);
}

void terminate_node(py::handle self, py::handle region, py::handle auth, py::handle instance_id) {
  debug(self, py::str("Terminating Worker Node started instance_id = ") + py::str(instance_id));
  py::object node = cloud_manager(self).attr("find_node_by_instance_id")(instance_id);
  if (node.is_none()) {
    log(self, "warning", py::str("Could not find Worker Node with instance ") + py::str(instance_id) + py::str(" to terminate"));
    return;
  }
  cloud_manager(self).attr("terminate_node")(py::arg("region") = region, py::arg("auth") = auth,
                                             py::arg("instance_id") = instance_id);
  instance_files_manager.get()().attr("delete_instance_dir")(node.attr("uuid"));
}

bool wait_until_node_to_be_ready(py::handle self, py::handle region, py::handle instance_id, py::handle auth,
                                 py::handle username, py::handle initial_wait_secs,
                                 bool wait_until_cloud_provider_ready) {
  py::object wait = initial_wait_secs.is_none() ? constant("LAUNCHING_NODE_INITIAL_SLEEP_SEC")
                                                : py::reinterpret_borrow<py::object>(initial_wait_secs);
  if (!wait_until_cloud_provider_ready && vmr::compares(wait, py::int_(0), Py_GT)) {
    debug(self, py::str("Waiting ") + py::str(wait) + py::str(" secs for new Worker Node to be running"));
    module_name("sleep")(wait);
  }
  py::object private_dns = py::none();
  return vmr::guard_exception(
      [&] { return poll_and_ping(self, region, instance_id, auth, username, private_dns); },
      [&](py::error_already_set& e) -> bool {
        if (!private_dns.is_none()) throw;  // the caller shows why a private address could not be reached
        (void)e;
        log(self, "error", py::str("Could not reach node."), true);
        return false;
      });
}

}  // namespace callhub
