// Shared declarations of the portbridge module: the tunnel (tunnel.cpp) and the registry with
// the known node services (manager.cpp).
#pragma once

#include <exception>
#include <type_traits>
#include <vector>

#include "velmoracore/support/interop/classes.hpp"
#include "velmoracore/support/interop/imports.hpp"

namespace portbridge {

extern vmr::Import log_manager_glbl;
extern vmr::Import bedrock_class;
extern vmr::Import socket_module;
extern vmr::Import monotonic;

// A constant of Bedrock, read at each use.
inline py::object constant(const char* name) { return bedrock_class.get().attr(name); }

// A new IPv4 stream socket (a failure to make one is raised).
inline py::object ipv4_stream_socket() {
  py::handle socket = socket_module.get();
  return socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
}

// Runs `body` holding the object's lock (its field `_lock`).
template <class Body>
auto holding(py::handle self, Body&& body) -> decltype(body()) {
  py::object lock = self.attr("_lock");
  lock.attr("acquire")();
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      lock.attr("release")();
    } else {
      auto result = body();
      lock.attr("release")();
      return result;
    }
  } catch (const py::error_already_set&) {
    lock.attr("release")();
    throw;
  } catch (const std::exception&) {
    lock.attr("release")();
    throw;
  }
}

// The probes, callable without a tunnel.
bool tcp_probe(py::handle local_port);
bool http_probe(py::handle local_port);

// self and the values of a tunnel, as the constructor and the registry's add take them.
std::vector<vmr::Param> tunnel_params();

void build_portbridge(vmr::ModuleContext& ctx);
void build_manager(vmr::ModuleContext& ctx);

}  // namespace portbridge
