// Portbridge: one local port forward to a service on a worker node, carried by an OpenSSH client
// process (always started from an argument list, never through a shell), with its TCP and HTTP
// probes and the keep-alive thread that restarts the process when the forward breaks.
//
// One lock per tunnel orders connect, disconnect and every start of an ssh process: a disconnect
// either comes before a start (nothing starts) or after it (the new process is killed), and at
// most one keep-alive thread watches a tunnel. The ssh processes still running when the
// interpreter exits are killed then. Each ssh runs in a process group of its own, and a kill ends
// the group: a proxy helper it started goes with it.
#include "portbridge.hpp"

#include <unistd.h>

#include <algorithm>
#include <type_traits>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/threads.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "velmoracore/support/process/child_end.hpp"

namespace portbridge {

constinit vmr::Import log_manager_glbl{"velmoracore.basecfg", "log_manager_glbl"};
constinit vmr::Import basecfg_glbl{"velmoracore.basecfg", "basecfg_glbl"};
constinit vmr::Import bedrock_class{"velmoracore.bedrock", "Bedrock"};
constinit vmr::Import thread_class{"threading", "Thread"};
constinit vmr::Import rlock_factory{"threading", "RLock"};
constinit vmr::Import event_class{"threading", "Event"};
constinit vmr::Import subprocess_pipe{"subprocess", "PIPE"};
constinit vmr::Import subprocess_timeout{"subprocess", "TimeoutExpired"};
constinit vmr::Import shlex_split{"shlex", "split"};
constinit vmr::Import os_path{"os.path"};
constinit vmr::Import socket_module{"socket"};
constinit vmr::Import monotonic{"time", "monotonic"};
constinit vmr::Import atexit_register{"atexit", "register"};
constinit vmr::Import weak_set{"weakref", "WeakSet"};

namespace {

// What the exit hook needs: at interpreter exit every tunnel is disconnected and its threads are
// given a moment to end, so none is left inside a call when the interpreter goes away.
struct State {
  py::object live_processes;  // set of the ssh processes started and not yet ended
  py::object tunnels;         // weak set of the tunnels ever connected
  py::list threads;           // the tunnels' threads, pruned as they end
  bool exit_hook = false;
  pid_t owner = 0;            // the process these are of: a forked child starts with none
};
State& state() { return vmr::module_state<State>(); }

py::object knob(const char* name) { return vmr::this_module().attr(name); }

void debug(py::handle self, py::handle text) { self.attr("logger").attr("debug")(text); }
void debug(py::handle self, const char* text) { debug(self, py::str(text)); }

void require_text(py::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr()))
    vmr::raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected str, got %.200s)", name,
               Py_TYPE(value.ptr())->tp_name);
}

// One ssh option value in ssh's own quoting: ssh splits such values on blanks, honours double
// quotes and backslashes, and expands "%" tokens.
py::str ssh_option_value(py::handle text) {
  py::object v = py::str(text).attr("replace")("\\", "\\\\").attr("replace")("\"", "\\\"").attr("replace")("%", "%%");
  return py::str("\"") + py::str(v) + py::str("\"");
}

py::list build_command(py::handle self, py::handle host_dns, py::handle key_path, long long remote_port,
                       long long local_port, bool compress) {
  py::list proxy_words;
  py::object cfg = self.attr("basecfg");
  if (vmr::truthy(cfg.attr("proxy_enabled"))) {
    py::object option = cfg.attr("get_proxy_conf_for_ssh")();
    if (!option.is_none() && vmr::truthy(option)) proxy_words = shlex_split.get()(option);
  }
  // Host keys are recorded beside the node's key file: the node's own folder, which goes away
  // with the node, so an address later given to another machine starts a fresh record.
  py::object folder = os_path.get().attr("dirname")(os_path.get().attr("abspath")(key_path));
  py::object known_hosts = os_path.get().attr("join")(folder, "known_hosts");
  py::list cmd;
  cmd.append("ssh");
  cmd.append("-N");
  if (compress) cmd.append("-C");
  cmd.append("-L");
  cmd.append(py::str("127.0.0.1:{}:localhost:{}").format(local_port, remote_port));
  cmd.append(py::str("ubuntu@") + py::str(host_dns));
  cmd.append("-o");
  cmd.append("StrictHostKeyChecking=accept-new");
  cmd.append("-o");
  cmd.append(py::str("UserKnownHostsFile=") + ssh_option_value(known_hosts));
  // No prompt can be answered (standard input is the application's); a forward that cannot be
  // set up, or a connection that stopped answering, ends ssh so the keep-alive sees it.
  for (const char* opt : {"BatchMode=yes", "ExitOnForwardFailure=yes", "ServerAliveInterval=15",
                          "ServerAliveCountMax=3"}) {
    cmd.append("-o");
    cmd.append(opt);
  }
  cmd.append("-i");
  cmd.append(key_path);
  for (py::handle w : proxy_words) cmd.append(w);
  return cmd;
}

