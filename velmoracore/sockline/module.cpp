// The WebSocketClient class and what the module does when it loads.
#include "sockline.hpp"
#include "velmoracore/support/interop/module.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace sockline {
namespace {

const vmr::Param kSelf{"self"};
const vmr::Param kRequest{"request", "VMRRequest"};
const vmr::Param kReconnect{"reconnect", "bool", "True"};
const vmr::Param kAutoShutdown{"auto_shutdown", "bool", "True"};
const vmr::Param kCompress{"compress", "bool", "True"};

vmr::FunctionSpec typed_call(const char* name, const char* returns, vmr::Body body, const char* doc) {
  return {name, {kSelf, kRequest, kReconnect, kAutoShutdown, kCompress}, returns, body, doc};
}

void build_client(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder(ctx, "WebSocketClient")
      .attr("__doc__", py::str("The application's end of the node message protocol: one websocket, opened on demand, "
                               "to one worker process of one worker node."))
      .method({"__init__",
               {kSelf, {"node", "Fleet"}, {"worker_id", "Optional[int]", "None"},
                {"client_timeout_sec", "Optional[int]", "None"}},
               nullptr, vmr::typed<init>(),
               "Sets the client's fields; opens no connection (the first request does)."})
      .method({"reset_multi_part_state", {kSelf}, nullptr, vmr::typed<reset_multi_part_state>(),
               "Clears both stream flags, the receive handler and the download settings together."})
      .method({"connect", {kSelf}, nullptr, vmr::typed<connect>(),
               "Opens a new websocket to the worker (plain or mutual TLS by the node's port, through the "
               "configured proxy unless the address is exempt) and keeps it in `webs`."})
      .method({"disconnect", {kSelf}, nullptr, vmr::typed<disconnect>(),
               "Closes the socket with a normal websocket close, when there is one."})
      .static_method({"_create_response_obj",
                      {{"vmr_response_name", "str", nullptr, vmr::Check::none},
                       {"vmr_response_dict", "dict", nullptr, vmr::Check::none}},
                      "VMRResponse", vmr::typed<create_response_obj>(),
                      "The reply object of the catalogue class named `vmr_response_name` + \"Response\", built "
                      "from the whole reply mapping."})
      .method({"_send_message", {kSelf, {"message"}, {"footer_dict", "Optional[dict]", "None"}, kCompress}, nullptr,
               vmr::typed<send_message>(),
               "Sends one message: the body (LZ4-compressed from 10000 characters or bytes on), then the footer; "
               "text frame for an uncompressed text, binary frame otherwise."})
      .method({"_api_primitive",
               {kSelf, kRequest, kReconnect, kCompress, {"start_multi_part_app_to_node", "bool", "False"},
                {"start_multi_part_node_to_app", "bool", "False"}, {"retry_connecting", "bool", "True"}},
               "Tuple[Any, OPResult]", vmr::typed<api_primitive>(),
               "One exchange: connect when needed (refusals retried), send the request, read the reply (or a "
               "whole node-to-application stream) and return (body, OPResult)."})
      .method(typed_call("api_get_response", "VMRResponse", vmr::typed<api_get_response>(),
                         "The reply object of a request, with the exchange's result in `op_result`; never raises "
                         "for a failed exchange."))
      .method(typed_call("api_get_op_result", "OPResult", vmr::typed<api_get_op_result>(),
                         "The result of a request; the reply body is not read."))
      .method(typed_call("api_get_str", "Tuple[Optional[str], OPResult]", vmr::typed<api_get_str>(),
                         "The reply body as received, with the result."))
      .method(typed_call("api_get_df", "Tuple[Any, OPResult]", vmr::typed<api_get_df>(),
                         "The CSV text of the reply read into a data frame, with the result."))
      .method({"api_start_multipart_app_to_node", {kSelf, kRequest, kReconnect, kCompress}, "OPResult",
               vmr::typed<api_start_multipart_app_to_node>(),
               "Opens an application-to-node stream with `request`; returns the node's answer to the opening."})
      .method({"api_start_multipart_node_to_app", {kSelf, kRequest, kReconnect, kCompress}, "OPResult",
               vmr::typed<api_start_multipart_node_to_app>(),
               "Runs a whole node-to-application stream, each message going to the receive handler; returns "
               "the result of the message that ended it."})
      .method({"api_send_multipart_app_to_node", {kSelf, {"message"}, {"footer_dict", "Optional[dict]", "None"}, kCompress},
               nullptr, vmr::typed<api_send_multipart_app_to_node>(),
               "Sends one part of an open application-to-node stream; reads nothing."})
      .method({"api_stop_multipart_app_to_node", {kSelf}, nullptr, vmr::typed<api_stop_multipart_app_to_node>(),
               "Ends an application-to-node stream and closes the connection."})
      .static_method({"_generate_path_for_node",
                      {{"node_path", "str"}, {"client_path", "str"}, {"client_path_to_cut", "Optional[str]", "None"}},
                      "str", vmr::typed<generate_path_for_node>(),
                      "The node path of a local path under the node folder `node_path`: the cut text taken off "
                      "where it leads, backslashes, colons and double slashes made single slashes."})
      .static_method({"_generate_path_for_local",
                      {{"node_path", "str"}, {"client_path", "str"}, {"node_path_to_cut", "Optional[str]", "None"}},
                      "str", vmr::typed<generate_path_for_local>(),
                      "The local path of a node path under the folder `client_path`: the cut text taken off where "
                      "it leads, then one leading slash, joined with the platform's path join."})
      .method({"api_upload_files",
               {kSelf, {"client_path_list", "List[str]"}, {"node_dir_path", "str"},
                {"client_path_to_cut", "Optional[str]", "None"}, {"recursive", "bool", "False"},
                {"skip_unmodified_files", "bool", "True"}},
               "OPResult", vmr::typed<api_upload_files>(),
               "Sends local files and folders into a node folder over an application-to-node stream (left open "
               "for the caller to stop), leaving out files the node has with the same size and time. The result "
               "counts the files sent and skipped; a warning names files that could not be sent (empty files)."})
      .method({"_send_file_in_chunks",
               {kSelf, {"client_path", "str"}, {"path_for_node", "str"}, {"modified_epoch", "Optional[float]", "None"}},
               nullptr, vmr::typed<send_file_in_chunks>(),
               "Streams one local file in chunks of the configured size, one chunk in memory at a time."})
      .method({"_api_download_files_request_handler", {kSelf, {"file_data", "bytes"}, {"_"}, {"footer_dict", "dict"}},
               nullptr, vmr::typed<download_request_handler>(),
               "Writes one chunk of a download to its local file (appending continuation chunks, applying the "
               "node's file time); refuses any path outside the download folder."})
      .method({"api_download_files",
               {kSelf, {"node_path_list", "List[str]"}, {"client_dir_path", "str", nullptr, vmr::Check::text},
                {"node_path_to_cut", "Optional[str]", "None"}, {"recursive", "bool", "False"},
                {"skip_unmodified_files", "bool", "True"}},
               nullptr, vmr::typed<api_download_files>(),
               "Fetches node files and folders into a local folder over a node-to-application stream, leaving "
               "out files present locally with the same size and time."})
      .method({"refresh_system_stat", {kSelf}, "OPResult", vmr::typed<refresh_system_stat>(),
               "Asks the node for its system statistics and version and stores them on the node record."})
      .build();
}

}  // namespace
}  // namespace sockline

