// NodeState, the worker-node record Fleet and its two kinds LocalTestFleet and AWSFleet.
#include "skyspec.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace skyspec {
namespace {

using vmr::Check;

constinit vmr::Import abc_meta{"abc", "ABCMeta"};
constinit vmr::Import abc_base{"abc", "ABC"};
constinit vmr::Import new_lock{"threading", "Lock"};
constinit vmr::Import bedrock_class{"velmoracore.bedrock", "Bedrock"};
constinit vmr::Import sys_cmd{"velmoracore.sockwire", "SysCmd"};
constinit vmr::Import builtin_round{"builtins", "round"};

constexpr double kBytesPerGb = 1073741824.0;

// ---- NodeState -------------------------------------------------------------------------------

py::object state_str(py::handle self) { return self.attr("value"); }

py::object state_from_value(py::handle cls, py::handle value) {
  py::object member = vmr::enum_member_equal_to(cls, value);
  if (member) return member;
  vmr::raise(PyExc_ValueError, "%S is not a valid Worker Node state", value.ptr());
}

py::object state_to_display(py::handle self) {
  py::object states = module_class("NodeState");
  if (py::reinterpret_borrow<py::object>(self).is(states.attr("PENDING"))) return states.attr("STARTING");
  return py::reinterpret_borrow<py::object>(self);
}

// ---- statistics ------------------------------------------------------------------------------

// The value of one statistic of the node's last answer, or an empty object when the answer does
// not hold it. Zero is a value: a node reporting 0 free memory has 0 free memory.
py::object statistic(py::handle self, const char* key_name) {
  py::object stat = self.attr("system_stat");
  if (!PyDict_Check(stat.ptr())) return py::object();
  py::object key = sys_cmd.get().attr(key_name);
  PyObject* v = PyDict_GetItemWithError(stat.ptr(), key.ptr());
  if (!v) {
    if (PyErr_Occurred()) vmr::rethrow();
    return py::object();
  }
  if (v == Py_None) return py::object();
  return py::reinterpret_borrow<py::object>(v);
}

py::object whole(py::handle v) {
  PyObject* i = PyNumber_Long(v.ptr());
  if (!i) vmr::rethrow();
  return py::reinterpret_steal<py::object>(i);
}

py::object whole_statistic(py::handle self, const char* key) {
  py::object v = statistic(self, key);
  return v ? whole(v) : py::none();
}

py::object rounded(py::handle x, int digits) { return builtin_round.get()(x, digits); }

py::object gigabytes(py::handle bytes) {
  if (bytes.is_none()) return py::none();
  py::object quotient = py::reinterpret_borrow<py::object>(bytes) / py::float_(kBytesPerGb);
  return rounded(quotient, 2);
}

// ---- Fleet -----------------------------------------------------------------------------------

void fleet_init(py::handle self, py::handle region, py::handle instance_id, py::handle instance_type_def,
                py::handle uuid, py::handle name, py::handle dns_address, py::handle state,
                py::handle instance_profile_name, py::handle key_pair_name) {
  self.attr("uuid") = uuid;
  self.attr("instance_id") = instance_id;
  self.attr("name") = name;
  self.attr("region") = region;
  self.attr("instance_type_def") =
      vmr::truthy(instance_type_def) ? py::reinterpret_borrow<py::object>(instance_type_def)
                               : module_class("CloudInstanceTypeDef").attr("get_empty")();
  self.attr("dns_address") = dns_address;
  self.attr("state") = state;
  self.attr("instance_profile_name") = instance_profile_name;
  self.attr("key_pair_name") = key_pair_name;
  self.attr("port") = py::int_(443);
  self.attr("_ready") = py::bool_(false);
  self.attr("_ready_lock") = new_lock.get()();
  self.attr("system_stat") = py::none();
  self.attr("version") = py::none();
  self.attr("worker_id_list") = py::list();
}

py::object fleet_to_dict(py::handle self) {
  py::object type_def = self.attr("instance_type_def");
  py::dict d;
  d["region"] = self.attr("region").attr("to_dict")();
  d["instance_id"] = self.attr("instance_id");
  d["instance_type_cloud"] = type_def.attr("cloud");
  d["instance_type_name"] = type_def.attr("instance_type");
  d["uuid"] = self.attr("uuid");
  d["name"] = self.attr("name");
  d["dns_address"] = self.attr("dns_address");
  d["state"] = py::str(self.attr("state"));
  d["key_pair_name"] = self.attr("key_pair_name");
  // What a record holds beyond the nine keys above, so that a rebuilt record is the same node
  // (readers that do not know these keys pass them over).
  d["instance_profile_name"] = self.attr("instance_profile_name");
  d["port"] = self.attr("port");
  if (vmr::has_attr(self, "use_proxy")) d["use_proxy"] = self.attr("use_proxy");
  return d;
}

py::object fleet_get_ready(py::handle self) { return self.attr("_ready"); }

void fleet_set_ready(py::handle self, py::handle ready) {
  py::object lock = self.attr("_ready_lock");
  lock.attr("acquire")();
  try {
    self.attr("_ready") = ready;
  } VMR_PASS_FORCED_UNWIND catch (...) {
    lock.attr("release")();
    throw;
  }
  lock.attr("release")();
}

py::object fleet_is_free_tier(py::handle) {
  vmr::raise(PyExc_NotImplementedError, "Child node class must implement free tier logic");
}

py::object fleet_worker_count(py::handle) {
  vmr::raise(PyExc_NotImplementedError, "Child node class must implement worker count");
}

py::object fleet_str(py::handle self) {
  return py::str("Fleet : instance_id : {}, region : {}, instance_type_def: {}, state: {}")
      .format(self.attr("instance_id"), self.attr("region"), self.attr("instance_type_def"), self.attr("state"));
}

py::object fleet_ready_description(py::handle self) {
  return py::str(vmr::truthy(self.attr("ready")) ? "Ready" : "Not Ready");
}

py::object fleet_workers_count(py::handle self) {
  py::object workers = statistic(self, "WORKER_MEMORY_LIST");
  if (!workers) return py::none();
  return py::int_(py::len(workers));
}

py::object fleet_short_desc(py::handle self) {
  return py::str("{} {} ({})").format(self.attr("region").attr("short_name"), self.attr("name"),
                                      self.attr("instance_id"));
}

py::object fleet_worker_stat(py::handle self, py::handle worker_id) {
  py::object workers = statistic(self, "WORKER_MEMORY_LIST");
  if (workers) {
    for (py::handle entry : workers) {
      py::object e = py::reinterpret_borrow<py::object>(entry);
      if (!vmr::truthy(py::bool_(e.contains("worker_id")))) continue;
      if (!py::object(e[py::str("worker_id")]).equal(worker_id)) continue;
      py::object pid = e.contains("process_id") ? whole(e[py::str("process_id")]) : py::none();
      py::object used = e.contains("used_memory") ? whole(e[py::str("used_memory")]) : py::none();
      return py::make_tuple(pid, used);
    }
  }
  return py::make_tuple(py::none(), py::none());
}

py::object fleet_free_mem_bytes(py::handle self) { return whole_statistic(self, "FREE_MEMORY"); }

py::object fleet_free_mem_gb(py::handle self) { return gigabytes(self.attr("free_mem_bytes")); }

py::object type_figure(py::handle self, const char* figure) {
  py::object type_def = self.attr("instance_type_def");
  return type_def.is_none() ? py::none() : py::object(type_def.attr(figure));
}

py::object fleet_total_mem_gb(py::handle self) { return type_figure(self, "memory_gb"); }
py::object fleet_cpu_cores(py::handle self) { return type_figure(self, "cpu_cores"); }
py::object fleet_gpu_cores(py::handle self) { return type_figure(self, "gpu_cores"); }

// part * 100 / whole, or None when either is missing or the whole is 0 (no share of nothing).
py::object percentage(py::handle part, py::handle total) {
  if (part.is_none() || total.is_none() || !vmr::truthy(total)) return py::none();
  return py::reinterpret_borrow<py::object>(part) * py::int_(100) / py::reinterpret_borrow<py::object>(total);
}

py::object fleet_free_mem_percentage(py::handle self) {
  py::object total = self.attr("total_mem_gb");
  if (total.is_none()) return py::none();
  py::object share = percentage(self.attr("free_mem_gb"), total);
  return share.is_none() ? share : builtin_round.get()(share);
}

py::object fleet_disk_total(py::handle self) { return whole_statistic(self, "DISK_TOTAL"); }
py::object fleet_disk_free(py::handle self) { return whole_statistic(self, "DISK_FREE"); }

py::object fleet_disk_free_percentage(py::handle self) {
  py::object free = self.attr("disk_free");
  if (free.is_none()) return py::none();
  return percentage(free, self.attr("disk_total"));
}

bool fleet_eq(py::handle self, py::handle other) {
  int is_fleet = PyObject_IsInstance(other.ptr(), module_class("Fleet").ptr());
  if (is_fleet < 0) vmr::rethrow();
  if (!is_fleet) return false;
  return py::object(self.attr("instance_id")).equal(other.attr("instance_id"));
}

// ---- LocalTestFleet --------------------------------------------------------------------------

void local_init(py::handle self, py::handle region, py::handle instance_id, py::handle instance_type_def,
                py::handle uuid, py::handle name, py::handle dns_address, py::handle state, py::handle use_proxy) {
  py::object the_region = vmr::truthy(region) ? py::reinterpret_borrow<py::object>(region)
                                        : module_class("CloudRegions").attr("find")("local", "container");
  vmr::check_assert(py::object(the_region.attr("cloud")).equal(py::str("local")));
  py::object type_def = vmr::truthy(instance_type_def)
                            ? py::reinterpret_borrow<py::object>(instance_type_def)
                            : module_class("CloudInstances").attr("find")("local", "local.container");
  module_class("Fleet").attr("__init__")(self, py::arg("region") = the_region, py::arg("instance_id") = instance_id,
                                         py::arg("instance_type_def") = type_def, py::arg("uuid") = uuid,
                                         py::arg("name") = name, py::arg("dns_address") = dns_address,
                                         py::arg("state") = state);
  self.attr("use_proxy") = use_proxy;
  if (!vmr::truthy(use_proxy)) self.attr("port") = sys_cmd.get().attr("INTERNAL_PORT_RANGE_BEGIN");
}

bool local_is_free_tier(py::handle) { return false; }

py::object local_worker_count(py::handle) { return bedrock_class.get().attr("DEFAULT_CONTAINER_WORKERS"); }

py::object local_total_mem_bytes(py::handle self) { return whole_statistic(self, "TOTAL_MEMORY"); }

py::object local_total_mem_gb(py::handle self) { return gigabytes(self.attr("total_mem_bytes")); }

py::object local_cpu_cores(py::handle self) { return whole_statistic(self, "CPU_CORES"); }

// ---- AWSFleet --------------------------------------------------------------------------------

void aws_init(py::handle self, py::handle region, py::handle instance_id, py::handle instance_type_def,
              py::handle uuid, py::handle name, py::handle dns_address, py::handle state,
              py::handle instance_profile_name, py::handle key_pair_name) {
  vmr::check_assert(py::object(region.attr("cloud")).equal(py::str("AWS")));
  module_class("Fleet").attr("__init__")(self, region, instance_id, instance_type_def, uuid, name, dns_address, state,
                                         instance_profile_name, key_pair_name);
}

py::object aws_is_free_tier(py::handle self) { return self.attr("instance_type_def").attr("is_free_tier"); }

int aws_worker_count(py::handle) { return 100; }

// The constructor parameters of a node record on a cloud (the record itself and its EC2 kind).
std::vector<vmr::Param> node_params(const char* type_annotation) {
  const Check text = Check::text;
  return {{"self"},
          {"region", "CloudRegionDef"},
          {"instance_id", "str", nullptr, text},
          {"instance_type_def", type_annotation},
          {"uuid", "str", nullptr, text},
          {"name", "str", nullptr, text},
          {"dns_address", "str", nullptr, text},
          {"state", "NodeState", "NodeState.UNKNOWN"},
          {"instance_profile_name", "Optional[str]", "None"},
          {"key_pair_name", "Optional[str]", "None"}};
}

vmr::FunctionSpec getter(const char* name, const char* returns, vmr::Body body, const char* doc) {
  return {name, {{"self"}}, returns, body, doc};
}

}  // namespace