void init(py::handle self, py::object svc_name, py::object instance_id, py::object host_dns, py::object key_path,
          long long remote_port, long long local_port, bool keep_alive, bool open_browser, bool compress) {
  require_text(svc_name, "svc_name");
  require_text(instance_id, "instance_id");
  require_text(host_dns, "host_dns");
  require_text(key_path, "key_path");
  self.attr("logger") = log_manager_glbl.get().attr("get_logger")();
  self.attr("basecfg") = basecfg_glbl.get();
  self.attr("ssh_proc") = py::none();
  self.attr("svc_name") = svc_name;
  self.attr("instance_id") = instance_id;
  self.attr("host_dns") = host_dns;
  self.attr("key_path") = key_path;
  self.attr("remote_port") = py::int_(remote_port);
  self.attr("local_port") = py::int_(local_port);
  self.attr("keep_alive") = py::bool_(keep_alive);
  self.attr("keep_alive_thread_working") = py::bool_(false);
  self.attr("open_browser") = py::bool_(open_browser);
  self.attr("ssh_conn_str") = build_command(self, host_dns, key_path, remote_port, local_port, compress);
  self.attr("is_http_connection") = py::none();
  self.attr("healthy_connection") = py::none();
  self.attr("start_disconnect") = py::bool_(false);
  self.attr("std_out") = py::bytes("");
  self.attr("std_err") = py::bytes("");
  self.attr("_lock") = rlock_factory.get()();
  self.attr("_wake") = event_class.get()();     // set by disconnect: the keep-alive stops waiting
  self.attr("_keep_alive_running") = py::bool_(false);
  self.attr("_killed_proc") = py::none();  // the process last killed on purpose
  if (vmr::truthy(constant("DEBUG"))) {
    debug(self, py::str("Opening SStunnel using command:") + py::str(" ").attr("join")(self.attr("ssh_conn_str")));
  }
}

// The tunnels, processes and threads of this process; in a forked child those of its parent are
// forgotten (the child's exit hook must not end them).
State& own_state() {
  State& st = state();
  if (st.exit_hook && st.owner != ::getpid()) {
    st.live_processes = py::set();
    st.tunnels = weak_set.get()();
    st.threads = py::list();
    st.owner = ::getpid();
  }
  return st;
}

State& hooked_state() {
  State& st = own_state();
  if (!st.exit_hook) {
    st.live_processes = py::set();
    st.tunnels = weak_set.get()();
    st.threads = py::list();
    st.owner = ::getpid();
    atexit_register.get()(vmr::this_module().attr("__end_tunnel_processes__"));
    st.exit_hook = true;
  }
  return st;
}

void remember_process(py::handle proc) { hooked_state().live_processes.attr("add")(proc); }

void start_thread(py::handle target) {
  vmr::start_kept_thread(hooked_state().threads,
                         thread_class.get()(py::arg("target") = target, py::arg("daemon") = true));
}

void forget_process(py::handle proc) {
  if (state().live_processes) own_state().live_processes.attr("discard")(proc);
}

bool running(py::handle proc) { return !proc.is_none() && proc.attr("poll")().is_none(); }

py::str decoded(py::handle bytes) { return bytes.attr("decode")("utf-8", "replace"); }

void log_stopped(py::handle self) {
  debug(self, py::str("Stopped TCP tunnel. std_out:") + decoded(self.attr("std_out")) + py::str(" std_err:") +
                  decoded(self.attr("std_err")));
}

}  // namespace

