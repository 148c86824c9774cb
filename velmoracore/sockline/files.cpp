// Files to and from a node: the path mappings, the unchanged-file comparison, the upload with its
// chunk loop, and the download with its chunk writer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sockline.hpp"
#include "velmoracore/support/files/local_files.hpp"
#include "velmoracore/support/interop/files.hpp"
#include "velmoracore/support/interop/texts.hpp"
#include "velmoracore/support/interop/cpython.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/staged_downloads.hpp"

namespace sockline {
namespace {

using vmr::fs_form;
using vmr::raise_os_error;
using vmr::text;
using vmr::utf8;
using vmr::files::Fd;
using vmr::files::read_full;

constinit vmr::Import diskio_class{"velmoracore.diskio", "Diskio"};
constinit vmr::Import nt_join{"ntpath", "join"};
constinit vmr::Import lz4_compressor{"lz4.frame", "LZ4FrameCompressor"};
constinit vmr::Import binary_opcode{"websocket", "ABNF.OPCODE_BINARY"};

constexpr Py_ssize_t kPiece = 1 << 18;  // read and compressed at a time inside one chunk
constexpr double kSameTime = 0.0001;  // seconds within which two modification times count as one

// ---- texts ------------------------------------------------------------------------------------

// A path parameter must be a text; None included, anything else is refused naming it.
void require_text(py::handle value, const char* name) {
  if (PyUnicode_Check(value.ptr())) return;
  vmr::raise(PyExc_TypeError, "Argument '%s' has incorrect type (expected str, got %s)", name,
             Py_TYPE(value.ptr())->tp_name);
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The cut text comes off only where it leads the path and ends at a folder boundary; a cut
// found in the middle of a path (or of a name) stays, so no two different paths lose different
// parts and land on one target.
bool cut_leads(std::string_view path, std::string_view cut) {
  return !cut.empty() && path.substr(0, cut.size()) == cut &&
         (path.size() == cut.size() || is_separator(cut.back()) || is_separator(path[cut.size()]));
}

std::string without_leading_cut(const std::string& path, py::handle cut) {
  if (cut.is_none()) return path;
  std::string c = utf8(cut);
  return cut_leads(path, c) ? path.substr(c.size()) : path;
}

// One left-to-right pass over non-overlapping occurrences, as str.replace does.
std::string replaced(const std::string& s, const char* from, char to) {
  const size_t n = std::strlen(from);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s.compare(i, n, from) == 0) {
      out.push_back(to);
      i += n;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

// The node path's slashes: every backslash, then every colon made "/", then every "//" made
// "/" in one left-to-right pass over non-overlapping pairs (so "///" gives "//"), as three
// str.replace calls in a row would, written in a single pass.
class NodeSlashes {
 public:
  explicit NodeSlashes(std::string& out) : out_(out) {}
  void put(std::string_view text) {
    for (char c : text) put(c);
  }
  void put(char c) {
    if (c == '\\' || c == ':') c = '/';
    if (c == '/') {
      if (pending_) out_.push_back('/');
      pending_ = !pending_;
      return;
    }
    finish();
    out_.push_back(c);
  }
  void finish() {
    if (pending_) out_.push_back('/');
    pending_ = false;
  }

 private:
  std::string& out_;
  bool pending_ = false;  // a "/" waiting for its pair
};

std::string_view utf8_view(py::handle text, std::string& spare) {
  Py_ssize_t n = 0;
  if (const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n)) return {p, static_cast<size_t>(n)};
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) vmr::rethrow();
  PyErr_Clear();  // lone surrogates: the slower form below keeps them
  spare = utf8(text);
  return spare;
}

std::string path_for_node(py::handle node_path, py::handle client_path, py::handle cut) {
  require_text(node_path, "node_path");
  require_text(client_path, "client_path");
  vmr::check_text_arg(cut, "client_path_to_cut");
  std::string spare_path, spare_cut, spare_node;
  std::string_view path = utf8_view(client_path, spare_path);
  if (!cut.is_none()) {
    std::string_view c = utf8_view(cut, spare_cut);
    if (cut_leads(path, c)) path.remove_prefix(c.size());
  }
  std::string rest;
  rest.reserve(path.size() + 1);
  NodeSlashes first(rest);
  first.put(path);
  first.finish();
  std::string_view node = utf8_view(node_path, spare_node);
  std::string out;
  out.reserve(node.size() + rest.size() + 1);
  NodeSlashes joined(out);
  joined.put(node);
  if (rest.empty() || rest[0] != '/') joined.put('/');
  joined.put(rest);
  joined.finish();
  return out;
}

bool on_windows() {
  // Looked up at each call: the answer is the platform's, and tests stand in for another one.
  return vmr::truthy(vmr::live_attr("velmoracore.util", "OSHelper").attr("is_windows")());
}

py::str path_for_local(py::handle node_path, py::handle client_path, py::handle cut) {
  require_text(node_path, "node_path");
  require_text(client_path, "client_path");
  vmr::check_text_arg(cut, "node_path_to_cut");
  std::string rest = without_leading_cut(utf8(node_path), cut);
  if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  if (on_windows()) return py::str(nt_join.get()(client_path, text(replaced(rest, "/", '\\'))));
  if (!rest.empty() && rest[0] == '/') return text(rest);
  std::string base = utf8(client_path);
  if (!base.empty() && base.back() != '/') base.push_back('/');
  return text(base + rest);
}

// ---- the unchanged-file comparison ------------------------------------------------------------

double as_real(py::handle value) {
  double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) vmr::rethrow();
  return d;
}

struct Mapping {
  bool to_node;  // local paths onto the node, or node paths into a local folder
  py::object target;
  py::object cut;

