// The classes of module velmoracore.fleet, each group registered by one function, in module
// order, and what the module keeps across calls.
#pragma once

#include "velmoracore/support/interop/classes.hpp"
#include "velmoracore/support/interop/imports.hpp"

#include <vector>

namespace fleet {

// NodeManager, FleetManager (node_managers.cpp).
void add_node_managers(vmr::ModuleContext& ctx);
// AWSNodeManager (aws.cpp).
void add_aws(vmr::ModuleContext& ctx);
// LocalContainerNodeManager (local.cpp).
void add_local(vmr::ModuleContext& ctx);
// CloudManager (cloud_manager.cpp).
void add_cloud_manager(vmr::ModuleContext& ctx);

// The parameter lists of the node manager interface (node_managers.cpp), declared once: every
// back-end that overrides an operation declares it with the same names and defaults.
const std::vector<vmr::Param>& launch_node_params();
const std::vector<vmr::Param>& list_instances_params();
const std::vector<vmr::Param>& start_node_params();
const std::vector<vmr::Param>& instance_id_params();  // stop_node, terminate_node
const std::vector<vmr::Param>& list_templates_params();
const std::vector<vmr::Param>& provider_launch_params();
const std::vector<vmr::Param>& create_key_pair_params();
const std::vector<vmr::Param>& delete_key_pair_params();
const std::vector<vmr::Param>& group_name_params();
const std::vector<vmr::Param>& group_id_params();
const std::vector<vmr::Param>& add_rules_params();

// What the module keeps for the whole process (strong references).
struct State {
  // aws_node_manager_client_lock: serialises the making of SDK sessions and EC2 clients.
  py::object client_lock;
};
State& state();

// Outside names the bodies call, taken on first use.
extern vmr::Import abc_class;          // abc.ABC
extern vmr::Import abc_meta;           // abc.ABCMeta
extern vmr::Import basecfg_glbl;       // velmoracore.basecfg.basecfg_glbl
extern vmr::Import log_manager_glbl;   // velmoracore.basecfg.log_manager_glbl
extern vmr::Import op_result;          // velmoracore.bedrock.OPResult
extern vmr::Import op_result_codes;    // velmoracore.bedrock.OPResultErrorCode
extern vmr::Import security_group_rules;  // velmoracore.skyspec.SecurityGroupRules
extern vmr::Import security_group_rule;   // velmoracore.skyspec.SecurityGroupRule

// The constructor of NodeManager: the configuration and the logger, in this order.
void node_manager_init(py::handle self);

// Writes one record through the object's `logger` field.
void log(py::handle self, const char* level, py::handle text, bool with_trace = false);

// Whether `value` is None or an empty text (what a lookup gives for "nothing").
bool none_or_empty(py::handle value);

}  // namespace fleet