void end_tunnel_processes() {
  if (!state().exit_hook) return;
  State& st = own_state();
  for (py::handle t : py::list(st.tunnels)) {
    vmr::guard_exception([&] { t.attr("disconnect")(); }, [](py::error_already_set&) {});
  }
  for (py::handle p : py::list(st.live_processes)) {
    vmr::guard_exception([&] { vmr::kill_child(p); }, [](py::error_already_set&) {});
  }
  const double deadline = static_cast<double>(py::float_(monotonic.get()())) +
                          static_cast<double>(py::float_(knob("__process_end_wait_secs__")));
  for (py::handle t : vmr::snapshot(st.threads)) {
    const double left = deadline - static_cast<double>(py::float_(monotonic.get()()));
    vmr::guard_exception([&] { t.attr("join")(std::max(left, 0.0)); }, [](py::error_already_set&) {});
  }
}

void connect_worker(py::handle self) {
  py::object proc;
  py::object failure;
  bool started = holding(self, [&]() -> bool {
    // A disconnect that came first wins; a process still running is this tunnel's forward already.
    if (vmr::truthy(self.attr("start_disconnect"))) return false;
    py::object current = self.attr("ssh_proc");
    if (running(current)) {
      if (!current.is(self.attr("_killed_proc"))) return false;
      // Killed a moment ago and not gone yet: let it free the local port first.
      vmr::guard_exception([&] { current.attr("wait")(py::arg("timeout") = knob("__process_end_wait_secs__")); },
                           [](py::error_already_set&) {});
      if (running(current)) return false;
    }
    debug(self, "Connecting to TCP tunnel");
    vmr::guard_exception(
        [&] {
          py::dict pipes;
          pipes["stdout"] = subprocess_pipe.get();
          pipes["stderr"] = subprocess_pipe.get();
          proc = vmr::start_child(self.attr("ssh_conn_str"), pipes);
          self.attr("ssh_proc") = proc;
          remember_process(proc);
        },
        [&](py::error_already_set& e) { failure = py::reinterpret_borrow<py::object>(e.value()); });
    return true;
  });
  if (!started) return;
  if (failure) {
    self.attr("std_out") = py::bytes("");
    self.attr("std_err") = py::str(failure).attr("encode")("utf-8");
    log_stopped(self);
    return;
  }
  // The forward lasts as long as ssh runs; a proxy helper it started may hold the pipes longer.
  // Only a process that has ended is forgotten: should the wait fail, the exit hook still knows it.
  const vmr::ChildEnd end = vmr::await_child(proc, py::none());
  forget_process(proc);
  self.attr("std_out") = end.out;
  self.attr("std_err") = end.err;
  log_stopped(self);
}

void connect(py::handle self) {
  bool start_keep_alive = holding(self, [&] {
    self.attr("start_disconnect") = py::bool_(false);
    self.attr("_wake").attr("clear")();
    if (!vmr::truthy(self.attr("keep_alive")) || vmr::truthy(self.attr("_keep_alive_running"))) return false;
    self.attr("_keep_alive_running") = py::bool_(true);
    return true;
  });
  hooked_state().tunnels.attr("add")(self);
  start_thread(self.attr("_connect_worker"));
  if (start_keep_alive) {
    debug(self, "Keeping tcp tunnel alive");
    try {
      start_thread(self.attr("_keep_alive_async"));
    } catch (const py::error_already_set&) {
      self.attr("_keep_alive_running") = py::bool_(false);
      throw;
    }
  }
  if (vmr::truthy(self.attr("open_browser"))) {
    // Looked up at each call: the desktop's browser, which tests stand in for.
    vmr::live_attr("webbrowser", "open_new_tab")(py::str("http://localhost:{}/").format(self.attr("local_port")));
  }
}

void disconnect(py::handle self) {
  vmr::guard_exception(
      [&] {
        holding(self, [&] {
          self.attr("start_disconnect") = py::bool_(true);
          self.attr("_wake").attr("set")();
          py::object proc = self.attr("ssh_proc");
          if (!proc.is_none()) {
            self.attr("_killed_proc") = proc;
            vmr::kill_child(proc);
          }
        });
      },
      [&](py::error_already_set&) {
        self.attr("logger").attr("debug")(py::str("Could not disconnect tcp tunnel"), py::arg("exc_info") = true);
      });
}