  py::str map(py::handle path) const {
    if (to_node) return text(path_for_node(target, path, cut));
    return path_for_local(path, target, cut);
  }
};

struct Comparison {
  py::list mapped;          // each record's path mapped to the other side
  std::vector<char> moved;  // 1: missing or changed on the other side (to be sent or fetched)
};

// Each record against the other side's records, indexed by path (the first record of a path
// decides): unchanged when the sizes are equal and the times closer than 0.0001 s.
Comparison compare(py::handle records, py::handle others, const Mapping& mapping) {
  py::dict index;
  if (!others.is_none()) {
    for (py::handle other : others) {
      py::object key = other.attr("file_path");
      if (!PyDict_SetDefault(index.ptr(), key.ptr(), other.ptr())) vmr::rethrow();
    }
  }
  Comparison out;
  py::str k_path("file_path"), k_size("file_size"), k_epoch("file_epoch");
  for (py::handle record : records) {
    py::object held = py::reinterpret_borrow<py::object>(record);
    py::str mapped = mapping.map(held.attr(k_path));
    out.mapped.append(mapped);
    char moved = 1;
    if (PyDict_GET_SIZE(index.ptr()) > 0) {
      PyObject* found = PyDict_GetItemWithError(index.ptr(), mapped.ptr());
      if (!found && PyErr_Occurred()) vmr::rethrow();
      if (found) {
        py::object other = py::reinterpret_borrow<py::object>(found);
        if (vmr::equal(other.attr(k_size), held.attr(k_size)) &&
            std::fabs(as_real(held.attr(k_epoch)) - as_real(other.attr(k_epoch))) < kSameTime)
          moved = 0;
      }
    }
    out.moved.push_back(moved);
  }
  return out;
}

py::list listing(py::handle paths, py::handle recursive, const Mapping* mapping) {
  py::object get_status = diskio_class.get().attr("get_file_status");
  py::list out;
  for (py::handle path : paths) {
    py::object p = mapping ? py::object(mapping->map(path)) : py::reinterpret_borrow<py::object>(path);
    py::object found = get_status(p, recursive);
    out.attr("extend")(found);
  }
  return out;
}

py::object catalogue(const char* name) { return vmr::import_module("velmoracore.msgdefs").attr(name); }

// The node's status list of `node_paths`. A transfer that went on without it would resend or
// skip files on a guess, so a failed request (the node's error, a reply of another kind, a reply
// without its list) ends the transfer: SystemError, `failure` followed by what went wrong.
py::object node_status_list(py::handle self, py::handle node_paths, py::handle recursive, const char* failure) {
  py::object request = catalogue("GetFileStatusRequest")(py::arg("node_path_list") = node_paths,
                                                         py::arg("recursive") = recursive);
  py::object reply = api_get_response(self, request, true, false, true);
  py::object result = reply.attr("op_result");
  py::object listed = vmr::attr_or(reply, "file_status_list", py::none());
  if (vmr::truthy(result.attr("success")) && !listed.is_none()) return listed;
  disconnect(self);  // nothing follows on the connection the request left open
  if (!vmr::truthy(result.attr("success"))) vmr::raise(PyExc_SystemError, "%s%S", failure, result.attr("msg").ptr());
  vmr::raise(PyExc_SystemError, "%sThe node's file status reply holds no file list", failure);
}

// ---- files ------------------------------------------------------------------------------------

Py_ssize_t chunk_bytes(py::handle self) { return vmr::upload_chunk_bytes(self.attr("basecfg")); }

struct Piece {
  Py_ssize_t got;  // bytes read into the message
  bool at_end;     // the file ended within it
};

// One chunk message compressed while it is read: pieces of the file go through one LZ4 frame
// compressor into the message buffer, which then takes the footer in place and is masked where
// it lies, so the compressed chunk is the only chunk-sized buffer there is. Returns 0 bytes at
// the end of the file (nothing sent); a chunk that turns out shorter than the compression
// threshold is sent as it is, as any short message.
Piece stream_compressed_chunk(py::handle self, int fd, Py_ssize_t want, Py_ssize_t threshold, py::dict footer,
                              py::handle client_path, py::handle sending_line) {
  py::object compressor = lz4_compressor.get()();
  py::object message = py::reinterpret_steal<py::object>(PyByteArray_FromStringAndSize(nullptr, 0));
  if (!message) vmr::rethrow();
  append_to(message, compressor.attr("begin")());
  PyObject* raw = PyBytes_FromStringAndSize(nullptr, std::min(kPiece, want));
  if (!raw) vmr::rethrow();
  py::object piece = py::reinterpret_steal<py::object>(raw);
  char* buffer = PyBytes_AS_STRING(raw);
  py::object view = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(raw));
  if (!view) vmr::rethrow();
  py::object head;  // the message's first bytes, for the traffic log
  Piece out{0, false};
  while (out.got < want) {
    const Py_ssize_t ask = std::min(kPiece, want - out.got);
    Py_ssize_t got = vmr::without_lock([&] { return read_full(fd, buffer, ask); });
    if (got < 0) raise_os_error(errno, client_path);
    if (got < ask) out.at_end = true;
    if (got == 0) break;
    py::object part = view[py::slice(py::int_(0), py::int_(got), py::none())];
    if (out.got == 0) {
      if (!sending_line.is_none()) debug(self, sending_line);
      if (got < threshold && out.at_end) {  // the file shrank since it was listed: a short message
        out.got = got;
        Outgoing small = prepare_message(self, bytes_copy(part), footer, true);
        send_frame(self.attr("webs"), small.payload, small.opcode, small.owned);
        return out;
      }
      if (vmr::compares(self.attr("log_websocket_traffic_kb"), py::int_(0), Py_GT)) head = bytes_copy(part);
    }
    append_to(message, compressor.attr("compress")(part));
    out.got += got;
    if (out.at_end) break;
  }
  if (out.got == 0) return out;
  append_to(message, compressor.attr("flush")());
  log_outgoing(self, head ? head : py::object(py::bytes()), out.got);
  footer[footer_key("COMPRESSION")] = py::str("lz4");
  debug_if(self, [&] {
    return py::str("Compressed to ") + py::str(py::int_(PyByteArray_GET_SIZE(message.ptr()))) + py::str(" bytes");
  });
  py::object footer_text = api_footer.get().attr("generate")(footer);
  debug_if(self, [&] { return py::str("Appending footer: ") + py::str(footer_text); });
  append_to(message, footer_text);
  send_frame(self.attr("webs"), message, binary_opcode.get(), true);
  return out;
}