VMR_MODULE(sockline,
           "Websocket client of the node message protocol: connection, compressed and framed messages, "
           "exchanges, typed calls, multi-part streams and node statistics.",
           ctx) {
  // Bound at load, so a missing name fails the import of this module.
  py::module_ msgbase = py::module_::import("velmoracore.msgbase");
  py::module_ msgdefs = py::module_::import("velmoracore.msgdefs");
  for (const char* name : {"VMRRequest", "VMRResponse", "EmptyResponse"}) ctx.bind(name, msgbase.attr(name));
  ctx.bind("FileStatus", msgdefs.attr("FileStatus"));
  ctx.bind("OSHelper", py::module_::import("velmoracore.util").attr("OSHelper"));
  ctx.bind("OPResult", py::module_::import("velmoracore.bedrock").attr("OPResult"));
  ctx.bind("Fleet", py::module_::import("velmoracore.skyspec").attr("Fleet"));
  py::module_ websocket = py::module_::import("websocket");
  websocket.attr("enableTrace")(py::module_::import("velmoracore.bedrock").attr("Bedrock").attr("DEBUG_WEBS"));
  sockline::build_client(ctx);
  ctx.function({"_changed_files",
                {{"records"}, {"others"}, {"to_node", "bool"}, {"target", "str"}, {"path_to_cut", "Optional[str]", "None"}},
                "Tuple[List[str], List[bool]]", vmr::typed<sockline::changed_files>(),
                "The unchanged-file comparison of uploads (`to_node`) and downloads: each record's path mapped to "
                "the other side, and whether it is missing or changed among `others` there."});
}
