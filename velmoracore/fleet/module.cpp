// The module frame of velmoracore.fleet: its imports, in the order they load, then the node
// manager classes, the process-wide client lock between them, and the cloud manager.
#include "fleet.hpp"
#include "velmoracore/support/interop/module.hpp"
#include "velmoracore/support/interop/state.hpp"

namespace fleet {

// Builds the Python module in one pass: it binds the imported names, registers the abstract
// classes, makes the client lock, then adds the back-ends and the cloud manager. The order
// matters, because later steps read from the module what earlier ones put there. The lock lives in
// the process-wide State and is also published as a module attribute, so C++ and Python code can
// share the same object. The import handles and the two small helpers here serve the class files
// of the module.
State& state() { return vmr::module_state<State>(); }

// constinit makes the compiler reject an initialiser that would have to run at start-up. These
// handles are therefore ready before the dynamic initialisers of other files, whatever order those
// run in.
constinit vmr::Import abc_class{"abc", "ABC"};
constinit vmr::Import abc_meta{"abc", "ABCMeta"};
constinit vmr::Import basecfg_glbl{"velmoracore.basecfg", "basecfg_glbl"};
constinit vmr::Import log_manager_glbl{"velmoracore.basecfg", "log_manager_glbl"};
constinit vmr::Import op_result{"velmoracore.bedrock", "OPResult"};
constinit vmr::Import op_result_codes{"velmoracore.bedrock", "OPResultErrorCode"};
constinit vmr::Import security_group_rules{"velmoracore.skyspec", "SecurityGroupRules"};
constinit vmr::Import security_group_rule{"velmoracore.skyspec", "SecurityGroupRule"};

// `level` is the name of the logger's method, so "debug" calls logger.debug(text). With
// `with_trace`, Python's logging adds the traceback of the exception being handled, so that flag
// is of use only while one is handled.
void log(py::handle self, const char* level, py::handle text, bool with_trace) {
  py::object logger = self.attr("logger");
  if (with_trace) logger.attr(level)(text, py::arg("exc_info") = true);
  else logger.attr(level)(text);
}

bool none_or_empty(py::handle value) {
  if (value.is_none()) return true;
  // The type is tested first because the length macro may only be used on a str object. The text
  // "" counts as nothing, but " ", 0 or an empty list do not.
  return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0;
}

}  // namespace fleet

VMR_MODULE(fleet, "Worker node managers on EC2 and in the local container, and the cloud manager over them.", ctx) {
  using namespace fleet;
  // In this order; every one must load (the SDK too, even when only the local back-end is used).
  ctx.bind_imports({
      {"datetime", nullptr, "datetime"},
      {"logging", nullptr, "logging"},
      {"threading", nullptr, "threading"},
      {"abc", "ABC", "ABC"},
      {"abc", "abstractmethod", "abstractmethod"},
      {"typing", "List", "List"},
      {"typing", "Optional", "Optional"},
      {"typing", "Tuple", "Tuple"},
      {"botocore.exceptions", "ClientError", "ClientError"},
      {"botocore.exceptions", "WaiterError", "WaiterError"},
      {"boto3", "Session", "Session"},
      {"botocore.client", "BaseClient", "BaseClient"},
      {"velmoracore.msgdefs", "PingRequest", "PingRequest"},
      {"velmoracore.skycfg", "SkycfgManager", "SkycfgManager"},
      {"velmoracore.skyspec", "CloudInstanceTypeDef", "CloudInstanceTypeDef"},
      {"velmoracore.skyspec", "CloudRegionDef", "CloudRegionDef"},
      {"velmoracore.skyspec", "CloudInstanceConfig", "CloudInstanceConfig"},
      {"velmoracore.skyspec", "CloudInstances", "CloudInstances"},
      {"velmoracore.skyspec", "CloudAuth", "CloudAuth"},
      {"velmoracore.skyspec", "AWSCloudAuth", "AWSCloudAuth"},
      {"velmoracore.skyspec", "Fleet", "Fleet"},
      {"velmoracore.skyspec", "AWSFleet", "AWSFleet"},
      {"velmoracore.skyspec", "NodeState", "NodeState"},
      {"velmoracore.skyspec", "SecurityGroupRule", "SecurityGroupRule"},
      {"velmoracore.skyspec", "SecurityGroupRules", "SecurityGroupRules"},
      {"velmoracore.skyspec", "InstanceTemplate", "InstanceTemplate"},
      {"velmoracore.skyspec", "MpSubscription", "MpSubscription"},
      {"velmoracore.skyspec", "CpuPaygMpSubscription", "CpuPaygMpSubscription"},
      {"velmoracore.skyspec", "InstanceTemplatePayType", "InstanceTemplatePayType"},
      {"velmoracore.skyspec", "GpuPaygMpSubscription", "GpuPaygMpSubscription"},
      {"velmoracore.skyspec", "CpuByolMpSubscription", "CpuByolMpSubscription"},
      {"velmoracore.skyspec", "GpuByolMpSubscription", "GpuByolMpSubscription"},
      {"velmoracore.skyspec", "CloudRegions", "CloudRegions"},
      {"velmoracore.basecfg", "Basecfg", "Basecfg"},
      {"velmoracore.basecfg", "basecfg_glbl", "basecfg_glbl"},
      {"velmoracore.basecfg", "log_manager_glbl", "log_manager_glbl"},
      {"velmoracore.bedrock", "OPResult", "OPResult"},
      {"velmoracore.bedrock", "OPResultErrorCode", "OPResultErrorCode"},
      {"velmoracore.bedrock", "SdkInteraction", "SdkInteraction"},
      {"velmoracore.dockside", "Dockside", "Dockside"},
      {"velmoracore.util", "ObjectMetaTextUtil", "ObjectMetaTextUtil"},
      {"velmoracore.sockline", "WebSocketClient", "WebSocketClient"},
  });
  // Has to come before add_local, which fetches NodeManager from the module as its base class.
  add_node_managers(ctx);  // NodeManager, FleetManager
  // One plain lock for the whole process, never replaced. A forked child has only the thread that
  // forked: a hold of another thread's is not its own, so the lock starts free there.
  if (!state().client_lock) {
    // Should this body run again in the same process, the lock is already set and both steps are
    // skipped. Code holding the lock from the first run and code using the new module then still
    // shut each other out.
    state().client_lock = py::module_::import("threading").attr("Lock")();
    // Python offers no way to take such a hook back, so it is registered only together with a new
    // lock. The bound method also keeps a reference to that lock.
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") =
                                                           state().client_lock.attr("_at_fork_reinit"));
  }
  // Outside the condition on purpose of reuse: each run publishes the lock, so a newly made module
  // object gets the one already kept in State.
  ctx.module().attr("aws_node_manager_client_lock") = state().client_lock;
  add_aws(ctx);    // AWSNodeManager
  add_local(ctx);  // LocalContainerNodeManager
  add_cloud_manager(ctx);  // CloudManager
}
