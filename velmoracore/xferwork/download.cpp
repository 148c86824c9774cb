// NodeToLocalXferwork: files of a worker node into a local folder, as one node-to-app stream of
// chunks that the client hands to the chunk writer. The node chooses the paths in its footers,
// so every write is held below the target folder by the real paths, links included. During a
// transfer the chunks go into files beside their targets, which replace the targets only once the
// whole download has arrived.
#include <cerrno>
#include <optional>

#include "velmoracore/support/files/local_files.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/staged_downloads.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "xferwork.hpp"

namespace xferwork {
namespace {

constinit vmr::Import own_module{"velmoracore.xferwork"};

void init(py::handle self, py::handle sockline, py::handle source_path_list, py::handle target_dir_path,
          py::handle on_file_package_transferred, py::handle source_path_to_cut, py::handle skip_unmodified_files) {
  xferwork_init(self, source_path_list, target_dir_path, on_file_package_transferred, source_path_to_cut,
                skip_unmodified_files);
  self.attr("sockline") = sockline;
}

// The staged files of the running transfer (no such attribute outside one: a chunk is then
// written in place).
constexpr const char* kStaged = "_staged_downloads";

py::list convert(py::handle self) {
  return map_source_paths(self, "_generate_path_for_local", MapArgs::local_keywords, false);
}

void load_source(py::handle self) {
  self.attr("source_file_status_list") =
      own_module.get().attr("NodeFileStatusLoader")(self.attr("sockline")).attr("load")(self.attr("source_path_list"));
}

void load_target(py::handle self) {
  self.attr("target_file_status_list") =
      own_module.get().attr("DiskioStatusLoader")().attr("load")(self.attr("target_path_list"));
}

// One chunk (or an empty file) at its local path, below the target folder only; `staged` None
// writes in place.
void write_local(py::handle self, py::handle staged, py::handle node_path, const char* data, Py_ssize_t size,
                 bool append, py::handle epoch) {
  py::object folder = self.attr("target_dir_path");
  py::object local = self.attr("_generate_path_for_local")(node_path, py::arg("client_path") = folder,
                                                           py::arg("node_path_to_cut") = self.attr("source_path_to_cut"));
  std::optional<timespec> when;
  if (vmr::compares(epoch, py::int_(0), Py_GT)) {
    double t = PyFloat_AsDouble(epoch.ptr());
    if (t == -1.0 && PyErr_Occurred()) vmr::rethrow();
    if (!(t < 9.2e18)) vmr::raise(PyExc_OverflowError, "timestamp out of range for platform time_t");
    when = vmr::files::to_timespec(t);
  }
  const std::string folder_fs = fs_form(folder.is_none() ? py::str("") : py::str(folder)), file_fs = fs_form(local);
  const vmr::ChunkWrite outcome = vmr::write_download_chunk(staged, node_path, folder_fs, file_fs, data,
                                                            static_cast<size_t>(size), append, when,
                                                            when ? epoch : py::none());
  if (outcome.refused)
    vmr::raise(PyExc_PermissionError, "Refused to write outside the target folder %R: %R", folder.ptr(), local.ptr());
  if (outcome.error) raise_os_error(outcome.error, local);
  if (debug_enabled(self)) debug(self, py::str("Saved file ") + py::str(local) + py::str(" file op: ") + py::str(append ? "ab" : "wb"));
}

void receive_chunk(py::handle self, py::handle file_data, py::handle, py::handle footer_dict) {
  py::object keys = py::reinterpret_borrow<py::object>(footer_keys.get());
  py::object k_path = keys.attr("NODE_PATH");
  // Checked whatever the -O switch: the footer decides where bytes are written.
  if (footer_dict.is_none() || !vmr::truthy(footer_dict) || !vmr::contains(footer_dict, k_path))
    vmr::raise_none(PyExc_AssertionError);
  py::object footer = py::reinterpret_borrow<py::object>(footer_dict);
  py::object k_chunk = keys.attr("FILE_CHUNK"), k_epoch = keys.attr("FILE_MODIFIED_EPOCH");
  const bool append = vmr::contains(footer, k_chunk) && vmr::get_item(footer, k_chunk).ptr() == Py_True;
  py::object epoch = vmr::contains(footer, k_epoch) ? vmr::get_item(footer, k_epoch) : py::object(py::int_(-1));
  py::object node_path = vmr::get_item(footer, k_path);
  vmr::check_text_arg(node_path, "node_path");
  py::object data = py::reinterpret_borrow<py::object>(file_data);
  if (PyUnicode_Check(data.ptr())) data = data.attr("encode")("utf-8");
  Py_buffer view;
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) vmr::rethrow();
  struct Release {
    Py_buffer* b;
    ~Release() { PyBuffer_Release(b); }
  } release{&view};
  write_local(self, vmr::attr_or(self, kStaged, py::none()), node_path, static_cast<const char*>(view.buf), view.len,
              append, epoch);
  send_file_transfer_info(self, node_path, py::int_(view.len));
}

void transfer(py::handle self) {
  const py::str k_path("file_path");
  py::list sources = status_list(self, "source_file_status_list");
  refuse_missing_sources(sources);
  py::list expected;  // the entries the stream must bring
  py::object download_list;
  if (!vmr::truthy(self.attr("skip_unmodified_files"))) {
    download_list = self.attr("source_path_list");
    expected = sources;
  } else {
    TargetIndex index(self.attr("target_file_status_list"));
    py::object mapping = self.attr("_generate_path_for_local");
    const bool own_mapping = uses_own(self, "Xferwork", "_generate_path_for_local");
    py::object folder = self.attr("target_dir_path"), cut = self.attr("source_path_to_cut");
    py::list wanted;
    for (py::handle entry : sources) {
      py::object record = py::reinterpret_borrow<py::object>(entry);
      py::object node_path = record.attr(k_path);
      py::object local = own_mapping ? py::object(path_for_local(node_path, folder, cut))
                                     : mapping(py::arg("node_path") = node_path, py::arg("client_path") = folder,
                                               py::arg("node_path_to_cut") = cut);
      if (index.unchanged(record, local)) continue;
      wanted.append(node_path);
      expected.append(record);
    }
    download_list = wanted;
  }
  if (download_list.is_none() || !vmr::truthy(download_list)) {
    debug(self, py::str("Have no files to download"));
    return;
  }
  py::object request =
      msgdefs("DownloadFilesRequest")(py::arg("node_path_list") = download_list, py::arg("recursive") = true);
  py::object sockline = self.attr("sockline");
  sockline.attr("multi_part_node_to_app_receive_handler") = self.attr("_api_download_files_request_handler");
  // Fewer bytes than listed is a stream cut short, unless the node sent the file with a later time
  // than listed (it changed, shorter, since); more is a file that grew since its listing, all of it
  // come. A failed or cut transfer leaves the local files as they were.
  py::set arrived = vmr::run_staged_download(
      self, kStaged, expected, [&] { return py::object(sockline.attr("api_start_multipart_node_to_app")(request)); });
  for (py::handle entry : expected) {
    py::object record = py::reinterpret_borrow<py::object>(entry);
    py::object node_path = record.attr(k_path);
    // An empty file travels in no chunk: it is made here, with the node's time, unless the stream
    // brought content for it after all.
    if (vmr::equal(record.attr("file_size"), py::int_(0)) && !arrived.contains(node_path))
      write_local(self, py::none(), node_path, "", 0, false, record.attr("file_epoch"));
  }
}

}  // namespace

