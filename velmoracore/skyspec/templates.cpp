// Pay types, the marketplace listings of the node image and the machine-image template.
#include "marketplace.hpp"
#include "skyspec.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace skyspec {
namespace {

using vmr::Check;

constinit vmr::Import abc_meta{"abc", "ABCMeta"};
constinit vmr::Import abc_base{"abc", "ABC"};
constinit vmr::Import re_compile{"re", "compile"};
constinit vmr::Import datetime_class{"datetime", "datetime"};

constexpr const char* kDateFormat = "%Y-%m-%d_%H_%M_%S";
constexpr const char* kNamePattern =
    "VELMORA_AI_(CPU|GPU)_v_([0-9]+(\\.[0-9]+)+)_min_app_v_([0-9]+(\\.[0-9]+)+)_rec_app_v_([0-9]+(\\.[0-9]+)+)";
constexpr const char* kDatePattern = "(\\d+-\\d+-\\d+_\\d+_\\d+_\\d+)";

struct State {
  py::object name_pattern;
  py::object date_pattern;
};
State& state() { return vmr::module_state<State>(); }

// ---- listings --------------------------------------------------------------------------------

py::object get_url(py::handle self) {
  py::object code = self.attr("get_product_code")();
  return py::str(marketplace::kPagePrefix) + py::str(code);
}

py::object no_code() { return py::none(); }
py::object abstract_body(py::handle) { return py::none(); }
py::object base_is_gpu(py::handle) { vmr::raise_none(PyExc_NotImplementedError); }

py::object pay_type(const char* member) { return module_class("InstanceTemplatePayType").attr(member); }

struct Listing {
  const char* class_name;
  const char* product_code;
  const char* pay_type;
  bool gpu;
  const char* processor;
  const char* doc;
};

constexpr Listing kListings[] = {
    {"CpuPaygMpSubscription", marketplace::kCpuPaygProductCode, "MP_PAYG", false, "CPU",
     "The pay-as-you-go marketplace listing of the CPU node image."},
    {"GpuPaygMpSubscription", marketplace::kGpuPaygProductCode, "MP_PAYG", true, "GPU",
     "The pay-as-you-go marketplace listing of the GPU node image."},
    {"CpuByolMpSubscription", marketplace::kCpuByolProductCode, "MP_BYOL", false, "CPU",
     "The bring-your-own-licence marketplace listing of the CPU node image."},
    {"GpuByolMpSubscription", marketplace::kGpuByolProductCode, "MP_BYOL", true, "GPU",
     "The bring-your-own-licence marketplace listing of the GPU node image."},
};

// Each listing's answers are its row of the table, handed to the shared bodies as data.
py::object listing_code(vmr::Data data) { return data.value[py::int_(0)]; }
py::object listing_pay_type(py::handle, vmr::Data data) {
  return module_class("InstanceTemplatePayType").attr(data.value[py::int_(1)]);
}
bool listing_gpu(py::handle) { return true; }
bool listing_cpu(py::handle) { return false; }
py::object listing_processor(py::handle, vmr::Data data) { return data.value[py::int_(3)]; }

// ---- InstanceTemplate ------------------------------------------------------------------------

void template_init(py::handle self, py::handle instance_template_id, py::handle name, py::handle product_pay_type,
                   py::handle created_date, py::handle region, py::handle is_gpu, py::handle version,
                   py::handle min_app_version, py::handle rec_app_version) {
  self.attr("instance_template_id") = instance_template_id;
  self.attr("name") = name;
  self.attr("product_pay_type") = product_pay_type;
  self.attr("created_date") = created_date;
  self.attr("region") = region;
  self.attr("is_gpu") = is_gpu;
  self.attr("version") = version;
  self.attr("min_app_version") = min_app_version;
  self.attr("rec_app_version") = rec_app_version;
}

py::object template_str(py::handle self) {
  return py::str("InstanceTemplate: id:{} , pay_type : {},  version : {} ,  name: {}")
      .format(self.attr("instance_template_id"), self.attr("product_pay_type").attr("name"), self.attr("version"),
              self.attr("name"));
}

py::object template_friendly_name(py::handle self) {
  const char* processor = vmr::truthy(self.attr("is_gpu")) ? "GPU" : "CPU";
  py::object created = self.attr("created_date");
  py::object version = self.attr("version");
  if (created.is_none() || version.is_none()) return self.attr("name");
  return py::str("{} - {}_v_{} - {} - [{}]")
      .format(self.attr("product_pay_type").attr("name"), processor, version, created.attr("strftime")(kDateFormat),
              self.attr("region").attr("name"));
}

py::object get_pay_type(py::handle product_code_id) {
  vmr::check_text_arg(product_code_id, "product_code_id");
  for (const char* byol : {marketplace::kCpuByolProductCode, marketplace::kGpuByolProductCode})
    if (py::reinterpret_borrow<py::object>(product_code_id).equal(py::str(byol))) return pay_type("MP_BYOL");
  if (!product_code_id.is_none() && vmr::truthy(product_code_id)) return pay_type("MP_PAYG");
  return pay_type("DEV");
}

py::object template_product_url(py::handle self) {
  const bool payg = py::object(self.attr("product_pay_type")).equal(pay_type("MP_PAYG"));
  const char* code = vmr::truthy(self.attr("is_gpu")) ? (payg ? marketplace::kGpuPaygProductCode : marketplace::kGpuByolProductCode)
                                                : (payg ? marketplace::kCpuPaygProductCode : marketplace::kCpuByolProductCode);
  return py::str(std::string(marketplace::kPagePrefix) + code);
}

py::object pattern(py::object& slot, const char* text) {
  if (!slot) slot = re_compile.get()(text);
  return slot;
}

py::object create_from(py::handle image_template_id, py::handle image_template_name, py::handle creation_date,
                       py::handle region, py::handle product_code_id) {
  py::object created = py::reinterpret_borrow<py::object>(creation_date);
  py::object cls = module_class("InstanceTemplate");
  py::object result;
  bool done = vmr::guard_exception(
      [&] {
        py::list pieces = image_template_name.attr("split")(" ");
        if (py::len(pieces) < 2) vmr::raise(PyExc_IndexError, "list index out of range");
        py::object name_section = pieces[0];
        py::object date_section = pieces[1];
        // An unreadable date keeps the date given; nothing else of the name depends on it.
        vmr::guard_exception(
            [&] {
              py::list dates = pattern(state().date_pattern, kDatePattern).attr("findall")(date_section);
              if (py::len(dates) > 0) created = datetime_class.get().attr("strptime")(dates[0], kDateFormat);
            },
            [](py::error_already_set&) {});
        py::list matches = pattern(state().name_pattern, kNamePattern).attr("findall")(name_section);
        if (py::len(matches) == 0) return true;  // no template: result stays empty
        py::tuple groups = matches[0];
        const bool gpu = py::object(groups[0]).equal(py::str("GPU"));
        result = cls(py::arg("instance_template_id") = image_template_id, py::arg("name") = image_template_name,
                     py::arg("product_pay_type") = get_pay_type(product_code_id), py::arg("created_date") = created,
                     py::arg("region") = region, py::arg("is_gpu") = py::bool_(gpu), py::arg("version") = groups[1],
                     py::arg("min_app_version") = groups[3], py::arg("rec_app_version") = groups[5]);
        return true;
      },
      [](py::error_already_set&) { return false; });
  if (done) return result ? result : py::none();
  return cls(py::arg("instance_template_id") = image_template_id, py::arg("name") = image_template_name,
             py::arg("product_pay_type") = get_pay_type(product_code_id), py::arg("created_date") = created,
             py::arg("region") = region, py::arg("is_gpu") = py::bool_(false), py::arg("version") = py::none(),
             py::arg("min_app_version") = py::none(), py::arg("rec_app_version") = py::none());
}

vmr::FunctionSpec self_only(const char* name, const char* returns, vmr::Body body, const char* doc,
                            bool abstract = false) {
  return {name, {{"self"}}, returns, body, doc, abstract};
}

}  // namespace

