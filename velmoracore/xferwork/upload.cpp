// Uploads from the local disk through a worker's client: to the node's own disk
// (LocalToNodeXferwork) or through the node into S3 (LocalToCloudXferwork), as one stream of
// file chunks, each footer naming the file's target.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "velmoracore/support/files/local_files.hpp"
#include "velmoracore/support/interop/files.hpp"
#include "velmoracore/support/interop/cpython.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "xferwork.hpp"

namespace xferwork {
namespace {

using vmr::files::Fd;
using vmr::files::read_full;

// Looked up by loader() at each call, so a loader class replaced on the module is used from the
// next listing on.
constinit vmr::Import own_module{"velmoracore.xferwork"};


// Stands in for the two abstract methods of UploadXferwork; the classes built in
// add_upload_kinds() supply the real bodies.
py::object abstract_body(const vmr::Args&) { return py::none(); }

py::object loader(const char* name) { return own_module.get().attr(name); }

void upload_init(py::handle self, py::handle sockline, py::handle source_path_list, py::handle target_dir_path,
                 py::handle on_file_package_transferred, py::handle source_path_to_cut,
                 py::handle skip_unmodified_files) {
  xferwork_init(self, source_path_list, target_dir_path, on_file_package_transferred, source_path_to_cut,
                skip_unmodified_files);
  self.attr("sockline") = sockline;
}

// Adds the bucket's configuration to the upload fields; cloud_load_target() and cloud_request()
// read it back.
void cloud_upload_init(py::handle self, py::handle sockline, py::handle target_conn_conf, py::handle source_path_list,
                       py::handle target_dir_path, py::handle on_file_package_transferred,
                       py::handle source_path_to_cut, py::handle skip_unmodified_files) {
  upload_init(self, sockline, source_path_list, target_dir_path, on_file_package_transferred, source_path_to_cut,
              skip_unmodified_files);
  self.attr("target_conn_conf") = target_conn_conf;
}

// Static on the Python side, hence no self. transfer() calls path_for_upload() directly unless a
// subclass overrides this method, so this body should do no more than forward.
py::str generate_path_for_target(py::handle target_dir_path, py::handle source_path, py::handle source_path_to_cut) {
  return path_for_upload(target_dir_path, source_path, source_path_to_cut);
}

// folder_first matches the parameter order of _generate_path_for_target. The paths must agree with
// those made in transfer(), which looks targets up by them to find unchanged files.
py::list convert(py::handle self) {
  return map_source_paths(self, "_generate_path_for_target", MapArgs::folder_first, true);
}

// The sources are on this machine, so the loader gets no client. transfer() reads the list stored
// here.
void load_source(py::handle self) {
  self.attr("source_file_status_list") = loader("DiskioStatusLoader")().attr("load")(self.attr("source_path_list"));
}

// Needs target_path_list to be set. The list it stores is read by transfer() only when unmodified
// files are to be skipped.
void node_load_target(py::handle self) {
  self.attr("target_file_status_list") =
      loader("NodeFileStatusLoader")(self.attr("sockline")).attr("load")(self.attr("target_path_list"));
}

void cloud_load_target(py::handle self) {
  self.attr("target_file_status_list") = loader("CloudFileStatusLoader")(self.attr("sockline"), self.attr("target_conn_conf"))
                                             .attr("load")(self.attr("target_path_list"));
}

// This request and the footer key are what separate the two kinds of upload inside transfer(): the
// request opens the stream, the key tells the receiver how to take each target path.
py::object node_request(py::handle) { return msgdefs("UploadFilesRequest")(); }
py::object cloud_request(py::handle self) {
  return msgdefs("UploadFilesToCloudRequest")(py::arg("conn_conf") = self.attr("target_conn_conf"));
}
py::object node_footer_key(py::handle) { return footer_keys.get().attr("NODE_PATH"); }
py::object cloud_footer_key(py::handle) { return footer_keys.get().attr("CLOUD_PATH"); }

// Asked again for each chunk, so a size changed in the configuration applies from the next chunk
// on, even within a file.
Py_ssize_t chunk_bytes(py::handle self) { return vmr::upload_chunk_bytes(self.attr("basecfg")); }

// Reads the file piece by piece and sends each piece with a footer naming the target, then reports
// its bytes. With chunks of 4 bytes, a file of 10 goes out as 4, 4 and 2.
void send_file_in_chunks(py::handle self, py::handle source_path, py::handle path_for_target,
                         py::handle modified_epoch) {
  vmr::check_text_arg(source_path, "source_path");
  // Asked of self before the file is opened, so the subclass decides between NODE_PATH and
  // CLOUD_PATH.
  py::object footer_key = self.attr("_get_footer_key_for_target_path")();
  py::object path = home_expanded(source_path);
  const std::string fs_path = fs_form(path);
  // Opening can block, for example on a network drive, so other Python threads may run meanwhile.
  // O_CLOEXEC keeps the descriptor out of programs started during the upload.
  int opened = vmr::without_lock([&] { return ::open(fs_path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (opened < 0) raise_os_error(errno, path);
  Fd fd(opened);
  struct stat st {};
  const bool stat_ok = vmr::without_lock([&] { return ::fstat(fd.get(), &st) == 0; });
  // POSIX lets a directory be opened for reading, so it is refused at this point and not at the
  // first read.
  if (stat_ok && S_ISDIR(st.st_mode)) raise_os_error(EISDIR, path);
  // Pipes and devices have no st_size that tells how much is to come, so they are read in full
  // chunks until the end.
  bool sized = stat_ok && S_ISREG(st.st_mode);

  py::object k_chunk = footer_keys.get().attr("FILE_CHUNK");
  py::object k_epoch = footer_keys.get().attr("FILE_MODIFIED_EPOCH");
  // An epoch of None or 0 is left out of the footers altogether.
  const bool with_epoch = !modified_epoch.is_none() && vmr::truthy(modified_epoch);
  py::object send = self.attr("sockline").attr("api_send_multipart_app_to_node");
  py::str first_line = py::str("Sending file ") + py::str(path) + py::str(" ");
  py::str later_line = first_line + py::str(" additional chunk");
  const bool logging_on = debug_enabled(self);
  bool file_chunk = false;
  off_t position = 0;
  for (;;) {
    Py_ssize_t want = chunk_bytes(self);
    // A regular file is read in pieces no larger than what is left of it plus one byte (to see its
    // end), so a small file never costs a buffer of the whole chunk size.
    const bool by_size = sized && st.st_size - position + 1 <= want;
    // For a file of 10 bytes with 8 already read, this asks for 3. Getting 2 is a short read and
    // ends the loop without another pass; getting 3 shows that the file has grown.
    if (by_size) want = static_cast<Py_ssize_t>(std::max<off_t>(st.st_size - position, 0)) + 1;
    // The bytes object is created unfilled and read into directly, which saves a copy. That is
    // allowed only while nobody else has seen it, so the read must finish before send.
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, want);
    if (!raw) vmr::rethrow();
    py::object chunk = py::reinterpret_steal<py::object>(raw);
    char* buffer = PyBytes_AS_STRING(raw);
    Py_ssize_t got = vmr::without_lock([&] { return read_full(fd.get(), buffer, want); });
    if (got < 0) raise_os_error(errno, path);
    // On the first pass this is an empty file, for which no chunk is sent. Later it means that the
    // file ended on a chunk boundary: 8 bytes in chunks of 4 need a third read that returns
    // nothing.
    if (got == 0) break;
    if (by_size && got == want) sized = false;  // the file grew while read: full chunks from here
    if (got < want) {
      // Shrinking may put another object behind the pointer, so chunk gives up its reference first
      // and then takes over whatever comes out.
      PyObject* resized = chunk.release().ptr();
      if (vmr::cpython::shrink_bytes(&resized, got) < 0) vmr::rethrow();
      chunk = py::reinterpret_steal<py::object>(resized);
    }
    position += got;
    py::dict footer;
    footer[footer_key] = path_for_target;
    // The first chunk of a file goes without this key and the later ones carry it, which tells a
    // continuation from a new file.
    if (file_chunk) footer[k_chunk] = py::bool_(true);
    if (with_epoch) footer[k_epoch] = modified_epoch;
    if (logging_on) debug(self, file_chunk ? later_line : first_line);
    send(chunk, footer);
    // Lets go of the sent bytes before the progress report and the next allocation, so this
    // function does not hold two chunks at once.
    chunk = py::object();
    // Reported after send returns and with this chunk's count alone, so the reports for one file
    // add up to the bytes sent.
    send_file_transfer_info(self, path, py::int_(got));
    file_chunk = true;
    // A short read means the end was reached (reads go on until the count or the end).
    if (got < want) break;
  }
}

// Clears the client's stream state and closes its connection, so whoever holds the client next
// starts from an ordinary exchange.
void reset_client(py::handle sockline) {
  // The stream state is cleared before the connection is closed. An error from closing is
  // swallowed, so that callers can go on to raise the error that led them here.
  sockline.attr("reset_multi_part_state")();
  vmr::guard_exception([&] { sockline.attr("disconnect")(); }, [](auto&) {});
}

// Opens one stream for all files, sends them in the order of the source list and closes the
// stream. load_source() must have run before, and the target listing too if unmodified files are
// skipped.
void transfer(py::handle self) {
  const py::str k_path("file_path");
  py::list sources = status_list(self, "source_file_status_list");
  // Comes before the stream is opened, so a refusal leaves nothing to undo on the client.
  refuse_missing_sources(sources);
  py::object sockline = self.attr("sockline");
  py::object request = self.attr("create_api_request")();
  py::object started = sockline.attr("api_start_multipart_app_to_node")(request, py::arg("reconnect") = false);
  if (!vmr::truthy(started.attr("success"))) {
    // Refused whatever the interpreter's -O switch: nothing may be sent into a stream nobody reads.
    reset_client(sockline);
    vmr::raise(PyExc_AssertionError, "The worker node refused the upload stream. %S", started.attr("msg").ptr());
  }
  try {
    const bool skip = vmr::truthy(self.attr("skip_unmodified_files"));
    // The target list is read only when skipping is on. Otherwise the index is built from None,
    // and the test in the loop does not consult it.
    TargetIndex index(skip ? py::object(self.attr("target_file_status_list")) : py::object(py::none()));
    py::object mapping = self.attr("_generate_path_for_target");
    py::object folder = self.attr("target_dir_path");
    // Expanded once for all files, in the same way as in convert(), so both arrive at the same
    // target paths.
    py::object cut = home_expanded(self.attr("source_path_to_cut"));
    // True while the class still has the mapping of UploadXferwork. The C++ function is then
    // called directly, which spares a Python call per file; an override is still respected.
    const bool own_mapping = uses_own(self, "UploadXferwork", "_generate_path_for_target");
    const bool logging_on = debug_enabled(self);
    for (py::handle entry : sources) {
      py::object record = py::reinterpret_borrow<py::object>(entry);
      py::object source_path = record.attr(k_path);
      py::object path_for_node = own_mapping ? py::object(path_for_upload(folder, source_path, cut))
                                             : mapping(folder, source_path, cut);
      // A skipped file produces no chunk and no progress report, so the reported total may be less
      // than the sum of the source sizes.
      if (skip && index.unchanged(record, path_for_node)) {
        if (logging_on) debug(self, py::str("File not changed, will not be sent. ") + py::str(source_path));
        continue;
      }
      // Called through self so that an override is used. The source's file_epoch travels along and
      // ends up in the footers.
      self.attr("_send_file_in_chunks")(source_path, path_for_node, record.attr("file_epoch"));
      if (logging_on) debug(self, py::str("Sent file: ") + py::str(source_path));
    }
  } VMR_PASS_FORCED_UNWIND catch (...) {
    // A stream broken off is no stream to go on with.
    vmr::guard_exception([&] { reset_client(sockline); }, [](auto&) {});
    // Passes on the error that broke the stream; errors raised while resetting the client are
    // dropped so they cannot replace it.
    throw;
  }
  // Reached only after the loop has run to its end. The client leaves its stream state before the
  // stop call, and the connection is not closed as it is in reset_client().
  sockline.attr("reset_multi_part_state")();
  sockline.attr("api_stop_multipart_app_to_node")();
}

}  // namespace

void add_upload_base(vmr::ModuleContext& ctx) {
  using vmr::Check;
  const vmr::Param kSelf{"self"};
  // Xferwork is read from the module, so add_base() must have run. The two methods marked true at
  // the end are those that a concrete upload has to define.
  vmr::ClassBuilder(ctx, "UploadXferwork", py::make_tuple(ctx.module().attr("Xferwork")))
      .doc("Uploads local files through a worker's client as one stream of file chunks.")
      .method({"__init__",
               handler_params({{"sockline", "WebSocketClient"}}),
               nullptr, vmr::typed<upload_init>(), "The base's fields, then the client of the receiving worker."})
      .method({"create_api_request", {kSelf}, "VMRRequest", abstract_body, "The request that opens the stream.", true})
      .method({"_get_footer_key_for_target_path", {kSelf}, "str", abstract_body,
               "The footer key under which a chunk names its target.", true})
      .method({"convert_source_paths_to_target_paths", {kSelf}, "List[str]", vmr::typed<convert>(),
               "Each source path by the upload mapping."})
      .static_method({"_generate_path_for_target",
                      {{"target_dir_path", "str"}, {"source_path", "str"}, {"source_path_to_cut", "Optional[str]", "None"}},
                      "str", vmr::typed<generate_path_for_target>(),
                      "A local path as a node path or key below target_dir_path: the cut text out, \"\\\\\" and "
                      "\":\" as \"/\", a separator after the folder, \"//\" as \"/\", blanks as \"_\"."})
      .method({"load_source_file_status", {kSelf}, nullptr, vmr::typed<load_source>(),
               "Lists the local source files."})
      .method({"transfer", {kSelf}, nullptr, vmr::typed<transfer>(),
               "Opens the stream, sends every changed file in chunks (progress per chunk) and stops the stream."})
      .method({"_send_file_in_chunks",
               {kSelf, {"source_path", "str"}, {"path_for_target", "str"}, {"modified_epoch", "Optional[float]", "None"}},
               nullptr, vmr::typed<send_file_in_chunks>(),
               "Sends one file as chunks of the configured size, each footer naming the target."})
      .build();
}

// Both classes inherit the transfer and the chunk loop unchanged and fill in the target listing,
// the request and the footer key.
void add_upload_kinds(vmr::ModuleContext& ctx) {
  using vmr::Check;
  const vmr::Param kSelf{"self"};
  py::object base = ctx.module().attr("UploadXferwork");
  vmr::ClassBuilder(ctx, "LocalToNodeXferwork", py::make_tuple(base))
      .doc("Uploads local files to a worker node's disk.")
      .method({"load_target_file_status", {kSelf}, nullptr, vmr::typed<node_load_target>(),
               "Lists the targets on the node."})
      .method({"create_api_request", {kSelf}, "VMRRequest", vmr::typed<node_request>(), "An UploadFilesRequest."})
      .method({"_get_footer_key_for_target_path", {kSelf}, "str", vmr::typed<node_footer_key>(), "NODE_PATH."})
      .build();
  // Needs a constructor of its own, unlike the class above, because the bucket's configuration
  // comes second, right after the client, in the order cloud_upload_init() takes them.
  vmr::ClassBuilder(ctx, "LocalToCloudXferwork", py::make_tuple(base))
      .doc("Uploads local files through a worker node into an S3 bucket.")
      .method({"__init__",
               handler_params({{"sockline", "WebSocketClient"},
                {"target_conn_conf", "ConnConf"}}),
               nullptr, vmr::typed<cloud_upload_init>(), "The upload's fields, then the target bucket's configuration."})
      .method({"load_target_file_status", {kSelf}, nullptr, vmr::typed<cloud_load_target>(),
               "Lists the target keys in the bucket, through the node."})
      .method({"create_api_request", {kSelf}, "VMRRequest", vmr::typed<cloud_request>(),
               "An UploadFilesToCloudRequest carrying the target bucket's configuration."})
      .method({"_get_footer_key_for_target_path", {kSelf}, "str", vmr::typed<cloud_footer_key>(), "CLOUD_PATH."})
      .build();
}

}  // namespace xferwork