void add_download(vmr::ModuleContext& ctx) {
  using vmr::Check;
  const vmr::Param kSelf{"self"};
  vmr::ClassBuilder(ctx, "NodeToLocalXferwork", py::make_tuple(ctx.module().attr("Xferwork")))
      .doc("Downloads files of a worker node into a local folder.")
      .method({"__init__",
               handler_params({{"sockline", "WebSocketClient"}}),
               nullptr, vmr::typed<init>(), "The base's fields, then the client of the source node's worker."})
      .method({"convert_source_paths_to_target_paths", {kSelf}, "List[str]", vmr::typed<convert>(),
               "Each node path placed below the local folder."})
      .method({"load_source_file_status", {kSelf}, nullptr, vmr::typed<load_source>(), "Lists the node's files."})
      .method({"load_target_file_status", {kSelf}, nullptr, vmr::typed<load_target>(), "Lists the local targets."})
      .method({"transfer", {kSelf}, nullptr, vmr::typed<transfer>(),
               "Requests the changed node files (or all paths without skipping) and writes the chunks as they "
               "come; SystemError when the node reports failure or the stream leaves a file short."})
      .method({"_api_download_files_request_handler",
               {kSelf, {"file_data", "bytes"}, {"_", "Optional[OPResult]"}, {"footer_dict", "Optional[dict]"}}, nullptr,
               vmr::typed<receive_chunk>(),
               "Writes one chunk to the local path of its NODE_PATH (appending a FILE_CHUNK continuation), "
               "sets the node's time and reports the chunk."})
      .build();
}

}  // namespace xferwork
