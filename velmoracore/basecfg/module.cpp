// Module start-up: the host modules and names the module stands on, the record helpers, the
// logging set-up (log_manager_glbl) and the settings object of core.conf (basecfg_glbl).
#include "basecfg.hpp"
#include "velmoracore/support/interop/module.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace basecfg {

namespace {

py::object default_config_dir(py::handle) { return module_folder(); }
py::object conf_file_name(py::handle) { return module_name("BASECFG"); }

}  // namespace

void build_basecfg(vmr::ModuleContext& ctx) {
  using vmr::typed;
  vmr::ClassBuilder cls(ctx, "Basecfg", py::make_tuple(module_name("ConfBase")), py::module_::import("abc").attr("ABCMeta"));
  cls.attr("__doc__", py::str("The settings of core.conf as typed properties with fallbacks, validation and repair; "
                              "cloud account and Kubernetes configurations; proxy settings; the debug switch."));
  cls.method({"get_default_config_dir", {{"self"}}, "str", typed<default_config_dir>(),
              "The folder of the basecfg module, which holds the default core.conf."})
      .method({"get_conf_file_name", {{"self"}}, "str", typed<conf_file_name>(), "The settings file name, core.conf."});
  add_setting_members(cls, 0);
  add_account_members(cls);
  add_setting_members(cls, 1);
  cls.build();
}

}  // namespace basecfg

VMR_MODULE(basecfg, "Core configuration and logging: the settings file core.conf, typed settings, proxies, logging.",
           ctx) {
  py::module_& m = ctx.module();
  basecfg::install_fork_handlers();
  for (const char* name : {"dataclasses", "os", "sys"}) m.attr(name) = py::module_::import(name);
  m.attr("ABC") = py::module_::import("abc").attr("ABC");
  m.attr("abstractmethod") = py::module_::import("abc").attr("abstractmethod");
  m.attr("dataclass") = py::module_::import("dataclasses").attr("dataclass");
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  m.attr("Optional") = py::module_::import("typing").attr("Optional");
  m.attr("List") = py::module_::import("typing").attr("List");
  m.attr("ConfigParser") = py::module_::import("configparser").attr("ConfigParser");
  py::module_::import("logging.config");
  m.attr("logging") = py::module_::import("logging");
  ctx.bind("Bedrock", py::module_::import("velmoracore.bedrock").attr("Bedrock"));
  ctx.bind("OSHelper", py::module_::import("velmoracore.util").attr("OSHelper"));
  ctx.bind("BASECFG", py::str("core.conf"));
  basecfg::build_records(ctx);
  basecfg::build_log_manager(ctx);
  ctx.bind("log_manager_glbl", basecfg::module_name("LogManager")());
  basecfg::build_instance_settings(ctx);
  basecfg::build_conf_base(ctx);
  basecfg::build_basecfg(ctx);
  ctx.bind("basecfg_glbl", basecfg::module_name("Basecfg")());
}