void build_node_states(vmr::ModuleContext& ctx) {
  vmr::StrEnumBuilder(ctx, "NodeState",
                      vmr::StrEnumBuilder::Valued{{{"UNKNOWN", "Unknown"},
                       {"PENDING", "Pending"},
                       {"STARTING", "Starting"},
                       {"RUNNING", "Running"},
                       {"STOPPING", "Stopping"},
                       {"SHUTTING_DOWN", "Shutting-down"},
                       {"STOPPED", "Stopped"},
                       {"TERMINATED", "Terminated"}}})
      .attr("__doc__", py::str("The lifecycle states of a worker node; values are capitalised words."))
      .method({"__str__", {{"self"}}, nullptr, vmr::typed<state_str>(), "The state's value text."})
      .class_method({"from_value", {{"cls"}, {"value"}}, "'NodeState'", vmr::typed<state_from_value>(),
                     "The member equal to the text (case-sensitive); ValueError for any other."})
      .method({"to_display_state", {{"self"}}, nullptr, vmr::typed<state_to_display>(),
               "The state to show: STARTING for PENDING, the member itself otherwise."})
      .build();
}

void build_fleet(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder(ctx, "Fleet", py::make_tuple(abc_base.get()), py::reinterpret_borrow<py::object>(abc_meta.get()))
      .attr("__doc__", py::str("The record of one worker node: identity, place, type, state, ready flag, workers and "
                               "the statistics it last reported."))
      .method({"__init__",
               node_params("Optional[CloudInstanceTypeDef]"), nullptr, vmr::typed<fleet_init>(),
               "Stores the node's identity, place, type, state and names; not ready, no statistics yet."})
      .method({"to_dict", {{"self"}}, "dict", vmr::typed<fleet_to_dict>(),
               "The node dictionary that FleetFactory turns back into a record."})
      .property("ready", getter("ready", "bool", vmr::typed<fleet_get_ready>(), "Whether the node is ready for work."),
                {"ready", {{"self"}, {"ready", "bool"}}, nullptr, vmr::typed<fleet_set_ready>(),
                 "Sets the ready flag under the record's lock."})
      .property("is_free_tier", getter("is_free_tier", "bool", vmr::typed<fleet_is_free_tier>(),
                                       "Whether the node counts as free tier (given by each node kind)."))
      .property("worker_count", getter("worker_count", "int", vmr::typed<fleet_worker_count>(),
                                       "How many worker processes a node of the kind runs (given by each kind)."))
      .method({"__str__", {{"self"}}, "str", vmr::typed<fleet_str>(), "The text form, \"Fleet : instance_id : ...\"."})
      .method({"get_ready_description", {{"self"}}, "str", vmr::typed<fleet_ready_description>(),
               "\"Ready\" or \"Not Ready\"."})
      .property("workers_count", getter("workers_count", "Optional[int]", vmr::typed<fleet_workers_count>(),
                                        "The number of workers in the node's last statistics."))
      .property("short_desc", getter("short_desc", "str", vmr::typed<fleet_short_desc>(),
                                     "Region short name, node name and instance id in one line."))
      .method({"get_worker_stat", {{"self"}, {"worker_id", "int"}}, "Tuple[Optional[int], Optional[int]]",
               vmr::typed<fleet_worker_stat>(), "Process id and used memory of one worker, from the last statistics."})
      .property("free_mem_bytes", getter("free_mem_bytes", "Optional[int]", vmr::typed<fleet_free_mem_bytes>(),
                                         "Free memory in bytes, as the node last reported it."))
      .property("free_mem_gb", getter("free_mem_gb", "Optional[float]", vmr::typed<fleet_free_mem_gb>(),
                                      "Free memory in GB, two decimals."))
      .property("total_mem_gb", getter("total_mem_gb", "Optional[float]", vmr::typed<fleet_total_mem_gb>(),
                                       "Memory of the instance type in GB."))
      .property("cpu_cores", getter("cpu_cores", "Optional[int]", vmr::typed<fleet_cpu_cores>(),
                                    "CPU cores of the instance type."))
      .property("gpu_cores", getter("gpu_cores", "Optional[int]", vmr::typed<fleet_gpu_cores>(),
                                    "GPU cores of the instance type."))
      .property("free_mem_percentage",
                getter("free_mem_percentage", "Optional[float]", vmr::typed<fleet_free_mem_percentage>(),
                       "Free memory as a whole percentage of the total (None when the total is 0 or unknown)."))
      .property("disk_total", getter("disk_total", "Optional[int]", vmr::typed<fleet_disk_total>(), "Disk size."))
      .property("disk_free", getter("disk_free", "Optional[int]", vmr::typed<fleet_disk_free>(), "Free disk space."))
      .property("disk_free_percentage",
                getter("disk_free_percentage", "Optional[float]", vmr::typed<fleet_disk_free_percentage>(),
                       "Free disk space as a percentage of the disk size, unrounded."))
      .method({"__eq__", {{"self"}, {"other", "object"}}, "bool", vmr::typed<fleet_eq>(),
               "The same node: another node record with the same instance id."})
      .build();
}

