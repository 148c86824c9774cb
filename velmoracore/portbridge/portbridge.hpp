// Shared declarations of the portbridge module: the tunnel (tunnel.cpp) and the registry with
// the known node services (manager.cpp).
#pragma once

#include "velmoracore/support/interop/classes.hpp"
#include "velmoracore/support/interop/imports.hpp"

namespace portbridge {

extern vmr::Import log_manager_glbl;
extern vmr::Import bedrock_class;
extern vmr::Import socket_module;
extern vmr::Import monotonic;

// The probes, callable without a tunnel.
bool tcp_probe(py::handle local_port);
bool http_probe(py::handle local_port);

void build_portbridge(vmr::ModuleContext& ctx);
void build_manager(vmr::ModuleContext& ctx);

}  // namespace portbridge
