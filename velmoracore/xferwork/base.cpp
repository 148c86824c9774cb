// Xferwork, the base of every transfer handler: its fields, the progress report, the S3 client
// of the handlers that reach S3 themselves, and what the transfers share (the unchanged-file
// index, the refusal of missing sources, logging).
#include <cerrno>
#include <cmath>

#include "velmoracore/support/cloud/aws_client.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "xferwork.hpp"

namespace xferwork {
namespace {

// Gives the transfer handlers their common fields and helpers. xferwork_init fills the fields and
// then calls the subclass's path conversion, so target_path_list is ready before either side is
// listed. The status lists start as None and are filled by the load methods; status_list hands out
// copies of them, and TargetIndex looks target entries up by path to tell whether a source file is
// unchanged. Logging and create_s3_client rely on the logger and basecfg fields, so xferwork_init
// has to run before them.
constinit vmr::Import log_manager_glbl{"velmoracore.basecfg", "log_manager_glbl"};
constinit vmr::Import basecfg_glbl{"velmoracore.basecfg", "basecfg_glbl"};
constinit vmr::Import session_class{"boto3.session", "Session"};

constexpr double kSameTime = 0.0001;  // seconds within which two modification times count as one

// -1.0 is both a valid value and PyFloat_AsDouble's error result, so the pending Python error
// decides which one it is.
double as_real(py::handle value) {
  double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) vmr::rethrow();
  return d;
}

// Shared body of the four abstract methods; a subclass that calls up to the base gets None.
py::object abstract_body(const vmr::Args&) { return py::none(); }

void init_body(py::handle self, py::handle source_path_list, py::handle target_dir_path,
               py::handle on_file_package_transferred, py::handle source_path_to_cut, py::handle skip_unmodified_files) {
  xferwork_init(self, source_path_list, target_dir_path, on_file_package_transferred, source_path_to_cut,
                skip_unmodified_files);
}

py::str generate_path_for_local(py::handle node_path, py::handle client_path, py::handle node_path_to_cut) {
  return path_for_local(node_path, client_path, node_path_to_cut);
}

}  // namespace

vmr::Import file_status_class{"velmoracore.msgdefs", "FileStatus"};
vmr::Import footer_keys{"velmoracore.sockwire", "APIFooter"};

py::object msgdefs(const char* name) { return vmr::import_module("velmoracore.msgdefs").attr(name); }

// Puts a handler's own parameters between self and the five common ones, matching the order in
// which the transfer manager passes them. A handler with one parameter of its own gets seven:
// self, that one, then the five.
std::vector<vmr::Param> handler_params(std::vector<vmr::Param> own) {
  std::vector<vmr::Param> params{{"self"}};
  params.insert(params.end(), own.begin(), own.end());
  const std::vector<vmr::Param> common{
      {"source_path_list", "List[str]"},
      {"target_dir_path", "str", nullptr, vmr::Check::text},
      {"on_file_package_transferred", "Optional[Callable[[str, int], None]]", "None"},
      {"source_path_to_cut", "Optional[str]", "None"},
      {"skip_unmodified_files", nullptr, "True"}};
  params.insert(params.end(), common.begin(), common.end());
  return params;
}

void debug(py::handle self, py::handle line) { self.attr("logger").attr("debug")(line); }

// 10 is the DEBUG level of Python's logging. Asking first lets a caller avoid building a line that
// would be dropped.
bool debug_enabled(py::handle self) {
  return vmr::truthy(self.attr("logger").attr("isEnabledFor")(py::int_(10)));
}

// True while the object's class still has the very function that own_class defines, that is, no
// subclass has overridden it. The lookup is on the type, so a replacement set on the single
// instance goes unnoticed.
bool uses_own(py::handle self, const char* own_class, const char* name) {
  py::object mine = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr(name);
  py::object theirs = vmr::import_module("velmoracore.xferwork").attr(own_class).attr(name);
  return mine.is(theirs);
}

