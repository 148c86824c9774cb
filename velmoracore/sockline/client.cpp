// The client object's fields, its multi-part state and its connection to one worker.
#include <fcntl.h>

#include "sockline.hpp"
#include "velmoracore/support/files/local_files.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/process/exit_notes.hpp"

namespace sockline {

constinit vmr::Import bedrock_class{"velmoracore.bedrock", "Bedrock"};
constinit vmr::Import op_result_class{"velmoracore.bedrock", "OPResult"};
constinit vmr::Import api_footer{"velmoracore.sockwire", "APIFooter"};

namespace {

constinit vmr::Import uuid4{"uuid", "uuid4"};
constinit vmr::Import basecfg_glbl{"velmoracore.basecfg", "basecfg_glbl"};
constinit vmr::Import log_manager_glbl{"velmoracore.basecfg", "log_manager_glbl"};
constinit vmr::Import sys_cmd{"velmoracore.sockwire", "SysCmd"};
constinit vmr::Import instance_files_manager{"velmoracore.hostfiles", "InstanceFilesManager"};
constinit vmr::Import create_connection{"websocket", "create_connection"};
constinit vmr::Import tls_1_2{"ssl", "PROTOCOL_TLSv1_2"};
constinit vmr::Import ip_address{"ipaddress", "ip_address"};
constinit vmr::Import ip_network{"ipaddress", "ip_network"};
constinit vmr::Import ssl_context{"ssl", "SSLContext"};
constinit vmr::Import cert_required{"ssl", "CERT_REQUIRED"};
constinit vmr::Import socket_connection{"socket", "create_connection"};
constinit vmr::Import socket_options{"websocket", "DEFAULT_SOCKET_OPTION"};

constexpr long kPlainPort = 80;

// Addresses that never go through a proxy: the node's text prefixes as they always were, and
// beyond them every loopback, private or link-local address and any spelling of "localhost".
bool exempt_from_proxy(py::handle dns) {
  py::tuple prefixes = py::make_tuple("local", "127.0", "10.0", "172.16", "192.168");
  // A missing address fails here, before any connection is tried.
  if (vmr::truthy(dns.attr("startswith")(prefixes))) return true;
  if (!PyUnicode_Check(dns.ptr())) return false;
  py::str host = py::reinterpret_borrow<py::str>(dns);
  if (vmr::equal(host.attr("lower")(), py::str("localhost"))) return true;
  py::object bare = host.attr("strip")("[]");
  return vmr::guard_exception(
      [&] {
        py::object ip = ip_address.get()(bare);
        if (vmr::truthy(ip.attr("is_loopback")) || vmr::truthy(ip.attr("is_link_local"))) return true;
        for (const char* range : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"}) {
          py::object net = ip_network.get()(range);
          if (vmr::equal(ip.attr("version"), net.attr("version")) && vmr::contains(net, ip)) return true;
        }
        return false;
      },
      [](py::error_already_set&) { return false; });  // a host name, not an address
}

// The TLS the library would set up from the connection's options: TLS 1.2 only, the node's own
// root CA as the only trust anchor, the client certificate with its key from one PEM file, no
// host-name check.
py::object tls_context(py::handle ssl_options) {
  py::object ctx = ssl_context.get()(vmr::get_item(ssl_options, py::str("ssl_version")));
  ctx.attr("check_hostname") = py::bool_(false);
  ctx.attr("verify_mode") = cert_required.get();
  ctx.attr("load_verify_locations")(py::arg("cafile") = vmr::get_item(ssl_options, py::str("ca_certs")));
  py::tuple chain = vmr::get_item(ssl_options, py::str("cert_chain"));
  ctx.attr("load_cert_chain")(chain[0], chain[1], chain[2]);
  return ctx;
}

// The note of a connection's socket while it is set up (TLS and websocket handshakes): should the
// process exit while the node keeps its answer, the set-up ends once the exit's wait for calls is
// over, not at the connection's time-out. Noted is a duplicate of the socket's descriptor (shutting
// it down shuts the socket down), so that the socket's own number, closed by the library on a
// failed handshake, is never noted once another file may have it.
class SetUpNote {
 public:
  void note(py::handle sock) {
    if (!PyObject_HasAttrString(sock.ptr(), "fileno")) return;  // a stand-in of a socket
    const int fd = py::cast<int>(sock.attr("fileno")());
    if (fd < 0) return;
    dup_ = vmr::files::Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (dup_.get() >= 0) note_ = vmr::ExitNote::socket(dup_.get());
  }

