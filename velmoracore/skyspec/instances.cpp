// Instance families, the instance-type record, the static_init decorator and the instance
// catalogue CloudInstances.
#include <cstring>

#include "skyspec.hpp"
#include "tables.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace skyspec {
namespace {

using vmr::Check;

constinit vmr::Import bedrock_class{"velmoracore.bedrock", "Bedrock"};

py::object family_to_list(py::handle cls) {
  py::list members;
  for (py::handle m : cls) members.append(m);
  return members;
}

py::object as_float(py::handle v) {
  PyObject* f = PyNumber_Float(v.ptr());
  if (!f) vmr::rethrow();
  return py::reinterpret_steal<py::object>(f);
}

py::object as_int(py::handle v) {
  PyObject* i = PyNumber_Long(v.ptr());
  if (!i) vmr::rethrow();
  return py::reinterpret_steal<py::object>(i);
}

// A figure of the record: a number (a text that reads as one is not), stored as a float.
py::object figure(py::handle v, const char* name) {
  if (!PyFloat_Check(v.ptr()) && (!PyNumber_Check(v.ptr()) || PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr())))
    vmr::raise(PyExc_TypeError, "Argument '%s' has incorrect type (expected float, got %s)", name, Py_TYPE(v.ptr())->tp_name);
  return as_float(v);
}

void type_init(py::handle self, py::handle cloud, py::handle instance_type, py::handle power, py::handle cpu_cores,
               py::handle memory_gb, py::handle gpu_cores, py::handle local_ssd, py::handle network,
               py::handle instance_family_list, py::handle available_regions, py::handle discount,
               py::handle development_instance) {
  // The float conversions come before the text tests, each group in parameter order.
  py::object power_f = figure(power, "power"), memory_f = figure(memory_gb, "memory_gb"),
             discount_f = figure(discount, "discount");
  require_text(cloud, "cloud");
  require_text(instance_type, "instance_type");
  self.attr("cloud") = cloud;
  self.attr("instance_type") = instance_type;
  self.attr("power") = power_f;
  self.attr("cpu_cores") = cpu_cores;
  self.attr("memory_gb") = memory_f;
  self.attr("gpu_cores") = gpu_cores;
  self.attr("local_ssd") = local_ssd;
  self.attr("network") = network;
  // The record keeps the caller's lists (the catalogue shares them with its table rows).
  self.attr("instance_family_list") = instance_family_list;
  self.attr("available_regions") = available_regions;
  self.attr("discount") = discount_f;
  self.attr("development_instance") = development_instance;
}

py::object type_str(py::handle self) {
  return py::str("cloud: {}, instance_type: {}").format(self.attr("cloud"), self.attr("instance_type"));
}

py::object type_get_empty() {
  py::list families;
  families.append(module_class("CloudInstanceFamily").attr("GENERAL_PURPOSE"));
  return module_class("CloudInstanceTypeDef")("AWS", "m5.large", 0, 0, 0, 0, py::none(), py::none(), families,
                                              py::list(), 0);
}

bool type_is_free_tier(py::handle self) {
  return py::object(self.attr("cloud")).equal(py::str("AWS")) &&
         py::object(self.attr("instance_type")).equal(py::str("t3.micro"));
}

// The module-level class decorator.
py::object static_init_decorator(py::handle cls) {
  PyObject* hook = PyObject_GetAttrString(cls.ptr(), "static_init");
  if (!hook) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) vmr::rethrow();
    PyErr_Clear();
  } else {
    py::object owned = py::reinterpret_steal<py::object>(hook);
    if (vmr::truthy(owned)) owned();
  }
  return py::reinterpret_borrow<py::object>(cls);
}

bool starts_with(py::handle text, const char* prefix) {
  return vmr::truthy(text.attr("lower")().attr("startswith")(prefix));
}

void catalogue_static_init(py::handle cls) {
  py::list records;
  cls.attr("instance_type_list") = records;  // a new list; a holder of the former one keeps its records
  py::object type_def = module_class("CloudInstanceTypeDef");
  for (py::handle row : cls.attr("instance_type_def_list")) {
    py::object cloud = py::str(row[py::int_(0)]);
    py::object instance_type = py::str(row[py::int_(1)]);
    py::object power = as_float(row[py::int_(2)]);
    py::object cpu_cores = as_int(row[py::int_(3)]);
    py::object memory_gb = as_int(row[py::int_(4)]);
    py::object gpu_cores = as_int(row[py::int_(5)]);
    py::object discount = as_float(row[py::int_(10)]);
    bool development =
        starts_with(cloud, "local") || (starts_with(instance_type, "t3") && !starts_with(instance_type, "t3.micro"));
    records.append(type_def(py::arg("cloud") = cloud, py::arg("instance_type") = instance_type,
                            py::arg("power") = power, py::arg("cpu_cores") = cpu_cores,
                            py::arg("memory_gb") = memory_gb, py::arg("gpu_cores") = gpu_cores,
                            py::arg("local_ssd") = row[py::int_(6)], py::arg("network") = row[py::int_(7)],
                            py::arg("instance_family_list") = row[py::int_(8)],
                            py::arg("available_regions") = row[py::int_(9)], py::arg("discount") = discount,
                            py::arg("development_instance") = py::bool_(development)));
  }
}

