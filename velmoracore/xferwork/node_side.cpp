// Transfers a worker node carries out by itself on one request: a copy into another of its own
// folders (NodeToSameNodeXferwork) and an upload of its files to S3 (NodeToCloudXferwork).
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "xferwork.hpp"

namespace xferwork {
namespace {

// The loaders are read from this module at each call, so a loader class replaced on the module
// takes effect at the next listing.
constinit vmr::Import own_module{"velmoracore.xferwork"};

// Shared by both constructors. conf_field is the attribute that receives conn_conf: the copy names
// its source side with it, the upload its target side.
void init(py::handle self, py::handle sockline, py::handle conn_conf, py::handle source_path_list,
          py::handle target_dir_path, py::handle on_file_package_transferred, py::handle source_path_to_cut,
          py::handle skip_unmodified_files, const char* conf_field) {
  xferwork_init(self, source_path_list, target_dir_path, on_file_package_transferred, source_path_to_cut,
                skip_unmodified_files);
  self.attr("sockline") = sockline;
  // load_bucket_target() and upload() read this attribute back as target_conn_conf, so the literal
  // passed by init_upload() must stay in step with them.
  self.attr(conf_field) = conn_conf;
}

void init_copy(py::handle self, py::handle sockline, py::handle source_conn_conf, py::handle source_path_list,
               py::handle target_dir_path, py::handle on_file_package_transferred, py::handle source_path_to_cut,
               py::handle skip_unmodified_files) {
  init(self, sockline, source_conn_conf, source_path_list, target_dir_path, on_file_package_transferred,
       source_path_to_cut, skip_unmodified_files, "source_conn_conf");
}

void init_upload(py::handle self, py::handle sockline, py::handle target_conn_conf, py::handle source_path_list,
                 py::handle target_dir_path, py::handle on_file_package_transferred, py::handle source_path_to_cut,
                 py::handle skip_unmodified_files) {
  init(self, sockline, target_conn_conf, source_path_list, target_dir_path, on_file_package_transferred,
       source_path_to_cut, skip_unmodified_files, "target_conn_conf");
}

// Goes straight to node_side_join(), which removes the cut text wherever it occurs, whereas
// path_for_key() and path_for_upload() remove the first occurrence only.
py::list convert(py::handle self) { return node_side_join(self); }

// The sources lie on the node, so they are listed through its client. run() reads the list stored
// here, which makes this a step to take before transfer.
void load_source(py::handle self) {
  self.attr("source_file_status_list") =
      own_module.get().attr("NodeFileStatusLoader")(self.attr("sockline")).attr("load")(self.attr("source_path_list"));
}
// Needs target_path_list to be set already; the targets are on the same node as the sources, hence
// the same loader and client.
void load_node_target(py::handle self) {
  self.attr("target_file_status_list") =
      own_module.get().attr("NodeFileStatusLoader")(self.attr("sockline")).attr("load")(self.attr("target_path_list"));
}
// The bucket loader takes the client as well as the bucket's configuration, because the keys are
// listed through the node.
void load_bucket_target(py::handle self) {
  self.attr("target_file_status_list") = own_module.get()
                                             .attr("CloudFileStatusLoader")(self.attr("sockline"), self.attr("target_conn_conf"))
                                             .attr("load")(self.attr("target_path_list"));
}

// The course common to both transfers: check the sources, make one exchange with the node, then
// report progress. failure is the sentence put before the node's own message in the SystemError.
void run(py::handle self, py::object request, const char* failure) {
  py::list sources = status_list(self, "source_file_status_list");
  // Comes before the exchange, so a source list refused here causes no work on the node.
  refuse_missing_sources(sources);
  // The whole job is this one call. Its result carries the outcome in success and msg, and no
  // progress reaches this code while the node is working.
  py::object result = self.attr("sockline").attr("api_get_op_result")(request, py::arg("reconnect") = true,
                                                                        py::arg("auto_shutdown") = false);
  py::object success = result.attr("success");
  py::object msg = result.attr("msg");
  debug(self, py::str("Success : ") + py::str(success) + py::str(" \n Msg : ") + py::str(msg));
  // A failure the node reports is the transfer's failure: nothing was moved that can be counted.
  if (!vmr::truthy(success)) vmr::raise(PyExc_SystemError, "%s %S", failure, msg.ptr());
  // Reports follow only after success, one per source entry. The sizes come from the listing
  // loaded earlier, not from the node's reply, so a file that changed since then is reported with
  // its listed size.
  for (py::handle entry : sources) {
    py::object record = py::reinterpret_borrow<py::object>(entry);
    send_file_transfer_info(self, record.attr("file_path"), record.attr("file_size"));
  }
}

// Sends the folder and the cut text rather than the paths made by convert(), so the node works out
// the targets itself. A change to the mapping in node_side_join() does not change what this
// request asks for.
void copy(py::handle self) {
  py::object request = msgdefs("CopyFilesRequest")(py::arg("source_path_list") = self.attr("source_path_list"),
                                                   py::arg("target_dir_path") = self.attr("target_dir_path"),
                                                   py::arg("source_path_to_cut") = self.attr("source_path_to_cut"));
  run(self, request, "Could not copy files on the worker node.");
}

// Like copy(), but the request also carries the bucket's configuration, since the node itself does
// the writing to S3.
void upload(py::handle self) {
  py::object request = msgdefs("UploadNodeFilesToCloudRequest")(
      py::arg("conn_conf") = self.attr("target_conn_conf"), py::arg("source_path_list") = self.attr("source_path_list"),
      py::arg("target_dir_path") = self.attr("target_dir_path"),
      py::arg("source_path_to_cut") = self.attr("source_path_to_cut"));
  run(self, request, "Could not upload files from the worker node to S3.");
}

}  // namespace

void add_node_side(vmr::ModuleContext& ctx) {
  using vmr::Check;
  const vmr::Param kSelf{"self"};
  // Puts the client first and the configuration second, the order in which init_copy() and
  // init_upload() take them; handler_params() is given just these two, as the rest is common to
  // the handlers.
  auto params = [&](const char* conf_name, const char* conf_annotation) {
    return handler_params({{"sockline", "WebSocketClient"},
                                   {conf_name, conf_annotation}});
  };
  // Read from the module, so add_base() must have run before.
  py::object base = ctx.module().attr("Xferwork");
  vmr::ClassBuilder(ctx, "NodeToSameNodeXferwork", py::make_tuple(base))
      .doc("Asks a worker node to copy some of its files into another of its folders.")
      .method({"__init__", params("source_conn_conf", "NodeFileConnConf"), nullptr, vmr::typed<init_copy>(),
               "The base's fields, the node's worker client and the source configuration."})
      .method({"convert_source_paths_to_target_paths", {kSelf}, "List[str]", vmr::typed<convert>(),
               "Each source path, the cut text out, below the target folder."})
      .method({"load_source_file_status", {kSelf}, nullptr, vmr::typed<load_source>(), "Lists the node's sources."})
      .method({"load_target_file_status", {kSelf}, nullptr, vmr::typed<load_node_target>(), "Lists the node's targets."})
      .method({"transfer", {kSelf}, nullptr, vmr::typed<copy>(),
               "One copy request; SystemError when the node reports failure, else one report per source file."})
      .build();
  // Shares the path conversion and the source listing with the class above; the constructor, the
  // target listing and the transfer differ.
  vmr::ClassBuilder(ctx, "NodeToCloudXferwork", py::make_tuple(base))
      .doc("Asks a worker node to upload some of its files to an S3 bucket.")
      .method({"__init__", params("target_conn_conf", "ConnConf"), nullptr, vmr::typed<init_upload>(),
               "The base's fields, the node's worker client and the target bucket's configuration."})
      .method({"convert_source_paths_to_target_paths", {kSelf}, "List[str]", vmr::typed<convert>(),
               "Each source path, the cut text out, below the target prefix."})
      .method({"load_source_file_status", {kSelf}, nullptr, vmr::typed<load_source>(), "Lists the node's sources."})
      .method({"load_target_file_status", {kSelf}, nullptr, vmr::typed<load_bucket_target>(),
               "Lists the target keys, through the node."})
      .method({"transfer", {kSelf}, nullptr, vmr::typed<upload>(),
               "One upload request; SystemError when the node reports failure, else one report per source file."})
      .build();
}

}  // namespace xferwork