void build_templates(vmr::ModuleContext& ctx) {
  vmr::StrEnumBuilder(ctx, "InstanceTemplatePayType", {"MP_PAYG", "MP_BYOL", "DEV"})
      .attr("__doc__", py::str("Where a machine image comes from: a pay-as-you-go or bring-your-own-licence "
                               "marketplace listing, or none (a development image)."))
      .build();
  vmr::StrEnumBuilder(ctx, "MPSubscriptionType", {"CPU_PAYG", "GPU_PAYG", "CPU_BYOL", "GPU_BYOL"})
      .attr("__doc__", py::str("The four marketplace listings of the node image."))
      .build();

  py::object meta = py::reinterpret_borrow<py::object>(abc_meta.get());
  vmr::ClassBuilder(ctx, "MpSubscription", py::make_tuple(abc_base.get()), meta)
      .attr("__doc__", py::str("One marketplace listing of the node image (abstract)."))
      .method(self_only("get_url", "str", vmr::typed<get_url>(), "The address of the listing's page."))
      .static_method({"get_product_code", {}, "str", vmr::typed<no_code>(), "The listing's product code."})
      .method(self_only("get_instance_template_pay_type", "InstanceTemplatePayType", vmr::typed<abstract_body>(),
                        "The pay type of templates launched from the listing.", true))
      .property("is_gpu", self_only("is_gpu", "bool", vmr::typed<base_is_gpu>(), "Whether it is the GPU image."))
      .method(self_only("get_processor_type_name", "str", vmr::typed<abstract_body>(), "The processor name.", true))
      .build();

  py::object base = module_class("MpSubscription");
  for (const Listing& l : kListings) {
    py::tuple row = py::make_tuple(py::str(l.product_code), py::str(l.pay_type), py::bool_(l.gpu), py::str(l.processor));
    vmr::ClassBuilder(ctx, l.class_name, py::make_tuple(base), meta)
        .attr("__doc__", py::str(l.doc))
        .static_method({"get_product_code", {}, "str", vmr::typed<listing_code>(), "The listing's product code."}, row)
        .method(self_only("get_instance_template_pay_type", "InstanceTemplatePayType", vmr::typed<listing_pay_type>(),
                          "The pay type of templates launched from the listing."),
                row)
        .property("is_gpu", self_only("is_gpu", "bool", l.gpu ? vmr::typed<listing_gpu>() : vmr::typed<listing_cpu>(),
                                      "Whether it is the GPU image."))
        .method(self_only("get_processor_type_name", "str", vmr::typed<listing_processor>(), "The processor name."), row)
        .build();
  }

  const Check text = Check::text;
  vmr::ClassBuilder(ctx, "InstanceTemplate")
      .attr("__doc__", py::str("One machine image a worker node can be launched from."))
      .attr("DATE_FORMAT", py::str(kDateFormat))
      .attr("NAME_GROUP_PROCESSOR_TYPE_INDEX", py::int_(0))
      .attr("NAME_GROUP_VERSION_INDEX", py::int_(1))
      .attr("NAME_GROUP_MIN_APP_VERSION_INDEX", py::int_(3))
      .attr("NAME_GROUP_REC_APP_VERSION_INDEX", py::int_(5))
      .method({"__init__",
               {{"self"},
                {"instance_template_id", "str", nullptr, text},
                {"name", "str", nullptr, text},
                {"product_pay_type", "InstanceTemplatePayType"},
                {"created_date", "datetime"},
                {"region", "CloudRegionDef"},
                {"is_gpu", "bool", "False"},
                {"version", "Optional[str]", "None"},
                {"min_app_version", "Optional[str]", "None"},
                {"rec_app_version", "Optional[str]", "None"}},
               "None", vmr::typed<template_init>(), "Stores the image's identity, pay type, date, region and versions."})
      .method(self_only("__str__", "str", vmr::typed<template_str>(), "One line with id, pay type, version and name."))
      .property("friendly_name", self_only("friendly_name", "str", vmr::typed<template_friendly_name>(),
                                           "The display name: pay type, processor, version, date and region."))
      .static_method({"create_from",
                      {{"image_template_id", "str", nullptr, text},
                       {"image_template_name", "str", nullptr, text},
                       {"creation_date", "datetime"},
                       {"region", "CloudRegionDef"},
                       {"product_code_id", "Optional[str]", "None"}},
                      "Optional['InstanceTemplate']", vmr::typed<create_from>(),
                      "The template an image name describes; None when its name section is no node image name."})
      .static_method({"_get_pay_type", {{"product_code_id", "Optional[str]"}}, "InstanceTemplatePayType",
                      vmr::typed<get_pay_type>(), "The pay type of a marketplace product code."})
      .property("product_url", self_only("product_url", "str", vmr::typed<template_product_url>(),
                                         "The page of the marketplace listing that matches the template."))
      .build();
}

}  // namespace skyspec
