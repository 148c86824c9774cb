// AWSNodeManager: worker nodes on EC2 through the AWS SDK.
#include "fleet.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace fleet {

void add_aws(vmr::ModuleContext& ctx) {
  py::object base = ctx.module().attr("FleetManager");
  vmr::ClassBuilder(ctx, "AWSNodeManager", py::make_tuple(base))
      .attr("__doc__", py::str("Worker nodes on EC2 through the AWS SDK."))
      .build();
}

}  // namespace fleet