 private:
  vmr::files::Fd dup_{-1};  // declared first: closed once the note has gone
  vmr::ExitNote note_;
};

// A TCP connection opened here, not by the library: for an address exempt from the proxy the
// library would still take a proxy from the environment (http_proxy / https_proxy), so it is
// handed a socket that is already connected (and TLS-wrapped for the TLS scheme). The time-out
// bounds the connect, the TLS handshake and every later read and write, as it does for the
// library's own sockets. The socket is noted in `set_up` from its connection on.
py::object direct_socket(py::handle host, py::handle port, py::handle timeout, py::handle ssl_options, SetUpNote& set_up) {
  // Built before dialing, so unreadable TLS files fail without a connection left open.
  py::object ctx = PyDict_GET_SIZE(ssl_options.ptr()) > 0 ? tls_context(ssl_options) : py::object(py::none());
  py::object bare = py::str(host).attr("strip")("[]");
  py::object sock = socket_connection.get()(py::make_tuple(bare, port), timeout);
  try {
    set_up.note(sock);
    // A copy of the library's option list, each entry held and checked before it is spread.
    py::list options = py::reinterpret_steal<py::list>(PySequence_List(socket_options.get().ptr()));
    if (!options) vmr::rethrow();
    for (py::handle option : options) {
      if (!PyTuple_Check(option.ptr()))
        vmr::raise(PyExc_TypeError, "A socket option must be a tuple, not %R", option.ptr());
      sock.attr("setsockopt")(*py::reinterpret_borrow<py::tuple>(option));
    }
    if (ctx.is_none()) return sock;
    return ctx.attr("wrap_socket")(sock, py::arg("server_hostname") = bare);
  } catch (py::error_already_set&) {
    // Closing is best effort; the failure that matters is the one on its way.
    vmr::guard_exception([&] { sock.attr("close")(); }, [](py::error_already_set&) {});
    throw;
  }
}

}  // namespace

void debug(py::handle self, py::handle text) { self.attr("logger").attr("debug")(text); }

bool debug_enabled(py::handle self) {
  return vmr::truthy(self.attr("logger").attr("isEnabledFor")(py::int_(10)));
}

py::object footer_key(const char* name) { return api_footer.get().attr(name); }

py::object success_result() { return op_result_class.get()(py::arg("success") = true); }

void init(py::handle self, py::handle node, py::handle worker_id, py::handle client_timeout_sec) {
  self.attr("uuid") = py::str(uuid4.get()());
  self.attr("node") = node;
  self.attr("logger") = log_manager_glbl.get().attr("get_logger")();
  self.attr("ping_last_result_sec") = py::float_(-1.0);
  py::object basecfg = py::reinterpret_borrow<py::object>(basecfg_glbl.get());
  self.attr("basecfg") = basecfg;
  self.attr("log_websocket_traffic_kb") = basecfg.attr("development_settings__log_websocket_traffic_kb");
  self.attr("worker_id") = vmr::truthy(worker_id) ? py::reinterpret_borrow<py::object>(worker_id) : py::int_(0);
  self.attr("client_timeout_sec") = client_timeout_sec;
  self.attr("webs") = py::none();
  reset_multi_part_state(self);
}

void reset_multi_part_state(py::handle self) {
  self.attr("multi_part_app_to_node") = py::bool_(false);
  self.attr("multi_part_node_to_app") = py::bool_(false);
  self.attr("multi_part_node_to_app_receive_handler") = py::none();
  self.attr("_local_dir_to_download_files") = py::none();
  self.attr("_node_path_to_cut_for_download") = py::none();
}

void disconnect(py::handle self) {
  py::object webs = self.attr("webs");
  if (!webs.is_none()) webs.attr("close")();
}

void connect(py::handle self) {
  // The earlier socket is let go without a closing handshake.
  if (!self.attr("webs").is_none()) self.attr("webs") = py::none();
  py::object node = self.attr("node");
  vmr::check_assert(!node.is_none());

  py::object port = node.attr("port");
  py::object worker_id = self.attr("worker_id");
  const char* scheme = "wss";
  py::object port_to_use = port;
  if (vmr::equal(port, py::int_(kPlainPort))) {
    scheme = "ws";
  } else if (vmr::equal(port, sys_cmd.get().attr("INTERNAL_PORT_RANGE_BEGIN"))) {
    scheme = "ws";  // the local container's workers listen on consecutive ports
    port_to_use = port + worker_id;
  }

  py::object timeout = self.attr("client_timeout_sec");
  if (timeout.is_none() || !vmr::truthy(timeout)) timeout = bedrock_class.get().attr("API_DEFAULT_TIMEOUT_SEC");

  py::dict ssl_options;
  if (scheme[2] == 's') {
    py::tuple paths = instance_files_manager.get()().attr("get_certificate_full_paths")(node.attr("uuid"));
    ssl_options["ssl_version"] = tls_1_2.get();
    ssl_options["ca_certs"] = paths[0];  // the node's own root CA is the only trust anchor
    ssl_options["cert_chain"] = py::make_tuple(paths[1], py::none(), py::none());
    ssl_options["check_hostname"] = py::bool_(false);
  }

  py::object dns = node.attr("dns_address");
  py::object proxy_host = py::none(), proxy_port = py::none(), proxy_auth = py::none();
  const bool direct = exempt_from_proxy(dns);
  if (!direct) {
    py::object basecfg = self.attr("basecfg");
    if (vmr::truthy(basecfg.attr("proxy_enabled"))) {
      proxy_host = basecfg.attr("network__proxy_host");
      proxy_port = basecfg.attr("network__proxy_port");
      py::object user = basecfg.attr("network__proxy_user");
      if (PyUnicode_Check(user.ptr()) && vmr::truthy(user))
        proxy_auth = py::make_tuple(user, basecfg.attr("network__proxy_pwd"));
    }
  }

  py::str url = py::str("{}://{}:{}/w{}").format(scheme, dns, port_to_use, worker_id);
  py::list header;
  header.append(py::str("X-Worker-Id: {}").format(worker_id));
  py::dict options;
  options["timeout"] = timeout;
  options["sslopt"] = ssl_options;
  options["http_proxy_host"] = proxy_host;
  options["http_proxy_port"] = proxy_port;
  options["http_proxy_auth"] = proxy_auth;
  options["header"] = header;
  SetUpNote set_up;  // until the websocket handshake is over
  if (direct) {
    options["socket"] = direct_socket(dns, port_to_use, timeout, ssl_options, set_up);
    options["redirect_limit"] = py::int_(0);  // a redirect would dial again, environment proxy included
  }
  self.attr("webs") = create_connection.get()(url, **options);
}

}  // namespace sockline
