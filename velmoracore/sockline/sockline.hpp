// Module velmoracore.sockline: WebSocketClient, the application's end of the node message
// protocol. One client talks to one worker process of one node over a websocket opened on demand.
#pragma once

#include "velmoracore/support/interop/classes.hpp"
#include "velmoracore/support/interop/imports.hpp"

namespace sockline {

// Outside objects, looked up on first use.
extern vmr::Import bedrock_class;
extern vmr::Import op_result_class;
extern vmr::Import api_footer;

// The client object: fields, state reset, connection (client.cpp).
void init(py::handle self, py::handle node, py::handle worker_id, py::handle client_timeout_sec);
void reset_multi_part_state(py::handle self);
void connect(py::handle self);
void disconnect(py::handle self);

// One message out, one exchange (exchange.cpp). A message is prepared (compression, footer,
// frame type) and then sent as one frame; `owned` says the payload was made for this message
// alone, so the frame may be built in its storage.
struct Outgoing {
  py::object payload;
  py::object opcode;
  bool owned;
};
// The "Sending message" debug line (with the message's head when traffic logging is on).
void log_outgoing(py::handle self, py::handle message, Py_ssize_t length);
// Appends the bytes of `data` (bytes, or a text's UTF-8) to a bytearray in place.
void append_to(py::handle array, py::handle data);
// A new bytes object holding the bytes of any object with the buffer interface.
py::object bytes_copy(py::handle data);
Outgoing prepare_message(py::handle self, py::handle message, py::handle footer_dict, bool compress);
void send_frame(py::handle webs, py::handle payload, py::handle opcode, bool owned);
bool frames_built_here(py::handle webs);
void send_message(py::handle self, py::handle message, py::handle footer_dict, bool compress);
py::object api_primitive(py::handle self, py::handle request, bool reconnect, bool compress,
                         bool start_multi_part_app_to_node, bool start_multi_part_node_to_app,
                         bool retry_connecting);

// A text safe to log: PEM blocks and the values of secret-looking keys masked (exchange.cpp).
py::object masked_for_log(py::handle text);

// Typed calls, reply objects, streams and statistics (calls.cpp).
py::object create_response_obj(py::handle name, py::handle reply);
py::object api_get_response(py::handle self, py::handle request, bool reconnect, bool auto_shutdown, bool compress);
py::object api_get_op_result(py::handle self, py::handle request, bool reconnect, bool auto_shutdown, bool compress);
py::object api_get_str(py::handle self, py::handle request, bool reconnect, bool auto_shutdown, bool compress);
py::object api_get_df(py::handle self, py::handle request, bool reconnect, bool auto_shutdown, bool compress);
py::object api_start_multipart_app_to_node(py::handle self, py::handle request, bool reconnect, bool compress);
py::object api_start_multipart_node_to_app(py::handle self, py::handle request, bool reconnect, bool compress);
void api_send_multipart_app_to_node(py::handle self, py::handle message, py::handle footer_dict, bool compress);
void api_stop_multipart_app_to_node(py::handle self);
py::object refresh_system_stat(py::handle self);

// Files to and from a node (files.cpp).
py::str generate_path_for_node(py::handle node_path, py::handle client_path, py::handle client_path_to_cut);
py::str generate_path_for_local(py::handle node_path, py::handle client_path, py::handle node_path_to_cut);
py::object changed_files(py::handle records, py::handle others, bool to_node, py::handle target, py::handle cut);
py::object api_upload_files(py::handle self, py::handle client_path_list, py::handle node_dir_path,
                            py::handle client_path_to_cut, py::handle recursive, bool skip_unmodified_files);
void send_file_in_chunks(py::handle self, py::handle client_path, py::handle path_for_node, py::handle modified_epoch);
void download_request_handler(py::handle self, py::handle file_data, py::handle result, py::handle footer_dict);
void api_download_files(py::handle self, py::handle node_path_list, py::handle client_dir_path,
                        py::handle node_path_to_cut, py::handle recursive, bool skip_unmodified_files);

// Debug and error lines on the client's own logger.
void debug(py::handle self, py::handle text);
bool debug_enabled(py::handle self);
// A debug line built only when the logger would emit it (`line` returns the text).
template <class Line>
void debug_if(py::handle self, Line&& line) {
  if (debug_enabled(self)) debug(self, line());
}

// A footer key of APIFooter (its value is its own name).
py::object footer_key(const char* name);

// A new OPResult reporting success alone.
py::object success_result();

}  // namespace sockline
