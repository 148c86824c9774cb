// Dockside: the container engine's command lines for the one local worker-node container
// "velmora": running the node image, starting, stopping and removing the container, reading its
// state and image, the node image versions on this machine and in the registry, and the image
// pull script. The engine is the program the `cnt_eng` setting names (a path or several words),
// always started with an argument list, never through a shell, and always with a time-out.
#include "velmoracore/support/interop/classes.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/files.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/module.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "velmoracore/support/process/child_end.hpp"

namespace dockside {
namespace {

using vmr::Check;

// constinit requires these to be initialised as constants, so loading the library touches no
// Python object here. The code below gets each imported object through get() when it needs it.
constinit vmr::Import basecfg_glbl{"velmoracore.basecfg", "basecfg_glbl"};
constinit vmr::Import log_manager_glbl{"velmoracore.basecfg", "log_manager_glbl"};
constinit vmr::Import local_test_fleet{"velmoracore.skyspec", "LocalTestFleet"};
constinit vmr::Import node_state{"velmoracore.skyspec", "NodeState"};
constinit vmr::Import op_result{"velmoracore.bedrock", "OPResult"};
constinit vmr::Import bedrock_class{"velmoracore.bedrock", "Bedrock"};
constinit vmr::Import subprocess_run{"subprocess", "run"};
constinit vmr::Import subprocess_pipe{"subprocess", "PIPE"};
// This and CalledProcessError are the standard library's own classes, so Python callers can catch
// a failed engine command exactly as they would one started with subprocess.run.
constinit vmr::Import subprocess_timeout{"subprocess", "TimeoutExpired"};
constinit vmr::Import called_process_error{"subprocess", "CalledProcessError"};
constinit vmr::Import thread_class{"threading", "Thread"};
constinit vmr::Import os_module{"os"};
constinit vmr::Import os_path{"os.path"};
constinit vmr::Import traceback_print_exc{"traceback", "print_exc"};
constinit vmr::Import json_loads{"json", "loads"};
constinit vmr::Import b64decode{"base64", "b64decode"};
constinit vmr::Import shlex_quote{"shlex", "quote"};

// The one name that ties the commands together: run creates the container under it, start,
// restart, stop and rm address it, and the listings are searched for it. A different name in just
// one of those places would leave the container unfindable or unmanaged.
constexpr const char* kContainer = "velmora";
// Published on the class as VMR_CONTAINER_IMAGE_NAME. The methods read it back through self, so a
// value set on an instance or a subclass takes effect.
constexpr const char* kImageName = "ghcr.io/velmoraai/velmora";
constexpr const char* kVersionsPath = "/users/velmoraai/packages/container/velmora/versions";
// Passed twice to requests, as the connect limit and as the read limit. The read limit bounds each
// wait for data, not the whole download.
constexpr double kRegistryTimeoutSecs = 3.0;

py::object osh(const char* op) {
  // The outside helper, looked up at each call (tests stand in for other systems).
  return vmr::live_attr("velmoracore.dockside", "OSHelper").attr(op)();
}

// The time-out of one kind of engine command, from the module's table (read at each command so
// a test can shorten it).
py::object timeout_for(const char* kind) {
  // A kind missing from the table raises KeyError, so every word passed here needs an entry in the
  // table filled at the end of the module set-up.
  return vmr::this_module().attr("__engine_timeouts_secs__")[py::str(kind)];
}

// With with_trace the logger is asked, through exc_info, to add the traceback of the exception
// being handled. That is why the calls that set it all stand inside guard_exception handlers.
void log(py::handle self, const char* level, py::handle text, bool with_trace = false) {
  py::object logger = self.attr("logger");
  if (with_trace) logger.attr(level)(text, py::arg("exc_info") = true);
  else logger.attr(level)(text);
}

// ---- the command runner ------------------------------------------------------------------------

py::list engine_words(py::handle self) { return self.attr("basecfg").attr("cnt_eng").attr("split")(); }

// Builds a fresh list each time, so appending never changes the setting. With cnt_eng "sudo
// docker" and the words rm, -f, velmora the result is ["sudo", "docker", "rm", "-f", "velmora"].
py::list command_of(py::handle self, std::initializer_list<const char*> words) {
  py::list command = engine_words(self);
  for (const char* w : words) command.append(py::str(w));
  return command;
}

// Runs `command` (an argument list) and returns the printable form of its standard output (line
// breaks stand as backslash and n). A non-zero exit is the host's CalledProcessError carrying the
// status, the command and the output; a passed time-out is TimeoutExpired naming the command (the
// child is stopped, with what it started). `env` adds variables to the child's environment only. The command is done
// when the engine program ends, even while a process it started still holds its output.
py::object run_command_with(py::handle command, py::handle timeout, py::handle env) {
  // A single string or a tuple is refused as well as an empty list: each argument must arrive as
  // its own element, since no shell will split a command line later.
  if (!PyList_Check(command.ptr()) || PyList_GET_SIZE(command.ptr()) == 0)
    vmr::raise(PyExc_ValueError, "An engine command is a non-empty list of texts, not %R", command.ptr());
  py::object child_env = py::none();
  if (!env.is_none()) {
    // os.environ is not a dict, so this conversion builds a new one. The update below therefore
    // reaches only the child, and values such as proxy addresses do not stay in this process's
    // environment.
    child_env = py::dict(os_module.get().attr("environ"));
    child_env.attr("update")(env);
  }
  py::dict options;
  options["stdout"] = subprocess_pipe.get();
  options["env"] = child_env;
  py::object child = vmr::start_child(command, options);
  // Returns when the engine program ends or the time-out passes. The output collected so far is
  // taken in both cases, because either exception below carries it.
  const vmr::ChildEnd end = vmr::await_child(child, timeout);
  py::object output = end.out;
  // Tested before the exit status, so that a command stopped at its limit is reported as a
  // time-out and not as an ordinary failing status.
  if (end.timed_out)
    vmr::raise_object(subprocess_timeout.ptr(), subprocess_timeout.get()(command, timeout, py::arg("output") = output));
  py::object status = child.attr("returncode");
  // The exception gets the output as it was read, while a successful command returns its repr.
  // Only the listing parsers, which read the returned text, have to deal with the escaped form.
  if (!vmr::equal(status, py::int_(0)))
    vmr::raise_object(called_process_error.ptr(),
                      called_process_error.get()(status, command, py::arg("output") = output));
  // The repr puts quotes around the text and turns each line break into the two characters
  // backslash and n. The listing parsers split on that pair, so returning the plain text here
  // would leave them with a single row.
  return py::repr(output);
}

// The entry for callers with a command of their own: it takes the general "command" limit and adds
// nothing to the environment. Failures reach the caller as exceptions.
py::object run_command(py::handle command) { return run_command_with(command, timeout_for("command"), py::none()); }

// The body of the background runner's thread: a failure ends the thread, described on the
// standard error stream.
void run_in_background(py::handle command) {
  // Nobody waits for this thread's result, so the output is dropped and a failure can only be
  // printed. Letting the exception pass would not bring it to the code that started the thread.
  vmr::guard_exception([&] { run_command(command); }, [](py::error_already_set&) { traceback_print_exc.get()(); });
}

// Returns as soon as the thread has started and keeps no handle to it, so the caller learns
// neither the end nor the outcome of the command. The target is fetched from the module by name
// because Thread needs a Python callable.
void run_command_async(py::handle, py::handle command) {
  py::object target = vmr::this_module().attr("__run_in_background__");
  thread_class.get()(py::arg("target") = target, py::arg("args") = py::make_tuple(command)).attr("start")();
}

py::object result_success(const char* msg) {
  return op_result.get()(py::arg("success") = true, py::arg("msg") = py::str(msg));
}

py::object result_error(py::handle msg, py::handle details) {
  return op_result.get()(py::arg("error") = true, py::arg("msg") = msg, py::arg("details") = details);
}

// One lifecycle command on the caller's thread, its outcome reported: the success text once the
// engine has done it, an error result with the engine's output when it failed.
py::object lifecycle(py::handle self, py::list command, const char* done_text, const char* error_text) {
  // Every Python exception raised inside becomes an OPResult with error set, so callers check the
  // result instead of catching. A passed time-out takes the same way as a failing exit status.
  return vmr::guard_exception(
      [&]() -> py::object {
        run_command_with(command, timeout_for("lifecycle"), py::none());
        log(self, "info", py::str(done_text));
        return result_success(done_text);
      },
      [&](py::error_already_set& e) -> py::object {
        log(self, "error", py::str(error_text), true);
        // CalledProcessError and TimeoutExpired have an output attribute, but an error from
        // starting the program, such as FileNotFoundError, has none. In that case, or when the
        // output is None, the details are just the exception's text.
        py::object output = vmr::attr_or(e.value(), "output", py::none());
        py::str details = output.is_none() ? py::str(e.value())
                                           : py::str("{}\nEngine output: {}").format(e.value(), output);
        return result_error(py::str(error_text), details);
      });
}

// One method serves both verbs: a true reboot sends "restart velmora", anything else "start
// velmora". The success and error texts therefore name both actions.
py::object start_container(py::handle self, py::handle reboot) {
  py::list command = command_of(self, {vmr::truthy(reboot) ? "restart" : "start", kContainer});
  return lifecycle(self, command, "Started/Restarted velmora container.",
                   "Error occurred while start/restart velmora container");
}

py::object stop_container(py::handle self) {
  return lifecycle(self, command_of(self, {"stop", kContainer}), "Stopped velmora container.",
                   "Error occurred while stopping velmora container");
}

// Unlike start and stop, this gives no result object: it logs a failure and passes the exception
// on, so a normal return means the engine reported success. The -f lets rm remove a container that
// is still running.
void delete_container(py::handle self) {
  vmr::guard_exception(
      [&] {
        run_command_with(command_of(self, {"rm", "-f", kContainer}), timeout_for("lifecycle"), py::none());
        log(self, "info", py::str("Deleted velmora container."));
      },
      [&](py::error_already_set&) {
        log(self, "error", py::str("Error occurred while deleting velmora container"), true);
        // Rethrows the exception being handled, which works only while guard_exception calls this
        // handler from within its catch block. Outside one, a bare throw would end the process.
        throw;
      });
}

// ---- container listings ----------------------------------------------------------------------------

// The image of the container named exactly "velmora" in a listing text (the engine's default
// table: the image is the second column, the names the last one), or None.
py::object velmora_image_in(py::handle listing) {
  // The separator is the two characters backslash and n, not a line break, because the listing is
  // the repr made by run_command_with.
  py::list rows = py::str(listing).attr("split")("\\n");
  // Starts at 1 because row 0 holds the column titles. An empty listing gives a single piece, so
  // the loop does not run and the answer is None.
  for (Py_ssize_t i = 1; i < static_cast<Py_ssize_t>(py::len(rows)); ++i) {
    py::list fields = rows[i].attr("split")();
    // Drops pieces that are no container row, such as the lone closing quote that the repr leaves
    // after the last line break.
    if (py::len(fields) < 3) continue;
    // Columns between the image and the names contain spaces ("2 hours ago"), so only the second
    // field and the last one have a fixed place. A names field "velmora,web" gives two names, and
    // each must match in full: "velmora-old" is not taken for "velmora".
    py::list names = fields[py::len(fields) - 1].attr("split")(",");
    for (py::handle name : names)
      if (py::str(name).equal(py::str(kContainer))) return fields[1];
  }
  return py::none();
}

// None stands for two cases, no such container and a listing that failed. The failure is visible
// only in the debug log, so callers that must tell the two apart cannot do it from this result.
py::object image_reader(py::handle self, std::initializer_list<const char*> words, const char* failure) {
  return vmr::guard_exception(
      [&]() -> py::object {
        py::object listing = run_command_with(command_of(self, words), timeout_for("listing"), py::none());
        return velmora_image_in(listing);
      },
      [&](py::error_already_set&) -> py::object {
        log(self, "debug", py::str(failure), true);
        return py::none();
      });
}

py::object running_image(py::handle self) {
  return image_reader(self, {"ps"}, "Error occurred while getting running containers image name.");
}

// "ps -a" lists running containers too, so a result here shows that the container exists, not that
// it is stopped. local_node depends on asking running_image first.
py::object any_image(py::handle self) {
  return image_reader(self, {"ps", "-a"}, "Error occurred while getting not running containers image name.");
}

py::object local_node(py::handle self) {
  return vmr::guard_exception(
      [&]() -> py::object {
        // The running listing has to be asked first. The second one also contains running
        // containers, so with the order reversed a running node would be recorded as STOPPED.
        py::object image = self.attr("get_running_vmr_container_image_full_name")();
        if (!image.is_none() && vmr::truthy(image))
          return local_test_fleet.get()(py::arg("state") = node_state.get().attr("RUNNING"),
                                        py::arg("instance_id") = "localhost");
        image = self.attr("get_not_running_vmr_container_image_full_name")();
        if (!image.is_none() && vmr::truthy(image))
          return local_test_fleet.get()(py::arg("state") = node_state.get().attr("STOPPED"),
                                        py::arg("instance_id") = "localhost");
        return py::none();
      },
      [&](py::error_already_set&) -> py::object {
        // The two image readers already turn engine failures into None. What arrives here comes
        // from elsewhere, for example from building the node record.
        log(self, "error", py::str("Exception occurred while getting velmora container status from container engine."),
            true);
        return py::none();
      });
}

py::object existing_node(py::handle self) { return self.attr("_get_local_node")(); }

// For "ghcr.io/velmoraai/velmora:1.4.2" the pieces are the name and "1.4.2", and the second is
// returned. A reference without a colon gives None, as does None itself.
py::object version_from_image(py::handle image_full_name) {
  if (image_full_name.is_none()) return py::none();
  py::list pieces = py::str(image_full_name).attr("split")(":");
  if (py::len(pieces) < 2) return py::none();
  return pieces[1];
}

// Uses the listing of all containers, so it is true for a running container as well as a stopped
// one. It is false when the listing fails, since the reader returns None then.
bool container_exists(py::handle self) {
  return !py::object(self.attr("get_not_running_vmr_container_image_full_name")()).is_none();
}

bool container_is_running(py::handle self) {
  return !py::object(self.attr("get_running_vmr_container_image_full_name")()).is_none();
}

// ---- local image versions ------------------------------------------------------------------------

py::object local_versions(py::handle self) {
  py::object image = self.attr("VMR_CONTAINER_IMAGE_NAME");
  return vmr::guard_exception(
      [&]() -> py::object {
        py::list command = engine_words(self);
        command.append(py::str("images"));
        command.append(image);
        py::object listing = run_command_with(command, timeout_for("listing"), py::none());
        py::list pieces = py::str(listing).attr("split")("\\n");
        // No line break at all means the engine printed nothing, not even column titles, and gives
        // None. Titles without any image row give an empty list instead.
        if (py::len(pieces) < 2) return py::none();
        py::list versions, ids;
        for (py::handle piece : pieces) {
          // Keeps only rows that begin with the image name, which also passes over the title row
          // and the closing quote of the repr.
          if (!vmr::truthy(piece.attr("startswith")(image))) continue;
          py::list fields = piece.attr("split")();
          // The second and third columns are the tag and the image ID. The two lists grow
          // together, so the same index in both belongs to one row, which the loop below relies
          // on.
          versions.append(fields[1]);
          ids.append(fields[2]);
        }
        py::list result;
        const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(versions));
        for (Py_ssize_t i = 0; i < n; ++i) {
          py::str v = versions[i];
          // Tags beginning with a digit are taken as version numbers and kept whatever their image
          // ID. Other tags have to pass the tests below.
          if (vmr::truthy(v) && vmr::truthy(v.attr("__getitem__")(0).attr("isdigit")())) {
            result.append(v);
            continue;
          }
          if (v.equal(py::str("<none>"))) continue;
          // A named tag is left out when another row has the same image ID. For example, 1.4.2
          // with ID aaa, latest with aaa and dev with bbb give ["1.4.2", "dev"]: latest is dropped
          // as a second name of the first image.
          bool same_image_elsewhere = false;
          for (Py_ssize_t j = 0; j < n && !same_image_elsewhere; ++j)
            same_image_elsewhere = j != i && py::object(ids[j]).equal(ids[i]);
          if (!same_image_elsewhere) result.append(v);
        }
        return result;
      },
      [&](py::error_already_set&) -> py::object {
        log(self, "debug", py::str("Error occurred while getting velmora container images. image_name : ") + py::str(image),
            true);
        return py::none();
      });
}

// ---- running the node image ---------------------------------------------------------------------------

py::object run_image(py::handle self, py::handle version) {
  // Built before the guard because the failure text, which the error handler needs, contains it.
  py::str image = py::str(self.attr("VMR_CONTAINER_IMAGE_NAME")) + py::str(":") + py::str(version);
  py::str failure = py::str("Error occurred while running container image : ") + image + py::str(".");
  return vmr::guard_exception(
      [&]() -> py::object {
        py::object home = py::module_::import("pathlib").attr("Path").attr("home")();
        py::object shared = os_path.get().attr("join")(py::str(home), "velmora", "container_shared");
        // Only the shared folder itself is made: the working folder above it must exist.
        if (!vmr::truthy(os_path.get().attr("exists")(shared))) os_module.get().attr("mkdir")(shared);
        py::object workers = bedrock_class.get().attr("DEFAULT_CONTAINER_WORKERS");
        const long n = workers.cast<long>();
        // One port per worker, both ends included: with 4 workers the last port is 50003 and the
        // option maps 50000-50003 to the same ports inside the container. The node is told the
        // same number through MAX_VELMORA_WORKERS, so the two must stay in step.
        const long last = 50000 + n - 1;
        py::list command = engine_words(self);
        command.append(py::str("run"));
        // The node's services and its plain, unauthenticated worker sockets are published on the
        // loopback address only: nothing on the network reaches them.
        for (const char* port : {"9000:9000", "5500:5500", "8585:8585"})
          command.append(py::str("-p127.0.0.1:") + py::str(port));
        command.append(py::str("-p127.0.0.1:50000-{}:50000-{}").format(last, last));
        command.append(py::str("-d"));
        command.append(py::str("--mount"));
        command.append(py::str("type=bind,src=") + py::str(shared) + py::str(",dst=/home/ubuntu/container_shared"));
        command.append(py::str("--env"));
        command.append(py::str("MAX_VELMORA_WORKERS={}").format(n));
        py::object basecfg = self.attr("basecfg");
        if (vmr::truthy(basecfg.attr("debug_mode"))) {
          command.append(py::str("--env"));
          command.append(py::str("DEBUG_MODE=True"));
        }
        // Proxy addresses may hold a password: the engine gets them by name, their values only
        // in its own environment, never on its command line.
        py::tuple proxies = basecfg.attr("get_proxy_conf_tuple")();
        // Stays empty when no proxy is set. The child then gets an unchanged copy of this
        // process's environment.
        py::dict env;
        const char* names[] = {"HTTP_PROXY", "HTTPS_PROXY"};
        for (int i = 0; i < 2; ++i) {
          py::object address = proxies[i];
          if (address.is_none() || !vmr::truthy(address)) continue;
          env[names[i]] = address;
          command.append(py::str("--env"));
          // A bare name after --env makes the engine copy the value from its own environment. The
          // entry put into env above is therefore needed: without it the container would not get
          // this address.
          command.append(py::str(names[i]));
        }
        command.append(py::str("--name"));
        command.append(py::str(kContainer));
        // The image must come after all options, since the engine takes anything behind it as the
        // command to run inside the container.
        command.append(image);
        // Has its own, longer limit because the engine may have to download the image first. With
        // -d the command returns once the container has started, so the node is recorded as
        // STARTING, not RUNNING.
        run_command_with(command, timeout_for("run"), env);
        py::object node = local_test_fleet.get()(py::arg("state") = node_state.get().attr("STARTING"),
                                                 py::arg("instance_id") = "localhost");
        return py::make_tuple(node, op_result.get()(py::arg("success") = true));
      },
      [&](py::error_already_set& e) -> py::object {
        log(self, "error", failure, true);
        py::object output = vmr::attr_or(e.value(), "output", py::none());
        py::str details = output.is_none() ? py::str(e.value())
                                           : py::str("{}\nEngine output: {}").format(e.value(), output);
        // The pair keeps its shape on failure: None in place of the node, and the error result
        // with the engine's output in its details.
        return py::make_tuple(py::none(), result_error(failure, details));
      });
}

// The second value is passed to requests as verify. network__disable_ssl_check is consulted only
// when a proxy is enabled; without one, verification stays on.
py::object proxy_settings(py::handle self) {
  py::object basecfg = self.attr("basecfg");
  if (vmr::truthy(basecfg.attr("proxy_enabled"))) {
    py::tuple pair = basecfg.attr("get_proxy_conf_tuple")();
    py::dict proxies;
    proxies["http"] = pair[0];
    proxies["https"] = pair[1];
    return py::make_tuple(proxies, py::bool_(!vmr::truthy(basecfg.attr("network__disable_ssl_check"))));
  }
  return py::make_tuple(py::none(), py::bool_(true));
}

// ---- registry tags ---------------------------------------------------------------------------------------

py::object all_image_tags(py::handle self) {
  py::list tags_list;
  vmr::guard_exception(
      [&] {
        py::tuple settings = self.attr("_get_proxy_settings")();
        py::object basecfg = self.attr("basecfg");
        py::dict headers;
        headers["Accept"] = py::str("application/vnd.github+json");
        // The setting holds the complete Authorization header value in Base64, including any
        // scheme word, so it is decoded and sent unchanged. When it is empty, the request goes out
        // without that header.
        py::object credential = basecfg.attr("container__registry_read_credential");
        if (!credential.is_none() && vmr::truthy(credential))
          headers["Authorization"] = b64decode.get()(credential).attr("decode")("utf-8");
        py::str url = py::str(basecfg.attr("container__registry_api_endpoint")) + py::str(kVersionsPath);
        py::object answer = vmr::live_attr("requests", "get")(
            url, py::arg("headers") = headers, py::arg("proxies") = settings[0], py::arg("verify") = settings[1],
            py::arg("timeout") = py::make_tuple(kRegistryTimeoutSecs, kRegistryTimeoutSecs));
        py::object status = answer.attr("status_code");
        // Any other status becomes an exception, so a refused request, a network error and an
        // unreadable answer all end in the one handler below.
        if (!status.equal(py::int_(200))) vmr::raise(PyExc_RuntimeError, "Api status_code: %S", status.ptr());
        py::object versions = json_loads.get()(answer.attr("text"));
        for (py::handle version : versions) {
          // Each version contributes its own list, so [["1.4.2", "latest"], ["1.4.1"]] still shows
          // which tags name the same image. image_tags needs that grouping, and versions without
          // tags are left out.
          py::object tags = version[py::str("metadata")][py::str("container")][py::str("tags")];
          if (py::len(tags) > 0) tags_list.append(tags);
        }
        log(self, "debug", py::str("Available container images and their tags: ") + py::str(py::repr(tags_list)));
      },
      [&](py::error_already_set&) { log(self, "error", py::str("Could not load container image versions"), true); });
  // Reached after a failure too, with whatever was collected until then. A request that failed
  // outright gives an empty list, not None.
  return tags_list;
}

// Three version numbers compared in version order (part by part, as numbers).
bool later(py::handle a, py::handle b) {
  // Strictly greater, so equal versions give false. Compared by parts, (1, 4, 10) is later than
  // (1, 4, 9), although the text "1.4.10" sorts before "1.4.9".
  return vmr::compares(a, b, Py_GT);
}

py::object image_tags(py::handle self, py::handle app_version) {
  // These defaults are replaced only after the whole search has succeeded, so an empty tag list,
  // or a failure during the search, still gives ("latest", None).
  py::object suitable = py::str("latest");
  py::object possible = py::none();
  vmr::guard_exception(
      [&] {
        py::object parse = vmr::live_attr("velmoracore.dockside", "VersionUtil").attr("parse_version");
        py::tuple app = parse(app_version);
        py::object app_major_minor = py::make_tuple(app[0], app[1]);
        py::list tags_list = self.attr("get_all_images_tags")();
        py::object best_suitable, best_possible;  // version triples, empty until one is found
        for (py::handle tags : tags_list) {
          // Looked up once for the whole list, because "latest" stands beside the version number
          // it belongs to. Only a newer line whose image also carries that tag is offered as the
          // possible upgrade.
          const bool has_latest = vmr::contains(tags, py::str("latest"));
          for (py::handle tag : tags) {
            py::str text = py::str(tag);
            // Passes over names such as "latest" before parsing, so they do not fill the log with
            // parse errors.
            if (!vmr::truthy(text.attr("__getitem__")(0).attr("isdigit")())) continue;
            py::object parsed;
            // Has a guard of its own so that one malformed tag costs only itself. parsed then
            // stays empty and the loop goes on with the next tag.
            vmr::guard_exception([&] { parsed = parse(text); },
                                 [&](py::error_already_set&) {
                                   log(self, "error", py::str("Could not parse image version ") + text, true);
                                 });
            if (!parsed) continue;
            py::tuple v = parsed;
            py::object major_minor = py::make_tuple(v[0], v[1]);
            // The suitable tag is the highest one with the application's own first two numbers.
            // For application 1.4.0 and the lists ["1.4.2"], ["1.4.10"] and ["2.0.1", "latest"],
            // the result is "1.4.10" as suitable and "2.0.1" as possible.
            if (major_minor.equal(app_major_minor) && (!best_suitable || !later(best_suitable, v))) best_suitable = v;
            if (has_latest && later(major_minor, app_major_minor) && (!best_possible || !later(best_possible, v)))
              best_possible = v;
          }
        }
        auto written = [](py::handle v) { return py::str("{}.{}.{}").format(v[py::int_(0)], v[py::int_(1)], v[py::int_(2)]); };
        if (best_suitable) suitable = written(best_suitable);
        if (best_possible) possible = written(best_possible);
      },
      [&](py::error_already_set&) {
        log(self, "error", py::str("Could not find the latest compatible image. Will recommend image with the tag 'latest'"),
            true);
      });
  return py::make_tuple(suitable, possible);
}

// ---- the image pull script ---------------------------------------------------------------------------------

py::object save_pull_cmd(py::handle self, py::handle pull_command) {
  const bool windows = vmr::truthy(osh("is_windows"));
  // The interpreter line is needed on macOS and Linux, where the file is run directly as a
  // program. A .cmd file on Windows must not have it.
  py::str content = windows ? py::str(pull_command) : py::str("#!/bin/bash\n") + py::str(pull_command);
  py::object path = os_path.get().attr("join")(self.attr("basecfg").attr("get_config_dir")(),
                                               windows ? "pull_image.cmd" : "pull_image.command");
  vmr::write_file_beside(path, content, vmr::kPlainWriteMode);
  return path;
}

// A terminal-side command: started with an argument list and a time-out; its outcome does not stop
// the next one.
void run_helper(py::list argv) {
  // subprocess.run without check does not raise on a non-zero exit, and this empty handler absorbs
  // the rest, such as a program that is not installed or a passed time-out.
  vmr::guard_exception(
      [&] {
        subprocess_run.get()(argv, py::arg("timeout") = timeout_for("terminal"));
      },
      [](py::error_already_set&) {});
}

void run_pull_cmd(py::handle self, py::handle pull_command) {
  // The script is written before the system is looked at, so it exists even when the last branch
  // below raises.
  py::object path = self.attr("_save_pull_cmd")(pull_command);
  if (vmr::truthy(osh("is_windows"))) {
    // The outer cmd only opens the new window and ends, so the helper's time-out does not cut the
    // pull short. The /k keeps that window open afterwards, so the output can be read.
    run_helper(py::list(py::make_tuple("cmd", "/c", "start", "cmd", "/k", path)));
  } else if (vmr::truthy(osh("is_mac"))) {
    // The script needs its execute permission before Terminal is asked to run it, so the order of
    // these two commands matters.
    run_helper(py::list(py::make_tuple("chmod", "+x", path)));
    run_helper(py::list(py::make_tuple("open", "-a", "Terminal", path)));
  } else if (vmr::truthy(osh("is_linux"))) {
    run_helper(py::list(py::make_tuple("chmod", "+x", path)));
    // bash parses this text itself, so the path has to be quoted: "/home/a b/pull_image.command"
    // would otherwise break at the space. The exec bash leaves a shell in the window, which would
    // otherwise close when the pull ends.
    run_helper(py::list(py::make_tuple("gnome-terminal", "--", "bash", "-c",
                                       py::str(shlex_quote.get()(path)) + py::str(";exec bash"))));
  } else {
    vmr::raise(PyExc_SystemError, "Don't know how to open ssh terminal for your OS");
  }
}

// Every Python failure, including the unsupported system error from run_pull_cmd, ends in the log.
// The caller gets no sign of whether a terminal was opened.
void pull_image(py::handle self, py::handle pull_command) {
  vmr::guard_exception(
      [&] {
        log(self, "debug", py::str("Pulling image using command: ") + py::str(pull_command));
        self.attr("_run_pull_cmd")(pull_command);
      },
      [&](py::error_already_set&) {
        log(self, "error", py::str("Could not start pulling image using command: ") + py::str(pull_command), true);
      });
}

// Sets the two attributes that the other methods read through self. A subclass with its own
// __init__ has to call this one or set both itself.
void init(py::handle self) {
  self.attr("logger") = log_manager_glbl.get().attr("get_logger")();
  self.attr("basecfg") = basecfg_glbl.get();
}

vmr::FunctionSpec self_only(const char* name, const char* returns, vmr::Body body, const char* doc) {
  return {name, {{"self"}}, returns, body, doc};
}

}  // namespace
}  // namespace dockside

