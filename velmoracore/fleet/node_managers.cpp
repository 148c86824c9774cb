// NodeManager, the abstract back-end of one kind of place where worker nodes run, and
// FleetManager, its abstract cloud-provider kind, which fixes the launch sequence: the node
// security group is found (or made) and completed with its inbound rules, then the provider's
// own launch runs in it.
#include "fleet.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace fleet {

// Defines the two abstract Python classes that back-ends derive from, and the one launch path they
// share. A real launch settles the security group first, by lookup, creation if needed and
// completion of its rules, and then hands its id to the provider's `_launch_node`; a dry run only
// looks the group up. The provider's steps are called as attributes of self, so a subclass's
// overrides take effect. The parameter lists are built here once and reused by each class that
// declares the same operation. The `logger` set by this constructor is needed by the steps that
// write debug records.
void node_manager_init(py::handle self) {
  self.attr("basecfg") = basecfg_glbl.get();
  self.attr("logger") = log_manager_glbl.get().attr("get_logger")();
}

namespace {

using vmr::Check;
using vmr::Param;

// Every node of an account and region goes into this one group; groups made under this name in
// users' accounts are found and reused by it.
constexpr const char* kSecurityGroupName = "self.velmora_security_group_name";

// The shared body of the operations registered through `abstract`. An override that calls up to it
// gets None, not an exception.
py::object abstract_body(const vmr::Args&) { return py::none(); }

// Gives the id of a group that has been through the rule check, whether it was found or just made.
// An exception in any of the steps reaches launch_node, so no node is launched then.
py::object check_and_get_security_group_id(py::handle self, py::handle region, py::handle auth) {
  py::str name(kSecurityGroupName);
  py::object group_id = self.attr("_get_security_group_id")(region, auth, name);
  // A provider may answer None or "" for a missing group; both lead to creation. The new id is not
  // tested again, so `_create_security_group` must give a usable id or raise.
  if (none_or_empty(group_id)) {
    log(self, "debug", py::str("Security Group does not exist. Creating : ") + name);
    group_id = self.attr("_create_security_group")(region, auth, name);
  }
  // Runs for found groups too, not just new ones. A group made earlier thus receives rules that
  // were added to the required list since, or that someone removed from it.
  self.attr("_add_not_existing_inbound_rules")(region, auth, group_id);
  return group_id;
}

// Works out which required rules the group lacks and adds only those. With A, B and C required and
// B and X present, `missing` becomes A and C; X is left alone, since nothing here removes a rule.
void add_not_existing_inbound_rules(py::handle self, py::handle region, py::handle auth, py::handle security_group_id) {
  py::object current = self.attr("_list_inbound_security_group_rules")(region, auth, security_group_id);
  // Listed once and copied: the comparisons below may run a subclass's Python code, which must
  // not pull rules out from under the loop.
  py::tuple current_rules(current);
  py::list missing;
  // Read from the class at each call and copied for the same reason as the listed rules: the
  // comparisons may run Python code that changes the list.
  py::tuple required(py::object(security_group_rules.get().attr("inbound_list")));
  for (py::handle required_rule : required) {
    py::object rule = py::reinterpret_borrow<py::object>(required_rule);
    // Starts as a null object, which is not Python's None. The test after the loop therefore asks
    // whether a match was stored, not whether the rule is truthy.
    py::object found;
    for (py::handle listed : current_rules) {
      py::object present = py::reinterpret_borrow<py::object>(listed);
      if (vmr::equal(present, rule)) {
        found = present;
        break;
      }
    }
    if (found) {
      log(self, "debug", py::str("Inbound Rule Found : ") + py::str(found));
    } else {
      log(self, "debug", py::str("Inbound Rule Not Found : ") + py::str(rule));
      // `missing` is not searched before adding, so each rule should stand only once in the
      // required list.
      missing.append(rule);
    }
  }
  // A complete group causes no write request: a repeated launch costs one listing and no change.
  if (py::len(missing) > 0) {
    self.attr("_add_inbound_security_group_rules")(region, auth, security_group_id, missing);
    log(self, "debug", py::str("Added not existing rules"));
  } else {
    log(self, "debug", py::str("All rules exists. Nothing to do"));
  }
}

// Fixes the order for cloud providers: the group is settled before `_launch_node` runs, and that
// method's pair goes back unchanged.
py::object launch_node(py::handle self, py::handle region, py::handle instance_type_def, py::handle instance_config,
                       py::handle auth, py::handle username, bool dry_run, bool wait_until_cloud_provider_ready) {
  py::object group_id;
  if (dry_run) {
    // A dry run changes nothing in the account: the group is only looked up; a missing group is
    // neither made nor completed, and the probe then runs without it.
    group_id = self.attr("_get_security_group_id")(region, auth, py::str(kSecurityGroupName));
    // Both forms of "nothing" become None, so the provider has a single value to test for a probe
    // without a group.
    if (none_or_empty(group_id)) {
      log(self, "debug", py::str("Dry run: security group not found, not created : ") + py::str(kSecurityGroupName));
      group_id = py::none();
    }
  } else {
    // Called as a C++ function, so a Python override of `_check_and_get_security_group_id` is not
    // used here. The provider steps inside it are still looked up on self.
    group_id = check_and_get_security_group_id(self, region, auth);
  }
  // Passed by keyword, so the call does not depend on the order of the declaration, but an
  // override has to keep these parameter names. The group id may be None only on a dry run, unless
  // the creating step itself gave None.
  return self.attr("_launch_node")(
      py::arg("region") = region, py::arg("auth") = auth, py::arg("instance_type_def") = instance_type_def,
      py::arg("instance_config") = instance_config, py::arg("security_group_id") = group_id,
      py::arg("username") = username, py::arg("dry_run") = dry_run,
      py::arg("wait_until_cloud_provider_ready") = wait_until_cloud_provider_ready);
}

// Building blocks of the lists below: name, annotation, default written as text, and check. A
// nullptr default only holds the place so that a check can follow. The lists copy these on their
// first call, which must come after this file's own start-up initialisation.
const Param kSelf{"self"};
const Param kRegion{"region", "CloudRegionDef"};
const Param kAuth{"auth", "CloudAuth"};
// Used where auth may be left out, in launch_node and list_instances; operations on an existing
// instance take kAuth, which has no default.
const Param kAuthOrNone{"auth", "Optional[CloudAuth]", "None"};
const Param kUsername{"username", "Optional[str]", "None", Check::text};
const Param kInstanceId{"instance_id", "str", nullptr, Check::text};
const Param kInstanceType{"instance_type_def", "CloudInstanceTypeDef"};
const Param kInstanceConfig{"instance_config", "CloudInstanceConfig"};
const Param kDryRun{"dry_run", "bool", "False"};
const Param kWait{"wait_until_cloud_provider_ready", "bool", "False"};
const Param kReboot{"reboot", "bool", "False"};
const Param kIsPublic{"is_public", "bool", "True"};
const Param kGroupId{"security_group_id", "str", nullptr, Check::text};
const Param kKeyPairName{"key_pair_name", "str", nullptr, Check::text};
const Param kName{"name", "str", nullptr, Check::text};

// Takes the list by value and moves its own copy into the spec, so the shared static lists stay
// intact for the next class.
vmr::FunctionSpec abstract(const char* name, std::vector<Param> params, const char* returns, const char* doc) {
  return {name, std::move(params), returns, abstract_body, doc, /*abstract=*/true};
}

}  // namespace