void finalize(py::handle self) {
  vmr::guard_exception([&] { self.attr("disconnect")(); }, [](py::error_already_set&) {});
}

// ---- probes ------------------------------------------------------------------------------------

bool tcp_probe(py::handle local_port) {
  py::object sock = ipv4_stream_socket();
  bool ok = vmr::guard_exception(
      [&] {
        sock.attr("settimeout")(knob("__probe_timeout_secs__"));
        sock.attr("connect")(py::make_tuple("127.0.0.1", local_port));
        return true;
      },
      [](py::error_already_set&) { return false; });
  vmr::guard_exception([&] { sock.attr("close")(); }, [](py::error_already_set&) {});
  return ok;
}

bool http_probe(py::handle local_port) {
  return vmr::guard_exception(
      [&] {
        py::object session = vmr::live_attr("requests", "Session")();
        bool found = false;
        try {
          // A proxy from the environment would answer for localhost in the service's place.
          session.attr("trust_env") = py::bool_(false);
          py::object reply = session.attr("head")(py::str("http://localhost:{}").format(local_port),
                                                  py::arg("timeout") = knob("__probe_timeout_secs__"));
          for (py::handle name : reply.attr("headers").attr("keys")()) {
            if (!PyUnicode_Check(name.ptr())) continue;
            py::str n = py::reinterpret_borrow<py::str>(name);
            if (n.equal(py::str("Server")) || n.equal(py::str("Content-Type")) || n.equal(py::str("Content-Length"))) {
              found = true;
              break;
            }
          }
          reply.attr("close")();
        } catch (const py::error_already_set&) {
          session.attr("close")();
          throw;
        }
        session.attr("close")();
        return found;
      },
      [](py::error_already_set&) { return false; });
}

bool tcp_probe_self(py::handle self) { return tcp_probe(self.attr("local_port")); }
bool http_probe_self(py::handle self) { return http_probe(self.attr("local_port")); }

// ---- keep-alive --------------------------------------------------------------------------------

namespace {

bool wait_or_woken(py::handle self, py::handle secs) { return vmr::truthy(self.attr("_wake").attr("wait")(secs)); }

// Kills the current process and waits (bounded) until it has gone, so the restarted one can take
// the local port.
void end_current_process(py::handle self) {
  holding(self, [&] {
    py::object proc = self.attr("ssh_proc");
    if (proc.is_none()) return;
    self.attr("_killed_proc") = proc;
    vmr::kill_child(proc);
    vmr::guard_exception([&] { proc.attr("wait")(py::arg("timeout") = knob("__process_end_wait_secs__")); },
                         [](py::error_already_set&) {});
  });
}

bool stop_requested(py::handle self) {
  return holding(self, [&] {
    if (!vmr::truthy(self.attr("start_disconnect"))) return false;
    self.attr("keep_alive_thread_working") = py::bool_(false);
    self.attr("_keep_alive_running") = py::bool_(false);
    return true;
  });
}

void keep_alive_cycles(py::handle self) {
  if (self.attr("is_http_connection").is_none()) {
    wait_or_woken(self, knob("__http_detection_wait_secs__"));
    bool http = http_probe_self(self);
    self.attr("is_http_connection") = py::bool_(http);
    if (http) debug(self, "HTTP connection detected");
  }
  self.attr("keep_alive_thread_working") = py::bool_(true);
  long long loop_counter = 0;
  // The give-up clock runs from the thread's start until the first healthy probe, then from the
  // latest one, so a tunnel that never works is not restarted for ever.
  double last_healthy = py::float_(monotonic.get()());
  double backoff = py::float_(constant("TEST_TUNNEL_CONNECTION_SEC"));
  while (true) {
    if (stop_requested(self)) return;
    bool healthy = tcp_probe_self(self);
    self.attr("healthy_connection") = py::bool_(healthy);
    if (healthy && vmr::truthy(self.attr("is_http_connection")) &&
        loop_counter >= py::int_(constant("TEST_TUNNEL_HTTP_CONNECTION_NTH_TIME")).cast<long long>()) {
      loop_counter = 0;
      healthy = http_probe_self(self);
      self.attr("healthy_connection") = py::bool_(healthy);
    }
    const double cycle = py::float_(constant("TEST_TUNNEL_CONNECTION_SEC"));
    if (healthy) {
      last_healthy = py::float_(monotonic.get()());
      backoff = cycle;
    } else {
      debug(self, "Connection issue detected");
      end_current_process(self);
      // The worker checks for a disconnect under the tunnel's lock before it starts anything.
      self.attr("_connect_worker")();
      const double limit = py::float_(constant("TRY_RECONNECTING_FOR_SEC"));
      const double now = py::float_(monotonic.get()());
      if (now - last_healthy > limit) {
        debug(self, py::str("Cannot reconnect tcp tunnel ") + py::str(self.attr("svc_name")) + py::str(" for ") +
                        py::str(constant("TRY_RECONNECTING_FOR_SEC")) + py::str(" seconds. Giving up"));
        holding(self, [&] {
          self.attr("keep_alive_thread_working") = py::bool_(false);
          self.attr("_keep_alive_running") = py::bool_(false);
        });
        return;
      }
    }
    ++loop_counter;
    wait_or_woken(self, py::float_(healthy ? cycle : backoff));
    if (!healthy) {
      const double bound = py::float_(knob("__restart_backoff_max_secs__"));
      backoff = std::min(std::max(backoff * 2, cycle), std::max(bound, cycle));
    }
  }
}

}  // namespace

