// CurrentNodeDeployUtil: in developer mode, records the current worker node in the developer's
// deployment-scripts folder, where the deploy scripts look it up.
#include <cstdlib>

#include "bedrock.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/files.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/output.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace bedrock {
namespace {

using vmr::Check;
using vmr::truthy;

// The developer's source folder under the home directory; a developer setting.
const char* dev_source_folder() {
  const char* folder = std::getenv("VELMORA_DEV_SOURCE_FOLDER");
  return folder && *folder ? folder : "velmora_dev";
}

void update_current_node(py::handle region, py::handle instance) {
  if (!truthy(state().bedrock.attr("DEBUG"))) return;
  if (!truthy(region)) {
    vmr::print(vmr::Stream::out, "region_name is None or blank");
    return;
  }
  if (!truthy(instance)) {
    vmr::print(vmr::Stream::out, "instance_id is None or blank");
    return;
  }
  vmr::guard_exception(
      [&] {
        py::object home = py::str(path_home.get()());
        py::object path = os_path_join.get()(home, dev_source_folder(), "pyroot", "dply", "shell_scripts",
                                             "velmoranode_instance.txt");
        if (!truthy(os_path_exists.get()(path))) return;
        py::object line = vmr::add(vmr::add(region, py::str(":")), instance);
        vmr::write_file_beside(path, line, vmr::kPlainWriteMode);
        vmr::print(vmr::Stream::out, {vmr::add(py::str("Developer mode- Current Node instance updated.  "), line)});
      },
      [&](py::error_already_set& e) {
        vmr::print(vmr::Stream::out,
                   {py::str("Exception occurred while updating current Worker Node instance_id."), e.value()});
      });
}

}  // namespace

void build_deploy(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder(ctx, "CurrentNodeDeployUtil")
      .doc("Developer aid: records the worker node in use where the deploy scripts look for it.")
      .static_method({"update_current_node",
                      {{"region_name", "str", nullptr, Check::text}, {"instance_id", "str", nullptr, Check::text}},
                      nullptr,
                      vmr::typed<update_current_node>(),
                      "In developer mode, writes \"region:instance\" to the deploy scripts' node file, if it exists."})
      .build();
}

}  // namespace bedrock