// The operations of NodeManager and FleetManager (and their defaults) are the interface every
// back-end declares again; the back-ends take their parameter lists from here.
const std::vector<Param>& launch_node_params() {
  // Built once, on the first call, and kept until the process ends, so the returned reference
  // stays valid. The other lists work the same way. The parameters from auth on have defaults, as
  // Python wants those after the required ones.
  static const std::vector<Param> p{kSelf, kRegion, kInstanceType, kInstanceConfig, kAuthOrNone, kUsername, kDryRun, kWait};
  return p;
}
const std::vector<Param>& list_instances_params() {
  static const std::vector<Param> p{kSelf, kRegion, kAuthOrNone, kUsername};
  return p;
}
const std::vector<Param>& start_node_params() {
  // C++ bodies receive these by position. Wait and reboot are both bools, so swapping them here
  // would still compile but exchange their meaning in each body.
  static const std::vector<Param> p{kSelf, kRegion, kAuth, kInstanceId, kWait, kReboot};
  return p;
}
const std::vector<Param>& instance_id_params() {
  static const std::vector<Param> p{kSelf, kRegion, kAuth, kInstanceId};
  return p;
}
const std::vector<Param>& list_templates_params() {
  static const std::vector<Param> p{kSelf, kRegion, kAuth, kIsPublic};
  return p;
}
const std::vector<Param>& provider_launch_params() {
  // Auth, group id and username have no default here, unlike in launch_node, so the caller must
  // state each of them, even as None. The group id is optional because a dry run may have found no
  // group.
  static const std::vector<Param> p{kSelf,    kRegion,   kInstanceType, kInstanceConfig, {"auth", "CloudAuth"},
                                    {"security_group_id", "Optional[str]", nullptr, Check::text},
                                    {"username", "Optional[str]", nullptr, Check::text}, kDryRun, kWait};
  return p;
}
const std::vector<Param>& create_key_pair_params() {
  // The username is required text here, so kUsername, which allows None and defaults to it, does
  // not fit.
  static const std::vector<Param> p{kSelf, kRegion, kAuth, kKeyPairName, {"username", "str", nullptr, Check::text}};
  return p;
}
const std::vector<Param>& delete_key_pair_params() {
  static const std::vector<Param> p{kSelf, kRegion, kAuth, kKeyPairName};
  return p;
}
const std::vector<Param>& group_name_params() {
  // Shared by the lookup and the creation of a group, so both are called with the same region,
  // auth and name.
  static const std::vector<Param> p{kSelf, kRegion, kAuth, kName};
  return p;
}
const std::vector<Param>& group_id_params() {
  // Shared by the provider's rule listing and the step that fills in missing rules; both work on a
  // group that already exists.
  static const std::vector<Param> p{kSelf, kRegion, kAuth, kGroupId};
  return p;
}
const std::vector<Param>& add_rules_params() {
  static const std::vector<Param> p{kSelf, kRegion, kAuth, kGroupId, {"rules", "List[SecurityGroupRule]"}};
  return p;
}