void xferwork_init(py::handle self, py::handle source_path_list, py::handle target_dir_path,
                   py::handle on_file_package_transferred, py::handle source_path_to_cut,
                   py::handle skip_unmodified_files) {
  // Checked before the first field is set, so a wrong target_dir_path leaves the object untouched.
  vmr::check_text_arg(target_dir_path, "target_dir_path");
  self.attr("logger") = log_manager_glbl.get().attr("get_logger")();
  self.attr("basecfg") = basecfg_glbl.get();
  self.attr("source_path_list") = source_path_list;
  self.attr("target_dir_path") = target_dir_path;
  self.attr("on_file_package_transferred") = on_file_package_transferred;
  self.attr("source_path_to_cut") = source_path_to_cut;
  self.attr("skip_unmodified_files") = skip_unmodified_files;
  // None means not loaded yet; status_list and TargetIndex both treat it as an empty list.
  self.attr("source_file_status_list") = py::none();
  self.attr("target_file_status_list") = py::none();
  // Must stay last: the call goes through Python to the subclass's method, which may read the
  // fields set above. Whatever else that method needs, the subclass has to set before it calls
  // this function.
  self.attr("target_path_list") = self.attr("convert_source_paths_to_target_paths")();
}

void send_file_transfer_info(py::handle self, py::handle file_path, py::handle transferred_length) {
  vmr::check_text_arg(file_path, "file_path");
  py::object callback = self.attr("on_file_package_transferred");
  // A callback that is merely false in Python counts as not set, like None.
  if (callback.is_none() || !vmr::truthy(callback)) return;
  // Not guarded: an exception raised by the callback passes to the handler that reported the
  // progress.
  callback(file_path, transferred_length);
}

// Each call makes its own session, so clients do not share boto3's default session, which is not
// meant for use from several threads. The warning is logged for each client made while
// verification is off.
py::object create_s3_client(py::handle self, py::handle conn_conf) {
  py::object session = session_class.get()();
  py::object basecfg = self.attr("basecfg");
  vmr::AwsClientSettings settings = vmr::aws_client_settings(basecfg);
  if (!settings.verify)
    self.attr("logger").attr("warning")(
        py::str("Certificate verification of S3 requests is turned off (network setting disable_ssl_check)"));
  return session.attr("client")(py::str("s3"), py::arg("region_name") = conn_conf.attr("aws_region"),
                                py::arg("aws_access_key_id") = conn_conf.attr("aws_access_key_id"),
                                py::arg("aws_secret_access_key") = conn_conf.attr("aws_secret_access_key"),
                                py::arg("config") = settings.config, py::arg("verify") = py::bool_(settings.verify));
}

// None gives an empty index, so no file counts as unchanged. Entries are held by reference while
// their attributes are read, because that can run Python code which might drop them from the list.
TargetIndex::TargetIndex(py::handle target_file_status_list) {
  if (target_file_status_list.is_none()) return;
  py::object entries = py::reinterpret_borrow<py::object>(target_file_status_list);
  py::str k_path("file_path");
  for (py::handle entry : entries) {
    py::object held = py::reinterpret_borrow<py::object>(entry);
    py::object key = held.attr(k_path);
    // The first entry of a path decides; later ones are never looked at.
    if (!PyDict_SetDefault(by_path_.ptr(), key.ptr(), held.ptr())) vmr::rethrow();
  }
}

// Returns an empty object, not Python None, for an unknown path, so callers test the handle
// itself. The empty-index shortcut also means that the path is not hashed then.
py::object TargetIndex::find(py::handle path) const {
  if (PyDict_GET_SIZE(by_path_.ptr()) == 0) return py::object();
  PyObject* found = PyDict_GetItemWithError(by_path_.ptr(), path.ptr());
  if (!found) {
    // A null result means either no such key or a failed lookup, such as an unhashable path; just
    // the second leaves an error set.
    if (PyErr_Occurred()) vmr::rethrow();
    return py::object();
  }
  // The dictionary lends its reference, so one is taken here to keep the entry alive for the
  // caller.
  return py::reinterpret_borrow<py::object>(found);
}

