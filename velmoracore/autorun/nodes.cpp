// Worker nodes for scripts: launching and setting one up, binding the facade to it, ending it,
// and ending the facade's worker process on it.
#include "autorun.hpp"
#include "velmoracore/support/interop/classes.hpp"
#include "velmoracore/support/interop/logging.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/output.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace autorun {

namespace {

constexpr const char* kDefaultCloud = "AWS";
constexpr const char* kDefaultInstanceName = "Automation Worker Node for Velmora AI";
constexpr const char* kLaunchError = "Couldn't launch node. Error : ";
// The class of the active node configuration dictionaries the facade hands out.
constexpr const char* kConfigDictClass = "NodeConfigDict";
// Attribute (not an entry) of a handed-out dictionary: the user its node was launched for.
constexpr const char* kLaunchUserAttr = "user_name";
// Credential entries whose values the text form of a configuration dictionary masks.
constexpr const char* kSecretWords[] = {"secret", "token", "password", "pwd"};

py::object facade_class() { return module_name("DataPipelineInternal"); }

py::object item(py::handle container, const char* key) { return vmr::get_item(container, py::str(key)); }

// "Couldn't launch node. Error : " with a failed result's message and details.
py::str launch_error_text(py::handle result) {
  return py::str("{}{} {}").format(kLaunchError, vmr::text_form(result.attr("msg")),
                                   vmr::text_form(result.attr("details")));
}

// ---- the configuration dictionary ---------------------------------------------------------------

bool is_config_dict(py::handle value) {
  py::object cls = module_name(kConfigDictClass);
  return Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject*>(cls.ptr());
}

// The facade's type test of a configuration dictionary: exactly a dict, one the facade handed
// out, or None.
void check_config_dict(py::handle value, const char* name) {
  if (!value.is_none() && !PyDict_CheckExact(value.ptr()) && !is_config_dict(value)) vmr::check_dict_arg(value, name);
}

// A plain dict of the same entries, nested handed-out dictionaries included: the record classes
// take nothing but plain dicts.
py::object plain_form(py::handle value) {
  if (!is_config_dict(value)) return py::reinterpret_borrow<py::object>(value);
  PyObject* copied = PyDict_Copy(value.ptr());
  if (!copied) vmr::rethrow();
  py::dict plain = py::reinterpret_steal<py::dict>(copied);
  for (auto [key, entry] : py::dict(plain.attr("copy")())) plain[key] = plain_form(entry);
  return plain;
}

// The handed-out form of a configuration's dictionary: the same entries (credentials in clear,
// the script passes them back), with text forms that mask them.
py::object handed_out(py::handle plain) {
  py::object cls = module_name(kConfigDictClass);
  py::object made = cls(plain);
  for (auto [key, entry] : py::dict(made.attr("copy")()))
    if (PyDict_CheckExact(entry.ptr())) made[key] = cls(entry);
  return made;
}

bool secret_looking(py::handle key) {
  if (!PyUnicode_Check(key.ptr())) return false;
  py::object lowered = key.attr("lower")();
  for (const char* word : kSecretWords)
    if (vmr::contains(lowered, py::str(word))) return true;
  return false;
}

// The entries as shown: secret-looking ones masked, nested dictionaries shown the same way.
py::dict shown_form(py::handle value) {
  py::dict shown;
  // Over a copy: the masking calls back into Python, which may change the dictionary meanwhile.
  PyObject* copied = PyDict_Copy(value.ptr());
  if (!copied) vmr::rethrow();
  py::dict entries = py::reinterpret_steal<py::dict>(copied);
  for (auto [key, entry] : entries) {
    py::object held_key = py::reinterpret_borrow<py::object>(key);
    py::object held = py::reinterpret_borrow<py::object>(entry);
    if (PyDict_Check(held.ptr())) shown[held_key] = shown_form(held);
    else if (secret_looking(held_key)) shown[held_key] = mask_secret.get()(held);
    else shown[held_key] = held;
  }
  return shown;
}

py::object config_dict_repr(py::handle self) { return py::repr(shown_form(self)); }

// ---- workers -------------------------------------------------------------------------------------

// Ends the worker of a worksheet manager; every failure is logged to `logger`, never raised.
void kill_worker_of(py::handle logger, py::handle manager, py::handle kill_async) {
  const bool complete = !manager.is_none() && vmr::truthy(manager.attr("callhub")) &&
                        vmr::truthy(manager.attr("node")) && vmr::truthy(manager.attr("sockline"));
  if (!complete) {
    logger.attr("warning")("Could not kill worker process! Have missing params for autorun");
    return;
  }
  vmr::guard_exception(
      [&] {
        py::object result = manager.attr("callhub").attr("kill_worker")(
            py::arg("node") = manager.attr("node"), py::arg("worker_id") = manager.attr("sockline").attr("worker_id"),
            py::arg("kill_async") = kill_async);
        if (vmr::truthy(result.attr("success")))
          logger.attr("info")("Killed worker process..");
        else
          logger.attr("warning")(py::str("Could not kill worker process! ") + vmr::text_form(result.attr("msgs")));
      },
      [&](py::error_already_set&) { logger.attr("warning")("Could not kill worker process!", py::arg("exc_info") = true); });
}

// A worksheet manager being replaced gives up its worker: the kill goes out in the background (an
// unreachable node must not hold up the new binding) and its client is closed.
void release_worker(py::handle logger, py::handle manager) {
  if (manager.is_none() || !vmr::truthy(manager.attr("callhub")) || !vmr::truthy(manager.attr("node"))) return;
  py::object client = manager.attr("sockline");
  if (!vmr::truthy(client)) return;
  kill_worker_of(logger, manager, py::bool_(true));
  vmr::guard_exception(
      [&] { client.attr("disconnect")(); },
      [&](py::error_already_set&) {
        logger.attr("warning")("Could not close the previous worker's connection", py::arg("exc_info") = true);
      });
}

// ---- launch clean-up -----------------------------------------------------------------------------

// What one launch made before it failed; removed again, each failure only logged.
struct LaunchLeftovers {
  py::object region, auth, user_name, key_pairs, key_pair_name, uuid;
  py::object node = py::none();  // a node the failed launch left in the cloud

