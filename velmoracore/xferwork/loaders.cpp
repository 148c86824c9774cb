// The file status loaders: the local disk through Diskio, a worker node's disk and an S3 bucket
// through a worker's client. A listing that fails ends the transfer naming what it could not
// list: a transfer that goes on without it would skip or resend files on a guess.
#include <vector>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "xferwork.hpp"

namespace xferwork {
namespace {

// Turns lists of paths or prefixes into flat lists of file entries, which the transfers store and
// compare. The local loader asks Diskio directly, path by path; the other two keep a worker client
// from construction and send it requests. A reply is used only after its success flag and then the
// presence of its list have been checked. Bucket replies arrive as trees and are flattened and
// converted, so that a transfer can read path, size and time the same way whatever the origin.
constinit vmr::Import diskio_class{"velmoracore.diskio", "Diskio"};

// Body of the base class's load: it accepts any arguments and gives None. The derived classes
// supply the real listings.
py::object abstract_load(const vmr::Args&) { return py::none(); }

// Appends the entries of each path in the order given, without removing duplicates: a folder
// listed together with a file inside it can bring that file twice. Entries are not filtered
// either, so the size -1 entry of a missing path reaches the caller, which has to deal with it.
py::list diskio_load(py::handle, py::handle path_list) {
  py::object get_status = diskio_class.get().attr("get_file_status");
  py::list out;
  py::object paths = py::reinterpret_borrow<py::object>(path_list);
  for (py::handle path : paths) {
    // "~" stands for the home folder here as everywhere the user types a local path; the listing
    // reads the file the transfer will read.
    py::object found = get_status(home_expanded(path), py::bool_(true));
    for (py::handle entry : found) out.append(entry);
  }
  return out;
}

void node_init(py::handle self, py::handle sockline) { self.attr("sockline") = sockline; }

// Builds the path text for error messages. Each path is shown by its repr, so spaces and empty
// names stay visible: the paths a b and c come out as 'a b', 'c'.
py::str joined_paths(py::handle path_list) {
  py::list shown;
  for (py::handle path : py::reinterpret_borrow<py::object>(path_list)) shown.append(py::repr(path));
  return py::str(", ").attr("join")(shown);
}

// All paths travel in one request, so one failure reply fails the whole listing and the error
// names all the paths. On success the reply's own list is returned, not a copy.
py::object node_load(py::handle self, py::handle path_list) {
  py::object request =
      msgdefs("GetFileStatusRequest")(py::arg("node_path_list") = path_list, py::arg("recursive") = true);
  py::object reply = self.attr("sockline").attr("api_get_response")(request, py::arg("reconnect") = true,
                                                                      py::arg("auto_shutdown") = false);
  py::object result = reply.attr("op_result");
  // Checked before the list is read, so a failed reply is reported with the node's message even if
  // it also carries a list.
  if (!vmr::truthy(result.attr("success")))
    vmr::raise(PyExc_SystemError, "Could not list the files of the worker node at %U. %S",
               joined_paths(path_list).ptr(), result.attr("msg").ptr());
  py::object listed = vmr::attr_or(reply, "file_status_list", py::none());
  // A missing attribute and a None value both end here. An empty list does not: it is a valid
  // answer meaning that nothing was found.
  if (listed.is_none())
    vmr::raise(PyExc_SystemError, "Could not list the files of the worker node at %U. The reply holds no file list",
               joined_paths(path_list).ptr());
  return listed;
}

// The configuration is not used here; cloud_load sends it along with every request, and so it
// decides which bucket the worker lists.
void cloud_init(py::handle self, py::handle sockline, py::handle conn_conf) {
  self.attr("sockline") = sockline;
  self.attr("conn_conf") = conn_conf;
}

constinit vmr::Import datetime_class{"datetime", "datetime"};

// Seconds since the epoch of a listing's time: a date-time (one without a zone counts as local
// time), an ISO text as a reply's JSON carries it, or a number already.
py::object epoch_of(py::handle when) {
  // Numbers are handled first because they have no timestamp method. An integer becomes a float,
  // so 60 gives 60.0.
  if (PyFloat_Check(when.ptr()) || PyLong_Check(when.ptr())) return py::float_(py::reinterpret_borrow<py::object>(when));
  // The text "1970-01-01T00:01:00+00:00" gives 60.0. Text that fromisoformat cannot parse raises,
  // and that ends the listing.
  if (PyUnicode_Check(when.ptr())) return datetime_class.get().attr("fromisoformat")(when).attr("timestamp")();
  return when.attr("timestamp")();
}

// The object's key takes the place of the file path. An object with key "a/b.txt", size 3 and the
// time 1970-01-01T00:01:00+00:00 becomes an entry with file_path "a/b.txt", file_size 3 and
// file_epoch 60.0.
py::object convert_to_file_status(py::handle meta) {
  py::object held = py::reinterpret_borrow<py::object>(meta);
  return file_status_class.get()(py::arg("file_path") = held.attr("key"), py::arg("file_size") = held.attr("size"),
                                 py::arg("file_epoch") = epoch_of(held.attr("last_modified")));
}

// Depth first, in the reply's order; an explicit stack, so a deep tree costs no C stack.
py::list convert_recursive(py::handle, py::handle meta_list) {
  // For a list holding folder A, with x and folder B in it and y in B, followed by z, the result
  // is x, y, z.
  py::list out;
  // One list being walked and the index of its next unread entry. The level owns a reference to
  // its list, so the children stay alive while they are visited.
  struct Level {
    py::list entries;
    Py_ssize_t next;
  };
  std::vector<Level> stack;
  // The conversion to py::list matters: PyList_GET_SIZE below does no type check and needs a real
  // list.
  stack.push_back({py::list(py::reinterpret_borrow<py::object>(meta_list)), 0});
  while (!stack.empty()) {
    // A reference into the vector. A push_back may move the storage, so level must not be used
    // after one; both pushes in the loop body's folder case are followed by continue.
    Level& level = stack.back();
    // A finished level is dropped, and the one below resumes at its saved index. An empty list
    // ends here at once.
    if (level.next >= PyList_GET_SIZE(level.entries.ptr())) {
      stack.pop_back();
      continue;
    }
    // The index advances before the children are pushed, so the parent resumes after this folder
    // and does not enter it again.
    py::object meta = level.entries[level.next++];
    if (vmr::truthy(meta.attr("is_folder"))) {
      py::object children = meta.attr("children");
      // A folder whose children are None adds nothing, just like an empty one.
      if (!children.is_none()) stack.push_back({py::list(children), 0});
      continue;
    }
    out.append(convert_to_file_status(meta));
  }
  return out;
}

// Asks for one prefix at a time, so an error can name the one that failed. Such an error also
// discards the entries gathered for earlier prefixes; the caller gets a full listing or none.
// Overlapping prefixes can give the same object more than once.
py::list cloud_load(py::handle self, py::handle path_list) {
  py::list out;
  py::object paths = py::reinterpret_borrow<py::object>(path_list);
  for (py::handle path : paths) {
    py::object prefix = py::reinterpret_borrow<py::object>(path);
    py::object request =
        msgdefs("GetObjectStorageMetaRequest")(py::arg("conn_conf") = self.attr("conn_conf"), py::arg("prefix") = prefix);
    py::object reply = self.attr("sockline").attr("api_get_response")(request, py::arg("reconnect") = true,
                                                                        py::arg("auto_shutdown") = false);
    py::object result = reply.attr("op_result");
    if (!vmr::truthy(result.attr("success")))
      vmr::raise(PyExc_SystemError, "Could not list the S3 objects under %R. %S", prefix.ptr(),
                 result.attr("msg").ptr());
    py::object metas = vmr::attr_or(reply, "meta_list", py::none());
    // An empty list passes, as a prefix may match nothing. That is normal for a target; for
    // sources, the bucket transfers refuse it themselves.
    if (metas.is_none())
      vmr::raise(PyExc_SystemError, "Could not list the S3 objects under %R. The reply holds no object list",
                 prefix.ptr());
    // Calls the C++ function directly, so overriding _convert_recursive in Python does not change
    // this listing.
    py::list found = convert_recursive(self, metas);
    for (py::handle entry : found) out.append(entry);
  }
  return out;
}

}  // namespace

// The base class is built first because its class object is handed to the three loaders as their
// parent. The module must already hold ABC.
void add_loaders(vmr::ModuleContext& ctx) {
  const vmr::Param kSelf{"self"};
  const vmr::Param kPaths{"path_list", "List[str]"};
  py::object base = vmr::ClassBuilder(ctx, "FileStatusLoader", py::make_tuple(ctx.module().attr("ABC")))
                        .doc("Lists the status (path, size, modification time) of the files at and below paths.")
                        .method({"load", {kSelf, kPaths}, "Optional[List[FileStatus]]", abstract_load,
                                 "The status of every file at or below the paths.", true})
                        .build();
  // Has no constructor of its own: it keeps no state, and the transfers create one without
  // arguments for each listing.
  vmr::ClassBuilder(ctx, "DiskioStatusLoader", py::make_tuple(base))
      .doc("Lists files of the local disk.")
      .method({"load", {kSelf, kPaths}, "List[FileStatus]", vmr::typed<diskio_load>(),
               "Every file at or below each path (\"~\" is the home folder), recursively; a missing path "
               "gives one entry of size -1."})
      .build();
  vmr::ClassBuilder(ctx, "NodeFileStatusLoader", py::make_tuple(base))
      .doc("Lists files of a worker node through its worker's client.")
      .method({"__init__", {kSelf, {"sockline", "WebSocketClient"}}, nullptr, vmr::typed<node_init>(),
               "Keeps the client of the worker whose disk is listed."})
      .method({"load", {kSelf, kPaths}, "List[FileStatus]", vmr::typed<node_load>(),
               "One recursive status request for all paths; SystemError naming them when the node "
               "cannot list them."})
      .build();
  vmr::ClassBuilder(ctx, "CloudFileStatusLoader", py::make_tuple(base))
      .doc("Lists objects of an S3 bucket, through a worker node, as file entries.")
      .method({"__init__", {kSelf, {"sockline", "WebSocketClient"}, {"conn_conf", "ConnConf"}}, nullptr,
               vmr::typed<cloud_init>(), "Keeps the client of the listing worker and the bucket's configuration."})
      .method({"load", {kSelf, kPaths}, "List[FileStatus]", vmr::typed<cloud_load>(),
               "One listing request per prefix, flattened; SystemError naming the prefix that cannot be listed."})
      .method({"_convert_recursive", {kSelf, {"meta_list", "List[ObjectStorageMeta]"}}, "List[FileStatus]",
               vmr::typed<convert_recursive>(), "The objects of a listing tree, depth first, folders left out."})
      .static_method({"_convert_to_file_status", {{"meta", "ObjectStorageMeta"}}, "FileStatus",
                      vmr::typed<convert_to_file_status>(),
                      "One object as a file entry: key, size, last-modified time in seconds since the epoch."})
      .build();
}

}  // namespace xferwork