bool TargetIndex::unchanged(py::handle source, py::handle path) const {
  py::object target = find(path);
  if (!target) return false;
  py::object held = py::reinterpret_borrow<py::object>(source);
  if (!vmr::equal(held.attr(k_size_), target.attr(k_size_))) return false;
  return std::fabs(as_real(held.attr(k_epoch_)) - as_real(target.attr(k_epoch_))) < kSameTime;
}

// The copy is shallow: the list is new, but its entries are the same status objects as on the
// handler.
py::list status_list(py::handle self, const char* field) {
  py::object value = self.attr(field);
  if (value.is_none()) return py::list();
  // Always a list of our own: the handlers walk it while Python code runs (progress callbacks,
  // other threads), and that code may change the one on the object.
  PyObject* copy = PySequence_List(value.ptr());
  if (!copy) vmr::rethrow();
  return py::reinterpret_steal<py::list>(copy);
}

// A file_size of -1 marks a source that was not found. The first such entry raises
// FileNotFoundError; an empty list passes.
void refuse_missing_sources(py::handle status_entries) {
  py::object entries = py::reinterpret_borrow<py::object>(status_entries);
  py::int_ missing(-1);
  for (py::handle entry : entries) {
    py::object held = py::reinterpret_borrow<py::object>(entry);
    if (vmr::equal(held.attr("file_size"), missing)) {
      py::object path = held.attr("file_path");
      // With three arguments OSError fills errno, strerror and filename, so Python callers can
      // read the missing path from the exception.
      PyObject* args = Py_BuildValue("(isO)", ENOENT, "No such file or directory to transfer", path.ptr());
      if (!args) vmr::rethrow();
      // Takes over the new reference, so the tuple is released when rethrow() leaves the function;
      // PyErr_SetObject keeps a reference of its own.
      py::object hold = py::reinterpret_steal<py::object>(args);
      PyErr_SetObject(PyExc_FileNotFoundError, args);
      vmr::rethrow();
    }
  }
}

void add_base(vmr::ModuleContext& ctx) {
  using vmr::Check;
  const vmr::Param kSelf{"self"};
  // ABC is read from the module itself, so it has to be bound there before add_base runs.
  vmr::ClassBuilder(ctx, "Xferwork", py::make_tuple(ctx.module().attr("ABC")))
      .doc("Base of the transfer handlers: one handler serves one transfer, built with its paths and "
           "options, then loads the status of both sides and transfers.")
      .method({"__init__",
               handler_params({}),
               nullptr, vmr::typed<init_body>(),
               "Keeps the paths and options, makes the logger, and maps the source paths to target_path_list."})
      .method({"convert_source_paths_to_target_paths", {kSelf}, "List[str]", abstract_body,
               "The target path of each source path, in order.", true})
      .method({"load_source_file_status", {kSelf}, nullptr, abstract_body,
               "Lists the source side into source_file_status_list.", true})
      .method({"load_target_file_status", {kSelf}, nullptr, abstract_body,
               "Lists the target side at target_path_list into target_file_status_list.", true})
      .method({"transfer", {kSelf}, nullptr, abstract_body, "Moves this transfer's files.", true})
      .method({"_send_file_transfer_info",
               {kSelf, {"file_path", "str", nullptr, Check::text}, {"transferred_length", "int"}},
               nullptr, vmr::typed<send_file_transfer_info>(),
               "Hands (file_path, transferred_length) to the progress callback when one is set."})
      .static_method({"_generate_path_for_local",
                      {{"node_path", "str"}, {"client_path", "str"}, {"node_path_to_cut", "Optional[str]", "None"}},
                      "str", vmr::typed<generate_path_for_local>(),
                      "A node path or S3 key placed below a local folder; ValueError for one that would "
                      "lead outside it."})
      .method({"_create_s3_client", {kSelf, {"conn_conf", "S3ConnConf"}}, "BaseClient", vmr::typed<create_s3_client>(),
               "A new S3 client (own session) with the credentials and region of conn_conf and the "
               "proxy and certificate settings of the configuration."})
      .build();
}

}  // namespace xferwork
