// LocalContainerNodeManager: the one worker node in a container on this machine.
#include "fleet.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace fleet {

void add_local(vmr::ModuleContext& ctx) {
  py::object base = ctx.module().attr("NodeManager");
  vmr::ClassBuilder(ctx, "LocalContainerNodeManager", py::make_tuple(base))
      .attr("__doc__", py::str("The one worker node in a container on this machine."))
      .build();
}

}  // namespace fleet
