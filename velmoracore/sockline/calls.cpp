// Typed request calls (a reply object, a result, a text, a data frame), the reply objects of the
// message catalogue, the stream calls and the node's system statistics.
#include <string>
#include <string_view>

#include "sockline.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace sockline {
namespace {

constinit vmr::Import err_class{"velmoracore.bedrock", "Err"};
constinit vmr::Import empty_response{"velmoracore.msgbase", "EmptyResponse"};
constinit vmr::Import json_loads{"json", "loads"};
constinit vmr::Import string_io{"io", "StringIO"};
constinit vmr::Import read_csv{"pandas", "read_csv"};

enum class Take { response, op_result, text, frame };

struct CallKind {
  Take take;
  const char* phrase;  // between the request's name and the error text of a failure
};

constexpr CallKind kResponse{Take::response, " API to get response. Error: "};
constexpr CallKind kOpResult{Take::op_result, " API to get op_result. Error: "};
constexpr CallKind kText{Take::text, " API to receive string. Error: "};
constexpr CallKind kFrame{Take::frame, " API to receive df. Error: "};

[[noreturn]] void refuse(PyObject* type, const char* text) { vmr::raise(type, "%s", text); }

bool empty_body(py::handle body) { return body.is_none() || !vmr::truthy(body); }

// The name of the reply a request is answered with: the request's name without "Request".
py::str answer_name(py::handle request) {
  std::string asked = py::str(request.attr("name"));
  constexpr std::string_view kSuffix = "Request";
  if (asked.size() >= kSuffix.size() && asked.compare(asked.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
    asked.resize(asked.size() - kSuffix.size());
  return py::str(asked);
}

bool answers(py::handle request, py::handle resp_name) { return vmr::equal(resp_name, answer_name(request)); }

// Whether the catalogue's reply to `request` has fields, so that an empty body cannot be it. A
// request the catalogue has no reply class for may be answered with nothing.
bool answer_has_fields(py::handle request) {
  py::object catalogue = vmr::import_module("velmoracore.msgdefs");
  py::object reply_class = vmr::attr_or(catalogue, py::str(answer_name(request) + py::str("Response")), py::none());
  if (reply_class.is_none()) return false;
  py::object fields = vmr::attr_or(reply_class, "FIELDS", py::none());
  return !fields.is_none() && vmr::truthy(fields);
}

// The reply object named by a JSON body's envelope, or an empty object when the body is no envelope.
py::object envelope_name(py::handle body) {
  py::object parsed = json_loads.get()(body);
  if (!PyDict_Check(parsed.ptr())) return py::object();
  py::object meta = parsed.attr("get")("meta");
  if (!PyDict_Check(meta.ptr())) return py::object();
  py::dict envelope = py::reinterpret_borrow<py::dict>(meta);
  if (!vmr::equal(envelope.attr("get")("meta_type"), py::str("Response"))) return py::object();
  return envelope.attr("get")("meta_name");
}

// A reply object where data was asked for (the answer to another request) is no data: its JSON
// would be read as a CSV header. Only a body that opens as a JSON object is parsed to see.
void refuse_reply_object(py::handle body) {
  if (!PyUnicode_Check(body.ptr())) return;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(body.ptr());
  Py_ssize_t start = 0;
  while (start < n && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(body.ptr(), start))) ++start;
  if (start == n || PyUnicode_READ_CHAR(body.ptr(), start) != '{') return;
  py::object name;
  try {
    name = envelope_name(body);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;  // not JSON: a CSV text
    return;
  }
  if (name && PyUnicode_Check(name.ptr()))
    vmr::raise(PyExc_ValueError, "The Worker Node answered with a %UResponse, not data", name.ptr());
}

py::object reply_object(py::handle self, py::handle request, py::handle body, py::handle outcome) {
  if (empty_body(body)) {
    // A success without the reply's content would hand the caller an object without its fields.
    if (vmr::truthy(outcome.attr("success")) && answer_has_fields(request))
      vmr::raise(PyExc_ValueError, "The Worker Node answered with an empty body, not a reply to %S",
                 request.attr("name").ptr());
    return empty_response.get()(py::arg("op_result") = outcome);
  }
  if (!PyUnicode_Check(body.ptr())) refuse(PyExc_TypeError, "Expecting none or a string response object");
  py::object response_dict = json_loads.get()(body);
  py::object meta = vmr::get_item(response_dict, py::str("meta"));
  if (!vmr::equal(vmr::get_item(meta, py::str("meta_type")), py::str("Response")))
    refuse(PyExc_ValueError, "Did not receive an VMR response json");
  py::object resp_name = vmr::get_item(meta, py::str("meta_name"));
  if (!vmr::truthy(resp_name)) refuse(PyExc_ValueError, "Could not locate Response name");
  vmr::check_text_arg(resp_name, "vmr_response_name");
  // A reply to another request (a late answer on a reused connection, or a node that mixed
  // replies up) is no answer to this one.
  if (!answers(request, resp_name))
    vmr::raise(PyExc_ValueError, "The Worker Node answered with a %UResponse, not a reply to %S", resp_name.ptr(),
               request.attr("name").ptr());
  py::object reply = create_response_obj(resp_name, response_dict);
  debug(self, py::str("Returning ") + py::str(py::type::handle_of(reply).attr("__name__")));
  reply.attr("op_result") = outcome;
  return reply;
}

py::object failure_result(py::handle request, const char* phrase, py::error_already_set& e) {
  // A request without a name fails here, and that failure reaches the caller.
  py::str name = py::str(request.attr("name"));
  py::str msg = py::str("Could not run ") + name + py::str(phrase) + py::str(e.value());
  py::object details = err_class.get().attr("get_ex_details")(e.value());
  return op_result_class.get()(py::arg("error") = true, py::arg("msg") = msg, py::arg("details") = details);
}

py::object typed_call(py::handle self, py::handle request, bool reconnect, bool auto_shutdown, bool compress,
                      const CallKind& kind) {
  py::object result = vmr::guard_exception(
      [&]() -> py::object {
        py::tuple pair = api_primitive(self, request, reconnect, compress, false, false, true);
        py::object body = pair[0], outcome = pair[1];
        switch (kind.take) {
          case Take::response:
            return reply_object(self, request, body, outcome);
          case Take::op_result:
            return outcome;
          case Take::text:
            return py::make_tuple(body, outcome);
          case Take::frame:
            if (empty_body(body)) return py::make_tuple(py::none(), outcome);
            if (!PyUnicode_Check(body.ptr())) refuse(PyExc_TypeError, "Expecting none, or a csv string response object");
            refuse_reply_object(body);
            return py::make_tuple(read_csv.get()(string_io.get()(body)), outcome);
        }
        return py::none();
      },
      [&](py::error_already_set& e) -> py::object {
        py::object failure = failure_result(request, kind.phrase, e);
        switch (kind.take) {
          case Take::response:
            return empty_response.get()(py::arg("op_result") = failure);
          case Take::op_result:
            return failure;
          default:
            return py::make_tuple(py::none(), failure);
        }
      });
  if (auto_shutdown) disconnect(self);
  return result;
}

}  // namespace

py::object create_response_obj(py::handle name, py::handle reply) {
  vmr::check_text_arg(name, "vmr_response_name");
  vmr::check_dict_arg(reply, "vmr_response_dict");
  if (name.is_none()) refuse(PyExc_TypeError, "unsupported operand type(s) for +: 'NoneType' and 'str'");
  // Resolved at every call: the catalogue is the node protocol's, not ours to cache.
  py::object catalogue = vmr::import_module("velmoracore.msgdefs");
  py::object reply_class = vmr::get_field(catalogue, py::str(py::str(name) + py::str("Response")).cast<std::string>().c_str());
  return reply_class.attr("from_dict")(reply);
}

py::object api_get_response(py::handle self, py::handle request, bool reconnect, bool auto_shutdown, bool compress) {
  return typed_call(self, request, reconnect, auto_shutdown, compress, kResponse);
}
py::object api_get_op_result(py::handle self, py::handle request, bool reconnect, bool auto_shutdown, bool compress) {
  return typed_call(self, request, reconnect, auto_shutdown, compress, kOpResult);
}
py::object api_get_str(py::handle self, py::handle request, bool reconnect, bool auto_shutdown, bool compress) {
  return typed_call(self, request, reconnect, auto_shutdown, compress, kText);
}
py::object api_get_df(py::handle self, py::handle request, bool reconnect, bool auto_shutdown, bool compress) {
  return typed_call(self, request, reconnect, auto_shutdown, compress, kFrame);
}

py::object api_start_multipart_app_to_node(py::handle self, py::handle request, bool reconnect, bool compress) {
  py::tuple pair = api_primitive(self, request, reconnect, compress, true, false, true);
  return pair[1];
}

py::object api_start_multipart_node_to_app(py::handle self, py::handle request, bool reconnect, bool compress) {
  py::tuple pair = api_primitive(self, request, reconnect, compress, false, true, true);
  return pair[1];
}

void api_send_multipart_app_to_node(py::handle self, py::handle message, py::handle footer_dict, bool compress) {
  send_message(self, message, footer_dict, compress);
}

void api_stop_multipart_app_to_node(py::handle self) {
  py::dict footer;
  footer[footer_key("STOP_MULTI_PART_APP_TO_NODE")] = py::bool_(true);
  send_message(self, footer_key("NO_BODY"), footer, true);
  disconnect(self);
}

py::object refresh_system_stat(py::handle self) {
  py::object catalogue = vmr::import_module("velmoracore.msgdefs");
  py::object reply = api_get_response(self, catalogue.attr("GetSystemStatRequest")(), true, true, true);
  py::object op_result = reply.attr("op_result");
  py::object node = self.attr("node");
  if (vmr::truthy(op_result.attr("success"))) {
    int is_stat = PyObject_IsInstance(reply.ptr(), catalogue.attr("GetSystemStatResponse").ptr());
    if (is_stat < 0) vmr::rethrow();
    if (is_stat) {
      py::object stat = reply.attr("system_stat");
      node.attr("system_stat") = stat;
      node.attr("version") = reply.attr("node_version");
      debug(self, py::str("Refreshed Worker Node system stat. Worker Node : ") + py::str(node.attr("name")) +
                      py::str(" system_stat : ") + py::str(stat));
    }
  } else {
    node.attr("system_stat") = py::none();
  }
  return op_result;
}

}  // namespace sockline