// Streams one file over the open application-to-node stream, one chunk in memory at a time.
// Returns how many chunks went out.
long send_chunks(py::handle self, py::handle client_path, py::handle node_path, py::handle modified_epoch) {
  std::string fs_path = fs_form(client_path);
  int opened = vmr::without_lock([&] { return ::open(fs_path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (opened < 0) raise_os_error(errno, client_path);
  Fd fd(opened);
  struct stat st {};
  bool sized = vmr::without_lock([&] { return ::fstat(fd.get(), &st) == 0; }) && S_ISREG(st.st_mode);

  py::object k_node_path = footer_key("NODE_PATH"), k_chunk = footer_key("FILE_CHUNK");
  py::object k_epoch = footer_key("FILE_MODIFIED_EPOCH");
  const bool with_epoch = !modified_epoch.is_none() && vmr::truthy(modified_epoch);
  bool file_chunk = false, at_end = false;
  long sent = 0;
  Py_ssize_t position = 0;
  while (!at_end) {
    Py_ssize_t want = chunk_bytes(self);
    // A regular file is read in pieces no larger than what is left of it (plus one byte, to see
    // its end), so a small file never costs a buffer of the full chunk size.
    const bool by_size = sized && st.st_size - position + 1 <= want;
    if (by_size) want = static_cast<Py_ssize_t>(std::max<off_t>(st.st_size - position, 0)) + 1;
    py::object threshold_value = bedrock_class.get().attr("API_AUTO_COMPRESS_SIZE");
    const Py_ssize_t threshold = PyLong_AsSsize_t(threshold_value.ptr());
    if (threshold == -1 && PyErr_Occurred()) vmr::rethrow();

    py::dict footer;
    footer[k_node_path] = node_path;
    if (file_chunk) footer[k_chunk] = py::bool_(true);
    if (with_epoch) footer[k_epoch] = modified_epoch;
    // None when the logger would not emit it
    py::object sending_line = debug_enabled(self) ? py::object(py::str("Sending file ") + py::str(client_path) +
                                                               py::str(" ") + py::str(file_chunk ? " additional chunk" : ""))
                                                  : py::none();
    py::object webs = self.attr("webs");
    vmr::check_assert(!webs.is_none());

    Py_ssize_t got = 0;
    if (sized && (by_size ? want - 1 : want) >= threshold) {
      Piece piece = stream_compressed_chunk(self, fd.get(), want, threshold, footer, client_path, sending_line);
      got = piece.got;
      at_end = piece.at_end;
    } else {
      PyObject* raw = PyBytes_FromStringAndSize(nullptr, want);
      if (!raw) vmr::rethrow();
      py::object chunk = py::reinterpret_steal<py::object>(raw);
      char* buffer = PyBytes_AS_STRING(raw);
      got = vmr::without_lock([&] { return read_full(fd.get(), buffer, want); });
      if (got < 0) raise_os_error(errno, client_path);
      if (got < want) at_end = true;
      if (got == 0) break;
      if (got < want) {
        PyObject* resized = chunk.release().ptr();
        if (vmr::cpython::shrink_bytes(&resized, got) < 0) vmr::rethrow();
        chunk = py::reinterpret_steal<py::object>(resized);
      }
      if (!sending_line.is_none()) debug(self, sending_line);
      Outgoing out = prepare_message(self, chunk, footer, true);
      chunk = py::none();  // the compressed copy is all that is needed from here
      send_frame(webs, out.payload, out.opcode, out.owned);
    }
    if (got == 0) break;
    if (by_size && !at_end) sized = false;  // the file grew while read: go on in full chunks
    position += got;
    file_chunk = true;
    ++sent;
  }
  return sent;
}

// The staged files of the running download (no such attribute outside one: a chunk is then
// written in place).
constexpr const char* kStaged = "_staged_downloads";

// One chunk of a downloaded file to its local path (the node path mapped below `folder`).
void save_chunk(py::handle self, py::handle folder, py::handle cut, py::handle node_path, py::handle data, bool append,
                py::handle epoch) {
  py::str local_path = path_for_local(node_path, folder, cut);
  if (PyUnicode_Check(data.ptr())) vmr::raise(PyExc_TypeError, "a bytes-like object is required, not 'str'");
  Py_buffer view;
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) vmr::rethrow();
  struct Release {
    Py_buffer* b;
    ~Release() { PyBuffer_Release(b); }
  } release{&view};
  const bool set_time = vmr::compares(epoch, py::int_(0), Py_GT);
  std::optional<timespec> when;
  if (set_time) {
    double t = as_real(epoch);
    if (!(std::fabs(t) < 9.2e18)) vmr::raise(PyExc_OverflowError, "timestamp out of range for platform time_t");
    when = vmr::files::to_timespec(t);
  }
  const std::string folder_fs = fs_form(folder), file_fs = fs_form(local_path);
  const vmr::ChunkWrite outcome =
      vmr::write_download_chunk(vmr::attr_or(self, kStaged, py::none()), node_path, folder_fs, file_fs,
                                static_cast<const char*>(view.buf), static_cast<size_t>(view.len), append, when,
                                set_time ? epoch : py::none());
  if (outcome.refused)
    vmr::raise(PyExc_PermissionError, "Refused to write outside the download folder %R: %R", folder.ptr(),
               local_path.ptr());
  if (outcome.error) raise_os_error(outcome.error, local_path);
  debug_if(self, [&] { return py::str("Saved file ") + local_path + py::str(" file op: ") + py::str(append ? "ab" : "wb"); });
}

py::object outcome_result(long sent, long unchanged, const std::vector<std::string>& not_sent) {
  std::string msg = std::to_string(sent) + " files sent, " + std::to_string(unchanged) + " unchanged files skipped";
  if (not_sent.empty()) return op_result_class.get()(py::arg("status") = "success", py::arg("msg") = text(msg));
  msg += ", " + std::to_string(not_sent.size()) + " files not sent";
  std::string details;
  for (const std::string& line : not_sent) details += (details.empty() ? "" : "\n") + line;
  return op_result_class.get()(py::arg("status") = "warning", py::arg("msg") = text(msg),
                               py::arg("details") = text(details));
}

}  // namespace

py::str generate_path_for_node(py::handle node_path, py::handle client_path, py::handle client_path_to_cut) {
  return text(path_for_node(node_path, client_path, client_path_to_cut));
}

py::str generate_path_for_local(py::handle node_path, py::handle client_path, py::handle node_path_to_cut) {
  return path_for_local(node_path, client_path, node_path_to_cut);
}

py::object changed_files(py::handle records, py::handle others, bool to_node, py::handle target, py::handle cut) {
  Comparison c = compare(records, others, Mapping{to_node, py::reinterpret_borrow<py::object>(target),
                                                  py::reinterpret_borrow<py::object>(cut)});
  py::list moved;
  for (char m : c.moved) moved.append(py::bool_(m != 0));
  return py::make_tuple(c.mapped, moved);
}

void send_file_in_chunks(py::handle self, py::handle client_path, py::handle path_for_node, py::handle modified_epoch) {
  send_chunks(self, client_path, path_for_node, modified_epoch);
}

py::object api_upload_files(py::handle self, py::handle client_path_list, py::handle node_dir_path,
                            py::handle client_path_to_cut, py::handle recursive, bool skip_unmodified_files) {
  require_text(node_dir_path, "node_dir_path");
  vmr::check_text_arg(client_path_to_cut, "client_path_to_cut");
  py::list entries(py::reinterpret_borrow<py::object>(client_path_list));
  py::list local = listing(entries, recursive, nullptr);
  // A named path that does not exist fails the upload before the node is asked anything.
  py::int_ missing(-1);
  for (py::handle record : local)
    if (vmr::equal(record.attr("file_size"), missing)) raise_os_error(ENOENT, record.attr("file_path"));
  const Mapping to_node{true, py::reinterpret_borrow<py::object>(node_dir_path),
                        py::reinterpret_borrow<py::object>(client_path_to_cut)};

  py::object node_status = py::none();
  if (skip_unmodified_files) {
    py::list node_paths;
    for (py::handle entry : entries) node_paths.append(to_node.map(entry));
    node_status = node_status_list(self, node_paths, recursive, "Could not upload files. ");
  }

  py::object started = api_start_multipart_app_to_node(self, catalogue("UploadFilesRequest")(), false, true);
  vmr::check_assert(vmr::truthy(started.attr("success")));

  Comparison plan = compare(local, node_status, to_node);
  std::unordered_map<std::string, py::object> senders;  // node path -> the local file sent there
  std::vector<std::string> not_sent;
  long sent = 0, unchanged = 0;
  py::str k_path("file_path"), k_epoch("file_epoch");
  for (size_t i = 0; i < plan.moved.size(); ++i) {
    py::object record = local[i];
    py::object client_path = record.attr(k_path);
    py::object node_path = plan.mapped[i];
    if (!plan.moved[i]) {
      debug(self, py::str("File not changed, will not be sent. ") + py::str(client_path));
      ++unchanged;
      continue;
    }
    auto [at, first] = senders.try_emplace(utf8(node_path), client_path);
    if (!first && !vmr::equal(at->second, client_path)) {
      std::string line = "Not sent, it maps to the node path of " + utf8(py::str(at->second)) + ": " +
                         utf8(py::str(client_path));
      self.attr("logger").attr("warning")(text(line));
      not_sent.push_back(line);
      continue;
    }
    if (send_chunks(self, client_path, node_path, record.attr(k_epoch)) == 0) {
      // No message of the stream can carry an empty file.
      std::string line = "Empty file not sent: " + utf8(py::str(client_path));
      self.attr("logger").attr("warning")(text(line));
      not_sent.push_back(line);
      continue;
    }
    debug(self, py::str("Sent file: ") + py::str(client_path));
    ++sent;
  }
  reset_multi_part_state(self);
  return outcome_result(sent, unchanged, not_sent);
}

void download_request_handler(py::handle self, py::handle file_data, py::handle, py::handle footer_dict) {
  py::object folder = self.attr("_local_dir_to_download_files");
  vmr::check_assert(PyUnicode_Check(folder.ptr()) && vmr::truthy(folder));
  py::object node_path_key = footer_key("NODE_PATH");
  vmr::check_assert(!footer_dict.is_none() && vmr::truthy(footer_dict) && vmr::contains(footer_dict, node_path_key));
  py::object footer = py::reinterpret_borrow<py::object>(footer_dict);
  py::object k_chunk = footer_key("FILE_CHUNK"), k_epoch = footer_key("FILE_MODIFIED_EPOCH");
  const bool append = vmr::contains(footer, k_chunk) && vmr::get_item(footer, k_chunk).ptr() == Py_True;
  py::object epoch = vmr::contains(footer, k_epoch) ? vmr::get_item(footer, k_epoch) : py::object(py::int_(-1));
  save_chunk(self, folder, self.attr("_node_path_to_cut_for_download"), vmr::get_item(footer, node_path_key), file_data,
             append, epoch);
}

void api_download_files(py::handle self, py::handle node_path_list, py::handle client_dir_path,
                        py::handle node_path_to_cut, py::handle recursive, bool skip_unmodified_files) {
  vmr::check_text_arg(client_dir_path, "client_dir_path");
  self.attr("_local_dir_to_download_files") = client_dir_path;
  self.attr("_node_path_to_cut_for_download") = node_path_to_cut;
  py::object download_list = py::reinterpret_borrow<py::object>(node_path_list);
  py::list expected;       // the listed entries of the files the stream must bring
  py::list empty_on_node;  // requested node files of size 0: no stream message can carry them
  if (skip_unmodified_files) {
    py::object node_list = node_status_list(self, node_path_list, recursive, "Cloud not download files. ");
    const Mapping to_local{false, py::reinterpret_borrow<py::object>(client_dir_path),
                           py::reinterpret_borrow<py::object>(node_path_to_cut)};
    py::list local = listing(node_path_list, recursive, &to_local);
    Comparison plan = compare(node_list, local, to_local);
    py::list wanted;
    size_t i = 0;
    for (py::handle entry : node_list) {
      if (plan.moved[i++]) {
        wanted.append(entry.attr("file_path"));
        expected.append(entry);
        if (vmr::equal(entry.attr("file_size"), py::int_(0))) empty_on_node.append(entry);
      }
    }
    download_list = wanted;
  }
  if (!vmr::truthy(download_list)) {
    debug(self, py::str("Have no files to download"));
    return;
  }
  py::object request = catalogue("DownloadFilesRequest")(py::arg("node_path_list") = download_list,
                                                         py::arg("recursive") = recursive);
  self.attr("multi_part_node_to_app_receive_handler") = self.attr("_api_download_files_request_handler");
  // The chunks go into files beside their targets, which replace the targets only once the whole
  // download has arrived: a failed or cut download leaves the local files as they were.
  py::set arrived = vmr::run_staged_download(
      self, kStaged, expected, [&] { return api_start_multipart_node_to_app(self, request, true, true); });
  // An empty node file never arrives as a chunk; it is made here, with the node's time, unless
  // the stream brought the file after all.
  for (py::handle entry : empty_on_node) {
    py::object node_path = entry.attr("file_path");
    if (arrived.contains(node_path)) continue;
    save_chunk(self, client_dir_path, node_path_to_cut, node_path, py::bytes(), false, entry.attr("file_epoch"));
  }
}

}  // namespace sockline
