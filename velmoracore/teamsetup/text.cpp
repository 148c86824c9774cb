// Teamsetup: one organisation configuration text (INI), parsed once, for one environment; it
// answers the storage addresses of a configuration type.
#include "teamsetup.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/function.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace teamsetup {
namespace {

// The standard INI parser follows the format's rules as they are: "=" or ":" at the first of
// them, keys folded to lower case, the DEFAULT section, strict duplicates, "%" substitution.
constinit vmr::Import config_parser{"configparser", "ConfigParser"};

void text_init(py::handle self, py::handle environment, std::optional<py::str> teamsetup_text) {
  self.attr("_environment") = environment;
  self.attr("teamsetup_text") = teamsetup_text ? py::object(*teamsetup_text) : py::object(py::none());
  py::object parsed = config_parser.get()();
  // Named after the file, so a parse error reads "While reading from 'org.conf' [line  3]: ...".
  parsed.attr("read_string")(teamsetup_text ? *teamsetup_text : py::str(""), py::arg("source") = "org.conf");
  self.attr("_config") = parsed;
}

py::str key_prefix(py::handle conf_type_value) {
  if (conf_type_value.is(conf_type("APP"))) return py::str("app_conf_");
  if (conf_type_value.is(conf_type("CORE"))) return py::str("basecfg_");
  if (conf_type_value.is(conf_type("NODE"))) return py::str("node_conf_");
  py::str form(conf_type_value);  // the member's text form, "ConfType.APP"
  vmr::raise(PyExc_OSError, "ConfType : %U not supported for organisation config", form.ptr());
}

py::object get_uri_list(py::handle self, py::handle conf_type_value) {
  py::object parsed = self.attr("_config");
  py::object section = self.attr("_environment").attr("name_to_lower")();
  if (!vmr::truthy(parsed.attr("has_section")(section))) return py::none();
  py::list uris;
  // The section's own keys in file order, then those only in the default section.
  py::list keys(parsed.attr("options")(section));
  for (py::handle key : keys) {
    py::object held = py::reinterpret_borrow<py::object>(key);
    py::str prefix = key_prefix(conf_type_value);
    if (vmr::truthy(held.attr("startswith")(prefix))) uris.append(parsed.attr("get")(section, held));
  }
  return uris;
}

}  // namespace

void add_text(vmr::ModuleContext& ctx) {
  using vmr::Check;
  vmr::ClassBuilder(ctx, "Teamsetup")
      .doc("One organisation configuration text (org.conf) for one environment, parsed at construction.")
      .method({"__init__",
               {{"self"}, {"environment", "VMREnvironment"}, {"teamsetup_text", "Optional[str]", nullptr, Check::text}},
               nullptr, vmr::typed<text_init>(),
               "Stores the environment and the text and parses the text as INI (None counts as empty); a text "
               "that breaks the format raises the parser's error, naming the fault and its line."})
      .method({"get_uri_list", {{"self"}, {"conf_type", "ConfType"}}, "Optional[List[str]]", vmr::typed<get_uri_list>(),
               "The storage addresses of that configuration type in the environment's section, in key order "
               "(the section's own keys, then those of the default section); None when the section is absent."})
      .static_method({"_Teamsetup__get_key_prefix", {{"conf_type", "ConfType"}}, "str", vmr::typed<key_prefix>(),
                      "The key prefix of a configuration type: app_conf_, basecfg_ or node_conf_."})
      .build();
}

}  // namespace teamsetup