// Registers NodeManager first and keeps the class object, because FleetManager needs it as its
// base.
void add_node_managers(vmr::ModuleContext& ctx) {
  py::object node_manager =
      vmr::ClassBuilder(ctx, "NodeManager", py::make_tuple(abc_class.get()), py::reinterpret_borrow<py::object>(abc_meta.get()))
          .attr("__doc__", py::str("The back-end of one kind of place where worker nodes run (abstract)."))
          .method({"__init__", {kSelf}, nullptr, vmr::typed<node_manager_init>(), "Takes the configuration and the logger."})
          .method(abstract("launch_node", launch_node_params(), "Tuple[Optional[Fleet], OPResult]",
                           "Launches one node; gives its record (or None) and the outcome."))
          .method(abstract("list_instances", list_instances_params(), "List[Fleet]", "The nodes of the region."))
          .method(abstract("start_node", start_node_params(), nullptr, "Starts (or, with reboot, restarts) a node."))
          .method(abstract("stop_node", instance_id_params(), nullptr, "Stops a node."))
          .method(abstract("terminate_node", instance_id_params(), nullptr, "Removes a node for good."))
          .method(abstract("list_instance_templates", list_templates_params(), "List[InstanceTemplate]",
                           "The machine-image templates a node can be launched from."))
          .build();

  // ABC must stand after NodeManager, which derives from it; in the reverse order Python finds no
  // consistent method resolution order and refuses the class. Only launch_node gets a real body
  // here, so the other NodeManager operations are still left to the provider's class.
  vmr::ClassBuilder(ctx, "FleetManager", py::make_tuple(node_manager, abc_class.get()),
                    py::reinterpret_borrow<py::object>(abc_meta.get()))
      .attr("__doc__", py::str("The back-end of a cloud provider (abstract): key pairs, the node security group and "
                               "the launch sequence around the provider's own launch."))
      .method({"launch_node", launch_node_params(), "Tuple[Optional[Fleet], OPResult]", vmr::typed<launch_node>(),
               "Prepares the node security group, then runs the provider's launch and gives back its pair. "
               "A dry run only looks the group up and changes nothing."})
      .method(abstract("_launch_node", provider_launch_params(), "Tuple[Optional[Fleet], OPResult]",
                       "The provider's launch of one node into the security group."))
      .method(abstract("create_key_pair", create_key_pair_params(), "Tuple[Optional[str], OPResult]",
                       "Creates a key pair; gives its private key material (or None) and the outcome."))
      .method(abstract("delete_key_pair", delete_key_pair_params(), nullptr, "Deletes a key pair."))
      .method(abstract("_get_security_group_id", group_name_params(), "Optional[str]",
                       "The identifier of the security group of that name, or None when there is none."))
      .method(abstract("_create_security_group", group_name_params(), "str",
                       "Creates the security group; gives its identifier."))
      .method(abstract("_list_inbound_security_group_rules", group_id_params(), "List[SecurityGroupRule]",
                       "The group's inbound rules."))
      .method(abstract("_add_inbound_security_group_rules", add_rules_params(), nullptr,
                       "Opens the rules in the group."))
      .method({"_check_and_get_security_group_id", {kSelf, kRegion, kAuth}, "str",
               vmr::typed<check_and_get_security_group_id>(),
               "Finds or creates the node security group, adds its missing inbound rules, gives its identifier."})
      .method({"_add_not_existing_inbound_rules", group_id_params(), nullptr,
               vmr::typed<add_not_existing_inbound_rules>(),
               "Adds those required inbound rules that the group lacks, in one request."})
      .build();
}

}  // namespace fleet
