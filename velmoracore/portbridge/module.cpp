#include "portbridge.hpp"
#include "velmoracore/support/interop/module.hpp"

VMR_MODULE(portbridge, "SSH tunnels to the services of worker nodes: the forwards, their keep-alive and registry.",
           ctx) {
  // Time-outs and intervals of our own, read at each use (tests shorten them).
  ctx.bind("__probe_timeout_secs__", py::float_(3.0));
  ctx.bind("__http_detection_wait_secs__", py::float_(3.0));
  ctx.bind("__process_end_wait_secs__", py::float_(5.0));
  ctx.bind("__restart_backoff_max_secs__", py::float_(60.0));
  ctx.bind("__service_poll_secs__", py::float_(3.0));
  portbridge::build_portbridge(ctx);
  portbridge::build_manager(ctx);
}