void keep_alive_async(py::handle self) {
  try {
    keep_alive_cycles(self);
  } catch (const py::error_already_set&) {
    // The thread ends; a later connect may start a new keep-alive.
    vmr::guard_exception(
        [&] {
          self.attr("keep_alive_thread_working") = py::bool_(false);
          self.attr("_keep_alive_running") = py::bool_(false);
        },
        [](py::error_already_set&) {});
    throw;
  }
}

std::vector<vmr::Param> tunnel_params() {
  return {{"self"},
          {"svc_name", "str"},
          {"instance_id", "str"},
          {"host_dns", "str"},
          {"key_path", "str"},
          {"remote_port", "int"},
          {"local_port", "int"},
          {"keep_alive", "bool", "True"},
          {"open_browser", "bool", "False"},
          {"compress", "bool", "True"}};
}

void build_portbridge(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder(ctx, "Portbridge")
      .doc("One SSH local port forward to a service on a worker node, with its probes and keep-alive.")
      .method({"__init__",
               tunnel_params(),
               nullptr, vmr::typed<init>(), "Builds the ssh command once; starts nothing."})
      .method({"connect", {{"self"}}, nullptr, vmr::typed<connect>(),
               "Starts the ssh process on a thread of its own and, when asked for, the keep-alive; returns at once."})
      .method({"_connect_worker", {{"self"}}, nullptr, vmr::typed<connect_worker>(),
               "Runs one ssh process until it ends and keeps its output."})
      .method({"disconnect", {{"self"}}, nullptr, vmr::typed<disconnect>(),
               "Stops the keep-alive and kills the ssh process; never raises."})
      .method({"__del__", {{"self"}}, nullptr, vmr::typed<finalize>(), "Disconnects."})
      .static_method({"test_tcp_connection_on_port", {{"local_port", "int"}}, "bool", vmr::typed<tcp_probe>(),
                      "Whether something accepts TCP connections on the port of 127.0.0.1."})
      .method({"test_tcp_connection", {{"self"}}, "bool", vmr::typed<tcp_probe_self>(),
               "The TCP probe of this tunnel's local port."})
      .static_method({"test_http_connection_on_port", {{"local_port", "int"}}, "bool", vmr::typed<http_probe>(),
                      "Whether an HTTP service answers a HEAD request on the local port."})
      .method({"test_http_connection", {{"self"}}, "bool", vmr::typed<http_probe_self>(),
               "The HTTP probe of this tunnel's local port."})
      .method({"_keep_alive_async", {{"self"}}, nullptr, vmr::typed<keep_alive_async>(),
               "Body of the keep-alive thread: probes the forward and restarts the ssh process when it breaks."})
      .build();
  ctx.function({"__end_tunnel_processes__", {}, nullptr, vmr::typed<end_tunnel_processes>(),
                "Disconnects every tunnel and kills its ssh process (run when the interpreter exits)."});
}

}  // namespace portbridge
