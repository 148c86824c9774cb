// The organisation configuration: an INI text kept in S3 (org.conf) that names, per environment and
// configuration type, further configuration texts; all of them cached offline in the configuration
// directory and refreshed when the cache no longer matches its stamp or the refresh interval passed.
#include "teamsetup.hpp"
#include "velmoracore/support/interop/module.hpp"
#include "velmoracore/support/interop/state.hpp"

namespace teamsetup {
namespace {

constinit vmr::Import get_logger{"logging", "getLogger"};
constinit vmr::Import conf_type_class{"velmoracore.envkinds", "ConfType"};
constinit vmr::Import os_path_join{"os.path", "join"};

}  // namespace

py::object teamsetup_logger() { return get_logger.get()(py::str("Teamsetup")); }

// Looked up at each call, as Python code of this module would: a test replaces Iamdesk or a class
// of the module by setting the module attribute.
py::object module_attr(const char* name) { return vmr::this_module().attr(name); }

py::object conf_type(const char* member) { return conf_type_class.get().attr(member); }

py::str join_path(py::handle a, py::handle b) { return os_path_join.get()(a, b); }

}  // namespace teamsetup

VMR_MODULE(teamsetup, "The organisation configuration: download from S3, offline cache, refresh.", ctx) {
  using namespace teamsetup;
  const struct {
    const char* module;
    const char* name;
  } neighbours[] = {
      {"velmoracore.envkinds", "VMREnvironment"}, {"velmoracore.envkinds", "ConfType"},
      {"velmoracore.skyspec", "CloudRegionDef"},  {"velmoracore.skyspec", "CloudAuth"},
      {"velmoracore.skyspec", "AWSCloudAuth"},    {"velmoracore.basecfg", "Basecfg"},
      {"velmoracore.skycfg", "SkycfgManager"},    {"velmoracore.iamdesk", "Iamdesk"},
  };
  for (const auto& n : neighbours) ctx.bind(n.name, py::module_::import(n.module).attr(n.name));
  add_text(ctx);
  add_cache(ctx);
  add_cloud(ctx);
  add_manager(ctx);
}