  void remove() const {
    if (!node.is_none()) {
      vmr::guard_exception(
          [&] {
            // A new node API manager terminates only what its own node list holds.
            py::object hub = module_name("Callhub")();
            hub.attr("cloud_manager").attr("refresh_node_list")(py::arg("region") = region, py::arg("auth") = auth,
                                                                py::arg("username") = user_name);
            hub.attr("terminate_node")(py::arg("region") = region, py::arg("auth") = auth,
                                       py::arg("instance_id") = node.attr("instance_id"));
          },
          [&](py::error_already_set&) {
            vmr::report("warning", py::str("Could not terminate the node of a failed launch"), py::bool_(true));
          });
    }
    if (vmr::truthy(module_name("KeyPairManager").attr("is_key_pair_temp")(key_pair_name))) {
      vmr::guard_exception([&] { key_pairs.attr("delete_key_pair")(region, auth, key_pair_name); },
                           [&](py::error_already_set&) {
                             vmr::report("warning", py::str("Could not delete the key pair of a failed launch"),
                                         py::bool_(true));
                           });
    }
    if (uuid.is_none()) return;
    vmr::guard_exception([&] { module_name("InstanceFilesManager")().attr("delete_instance_dir")(uuid); },
                         [&](py::error_already_set&) {
                           vmr::report("warning", py::str("Could not delete the folder of a failed launch"),
                                       py::bool_(true));
                         });
  }
};

py::object default_skycfg() { return module_name("SkycfgManager")().attr("get_default_skycfg")(); }

py::object default_user_name() {
  py::object skycfg = default_skycfg();
  if (skycfg.is_none())
    vmr::raise(PyExc_OSError,
               "No user_name given and no default cloud account configuration found to take it from");
  py::object name = skycfg.attr("user_name");
  if (!vmr::truthy(name))
    vmr::raise(PyExc_OSError, "No user_name given and the default cloud account configuration has no user name");
  return name;
}

// The user a launch tags its node with: the task's user name, else the default account's.
py::object launch_user_name(py::handle task_params) {
  py::object given = item(task_params, "user_name");
  return vmr::truthy(given) ? given : default_user_name();
}

}  // namespace