void build_node_kinds(vmr::ModuleContext& ctx) {
  const Check text = Check::text;
  py::object fleet = module_class("Fleet");
  py::object meta = py::reinterpret_borrow<py::object>(abc_meta.get());
  vmr::ClassBuilder(ctx, "LocalTestFleet", py::make_tuple(fleet), meta)
      .attr("__doc__", py::str("The worker node that runs in a container on the user's own machine."))
      .method({"__init__",
               {{"self"},
                {"region", "Optional[CloudRegionDef]", "None"},
                {"instance_id", "str", "'localhost'", text},
                {"instance_type_def", "Optional[CloudInstanceTypeDef]", "None"},
                {"uuid", nullptr, "'localhost'"},
                {"name", nullptr, "'localhost'"},
                {"dns_address", "str", "'localhost'", text},
                {"state", "NodeState", "NodeState.UNKNOWN"},
                {"use_proxy", nullptr, "False"}},
               nullptr, vmr::typed<local_init>(),
               "Fills in the local container region and type when none is given; the internal port unless the "
               "node is reached through the proxy."})
      .property("is_free_tier", getter("is_free_tier", "bool", vmr::typed<local_is_free_tier>(),
                                       "Never: the local node is no free-tier node."))
      .property("worker_count", getter("worker_count", "int", vmr::typed<local_worker_count>(),
                                       "The worker count of the local container node."))
      .property("total_mem_bytes", getter("total_mem_bytes", "Optional[int]", vmr::typed<local_total_mem_bytes>(),
                                          "Total memory in bytes, from the node's last statistics."))
      .property("total_mem_gb", getter("total_mem_gb", "Optional[float]", vmr::typed<local_total_mem_gb>(),
                                       "Total memory in GB, from the node's last statistics."))
      .property("cpu_cores", getter("cpu_cores", "Optional[int]", vmr::typed<local_cpu_cores>(),
                                    "CPU cores, from the node's last statistics."))
      .build();

  vmr::ClassBuilder(ctx, "AWSFleet", py::make_tuple(fleet), meta)
      .attr("__doc__", py::str("A worker node running on an EC2 instance in an AWS region."))
      .method({"__init__",
               node_params("CloudInstanceTypeDef"), nullptr, vmr::typed<aws_init>(), "Checks that the region is an AWS region and stores the record."})
      .property("is_free_tier", getter("is_free_tier", "bool", vmr::typed<aws_is_free_tier>(),
                                       "Whether the node's instance type is in the provider's free tier."))
      .property("worker_count", getter("worker_count", "int", vmr::typed<aws_worker_count>(),
                                       "The worker count of an EC2 node."))
      .build();
}

}  // namespace skyspec