VMR_MODULE(dockside, "The local container helper: the engine commands of the local worker-node container.", ctx) {
  using namespace dockside;
  for (const char* name : {"os", "pathlib", "threading"}) ctx.bind(name, py::module_::import(name));
  py::module_ skyspec = py::module_::import("velmoracore.skyspec");
  for (const char* name : {"LocalTestFleet", "NodeState", "Fleet"}) ctx.bind(name, skyspec.attr(name));
  py::module_ basecfg = py::module_::import("velmoracore.basecfg");
  for (const char* name : {"log_manager_glbl", "basecfg_glbl"}) ctx.bind(name, basecfg.attr(name));
  py::module_ bedrock = py::module_::import("velmoracore.bedrock");
  for (const char* name : {"OPResult", "Bedrock"}) ctx.bind(name, bedrock.attr(name));
  py::module_ util = py::module_::import("velmoracore.util");
  // OSHelper and VersionUtil are read back from this module each time they are needed, so
  // replacing them here changes what the methods use. Removing either binding breaks the pull
  // script or the tag search.
  for (const char* name : {"OSHelper", "VersionUtil"}) ctx.bind(name, util.attr(name));

  const vmr::Param command{"command", "List[str]"};
  const vmr::Param pull{"pull_command", "str", nullptr, Check::text};
  // Several functions above call each other through self by these Python names, such as
  // _get_local_node, get_all_images_tags and _save_pull_cmd, so that overrides work. Renaming a
  // method here without changing those strings fails only when the call is made.
  vmr::ClassBuilder(ctx, "Dockside")
      .attr("__doc__", py::str("The command lines of the local worker-node container \"velmora\" and its image."))
      .attr("VMR_CONTAINER_IMAGE_NAME", py::str(kImageName))
      .method(self_only("__init__", nullptr, vmr::typed<init>(), "Takes the logger and the configuration."))
      .method(self_only("get_existing_node", "Optional[LocalTestFleet]", vmr::typed<existing_node>(),
                        "The local node as the engine shows it now, or None."))
      .static_method({"_get_version_from_full_image_name", {{"image_full_name", "str"}}, "Optional[str]",
                      vmr::typed<version_from_image>(), "The tag of an image reference (the text after its first \":\")."})
      .method(self_only("_get_local_node", "Optional[LocalTestFleet]", vmr::typed<local_node>(),
                        "The record of the container named velmora: running, stopped, or None."))
      .method(self_only("velmora_container_exists", "bool", vmr::typed<container_exists>(),
                        "Whether a container named velmora exists, running or not."))
      .method(self_only("container_is_running", "bool", vmr::typed<container_is_running>(),
                        "Whether the container named velmora is running."))
      .method(self_only("list_vmr_container_image_versions", "Optional[List[str]]", vmr::typed<local_versions>(),
                        "The node image's tags the engine holds on this machine."))
      .method({"run_vmr_container_image", {{"self"}, {"version", "str", nullptr, Check::text}},
               "Tuple[Optional[Fleet], OPResult]", vmr::typed<run_image>(),
               "Creates and starts the node container from the node image of that tag."})
      .method(self_only("get_running_vmr_container_image_full_name", "Optional[str]", vmr::typed<running_image>(),
                        "The image of the running container named velmora, or None."))
      .method(self_only("get_not_running_vmr_container_image_full_name", "Optional[str]", vmr::typed<any_image>(),
                        "The image of the container named velmora, running or not, or None."))
      .method({"start_velmora_container", {{"self"}, {"reboot", "bool", "False"}}, "OPResult",
               vmr::typed<start_container>(), "Starts (or, with reboot, restarts) the container; reports the outcome."})
      .method(self_only("stop_velmora_container", "OPResult", vmr::typed<stop_container>(),
                        "Stops the container; reports the outcome."))
      .method(self_only("delete_velmora_container", nullptr, vmr::typed<delete_container>(),
                        "Removes the container, running or not; raises when the engine fails."))
      .static_method({"_run_command", {command}, "str", vmr::typed<run_command>(),
                      "Runs an engine command (argument list, no shell, time-out) and returns its output text."})
      .method({"_run_command_async", {{"self"}, command}, nullptr, vmr::typed<run_command_async>(),
               "Runs an engine command on a new thread."})
      .method(self_only("_get_proxy_settings", "Tuple[Optional[dict], bool]", vmr::typed<proxy_settings>(),
                        "The proxy mapping and the certificate-verification flag of registry requests."))
      .method(self_only("get_all_images_tags", "List[List[str]]", vmr::typed<all_image_tags>(),
                        "The tag lists of the node image's published versions."))
      .method({"get_image_tags", {{"self"}, {"app_version", "str"}}, "Tuple[str, Optional[str]]",
               vmr::typed<image_tags>(), "The recommended node image tag for an application version and a newer line."})
      .method({"_save_pull_cmd", {{"self"}, pull}, "str", vmr::typed<save_pull_cmd>(),
               "Writes the pull script into the configuration folder and returns its path."})
      .method({"_run_pull_cmd", {{"self"}, pull}, nullptr, vmr::typed<run_pull_cmd>(),
               "Writes the pull script and opens it in a terminal window."})
      .method({"pull_image", {{"self"}, pull}, nullptr, vmr::typed<pull_image>(),
               "Opens a terminal window that pulls the node image; never fails."})
      .build();

  // Time-outs of engine commands, seconds, in one place (read at each command).
  py::dict timeouts;
  timeouts["command"] = py::int_(300);    // any other engine command
  timeouts["listing"] = py::int_(60);     // ps, ps -a, images
  timeouts["lifecycle"] = py::int_(300);  // start, restart, stop, rm
  timeouts["run"] = py::int_(3600);       // run (may pull the image first)
  timeouts["terminal"] = py::int_(60);    // chmod and opening a terminal window
  // timeout_for looks the table up under exactly this name at every command, so an entry changed
  // later applies from the next command on.
  ctx.module().attr("__engine_timeouts_secs__") = timeouts;
  // Published as a module function so that run_command_async can hand it to Thread. Both places
  // must use the same name.
  ctx.module().attr("__run_in_background__") = vmr::make_function(
      {"__run_in_background__", {command}, nullptr, vmr::typed<run_in_background>(),
       "Runs an engine command; a failure is described on the standard error stream."},
      vmr::Binding::function, ctx.name(), "", ctx.scope());
}