void add_dev_instances() {
  py::object bedrock = py::reinterpret_borrow<py::object>(bedrock_class.get());
  py::object former = bedrock.attr("DEBUG");
  bedrock.attr("DEBUG") = py::bool_(true);
  try {
    module_class("CloudInstances").attr("static_init")();
  } VMR_PASS_FORCED_UNWIND catch (...) {
    // The flag gets its former value back whatever the rebuild did (the rebuild's error is
    // already held by the exception in flight, so the indicator is free here).
    if (PyObject_SetAttrString(bedrock.ptr(), "DEBUG", former.ptr()) < 0) PyErr_WriteUnraisable(bedrock.ptr());
    throw;
  }
  bedrock.attr("DEBUG") = former;
}

py::object find_type(py::handle cloud, py::handle instance_type) {
  py::object wanted_cloud, wanted_type;
  for (py::handle record : module_class("CloudInstances").attr("instance_type_list")) {
    if (!wanted_cloud) wanted_cloud = cloud.attr("upper")();
    if (!py::object(record.attr("cloud").attr("upper")()).equal(wanted_cloud)) continue;
    if (!wanted_type) wanted_type = instance_type.attr("lower")();
    if (py::object(record.attr("instance_type").attr("lower")()).equal(wanted_type))
      return py::reinterpret_borrow<py::object>(record);
  }
  vmr::raise(PyExc_SystemError, "Cold not find %S %S", cloud.ptr(), instance_type.ptr());
}

py::object get_local_region() {
  for (py::handle row : module_class("CloudRegions").attr("region_list"))
    if (py::object(row.attr("cloud")).equal(py::str("local"))) return py::reinterpret_borrow<py::object>(row);
  vmr::raise(PyExc_SystemError, "Cold not find local dev region");
}

py::object default_type(py::handle cloud, py::handle is_gpu) {
  return find_type(cloud, py::str(vmr::truthy(is_gpu) ? "g4dn.xlarge" : "t3.micro"));
}

bool contains(py::handle container, py::handle value) {
  int r = PySequence_Contains(container.ptr(), value.ptr());
  if (r < 0) vmr::rethrow();
  return r != 0;
}

py::object filter_types(py::handle cls, py::handle family, py::handle region_name,
                        py::handle include_development_instances) {
  py::list result;
  for (py::handle record : cls.attr("instance_type_list")) {
    if (vmr::truthy(record.attr("development_instance")) && !vmr::truthy(include_development_instances)) continue;
    if (!contains(record.attr("instance_family_list"), family)) continue;
    if (!region_name.is_none()) {
      py::object regions = record.attr("available_regions");
      if (vmr::truthy(regions) && !contains(regions, region_name)) continue;
    }
    result.append(record);
  }
  return result;
}

py::object table_number(const char* text) {
  return std::strchr(text, '.') ? py::object(py::float_(std::strtod(text, nullptr)))
                                : py::object(py::int_(std::strtol(text, nullptr, 10)));
}

// The instance-type table as the class holds it: a list of eleven items per row, every row with
// lists of its own.
py::list instance_table() {
  py::object family = module_class("CloudInstanceFamily");
  py::list rows;
  for (const InstanceRow& r : instance_rows()) {
    py::list families;
    for (const char* f : r.families) families.append(family.attr(f));
    py::list regions;
    if (r.region_list) {
      for (const RegionListDef& def : region_lists())
        if (std::strcmp(def.name, r.region_list) == 0)
          for (const char* code : def.regions) regions.append(py::str(code));
    }
    py::list row;
    row.append(py::str(r.cloud));
    row.append(py::str(r.instance_type));
    row.append(table_number(r.power));
    row.append(py::int_(r.cpu_cores));
    row.append(py::int_(r.memory_gb));
    row.append(py::int_(r.gpu_cores));
    row.append(r.local_ssd ? py::object(py::str(r.local_ssd)) : py::object(py::none()));
    row.append(py::str(r.network));
    row.append(families);
    row.append(regions);
    row.append(table_number(r.discount));
    rows.append(row);
  }
  return rows;
}

}  // namespace

