// LocalContainerNodeManager: the one worker node in a container on this machine, driven through
// Dockside. Region, credentials, user name and instance id all address that one container.
#include "fleet.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace fleet {
namespace {

// Presents one local container as a worker node back-end. The class is registered under the
// NodeManager already in the module, and its methods pass their work to the `dockside` object that
// init puts on self, so init must run before any of them. Arguments that would choose a place or
// an account are accepted to fit the shared interface but do not steer the result; only
// find_instance compares the instance id. Launch, start and stop hand back what Dockside gives,
// while the two listings build their own lists.
constinit vmr::Import dockside_class{"velmoracore.dockside", "Dockside"};
constinit vmr::Import instance_template{"velmoracore.skyspec", "InstanceTemplate"};
constinit vmr::Import pay_type{"velmoracore.skyspec", "InstanceTemplatePayType"};
constinit vmr::Import cloud_regions{"velmoracore.skyspec", "CloudRegions"};
constinit vmr::Import datetime_class{"datetime", "datetime"};

// The base's part is called first as a plain C++ function, so `basecfg` and `logger` are set
// before the Dockside is made. An exception from making it leaves the constructor.
void init(py::handle self) {
  node_manager_init(self);
  self.attr("dockside") = dockside_class.get()();
}

// The unnamed arguments hold the places of region, instance type, instance configuration, auth and
// username, and the last bool that of the wait flag. A dry run gives (None, OPResult) with `error`
// true although nothing failed, so a caller has to look at the error code.
py::object launch_node(py::handle self, py::handle, py::handle, py::handle, py::handle, py::handle, bool dry_run,
                       bool) {
  // A dry run starts nothing: it answers as a provider does for a launch that would be allowed.
  if (dry_run)
    return py::make_tuple(py::none(), op_result.get()(py::arg("error") = true,
                                                      py::arg("error_code") = op_result_codes.get().attr("DRY_RUN_OPERATION")));
  // The tag is fixed, whatever the instance configuration says. The result goes back unchanged, so
  // it must already be the pair of node and outcome that the registration declares.
  return self.attr("dockside").attr("run_vmr_container_image")(py::str("latest"));
}

py::list list_instances(py::handle self, py::handle, py::handle, py::handle) {
  py::object node = self.attr("dockside").attr("get_existing_node")();
  py::list nodes;
  // None from Dockside means there is no container; it becomes an empty list, so callers can loop
  // without a test.
  if (!node.is_none()) nodes.append(node);
  return nodes;
}

py::object find_instance(py::handle self, py::handle region, py::handle auth, py::handle instance_id) {
  // Calls the C++ function above, so a Python override of list_instances is not consulted. The
  // node is borrowed from a temporary list, and the returned object takes its own reference before
  // that list goes.
  for (py::handle node : list_instances(self, region, auth, py::none()))
    if (vmr::equal(node.attr("instance_id"), instance_id)) return py::reinterpret_borrow<py::object>(node);
  return py::none();
}

// The first bool is the wait flag, which has no effect here; only `reboot` reaches Dockside.
py::object start_node(py::handle self, py::handle, py::handle, py::handle, bool, bool reboot) {
  return self.attr("dockside").attr("start_velmora_container")(py::arg("reboot") = py::bool_(reboot));
}

py::object stop_node(py::handle self, py::handle, py::handle, py::handle) {
  return self.attr("dockside").attr("stop_velmora_container")();
}

// Unlike stop_node, this drops Dockside's return value, so only an exception tells the caller of a
// failure.
void terminate_node(py::handle self, py::handle, py::handle, py::handle) {
  self.attr("dockside").attr("delete_velmora_container")();
}

py::list list_templates(py::handle self, py::handle, py::handle, py::handle) {
  py::object versions = self.attr("dockside").attr("list_vmr_container_image_versions")();
  py::list templates;
  if (versions.is_none() || !vmr::truthy(versions)) return templates;
  for (py::handle version : versions) {
    // One version text fills three fields: version "7" gives a template with id, name and version
    // "7". The creation date is the moment of this listing, not the age of the image, so it
    // differs from call to call.
    templates.append(instance_template.get()(
        py::arg("instance_template_id") = version, py::arg("name") = version,
        py::arg("product_pay_type") = pay_type.get().attr("DEV"), py::arg("created_date") = datetime_class.get().attr("now")(),
        py::arg("region") = cloud_regions.get().attr("get_local_container_region")(), py::arg("version") = version));
  }
  return templates;
}

}  // namespace

void add_local(vmr::ModuleContext& ctx) {
  // Read from the module, so add_node_managers must have run on the same module before.
  py::object base = ctx.module().attr("NodeManager");
  vmr::ClassBuilder(ctx, "LocalContainerNodeManager", py::make_tuple(base))
      .attr("__doc__", py::str("The one worker node in a container on this machine, through Dockside."))
      .method({"__init__", {{"self"}}, nullptr, vmr::typed<init>(), "Takes the configuration, the logger and a Dockside."})
      .method({"list_instances", list_instances_params(), "List[Fleet]", vmr::typed<list_instances>(),
               "The local node container as a one-element list, or an empty list."})
      .method({"launch_node", launch_node_params(), "Tuple[Optional[Fleet], OPResult]", vmr::typed<launch_node>(),
               "Runs the node image tagged latest; a dry run runs nothing and answers DRY_RUN_OPERATION."})
      .method({"find_instance", instance_id_params(), "Optional[Fleet]", vmr::typed<find_instance>(),
               "The local node container when it has that instance id, or None."})
      .method({"start_node", start_node_params(), "OPResult", vmr::typed<start_node>(),
               "Starts (or, with reboot, restarts) the container; gives the engine's outcome."})
      .method({"stop_node", instance_id_params(), "OPResult", vmr::typed<stop_node>(),
               "Stops the container; gives the engine's outcome."})
      .method({"terminate_node", instance_id_params(), nullptr, vmr::typed<terminate_node>(),
               "Removes the container; a refusal of the engine reaches the caller."})
      .method({"list_instance_templates", list_templates_params(), "List[InstanceTemplate]", vmr::typed<list_templates>(),
               "One development template per node image version on this machine."})
      .build();
}

}  // namespace fleet
