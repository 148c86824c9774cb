// InstanceFilesManager: for each worker node, one folder in the configuration folder with what is
// needed to reach it: the node's TLS root certificate, the application's client certificate, a
// copy of the node's SSH key and a connect script.
#include "velmoracore/support/interop/classes.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/files.hpp"
#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/module.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "velmoracore/support/interop/texts.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "velmoracore/support/process/child_end.hpp"

namespace hostfiles {
namespace {

using vmr::Check;

constinit vmr::Import basecfg_class{"velmoracore.basecfg", "Basecfg"};
constinit vmr::Import log_manager_glbl{"velmoracore.basecfg", "log_manager_glbl"};
constinit vmr::Import os_module{"os"};
constinit vmr::Import os_path{"os.path"};
constinit vmr::Import shutil_copyfileobj{"shutil", "copyfileobj"};
constinit vmr::Import shutil_rmtree{"shutil", "rmtree"};
constinit vmr::Import shlex_quote{"shlex", "quote"};
constinit vmr::Import shlex_split{"shlex", "split"};
constinit vmr::Import re_fullmatch{"re", "fullmatch"};
constinit vmr::Import re_search{"re", "search"};
constinit vmr::Import subprocess_pipe{"subprocess", "PIPE"};
constinit vmr::Import subprocess_timeout{"subprocess", "TimeoutExpired"};
constinit vmr::Import builtin_open{"builtins", "open"};

constexpr const char* kRootCa = "srv_rootCA.pem";
constexpr const char* kAppUser = "app_user.pem";
constexpr const char* kKeyCopy = "srv_aws.pem";
constexpr long kOwnerOnlyFolder = 0700;
constexpr long kOwnerReadWrite = 0600;
constexpr long kOwnerRead = 0400;
constexpr long kWindowsBuildWithoutAclStep = 20000;

bool is_windows() {
  // Looked up at each call: the outside helper decides, and tests stand in for Windows.
  return vmr::truthy(vmr::live_attr("velmoracore.hostfiles", "OSHelper").attr("is_windows")());
}

py::object join(py::handle a, const char* b) { return os_path.get().attr("join")(a, b); }
py::object join(py::handle a, py::handle b) { return os_path.get().attr("join")(a, b); }
bool exists(py::handle path) { return vmr::truthy(os_path.get().attr("exists")(path)); }

// The node identifier names a folder: exactly one plain path component.
void check_uuid(py::handle uuid) {
  if (!PyUnicode_Check(uuid.ptr()))
    vmr::raise(PyExc_TypeError, "The node identifier must be a text, not %s", Py_TYPE(uuid.ptr())->tp_name);
  py::str text = py::reinterpret_borrow<py::str>(uuid);
  const bool plain = vmr::truthy(text) && !text.equal(py::str(".")) && !text.equal(py::str("..")) &&
                     !vmr::truthy(text.attr("__contains__")("/")) && !vmr::truthy(text.attr("__contains__")("\\")) &&
                     !vmr::truthy(text.attr("__contains__")(":"));
  if (!plain) vmr::raise(PyExc_ValueError, "The node identifier %R is not one plain path component", uuid.ptr());
}

void log(py::handle self, const char* level, py::handle text, bool with_trace = false) {
  py::object logger = self.attr("logger");
  if (with_trace) logger.attr(level)(text, py::arg("exc_info") = true);
  else logger.attr(level)(text);
}

// ---- paths -------------------------------------------------------------------------------------

void init(py::handle self) {
  self.attr("logger") = log_manager_glbl.get().attr("get_logger")();
  self.attr("basecfg") = basecfg_class.get()();
}

py::object get_instance_dir(py::handle self, py::handle uuid) {
  check_uuid(uuid);
  py::object instances = self.attr("basecfg").attr("get_instances_dir")();
  py::object folder = join(instances, uuid);
  if (!exists(folder)) {
    // Holds private keys: the owner's alone. A folder made meanwhile by another thread is fine.
    os_module.get().attr("makedirs")(folder, py::arg("mode") = kOwnerOnlyFolder, py::arg("exist_ok") = true);
    if (!is_windows()) os_module.get().attr("chmod")(folder, kOwnerOnlyFolder);
  }
  return folder;
}

py::object root_ca_path(py::handle self, py::handle uuid) { return join(self.attr("get_instance_dir")(uuid), kRootCa); }
py::object app_user_path(py::handle self, py::handle uuid) { return join(self.attr("get_instance_dir")(uuid), kAppUser); }
py::object key_copy_path(py::handle self, py::handle uuid) { return join(self.attr("get_instance_dir")(uuid), kKeyCopy); }

py::object certificate_paths(py::handle self, py::handle uuid) {
  py::object root = self.attr("_get_srv_root_ca_pem_full_path")(uuid);
  py::object app = self.attr("_get_app_user_pem_full_path")(uuid);
  py::object key = self.attr("_get_key_pair_pem_instance_full_path")(uuid);
  return py::make_tuple(root, app, key);
}

py::object read_text(py::handle path) { return vmr::read_whole_text(path, "r", py::str("utf-8")); }

py::object key_content(py::handle self, py::handle uuid) {
  py::object path = self.attr("_get_key_pair_pem_instance_full_path")(uuid);
  if (!exists(path)) return py::none();
  return read_text(path);
}

void delete_instance_dir(py::handle self, py::handle uuid) {
  py::object folder = self.attr("get_instance_dir")(uuid);
  vmr::guard_exception(
      [&] {
        if (is_windows()) self.attr("_update_pem_perm_for_windows_remove")(self.attr("_get_key_pair_pem_instance_full_path")(uuid));
        shutil_rmtree.get()(folder, py::arg("ignore_errors") = true);
        log(self, "debug", py::str("Deleted instance directory. instance uuid: ") + py::str(uuid));
      },
      [&](py::error_already_set&) {
        log(self, "error", py::str("Couldn't delete instance directory. instance uuid: ") + py::str(uuid), true);
      });
}

// ---- writing files -------------------------------------------------------------------------------

void save_certificates(py::handle self, py::handle uuid, py::handle root_pem, py::handle app_pem,
                       py::handle key_pair_full_path) {
  // The key is opened first, so that one that is no regular file (a FIFO, a device) is refused
  // before anything is written; one that cannot be opened (a missing key) fails at its copy.
  const std::string key_fs = vmr::fs_path_of(key_pair_full_path);
  vmr::files::Opened key = vmr::without_lock([&] { return vmr::files::open_regular(key_fs); });
  vmr::files::Fd key_fd(key.fd);
  if (key.irregular) vmr::raise_not_regular(key_pair_full_path);
  py::tuple paths = self.attr("get_certificate_full_paths")(uuid);
  vmr::write_file_beside(paths[0], root_pem, kOwnerReadWrite);
  vmr::write_file_beside(paths[1], app_pem, kOwnerReadWrite);  // the client certificate holds its private key
  py::object key_copy = self.attr("_get_key_pair_pem_instance_full_path")(uuid);
  // The copy is made beside the target, made read-only for its owner, then moved over any
  // earlier (read-only) copy, so saving again for the same node works. The key is read from a
  // regular file only.
  vmr::FileBeside copy(key_copy, kOwnerRead);
  {
    if (key.error) vmr::raise_os_error(key.error, key_pair_full_path);
    py::object source = builtin_open.get()(py::int_(key_fd.get()), "rb");
    key_fd.release();  // the file object's to close now
    try {
      shutil_copyfileobj.get()(source, copy.file());
    } VMR_PASS_FORCED_UNWIND catch (...) {
      vmr::guard_exception([&] { source.attr("close")(); }, [](py::error_already_set&) {});
      throw;
    }
    source.attr("close")();
  }
  if (is_windows() && exists(key_copy)) self.attr("_update_pem_perm_for_windows_remove")(key_copy);
  copy.commit();
  if (is_windows()) {
    py::object build = vmr::live_attr("sys", "getwindowsversion")().attr("build");
    if (build < py::int_(kWindowsBuildWithoutAclStep)) self.attr("_update_pem_perm_for_windows")(key_copy);
  }
}

// ---- Windows access rights -------------------------------------------------------------------------

// One access-rights tool, waited for at most the module's time-out (it is then stopped and the
// host's TimeoutExpired names it); its outputs go to the debug log.
void run_tool(py::handle self, py::list argv, const char* head) {
  py::dict pipes;
  pipes["stdout"] = subprocess_pipe.get();
  pipes["stderr"] = subprocess_pipe.get();
  py::object child = vmr::start_child(argv, pipes);
  py::object timeout = vmr::this_module().attr("__windows_tool_timeout_secs__");
  const vmr::ChildEnd end = vmr::await_child(child, timeout);
  py::object out = end.out, err = end.err;
  if (end.timed_out)
    vmr::raise_object(subprocess_timeout.ptr(), subprocess_timeout.get()(argv, timeout, py::arg("output") = out,
                                                                         py::arg("stderr") = err));
  log(self, "debug", py::str(head) + out.attr("decode")("utf-8") + py::str(" std_err:") + err.attr("decode")("utf-8"));
}

py::str grant(const char* right) {
  py::object user = os_module.get().attr("environ").attr("get")("USERNAME", "");
  return py::str("{}:({})").format(user, right);
}

void pem_perm_for_windows(py::handle self, py::handle path) {
  run_tool(self, py::list(py::make_tuple("icacls", path, "/Inheritance:r")), "Windows setup for .pem, step1: std_out:");
  run_tool(self, py::list(py::make_tuple("icacls", path, "/Grant:r", grant("R"))),
           "Windows setup for .pem, step2: std_out:");
}

void pem_perm_for_windows_remove(py::handle self, py::handle path) {
  vmr::guard_exception(
      [&] {
        run_tool(self, py::list(py::make_tuple("icacls", path, "/Grant:r", grant("W"))),
                 "Windows remove for .pem, step1: std_out:");
        run_tool(self, py::list(py::make_tuple("attrib", "-r", path)), "Windows remove for .pem, step2: std_out:");
      },
      [&](py::error_already_set&) {
        log(self, "error", py::str("Could not change permissions for ") + py::str(path) + py::str("."), true);
      });
}

// ---- connect script ----------------------------------------------------------------------------------

py::str bash_word(py::handle value) { return py::str(shlex_quote.get()(value)); }

// A value in double quotes for a Windows batch file. Inside them cmd's operators are plain text;
// "%" is doubled (a batch file reads "%%" as "%"), and backslashes before the closing quote are
// doubled, which the program's argument parsing would otherwise take for an escaped quote. cmd
// has no escape for a double quote inside quotes, and a line break ends the command: a value
// holding either (or a NUL) is refused.
py::str cmd_quoted(py::handle value, const char* what) {
  py::str text = py::str(value);
  if (vmr::truthy(re_search.get()(R"(["\r\n\x00])", text)))
    vmr::raise(PyExc_ValueError,
               "%s holds a double quote, a line break or a NUL, which a Windows command script cannot quote", what);
  py::str escaped = py::str(text.attr("replace")("%", "%%"));
  py::object stripped = escaped.attr("rstrip")("\\");
  const Py_ssize_t trailing = py::len(escaped) - py::len(stripped);
  return py::str("\"") + escaped + py::str(std::string(static_cast<size_t>(trailing), '\\')) + py::str("\"");
}

py::str cmd_word(py::handle value, const char* what) {
  py::str text = py::str(value);
  const bool plain = vmr::truthy(re_fullmatch.get()(R"([A-Za-z0-9_@.:/\\=+,-]+)", text));
  return plain ? text : cmd_quoted(text, what);
}

// One word of the script, quoted for the shell it is written for, so that no character of a value
// (blank, quote, "$", ";", "&", "%") can break the line or run anything. `what` names the value
// in a refusal.
py::str shell_word(py::handle value, bool windows, const char* what) {
  return windows ? cmd_word(value, what) : bash_word(value);
}

// The key path in double quotes as the line has always shown it, where that is safe; otherwise the
// shell's own quoting.
py::str quoted_path(py::handle path, bool windows) {
  py::str text = py::str(path);
  if (windows) return cmd_quoted(text, "The key path");
  const bool safe = !vmr::truthy(re_fullmatch.get()(R"((?s).*["$`\\\n!].*)", text));
  return safe ? py::str("\"") + text + py::str("\"") : bash_word(text);
}

py::str words(py::handle text, bool windows, const char* what) {
  // The proxy option and the engine command are settings of several words: split them as the
  // shell would and quote each word again for the shell the script is for.
  py::list parts = shlex_split.get()(text);
  py::list quoted;
  for (py::handle part : parts) quoted.append(shell_word(part, windows, what));
  return py::str(" ").attr("join")(quoted);
}

py::object save_ssh_connection_file(py::handle self, py::handle uuid, py::handle dns, py::handle strict_host_checking,
                                    py::handle is_local_container) {
  const bool windows = is_windows();
  py::object basecfg = self.attr("basecfg");
  py::str proxy_setup("");
  if (vmr::truthy(basecfg.attr("proxy_enabled"))) {
    py::object option = basecfg.attr("get_proxy_conf_for_ssh")();
    if (!option.is_none() && vmr::truthy(option)) proxy_setup = words(option, windows, "The proxy option");
  }
  py::str command("");
  if (vmr::truthy(is_local_container)) {
    command = words(basecfg.attr("cnt_eng"), windows, "The container engine command") +
              py::str(" exec -it velmora /bin/bash");
  } else {
    py::object key_path = self.attr("_get_key_pair_pem_instance_full_path")(uuid);
    py::str host_key = vmr::truthy(strict_host_checking) ? py::str("") : py::str("-oStrictHostKeyChecking=accept-new");
    py::str destination = py::str("ubuntu@") + py::str(dns);
    const bool plain_host = vmr::truthy(re_fullmatch.get()(R"(ubuntu@[A-Za-z0-9.:_-]*)", destination));
    command = py::str("ssh ") + host_key + py::str(" -i ") + quoted_path(key_path, windows) + py::str(" ") +
              (plain_host ? destination : shell_word(destination, windows, "The node address")) + py::str(" ") +
              proxy_setup;
  }
  const char* file_name = windows ? "ssh_connect.cmd" : "ssh_connect.command";
  if (!windows) command = py::str("#!/bin/bash\n") + command;
  py::object path = join(self.attr("get_instance_dir")(uuid), file_name);
  if (exists(path)) os_module.get().attr("remove")(path);
  vmr::FileBeside out(path);
  out.file("w", windows ? py::object(py::none()) : py::object(py::str("utf-8"))).attr("write")(command);
  out.commit();
  return path;
}

py::object address_path_windows(py::handle self, py::handle uuid) {
  return join(self.attr("get_instance_dir")(uuid), "ssh_address.cmd");
}
py::object address_path_posix(py::handle self, py::handle uuid) {
  return join(self.attr("get_instance_dir")(uuid), "ssh_address.sh");
}

vmr::FunctionSpec per_node(const char* name, const char* returns, vmr::Body body, const char* doc) {
  return {name, {{"self"}, {"uuid", "str"}}, returns, body, doc};
}

}  // namespace
}  // namespace hostfiles

VMR_MODULE(hostfiles, "Per-node local files: TLS material, the SSH key copy and connect scripts of each worker node.",
           ctx) {
  using namespace hostfiles;
  ctx.bind("OSHelper", py::module_::import("velmoracore.util").attr("OSHelper"));
  const vmr::Param path{"key_pair_pem_instance_full_path", "str"};
  vmr::ClassBuilder(ctx, "InstanceFilesManager")
      .attr("__doc__", py::str("The folder of each worker node in the configuration folder and the files in it."))
      .method({"__init__", {{"self"}}, nullptr, vmr::typed<init>(),
               "Takes the logger and a configuration object of its own (the settings files as they are now)."})
      .method({"_update_pem_perm_for_windows", {{"self"}, path}, nullptr, vmr::typed<pem_perm_for_windows>(),
               "Windows: drops the key copy's inherited access entries and grants the current user read access."})
      .method({"_update_pem_perm_for_windows_remove", {{"self"}, path}, nullptr,
               vmr::typed<pem_perm_for_windows_remove>(),
               "Windows: gives the current user write access to the key copy again and clears its read-only mark."})
      .method({"save_certificates",
               {{"self"}, {"uuid", "str"}, {"srv_rootCA_pem", "str"}, {"app_user_pem", "str"},
                {"key_pair_full_path", "str"}},
               nullptr, vmr::typed<save_certificates>(),
               "Stores the node's root certificate, the client certificate and a read-only copy of the SSH key."})
      .method(per_node("_get_ssh_address_full_path_on_windows", "str", vmr::typed<address_path_windows>(),
                       "The path of \"ssh_address.cmd\" in the node's folder."))
      .method(per_node("_get_ssh_address_full_path_on_non_windows", "str", vmr::typed<address_path_posix>(),
                       "The path of \"ssh_address.sh\" in the node's folder."))
      .method({"save_ssh_connection_file",
               {{"self"}, {"uuid", "str"}, {"dns", "str"}, {"strict_host_checking", nullptr, "False"},
                {"is_local_container", nullptr, "False"}},
               "str", vmr::typed<save_ssh_connection_file>(),
               "Writes the node's one-line connect script and returns its path."})
      .method(per_node("get_certificate_full_paths", "Tuple[str, str, str]", vmr::typed<certificate_paths>(),
                       "The root certificate, client certificate and key copy paths of a node."))
      .method(per_node("get_instance_dir", "str", vmr::typed<get_instance_dir>(),
                       "The node's folder (owner-only), made when missing."))
      .method(per_node("delete_instance_dir", nullptr, vmr::typed<delete_instance_dir>(),
                       "Removes the node's folder with everything in it; problems are logged, never raised."))
      .method(per_node("_get_srv_root_ca_pem_full_path", "str", vmr::typed<root_ca_path>(),
                       "The path of the node's TLS root certificate."))
      .method(per_node("_get_app_user_pem_full_path", "str", vmr::typed<app_user_path>(),
                       "The path of the application's client certificate for the node."))
      .method(per_node("_get_key_pair_pem_instance_full_path", "str", vmr::typed<key_copy_path>(),
                       "The path of the node's SSH key copy."))
      .method(per_node("get_key_pair_pem_content", "Optional[str]", vmr::typed<key_content>(),
                       "The text of the node's key copy, or None when there is none."))
      .build();
  // Seconds an access-rights tool may take (read at each call, so a test can shorten it).
  ctx.module().attr("__windows_tool_timeout_secs__") = py::int_(60);
}