void build_instance_types(vmr::ModuleContext& ctx) {
  vmr::StrEnumBuilder(ctx, "CloudInstanceFamily",
                      vmr::StrEnumBuilder::Valued{{{"POPULAR", "Popular"},
                       {"GENERAL_PURPOSE", "General Purpose"},
                       {"MEMORY_OPTIMIZED", "Memory Optimized"},
                       {"ACCELERATED_COMPUTING", "Accelerated Computing"}}})
      .attr("__doc__", py::str("The families the instance catalogue groups its types in; values are display texts."))
      .class_method({"to_list", {{"cls"}}, "List['CloudInstanceFamily']", vmr::typed<family_to_list>(),
                     "A new list of all families in declaration order."})
      .build();

  vmr::ClassBuilder(ctx, "CloudInstanceTypeDef")
      .attr("__doc__", py::str("One machine size a worker node can run on, with its capacity and display figures."))
      .method({"__init__",
               {{"self"},
                {"cloud", "str"},
                {"instance_type", "str"},
                {"power", "float"},
                {"cpu_cores", "int"},
                {"memory_gb", "float"},
                {"gpu_cores", "int"},
                {"local_ssd", "Optional[str]"},
                {"network", "Optional[str]"},
                {"instance_family_list", "List[CloudInstanceFamily]"},
                {"available_regions", "List[str]"},
                {"discount", "float"},
                {"development_instance", nullptr, "False"}},
               nullptr, vmr::typed<type_init>(),
               "Stores the twelve fields; power, memory and discount as floats."})
      .method({"__str__", {{"self"}}, "str", vmr::typed<type_str>(),
               "\"cloud: <cloud>, instance_type: <type>\"."})
      .static_method({"get_empty", {}, "'CloudInstanceTypeDef'", vmr::typed<type_get_empty>(),
                      "A new placeholder record (AWS m5.large, every figure 0), not from the catalogue."})
      .property("is_free_tier", {"is_free_tier", {{"self"}}, "bool", vmr::typed<type_is_free_tier>(),
                                 "True exactly for the AWS type t3.micro."})
      .build();

  py::object decorator = vmr::make_function(
      {"static_init", {{"cls"}}, nullptr, vmr::typed<static_init_decorator>(),
       "Class decorator: calls the class's own `static_init` when it has a true one, then returns the class."},
      vmr::Binding::function, ctx.name(), "", ctx.scope());
  ctx.bind("static_init", decorator);
}

void build_instances(vmr::ModuleContext& ctx) {
  const Check text = Check::text;
  vmr::ClassBuilder builder(ctx, "CloudInstances");
  builder.attr("__doc__", py::str("The instance catalogue: every instance type a worker node can run on."))
      .attr("instance_type_def_list", instance_table())
      .attr("instance_type_list", py::list())
      .class_method({"static_init", {{"cls"}}, nullptr, vmr::typed<catalogue_static_init>(),
                     "Rebuilds instance_type_list from the table (a new list of new records)."})
      .static_method({"add_dev_instances", {}, nullptr, vmr::typed<add_dev_instances>(),
                      "Rebuilds the catalogue with the developer flag set for the length of the rebuild."})
      .static_method({"find", {{"cloud", "str", nullptr, text}, {"instance_type", "str", nullptr, text}},
                      "CloudInstanceTypeDef", vmr::typed<find_type>(),
                      "The catalogue's record of this cloud and type name, case ignored; SystemError when none."})
      .static_method({"get_local_region", {}, "CloudRegionDef", vmr::typed<get_local_region>(),
                      "The first region of cloud \"local\"."})
      .static_method({"get_default_instance_type_def", {{"cloud", "str", nullptr, text}, {"is_gpu", "bool"}},
                      "CloudInstanceTypeDef", vmr::typed<default_type>(),
                      "The default type of a cloud: g4dn.xlarge with a GPU, t3.micro without."})
      .class_method({"filter",
                     {{"cls"},
                      {"family", "CloudInstanceFamily"},
                      {"region_name", "Optional[str]", "None"},
                      {"include_development_instances", nullptr, "False"}},
                     "List[CloudInstanceTypeDef]", vmr::typed<filter_types>(),
                     "The records of a family offered in a region (all regions when None), in catalogue order; "
                     "development types only when asked."});
  // The class is made, then decorated, and only then bound under its name.
  py::object cls = builder.build();
  py::object decorated = module_class("static_init")(cls);
  ctx.bind("CloudInstances", decorated);
}

}  // namespace skyspec