py::tuple unpack_exactly(py::handle value, Py_ssize_t expected) {
  PyObject* items = PySequence_Tuple(value.ptr());
  if (!items) vmr::rethrow();
  py::tuple values = py::reinterpret_steal<py::tuple>(items);
  const Py_ssize_t got = py::len(values);
  if (got > expected) vmr::raise(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
  if (got < expected) vmr::raise(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", expected, got);
  return values;
}

// ---- lookups and credentials ---------------------------------------------------------------------

py::object create_auth(py::handle cloud, py::handle access_key_id, py::handle secret_access_key) {
  if (cloud.is_none() || !vmr::equal(cloud, py::str(kDefaultCloud)))
    vmr::raise_object(PyExc_OSError, py::str("Cloud : {} is not supported").format(cloud));
  return module_name("AWSCloudAuth")(py::arg("aws_access_key_id") = access_key_id,
                                     py::arg("aws_secret_access_key") = secret_access_key);
}

namespace {

// The first row of `table` whose cloud is `cloud` and whose `field` is `name`.
py::object find_row(py::handle table, const char* field, py::handle cloud, py::handle name) {
  for (py::handle row : table) {
    py::object held = py::reinterpret_borrow<py::object>(row);
    if (vmr::equal(held.attr("cloud"), cloud) && vmr::equal(held.attr(field), name)) return held;
  }
  return py::object();
}

}  // namespace

py::object get_region(py::handle cloud, py::handle region_name) {
  py::object table = module_name("CloudRegions").attr("region_list");
  py::object row = find_row(table, "name", cloud, region_name);
  if (!row) vmr::raise_object(PyExc_AttributeError, py::str("Region Name : {} could not recognised").format(region_name));
  return row;
}

py::object get_instance_type(py::handle cloud, py::handle instance_type_name) {
  py::object table = module_name("CloudInstances").attr("instance_type_list");
  py::object row = find_row(table, "instance_type", cloud, instance_type_name);
  if (!row)
    vmr::raise_object(PyExc_AttributeError,
               py::str("Instance Type Name : {} could not recognised").format(instance_type_name));
  return row;
}

// ---- the local node ------------------------------------------------------------------------------

py::object is_local_velmora_svc_active() {
  // Brought in when asked, not when the module loads.
  py::object client_class = vmr::live_attr("velmoracore.sockline", "WebSocketClient");
  py::object local_fleet = vmr::live_attr("velmoracore.skyspec", "LocalTestFleet");
  py::object ping_request = vmr::live_attr("velmoracore.msgdefs", "PingRequest");
  py::object client = client_class(local_fleet());
  py::object result = client.attr("api_get_op_result")(ping_request());
  return py::bool_(vmr::truthy(result.attr("success")));
}

// ---- launch and set-up ---------------------------------------------------------------------------

py::object launch_node(py::handle task_params) {
  vmr::check_dict_arg(task_params, "task_params");
  py::object cloud = vmr::contains(task_params, py::str("cloud")) ? item(task_params, "cloud")
                                                                   : py::object(py::str(kDefaultCloud));
  py::object region_name = item(task_params, "region_name");
  py::object instance_type_name = item(task_params, "instance_type");
  PyObject* size = PyNumber_Long(item(task_params, "disk_size").ptr());
  if (!size) vmr::rethrow();
  py::object disk_size = py::reinterpret_steal<py::object>(size);
  py::object user_name = item(task_params, "user_name");
  py::object access_key_id = item(task_params, "access_key_id");
  py::object secret_access_key = item(task_params, "secret_access_key");
  if (vmr::assertions_enabled())
    vmr::check_assert(py::len(access_key_id) > 0 && py::len(secret_access_key) > 0,
                      "access_key_id / secret_access_key not provided");
  py::object instance_name = vmr::contains(task_params, py::str("instance_name"))
                                 ? item(task_params, "instance_name")
                                 : py::object(py::str(kDefaultInstanceName));
  if (vmr::assertions_enabled())
    vmr::check_assert(vmr::equal(cloud.attr("upper")(), py::str(kDefaultCloud)), "Only AWS cloud is supported");
  if (!vmr::truthy(user_name)) user_name = default_user_name();

  // Through the class, so the arguments get the methods' own type tests.
  py::object cls = facade_class();
  py::object auth = cls.attr("_DataPipelineInternal__create_auth")(cloud, access_key_id, secret_access_key);
  py::object region = cls.attr("_DataPipelineInternal__get_region")(cloud, region_name);
  py::object instance_type = cls.attr("_DataPipelineInternal__get_instance_type")(cloud, instance_type_name);

  py::tuple package = unpack_exactly(module_name("SSLSessionManager")().attr("get_final_package")(), 5);
  py::dict settings;
  settings["srv.crt"] = package[0];
  settings["srv.key"] = package[1];
  settings["app_ca.crt"] = package[2];
  settings["userprefs_text"] = module_name("userprefs_glbl").attr("get_conf_text")();

  py::object key_pairs = module_name("KeyPairManager")(module_name("basecfg_glbl").attr("get_key_pairs_dir")());
  py::tuple key = unpack_exactly(
      key_pairs.attr("get_latest_key_pair_name_and_path")(region, auth, user_name, py::arg("is_temp") = true), 3);
  py::object key_pair_name = key[0], key_path = key[1], key_result = key[2];
  // Without a key pair the node could not be reached: stop before any file is written.
  if (!vmr::truthy(key_pair_name) || !vmr::truthy(key_path) || !vmr::truthy(key_result.attr("success")))
    vmr::raise_object(PyExc_SystemError, launch_error_text(key_result));

  LaunchLeftovers leftovers{region, auth, user_name, key_pairs, key_pair_name, py::none()};
  py::object launched_node, result;
  try {
    py::object config = module_name("CloudInstanceConfig")(
        py::arg("launch_instance_settings") = settings, py::arg("disk_size") = disk_size,
        py::arg("key_pair_name") = key_pair_name, py::arg("name") = instance_name);
    leftovers.uuid = config.attr("uuid");
    module_name("InstanceFilesManager")().attr("save_certificates")(
        py::arg("uuid") = leftovers.uuid, py::arg("srv_rootCA_pem") = package[3], py::arg("app_user_pem") = package[4],
        py::arg("key_pair_full_path") = key_path);
    const bool gpu = vmr::compares(instance_type.attr("gpu_cores"), py::int_(0), Py_GT);
    py::tuple answer = unpack_exactly(
        module_name("Callhub")().attr("launch_node")(
            py::arg("region") = region, py::arg("auth") = auth, py::arg("instance_type_def") = instance_type,
            py::arg("instance_config") = config, py::arg("username") = user_name, py::arg("wait_until_ready") = true,
            py::arg("wait_until_cloud_provider_ready") = py::bool_(gpu)),
        2);
    launched_node = answer[0];
    result = answer[1];
  } catch (py::error_already_set& e) {
    if (!vmr::is_ordinary_error(e)) throw;
    {
      vmr::HandlingScope scope(e);
      leftovers.remove();
    }
    throw;
  }
  if (vmr::truthy(result.attr("success")))
    return module_name("ActiveNodeConfig")(py::arg("node") = launched_node, py::arg("auth") = auth);
  leftovers.node = launched_node;
  leftovers.remove();
  vmr::raise_object(PyExc_SystemError, launch_error_text(result));
}

py::object setup_node(py::handle task_params) {
  vmr::check_dict_arg(task_params, "task_params");
  py::object cls = facade_class();
  py::object config = py::none();
  if (vmr::contains(task_params, py::str("try_local_svc"))) {
    py::object wanted = vmr::text_form(item(task_params, "try_local_svc")).attr("lower")();
    if (vmr::equal(wanted, py::str("true")) && vmr::truthy(cls.attr("is_local_velmora_svc_active")()))
      config = module_name("ActiveNodeConfig")(py::arg("node") = module_name("LocalTestFleet")(),
                                               py::arg("auth") = module_name("LocalCloudAuth")());
  }
  py::object user_name = py::none();
  if (config.is_none()) {
    config = cls.attr("launch_node")(task_params);
    user_name = launch_user_name(task_params);
  }
  py::object plain = config.attr("to_dict")();
  if (plain.is_none()) return plain;
  if (!PyDict_Check(plain.ptr())) vmr::raise(PyExc_TypeError, "Expected dict, got %s", Py_TYPE(plain.ptr())->tp_name);
  py::object made = handed_out(plain);
  if (!user_name.is_none()) made.attr(kLaunchUserAttr) = user_name;
  return made;
}

// ---- binding, teardown, workers ------------------------------------------------------------------

void connect_to_existing_node(py::handle self, py::handle active_node_config_dict) {
  check_config_dict(active_node_config_dict, "active_node_config_dict");
  self.attr("active_node_config_dict") = active_node_config_dict;
  py::object config = module_name("ActiveNodeConfig").attr("from_dict")(plain_form(active_node_config_dict));
  py::object manager = manager_class.get()(py::arg("node") = config.attr("node"));
  py::object previous = manager_of(self);
  release_worker(self.attr("logger"), previous);
  self.attr("sheetdesk") = manager;
}

void terminate_node(py::handle active_node_config_dict) {
  check_config_dict(active_node_config_dict, "active_node_config_dict");
  py::object config = module_name("ActiveNodeConfig").attr("from_dict")(plain_form(active_node_config_dict));
  py::object node = config.attr("node");
  py::object auth = config.attr("auth");
  if (vmr::is_instance(node, module_name("LocalTestFleet"))) {
    vmr::print(vmr::Stream::out, "Skipping to terminate local Velmora AI Worker Node service");
    return;
  }
  py::object region = node.attr("region");
  py::object instance_id = node.attr("instance_id");
  py::object key_pair_name = node.attr("key_pair_name");
  py::object hub = module_name("Callhub")();
  // The node is looked up by what the dictionary holds: its instance id, in its region, with its
  // credentials (no user name, which a stored dictionary may have lost). Only the instance that
  // is this node, of this system and of the dictionary's uuid, is ended.
  py::object listed = hub.attr("cloud_manager").attr("refresh_node_by_instance_id")(
      py::arg("region") = region, py::arg("auth") = auth, py::arg("instance_id") = instance_id);
  const bool temp_key = !key_pair_name.is_none() &&
                        vmr::truthy(module_name("KeyPairManager").attr("is_key_pair_temp")(key_pair_name));
  // A node not found is not known to be gone: its key pair stays so that it can still be reached.
  if (listed.is_none() || !vmr::equal(listed.attr("uuid"), node.attr("uuid"))) {
    py::str text = py::str("Couldn't terminate node. Error : Worker Node {} was not found in region {}; it may still "
                           "be running.").format(instance_id, region.attr("name"));
    if (temp_key) text = py::str("{} Its key pair {} was kept.").format(text, key_pair_name);
    vmr::raise_object(PyExc_SystemError, text);
  }
  hub.attr("terminate_node")(py::arg("region") = region, py::arg("auth") = auth, py::arg("instance_id") = instance_id);
  py::object key_pairs = module_name("KeyPairManager")(module_name("basecfg_glbl").attr("get_key_pairs_dir")());
  if (temp_key) key_pairs.attr("delete_key_pair")(region, auth, key_pair_name);
}

void terminate_active_node(py::handle self) {
  py::object stored = self.attr("active_node_config_dict");
  if (stored.is_none())
    vmr::raise(PyExc_AttributeError, "No active Worker Node configuration defined. Are you using a Worker Node?");
  terminate_node(stored);
}

void kill_worker(py::handle self, py::handle kill_async) {
  kill_worker_of(self.attr("logger"), manager_of(self), kill_async);
}

void build_node_config_dict(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder(ctx, kConfigDictClass, py::make_tuple(py::reinterpret_borrow<py::object>(
                                               reinterpret_cast<PyObject*>(&PyDict_Type))))
      .doc("An active node configuration dictionary: the entries of the node record and its credentials, "
           "which the script passes back; its text form masks the credentials.")
      .method({"__repr__", {{"self"}}, "str", vmr::typed<config_dict_repr>(),
               "The entries with secret credentials masked."})
      .build();
}

}  // namespace autorun
