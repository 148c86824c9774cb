// One message to the node (compression, footer, frame type) and one exchange with it (connect with
// retries, send, receive loop, decompression, the result of the footer, node-to-application
// streams).
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "sockline.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/files.hpp"
#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/process/exit_notes.hpp"

namespace sockline {
namespace {

constinit vmr::Import abnf{"websocket", "ABNF"};
constinit vmr::Import lz4_compress{"lz4.frame", "compress"};
constinit vmr::Import lz4_context{"lz4.frame", "create_decompression_context"};
constinit vmr::Import lz4_frame_info{"lz4.frame", "get_frame_info"};
constinit vmr::Import lz4_decompress_chunk{"lz4.frame", "decompress_chunk"};
constinit vmr::Import basecfg_glbl{"velmoracore.basecfg", "basecfg_glbl"};
constinit vmr::Import protocol_error{"websocket", "WebSocketProtocolException"};
constinit vmr::Import ws_timeout_error{"websocket", "WebSocketTimeoutException"};
constinit vmr::Import ssl_want_read{"ssl", "SSLWantReadError"};
constinit vmr::Import ssl_error{"ssl", "SSLError"};
constinit vmr::Import time_sleep{"time", "sleep"};
constinit vmr::Import re_module{"re"};
constinit vmr::Import websocket_class{"websocket", "WebSocket"};
constinit vmr::Import socket_send{"websocket", "send"};

// Copies of at least this many bytes run without the interpreter lock.
constexpr Py_ssize_t kCopyWithoutLockFrom = 1 << 20;

// Bytes of a text or of any object with the buffer interface, borrowed for as long as `owner` lives.
struct Bytes {
  const char* data = nullptr;
  Py_ssize_t size = 0;
};

class BufferView {
 public:
  explicit BufferView(py::handle obj) {
    if (PyUnicode_Check(obj.ptr())) {
      view_.data = PyUnicode_AsUTF8AndSize(obj.ptr(), &view_.size);
      if (!view_.data) vmr::rethrow();
    } else {
      if (PyObject_GetBuffer(obj.ptr(), &buffer_, PyBUF_SIMPLE) < 0) vmr::rethrow();
      held_ = true;
      view_.data = static_cast<const char*>(buffer_.buf);
      view_.size = buffer_.len;
    }
  }
  ~BufferView() {
    if (held_) PyBuffer_Release(&buffer_);
  }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  const Bytes& bytes() const { return view_; }

 private:
  Py_buffer buffer_{};
  bool held_ = false;
  Bytes view_;
};

void copy_bytes(char* to, const char* from, Py_ssize_t n) {
  if (n < kCopyWithoutLockFrom) {
    std::memcpy(to, from, static_cast<size_t>(n));
    return;
  }
  vmr::without_lock([&] { std::memcpy(to, from, static_cast<size_t>(n)); });
}

// A read-only view of the UTF-8 form of a text (the text's own storage when it is ASCII), so the
// compressor reads it without an encoded copy. Valid while the text lives.
py::object utf8_view(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) vmr::rethrow();
  PyObject* view = PyMemoryView_FromMemory(const_cast<char*>(data), size, PyBUF_READ);
  if (!view) vmr::rethrow();
  return py::reinterpret_steal<py::object>(view);
}

// body + footer as one new bytes object: two copies into one allocation.
py::object joined(py::handle body, py::handle footer_text) {
  BufferView b(body), f(footer_text);
  PyObject* out = PyBytes_FromStringAndSize(nullptr, b.bytes().size + f.bytes().size);
  if (!out) vmr::rethrow();
  py::object result = py::reinterpret_steal<py::object>(out);
  char* to = PyBytes_AS_STRING(out);
  copy_bytes(to, b.bytes().data, b.bytes().size);
  std::memcpy(to + b.bytes().size, f.bytes().data, static_cast<size_t>(f.bytes().size));
  return result;
}

// Appends the footer's bytes to the compressed body in place.
void append_in_place(py::handle array, py::handle footer_text) {
  BufferView f(footer_text);
  Py_ssize_t old = PyByteArray_GET_SIZE(array.ptr());
  if (PyByteArray_Resize(array.ptr(), old + f.bytes().size) < 0) vmr::rethrow();
  std::memcpy(PyByteArray_AS_STRING(array.ptr()) + old, f.bytes().data, static_cast<size_t>(f.bytes().size));
}

// ---- frames ------------------------------------------------------------------------------------
// A client frame (RFC 6455: FIN, opcode, masked payload) is built here instead of by the library:
// its masking copies the payload several times over (and its send loop copies the rest of the
// frame after each partial send), which for a chunk of tens of MiB costs more time and memory
// than the transfer itself. The frame goes out through the library's own socket send, under the
// connection's send lock. Connections of any other kind (a caller's stand-in) get `send`.

// Runs `body` holding one of the connection's locks (its send lock or its read lock).
template <class Body>
void holding(py::handle lock, Body&& body) {
  lock.attr("__enter__")();
  try {
    body();
  } VMR_PASS_FORCED_UNWIND catch (...) {
    lock.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  lock.attr("__exit__")(py::none(), py::none(), py::none());
}

constexpr Py_ssize_t kFrameHeadMax = 14;         // 2 + 8 length bytes + 4 mask bytes
constexpr Py_ssize_t kSeparateHeadFrom = 1 << 16;  // from here a payload we own is masked in place

void mask_bytes(unsigned char* to, const unsigned char* from, Py_ssize_t n, const unsigned char key[4]) {
  unsigned char k[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
  std::uint64_t word_key;
  std::memcpy(&word_key, k, 8);
  Py_ssize_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, from + i, 8);
    w ^= word_key;
    std::memcpy(to + i, &w, 8);
  }
  for (; i < n; ++i) to[i] = from[i] ^ key[i & 3];
}

void mask_maybe_without_lock(unsigned char* to, const unsigned char* from, Py_ssize_t n, const unsigned char key[4]) {
  if (n < kCopyWithoutLockFrom) return mask_bytes(to, from, n, key);
  vmr::without_lock([&] { mask_bytes(to, from, n, key); });
}

// The frame head: FIN + opcode, the masked length, the mask key. Returns its size.
Py_ssize_t frame_head(unsigned char* out, int opcode, Py_ssize_t n, const unsigned char key[4]) {
  Py_ssize_t at = 0;
  out[at++] = static_cast<unsigned char>(0x80 | (opcode & 0x0F));
  if (n < 126) {
    out[at++] = static_cast<unsigned char>(0x80 | n);
  } else if (n < 65536) {
    out[at++] = 0x80 | 126;
    out[at++] = static_cast<unsigned char>(n >> 8);
    out[at++] = static_cast<unsigned char>(n);
  } else {
    out[at++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) out[at++] = static_cast<unsigned char>(static_cast<std::uint64_t>(n) >> shift);
  }
  std::memcpy(out + at, key, 4);
  return at + 4;
}

void new_mask_key(unsigned char key[4]) {
  // Unpredictable per frame, as the websocket standard asks of clients.
  ssize_t got = vmr::without_lock([&] { return ::getrandom(key, 4, 0); });
  if (got != 4) vmr::raise(PyExc_OSError, "Could not get random bytes for a frame mask (errno %d)", errno);
}

py::object new_bytes(Py_ssize_t n) {
  PyObject* out = PyBytes_FromStringAndSize(nullptr, n);
  if (!out) vmr::rethrow();
  return py::reinterpret_steal<py::object>(out);
}

// Everything of `data` through the library's socket send (which maps time-outs and closed
// sockets to its own errors); a partial send goes on from where it stopped, without copies.
void send_all(py::handle sock, py::handle data) {
  py::object view = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(data.ptr()));
  if (!view) vmr::rethrow();
  Py_ssize_t size = PyObject_Length(view.ptr());
  if (size < 0) vmr::rethrow();
  py::object send = py::reinterpret_borrow<py::object>(socket_send.get());
  Py_ssize_t done = 0;
  while (done < size) {
    py::object rest = done == 0 ? view : view[py::slice(py::int_(done), py::none(), py::none())];
    py::object sent = send(sock, rest);
    Py_ssize_t n = PyLong_AsSsize_t(sent.ptr());
    if (n == -1 && PyErr_Occurred()) vmr::rethrow();
    done += n;
  }
}

}  // namespace

bool frames_built_here(py::handle webs) {
  int is_ws = PyObject_IsInstance(webs.ptr(), websocket_class.get().ptr());
  if (is_ws < 0) vmr::rethrow();
  return is_ws && vmr::attr_or(webs, "dispatcher", py::none()).is_none();
}

// Sends one message in one frame. `owned`: the payload is a buffer made for this message alone
// (no one else holds it), so a large one is masked where it lies.
void send_frame(py::handle webs, py::handle payload, py::handle opcode, bool owned) {
  if (!frames_built_here(webs)) {
    webs.attr("send")(payload, py::arg("opcode") = opcode);
    return;
  }
  int op = static_cast<int>(PyLong_AsLong(opcode.ptr()));
  if (op == -1 && PyErr_Occurred()) vmr::rethrow();
  unsigned char key[4];
  new_mask_key(key);
  py::object sock = webs.attr("sock");
  py::object lock = webs.attr("lock");
  // Only a buffer made for this message is written to: a bytearray or a bytes object nobody
  // else has seen yet.
  const bool in_place = owned && (PyByteArray_CheckExact(payload.ptr()) || PyBytes_CheckExact(payload.ptr()));
  BufferView view(payload);
  const Py_ssize_t n = view.bytes().size;
  const auto* data = reinterpret_cast<const unsigned char*>(view.bytes().data);
  unsigned char head[kFrameHeadMax];
  const Py_ssize_t head_size = frame_head(head, op, n, key);
  if (in_place && n >= kSeparateHeadFrom) {
    auto* writable = const_cast<unsigned char*>(data);
    mask_maybe_without_lock(writable, data, n, key);
    py::object head_bytes = py::bytes(reinterpret_cast<const char*>(head), static_cast<size_t>(head_size));
    holding(lock, [&] {
      send_all(sock, head_bytes);
      send_all(sock, payload);
    });
    return;
  }
  py::object frame = new_bytes(head_size + n);
  auto* out = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(frame.ptr()));
  std::memcpy(out, head, static_cast<size_t>(head_size));
  mask_maybe_without_lock(out + head_size, data, n, key);
  holding(lock, [&] { send_all(sock, frame); });
}

namespace {

double traffic_kb(py::handle self) {
  py::object kb = self.attr("log_websocket_traffic_kb");
  double value = PyFloat_AsDouble(kb.ptr());
  if (value == -1.0 && PyErr_Occurred()) vmr::rethrow();
  return value;
}

py::str decimal(Py_ssize_t n) { return py::str(py::int_(n)); }

// message[:end]; bytes for the bytes of a bytearray.
py::object slice_to(py::handle message, py::handle end) {
  const Py_ssize_t n = PyLong_AsSsize_t(end.ptr());
  if (n == -1 && PyErr_Occurred()) vmr::rethrow();
  if (PyByteArray_CheckExact(message.ptr()) && n >= 0 && n <= PyByteArray_GET_SIZE(message.ptr())) {
    PyObject* part = PyBytes_FromStringAndSize(PyByteArray_AS_STRING(message.ptr()), n);
    if (!part) vmr::rethrow();
    return py::reinterpret_steal<py::object>(part);
  }
  PyObject* part = PySequence_GetSlice(message.ptr(), 0, n);
  if (!part) vmr::rethrow();
  return py::reinterpret_steal<py::object>(part);
}

py::object get_or_none(py::handle mapping, py::handle key) {
  return vmr::contains(mapping, key) ? vmr::get_item(mapping, key) : py::object(py::none());
}

void connect_with_retries(py::handle self, bool retry_connecting) {
  long retry_count = 0;
  for (;;) {
    try {
      connect(self);
      return;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ConnectionRefusedError)) throw;
      // Both read at each refusal, so a caller (or a test) can change them.
      py::object bedrock = py::reinterpret_borrow<py::object>(bedrock_class.get());
      if (!retry_connecting || !vmr::compares(py::int_(retry_count), bedrock.attr("RETRY_AFTER_CONNECTION_REFUSED"), Py_LT))
        throw;
      debug(self, py::str("Could not connect to Worker Node, will retry.."));
      time_sleep.get()(bedrock.attr("RETRY_SEC_AFTER_CONNECTION_REFUSED"));
      ++retry_count;
    }
  }
}

void log_final_reply(py::handle self, py::handle message) {
  vmr::guard_exception(
      [&] {
        double kb = traffic_kb(self);
        if (message.is_none() || !vmr::truthy(message) || !(kb > 0)) return;
        py::object text = PyUnicode_Check(message.ptr()) ? py::reinterpret_borrow<py::object>(message)
                                                         : py::reinterpret_borrow<py::object>(message).attr("decode")("utf-8");
        py::object head = slice_to(text, py::int_(static_cast<long long>(kb * 1024)));
        debug(self, py::str("Top ") + py::str(py::float_(kb)) + py::str("Kb of message:\n") + py::str(masked_for_log(head)));
      },
      [&](py::error_already_set&) {
        self.attr("logger").attr("error")(py::str("Could not log traffic"), py::arg("exc_info") = true);
      });
}

// ---- receiving within bounds ---------------------------------------------------------------
// A node decides what it sends; the client holds no more of it than these bounds allow: one
// message (a frame, or fragments together) and one decompressed body. Both are Bedrock settings
// in MiB, read at each exchange; a file chunk of the configured upload chunk size always fits.

constexpr Py_ssize_t kMiB = 1 << 20;
constexpr Py_ssize_t kFooterTags = 8;           // the two "<)(>" around a footer
constexpr Py_ssize_t kInflatePiece = 8 << 20;   // decompressed at a time
constexpr long kStatusMessageTooBig = 1009;     // the websocket close code for it
constexpr Py_ssize_t kControlPayloadMax = 125;  // what the websocket standard allows a control frame

struct Limits {
  Py_ssize_t message;  // bytes of one received message, footer included
  Py_ssize_t body;     // bytes of one decompressed body
};

Py_ssize_t mib_setting(py::handle bedrock, const char* name) {
  py::object value = bedrock.attr(name);
  double mb = PyFloat_AsDouble(value.ptr());
  if (mb == -1.0 && PyErr_Occurred()) vmr::rethrow();
  if (!(mb > 0)) vmr::raise(PyExc_ValueError, "Bedrock.%s must be a positive number of MiB, not %R", name, value.ptr());
  const double bytes = mb * static_cast<double>(kMiB);
  return bytes >= static_cast<double>(PY_SSIZE_T_MAX) ? PY_SSIZE_T_MAX : static_cast<Py_ssize_t>(bytes);
}

Limits receive_limits() {
  py::object bedrock = py::reinterpret_borrow<py::object>(bedrock_class.get());
  const Py_ssize_t chunk = vmr::upload_chunk_bytes(basecfg_glbl.get());
  py::object footer_len = bedrock.attr("API_MAX_MESSAGE_FOOTER_LEN");
  const Py_ssize_t footer = PyLong_AsSsize_t(footer_len.ptr());
  if (footer == -1 && PyErr_Occurred()) vmr::rethrow();
  return {std::max(mib_setting(bedrock, "API_MAX_RECEIVED_MESSAGE_MB"), chunk + footer + kFooterTags),
          std::max(mib_setting(bedrock, "API_MAX_DECOMPRESSED_BODY_MB"), chunk)};
}

// Ends a connection whose peer went beyond a bound (the rest of what it sends is never read, so
// nothing of it is taken for frames later), then raises.
[[noreturn]] void refuse_on(py::handle webs, py::object error, const char* format, unsigned long long a,
                            unsigned long long b) {
  vmr::guard_exception(
      [&] {
        webs.attr("close")(py::arg("status") = kStatusMessageTooBig, py::arg("timeout") = 0);
        webs.attr("shutdown")();
      },
      [](py::error_already_set&) {});  // best effort; the refusal is what the caller needs to know
  vmr::raise(error.ptr(), format, a, b);
}

long small_int(py::handle value) {
  long v = PyLong_AsLong(value.ptr());
  if (v == -1 && PyErr_Occurred()) vmr::rethrow();
  return v;
}

py::object finished_message(long opcode, py::handle data) {
  BufferView bytes(data);
  PyObject* out = opcode == 1 ? PyUnicode_DecodeUTF8(bytes.bytes().data, bytes.bytes().size, nullptr)
                              : PyBytes_FromStringAndSize(bytes.bytes().data, bytes.bytes().size);
  if (!out) vmr::rethrow();
  return py::reinterpret_steal<py::object>(out);
}

// ---- frame sources ------------------------------------------------------------------------------
// Frames come from one of two readers. The library's frame reader asks the socket for a frame's
// head, its length and its payload separately, a Python call per piece and a read of at most
// 16 KiB per call: for a stream of small messages that is most of the time a message takes. The
// reader here takes a block of the socket at a time and parses the frames of it in place; a large
// payload is read straight into the bytes that carry it. Either reader gives the head first, so
// the bounds are checked before any payload is read.

// The frame a source is at: its head, then (once asked for) its payload.
struct FrameHead {
  long opcode = 0;
  bool fin = false;
  unsigned long long length = 0;
};

// The library's own frame reader.
class LibraryFrames {
 public:
  explicit LibraryFrames(py::handle webs) : frames_(webs.attr("frame_buffer")) {}
  FrameHead head() {
    if (vmr::truthy(frames_.attr("needs_header")())) frames_.attr("recv_header")();
    py::tuple header = frames_.attr("header");
    FrameHead out;
    out.opcode = small_int(header[4]);
    out.fin = vmr::truthy(header[0]);
    if (vmr::truthy(frames_.attr("needs_length")())) frames_.attr("recv_length")();
    py::object announced = frames_.attr("length");
    out.length = PyLong_AsUnsignedLongLong(announced.ptr());
    if (out.length == static_cast<unsigned long long>(-1) && PyErr_Occurred()) vmr::rethrow();
    return out;
  }
  // The payload, masked and checked by the library; `fin` as the frame says.
  py::object payload(bool& fin) {
    py::object received = frames_.attr("recv_frame")();
    fin = vmr::truthy(received.attr("fin"));
    return received.attr("data");
  }
  void finish() {}

 private:
  py::object frames_;
};

constexpr Py_ssize_t kReadAhead = 256 << 10;    // what one read of the socket asks for
constexpr Py_ssize_t kOwnBytesFrom = 64 << 10;  // payloads read into bytes of their own

// The reader here. What it reads ahead of the frames it gives is handed back to the library's
// reader (`frame_buffer.recv_buffer`) whenever it stops, by a view (no copy), and taken from there
// when it starts: the connection's own reader, a later exchange or another thread holding the
// read lock later, finds every byte where the library keeps it.
class OwnFrames {
 public:
  // `pool`: the buffer of the exchange's large payloads (None before the first), reused once the
  // message it held is done with, so a stream of large chunks does not touch fresh memory for each.
  OwnFrames(py::handle webs, py::object& pool)
      : webs_(py::reinterpret_borrow<py::object>(webs)), frames_(webs.attr("frame_buffer")), pool_(pool) {
    py::object pending = frames_.attr("recv_buffer");
    const Py_ssize_t n = PyObject_Length(pending.ptr());
    if (n < 0) vmr::rethrow();
    if (n == 1) {
      take(vmr::get_item(pending, py::int_(0)));
    } else if (n > 1) {
      take(py::bytes().attr("join")(pending));
    }
    frames_.attr("recv_buffer") = py::list();
  }
  OwnFrames(const OwnFrames&) = delete;
  OwnFrames& operator=(const OwnFrames&) = delete;
  ~OwnFrames() { release(); }

  // Whether this reader can serve the connection: the library is between frames and the socket
  // blocks (with or without a time-out), as the library's reader expects.
  static bool serves(py::handle webs) {
    py::object frames = webs.attr("frame_buffer");
    if (!frames.attr("header").is_none() || !frames.attr("length").is_none() || !frames.attr("mask_value").is_none())
      return false;
    py::object sock = webs.attr("sock");
    if (sock.is_none()) return false;
    py::object timeout = sock.attr("gettimeout")();
    return timeout.is_none() || vmr::compares(timeout, py::int_(0), Py_GT);
  }

  FrameHead head() {
    ensure(2);
    const auto* at = bytes_at(0);
    FrameHead out;
    out.fin = (at[0] & 0x80) != 0;
    rsv_ = (at[0] & 0x70) != 0;
    out.opcode = at[0] & 0x0F;
    masked_ = (at[1] & 0x80) != 0;
    const unsigned len7 = at[1] & 0x7F;
    const Py_ssize_t length_bytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    head_size_ = 2 + length_bytes + (masked_ ? 4 : 0);
    ensure(head_size_);
    at = bytes_at(0);
    out.length = len7;
    if (length_bytes) {
      out.length = 0;
      for (Py_ssize_t i = 0; i < length_bytes; ++i) out.length = (out.length << 8) | at[2 + i];
    }
    if (masked_) std::memcpy(mask_, at + 2 + length_bytes, 4);
    head_ = out;
    return out;
  }

  py::object payload(bool& fin) {
    fin = head_.fin;
    const auto length = static_cast<Py_ssize_t>(head_.length);  // within the bound, checked before
    py::object data;
    if (length < kOwnBytesFrom || length <= end_ - pos_ - head_size_) {
      ensure(head_size_ + length);
      data = new_bytes(length);
      copy_bytes(PyBytes_AS_STRING(data.ptr()), reinterpret_cast<const char*>(bytes_at(head_size_)), length);
      pos_ += head_size_ + length;
    } else {
      data = read_own(length);
    }
    if (masked_) {
      auto* p = reinterpret_cast<unsigned char*>(PyBytes_Check(data.ptr()) ? PyBytes_AS_STRING(data.ptr())
                                                                           : PyByteArray_AS_STRING(data.ptr()));
      mask_maybe_without_lock(p, p, length, mask_);
    }
    check(data);
    return data;
  }

  // Hands back what was read ahead; called once the reader stops, normally or not.
  void finish() {
    py::list pending;
    if (!partial_.is_none()) {
      pending.append(partial_);  // a frame cut short by an error: from its head on
      partial_ = py::none();
    }
    if (pos_ < end_) {
      py::object view = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(block_.ptr()));
      if (!view) vmr::rethrow();
      pending.append(view[py::slice(py::int_(pos_), py::int_(end_), py::none())]);
    }
    frames_.attr("recv_buffer") = pending;
    release();
  }

 private:
  const unsigned char* bytes_at(Py_ssize_t offset) const {
    return reinterpret_cast<const unsigned char*>(data_) + pos_ + offset;
  }

  void take(py::object held) {
    if (PyObject_GetBuffer(held.ptr(), &view_, PyBUF_SIMPLE) < 0) vmr::rethrow();
    viewed_ = true;
    block_ = std::move(held);
    data_ = static_cast<const char*>(view_.buf);
    pos_ = 0;
    end_ = view_.len;
  }

  void release() {
    if (viewed_) PyBuffer_Release(&view_);
    viewed_ = false;
  }

  // At least `n` bytes from the frame's start are at hand: what is left is moved to the start of
  // a new block, and the socket fills the rest of it.
  void ensure(Py_ssize_t n) {
    if (end_ - pos_ >= n) return;
    const Py_ssize_t have = end_ - pos_;
    py::object fresh = new_bytes(std::max(kReadAhead, n));
    char* to = PyBytes_AS_STRING(fresh.ptr());
    if (have) std::memcpy(to, data_ + pos_, static_cast<size_t>(have));
    Py_ssize_t filled = have;
    try {
      while (filled < n) filled += receive_into(to + filled, PyBytes_GET_SIZE(fresh.ptr()) - filled);
    } catch (py::error_already_set&) {
      // Nothing is lost: the bytes so far stay for a later reader.
      release();
      take(py::bytes(to, static_cast<size_t>(filled)));
      throw;
    }
    release();
    block_ = fresh;
    if (PyObject_GetBuffer(block_.ptr(), &view_, PyBUF_SIMPLE) < 0) vmr::rethrow();
    viewed_ = true;
    data_ = static_cast<const char*>(view_.buf);
    pos_ = 0;
    end_ = filled;
  }

  // The exchange's payload buffer at `length` bytes: the pooled one when no one else holds it (or
  // a view of it), else a new one, which is pooled in its place.
  py::object pooled(Py_ssize_t length) {
    if (!pool_.is_none() && Py_REFCNT(pool_.ptr()) == 1) {
      if (PyByteArray_Resize(pool_.ptr(), length) == 0) return pool_;
      if (!PyErr_ExceptionMatches(PyExc_BufferError)) vmr::rethrow();
      PyErr_Clear();  // a view of it is still alive: it stays with its holder
    }
    PyObject* fresh = PyByteArray_FromStringAndSize(nullptr, length);
    if (!fresh) vmr::rethrow();
    pool_ = py::reinterpret_steal<py::object>(fresh);
    return pool_;
  }

  // A large payload: what is at hand, then the socket straight into the payload's buffer.
  py::object read_own(Py_ssize_t length) {
    py::object data = pooled(length);
    char* to = PyByteArray_AS_STRING(data.ptr());
    const Py_ssize_t at_hand = std::min(length, end_ - pos_ - head_size_);
    py::bytes head(reinterpret_cast<const char*>(bytes_at(0)), static_cast<size_t>(head_size_));
    copy_bytes(to, reinterpret_cast<const char*>(bytes_at(head_size_)), at_hand);
    pos_ = end_;
    Py_ssize_t filled = at_hand;
    try {
      while (filled < length) filled += receive_into(to + filled, length - filled);
    } catch (py::error_already_set&) {
      partial_ = head + py::bytes(to, static_cast<size_t>(filled));
      throw;
    }
    return data;
  }

  // One read of the socket into `to`, with the library's reading of its errors: a time-out is
  // its time-out error, and a connection that ended is closed by the library's own read.
  Py_ssize_t receive_into(char* to, Py_ssize_t room) {
    py::object sock = webs_.attr("sock");
    if (sock.is_none()) return library_read(to, room);
    py::object view =
        py::reinterpret_steal<py::object>(PyMemoryView_FromMemory(to, room, PyBUF_WRITE));
    if (!view) vmr::rethrow();
    py::object got;
    try {
      got = sock.attr("recv_into")(view, room);
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_TimeoutError))
        vmr::raise(ws_timeout_error.get().ptr(), "Connection timed out");
      if (e.matches(PyExc_BlockingIOError) || e.matches(ssl_want_read.get().ptr())) return library_read(to, room);
      if (e.matches(ssl_error.get().ptr())) {
        py::str text = py::str(e.value());
        if (vmr::truthy(text.attr("__contains__")("timed out"))) vmr::raise_object(ws_timeout_error.get().ptr(), text);
      }
      throw;
    }
    const Py_ssize_t n = PyLong_AsSsize_t(got.ptr());
    if (n < 0 && PyErr_Occurred()) vmr::rethrow();
    if (n > 0) return n;
    return library_read(to, room);  // the end of the stream: the library closes and says so
  }

  Py_ssize_t library_read(char* to, Py_ssize_t room) {
    py::object got = webs_.attr("_recv")(py::int_(std::min<Py_ssize_t>(room, kReadAhead)));
    BufferView bytes(got);
    const Py_ssize_t n = std::min(room, bytes.bytes().size);
    std::memcpy(to, bytes.bytes().data, static_cast<size_t>(n));
    return n;
  }

  // What the library's frame check refuses.
  void check(py::handle data) {
    if (rsv_) vmr::raise(protocol_error.get().ptr(), "rsv is not implemented, yet");
    const long op = head_.opcode;
    if (op != 0 && op != 1 && op != 2 && op != 8 && op != 9 && op != 10)
      vmr::raise(protocol_error.get().ptr(), "Invalid opcode %ld", op);
    if (op == 9 && !head_.fin) vmr::raise(protocol_error.get().ptr(), "Invalid ping frame.");
    if (op == 8)  // the close frame's code and reason, by the library's own rules
      abnf.get()(py::bool_(head_.fin), 0, 0, 0, op, py::bool_(masked_), data)
          .attr("validate")(frames_.attr("skip_utf8_validation"));
  }

  py::object webs_, frames_;
  py::object& pool_;
  py::object block_;  // the bytes read ahead (`data_`), of which those from `pos_` to `end_` are unread
  py::object partial_ = py::none();
  Py_buffer view_{};
  bool viewed_ = false;
  const char* data_ = nullptr;
  Py_ssize_t pos_ = 0, end_ = 0;
  FrameHead head_;
  Py_ssize_t head_size_ = 0;
  bool masked_ = false, rsv_ = false;
  unsigned char mask_[4] = {0, 0, 0, 0};
};

// One complete message of a library connection, as its `recv` gives it (text for a text message,
// bytes for a binary one, "" after a close), from `source`; each frame's announced length is
// checked before its payload is read, and fragments are gathered in one growing buffer.
template <class Source>
py::object message_from(py::handle webs, Source& source, Py_ssize_t limit) {
  long message_opcode = 0;  // the opcode of a message whose fragments are being gathered
  py::object gathered;
  for (;;) {
    const FrameHead head = source.head();
    const long opcode = head.opcode;
    const unsigned long long length = head.length;
    if (opcode >= 8 && length > static_cast<unsigned long long>(kControlPayloadMax))
      refuse_on(webs, py::reinterpret_borrow<py::object>(protocol_error.get()),
                "A control frame of %llu bytes from the Worker Node (at most %llu are allowed)", length,
                static_cast<unsigned long long>(kControlPayloadMax));
    // Never more than the limit is held, so what is left of it cannot wrap below zero.
    const auto held = static_cast<unsigned long long>(gathered ? PyByteArray_GET_SIZE(gathered.ptr()) : 0);
    const auto room = static_cast<unsigned long long>(limit) - held;
    if (opcode < 8 && length > room) {
      py::object refused = py::reinterpret_borrow<py::object>(PyExc_SystemError);
      if (gathered || !head.fin)
        refuse_on(webs, refused,
                  "Refused a fragmented message from the Worker Node: its fragments come to %llu bytes, the "
                  "limit is %llu bytes",
                  length > ~0ULL - held ? ~0ULL : held + length, static_cast<unsigned long long>(limit));
      refuse_on(webs, refused, "Refused a message of %llu bytes from the Worker Node: the limit is %llu bytes",
                length, static_cast<unsigned long long>(limit));
    }
    bool fin = false;
    py::object data = source.payload(fin);  // mask, payload and the frame's own checks
    switch (opcode) {
      case 8:  // close: answered, and the message is "" as the library gives it
        webs.attr("send_close")();
        return py::str("");
      case 9:
        webs.attr("pong")(data);
        continue;
      case 10:
        continue;
      case 1:
      case 2:
        if (gathered) vmr::raise(protocol_error.get().ptr(), "Illegal frame");
        if (fin) return opcode == 1 ? finished_message(opcode, data) : data;
        message_opcode = opcode;
        gathered = py::reinterpret_steal<py::object>(PyByteArray_FromStringAndSize(nullptr, 0));
        if (!gathered) vmr::rethrow();
        append_in_place(gathered, data);
        continue;
      case 0:
        if (!gathered) vmr::raise(protocol_error.get().ptr(), "Illegal frame");
        append_in_place(gathered, data);
        if (fin) return finished_message(message_opcode, gathered);
        continue;
      default:
        vmr::raise(protocol_error.get().ptr(), "Invalid opcode %ld", opcode);
    }
  }
}

template <class Source>
py::object message_through(py::handle webs, Source& source, Py_ssize_t limit) {
  try {
    py::object message = message_from(webs, source, limit);
    source.finish();
    return message;
  } VMR_PASS_FORCED_UNWIND catch (...) {
    vmr::guard_exception([&] { source.finish(); }, [](py::error_already_set&) {});
    throw;
  }
}

// The read's note of its socket: should the process exit while the node keeps its answer, the
// read ends once the exit's wait for calls is over, not at the connection's time-out.
vmr::ExitNote read_note(py::handle webs) {
  py::object sock = webs.attr("sock");
  if (sock.is_none()) return vmr::ExitNote();
  const int fd = py::cast<int>(sock.attr("fileno")());
  return fd < 0 ? vmr::ExitNote() : vmr::ExitNote::socket(fd);
}

py::object recv_bounded(py::handle webs, Py_ssize_t limit, py::object& pool) {
  py::object out;
  holding(webs.attr("readlock"), [&] {
    vmr::ExitNote note = read_note(webs);
    if (OwnFrames::serves(webs)) {
      OwnFrames source(webs, pool);
      out = message_through(webs, source, limit);
    } else {
      LibraryFrames source(webs);
      out = message_through(webs, source, limit);
    }
  });
  return out;
}

// One message; a large binary one may come in the exchange's payload buffer (`pool`), a
// bytearray that the caller reads and never hands on.
py::object receive_message(py::handle webs, bool library_frames, Py_ssize_t limit, py::object& pool) {
  if (library_frames) return recv_bounded(webs, limit, pool);
  py::object message = webs.attr("recv")();  // another kind of connection: its whole message, then the bound
  Py_ssize_t size = PyObject_Length(message.ptr());
  if (size < 0) vmr::rethrow();
  if (size > limit)
    vmr::raise(PyExc_SystemError, "Refused a message of %lld bytes from the Worker Node: the limit is %lld bytes",
               static_cast<long long>(size), static_cast<long long>(limit));
  return message;
}

[[noreturn]] void refuse_body(Py_ssize_t limit) {
  vmr::raise(PyExc_SystemError, "Refused a message from the Worker Node whose body decompresses to more than %lld bytes",
             static_cast<long long>(limit));
}

// The LZ4 frame of a body, never more than `limit` bytes of it: decompressed a piece at a time,
// each piece asked for no more than what is left of the bound plus one byte (to see a body go
// beyond it), so neither what a frame claims nor what it holds sizes an allocation beyond the
// bound. A frame that states its size is taken in one piece of that size when the size is within
// the bound, and refused at once when it is not. The input is read where it lies.
py::object inflate(py::handle packed, Py_ssize_t limit) {
  py::object input = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(packed.ptr()));
  if (!input) vmr::rethrow();
  py::object stated = vmr::get_item(lz4_frame_info.get()(input), py::str("content_size"));
  const unsigned long long declared = PyLong_AsUnsignedLongLong(stated.ptr());
  if (declared == static_cast<unsigned long long>(-1) && PyErr_Occurred()) vmr::rethrow();
  if (declared > static_cast<unsigned long long>(limit)) refuse_body(limit);
  py::object context = lz4_context.get()();
  py::object decompress = py::reinterpret_borrow<py::object>(lz4_decompress_chunk.get());
  py::list pieces;
  Py_ssize_t total = 0, read = 0;
  for (;;) {
    const Py_ssize_t ask = declared > 0 && total == 0 ? static_cast<Py_ssize_t>(declared) + 1
                                                      : std::min(kInflatePiece, limit - total + 1);
    py::object rest = read == 0 ? input : input[py::slice(py::int_(read), py::none(), py::none())];
    py::tuple step = decompress(context, rest, py::arg("max_length") = ask);
    py::object piece = step[0];
    const Py_ssize_t used = PyLong_AsSsize_t(step[1].ptr());
    if (used == -1 && PyErr_Occurred()) vmr::rethrow();
    const Py_ssize_t got = PyObject_Length(piece.ptr());
    if (got < 0) vmr::rethrow();
    read += used;
    total += got;
    if (total > limit) refuse_body(limit);
    pieces.append(piece);
    if (vmr::truthy(step[2])) break;  // the frame's end mark
    if (used == 0 && got == 0)
      vmr::raise(PyExc_RuntimeError, "Frame incomplete: the body ended before its LZ4 frame did");
  }
  if (PyList_GET_SIZE(pieces.ptr()) == 1) return pieces[0];
  return py::bytes().attr("join")(pieces);
}

// Reads the node's messages until the exchange is complete; returns (body, result or None).
py::tuple receive_loop(py::handle self) {
  py::object webs = self.attr("webs");
  const Limits limits = receive_limits();
  const bool library_frames = frames_built_here(webs);
  py::object footer_api = py::reinterpret_borrow<py::object>(api_footer.get());
  py::object k_compression = footer_api.attr("COMPRESSION"), k_is_str = footer_api.attr("IS_STR_BEFORE_COMPRESSION");
  py::object k_result = footer_api.attr("OP_RESULT"), k_msg = footer_api.attr("OP_RESULT_MSG");
  py::object k_details = footer_api.attr("OP_RESULT_DETAILS"), k_stop = footer_api.attr("STOP_MULTI_PART_NODE_TO_APP");
  py::object no_body = footer_api.attr("NO_BODY");
  py::object payload_pool = py::none();
  for (;;) {
    py::object message = receive_message(webs, library_frames, limits.message, payload_pool);
    Py_ssize_t size = PyObject_Length(message.ptr());
    if (size < 0) vmr::rethrow();
    debug_if(self, [&] { return py::str("Received message. Size: ") + decimal(size); });
    py::tuple located = footer_api.attr("locate")(message);
    py::object footer = located[0], footer_loc = located[1];
    py::object op_result = py::none();
    if (!footer.is_none() && vmr::truthy(footer)) {
      if (vmr::contains(footer, k_compression)) {
        vmr::check_assert(vmr::equal(vmr::get_item(footer, k_compression), py::str("lz4")));
        py::object packed;
        if (PyBytes_Check(message.ptr()) || PyByteArray_Check(message.ptr())) {
          // The compressed part is read where it lies, not copied out first.
          packed = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(message.ptr()));
          if (!packed) vmr::rethrow();
          packed = packed[py::slice(py::int_(0), footer_loc, py::none())];
        } else {
          packed = slice_to(message, footer_loc);
        }
        py::object raw = inflate(packed, limits.body);
        if (vmr::truthy(get_or_none(footer, k_is_str))) {
          BufferView bytes(raw);
          PyObject* text = PyUnicode_DecodeUTF8(bytes.bytes().data, bytes.bytes().size, nullptr);
          if (!text) vmr::rethrow();
          message = py::reinterpret_steal<py::object>(text);
        } else {
          message = raw;
        }
        Py_ssize_t n = PyObject_Length(message.ptr());
        if (n < 0) vmr::rethrow();
        debug_if(self, [&] { return py::str("Decompressed to ") + decimal(n); });
      } else {
        message = slice_to(message, footer_loc);
      }
      if (vmr::contains(footer, k_result)) {
        py::object msg = get_or_none(footer, k_msg);
        py::object details = get_or_none(footer, k_details);
        op_result = op_result_class.get()(py::arg("status") = vmr::get_item(footer, k_result), py::arg("msg") = msg,
                                          py::arg("details") = details);
      }
      if (vmr::truthy(get_or_none(footer, k_stop))) reset_multi_part_state(self);
    }
    // The payload buffer is the exchange's own: what goes on is bytes of its own.
    if (PyByteArray_CheckExact(message.ptr())) message = bytes_copy(message);
    if (PyUnicode_CheckExact(message.ptr()) && vmr::equal(message, no_body)) message = py::none();
    if (!vmr::truthy(self.attr("multi_part_node_to_app"))) {
      log_final_reply(self, message);
      return py::make_tuple(message, op_result);
    }
    if (message.is_none() || !vmr::truthy(message)) return py::make_tuple(message, op_result);
    py::object handler = self.attr("multi_part_node_to_app_receive_handler");
    vmr::check_assert(!handler.is_none(), "Started multi_part_receive but not provided handler in init()");
    handler(message, op_result, footer);
  }
}

}  // namespace

py::object masked_for_log(py::handle text) {
  py::object re = py::reinterpret_borrow<py::object>(re_module.get());
  py::object out = re.attr("sub")(R"((-----BEGIN [A-Z0-9 ]+-----).*?(-----END [A-Z0-9 ]+-----|$))", R"(\1********\2)",
                                  text, py::arg("flags") = re.attr("DOTALL"));
  out = re.attr("sub")(
      R"re(("[^"\\]*(?:secret|password|passwd|pwd|token|private|pem|credential|access_key|auth)[^"\\]*"\s*:\s*)("(?:[^"\\]|\\.)*"?|[^,}\]\s]+))re",
      R"(\1"********")", out, py::arg("flags") = re.attr("IGNORECASE"));
  return out;
}

void log_outgoing(py::handle self, py::handle message, Py_ssize_t length) {
  double kb = traffic_kb(self);
  if (!debug_enabled(self)) return;  // the traffic line, its masking above all, only when it is emitted
  if (kb > 0) {
    py::object head = slice_to(message, py::int_(static_cast<long long>(kb * 1024)));
    if (!PyUnicode_Check(message.ptr())) head = py::repr(bytes_copy(head));
    debug(self, py::str("Sending message. Size: ") + decimal(length) + py::str(". Top ") + py::str(py::float_(kb)) +
                    py::str("k:\n") + py::str(masked_for_log(head)));
  } else {
    debug(self, py::str("Sending message. Size: ") + decimal(length));
  }
}

void append_to(py::handle array, py::handle data) { append_in_place(array, data); }

py::object bytes_copy(py::handle data) {
  PyObject* out = PyBytes_FromObject(data.ptr());
  if (!out) vmr::rethrow();
  return py::reinterpret_steal<py::object>(out);
}

Outgoing prepare_message(py::handle self, py::handle message, py::handle footer_dict, bool compress) {
  Py_ssize_t length = PyObject_Length(message.ptr());
  if (length < 0) vmr::rethrow();
  const bool is_text = PyUnicode_Check(message.ptr());
  log_outgoing(self, message, length);

  // A copy: the compression keys are this message's, and the caller may reuse its mapping.
  py::dict footer;
  if (!footer_dict.is_none() && vmr::truthy(footer_dict)) {
    PyObject* copied = PyDict_Check(footer_dict.ptr()) ? PyDict_Copy(footer_dict.ptr())
                                                        : PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type),
                                                                              footer_dict.ptr());
    if (!copied) vmr::rethrow();
    footer = py::reinterpret_steal<py::dict>(copied);
  }
  py::object footer_api = py::reinterpret_borrow<py::object>(api_footer.get());
  if (vmr::compares(py::int_(length), bedrock_class.get().attr("API_AUTO_COMPRESS_SIZE"), Py_LT)) compress = false;

  py::object opcode_text = abnf.get().attr("OPCODE_TEXT"), opcode_binary = abnf.get().attr("OPCODE_BINARY");
  if (compress) {
    py::object plain = py::reinterpret_borrow<py::object>(message);
    if (is_text) {
      footer[footer_api.attr("IS_STR_BEFORE_COMPRESSION")] = py::bool_(true);
      plain = utf8_view(message);
    }
    py::object packed = lz4_compress.get()(plain, py::arg("return_bytearray") = true);
    footer[footer_api.attr("COMPRESSION")] = py::str("lz4");
    debug_if(self, [&] { return py::str("Compressed to ") + decimal(PyByteArray_GET_SIZE(packed.ptr())) + py::str(" bytes"); });
    py::object footer_str = footer_api.attr("generate")(footer);
    debug_if(self, [&] { return py::str("Appending footer: ") + py::str(footer_str); });
    append_in_place(packed, footer_str);
    return {packed, opcode_binary, true};
  }
  if (PyDict_GET_SIZE(footer.ptr()) > 0) {
    py::object footer_str = footer_api.attr("generate")(footer);
    debug_if(self, [&] { return py::str("Appending footer: ") + py::str(footer_str); });
    // A text body and its footer travel as UTF-8 in a text frame.
    return {joined(message, footer_str), is_text ? opcode_text : opcode_binary, true};
  }
  return {py::reinterpret_borrow<py::object>(message), is_text ? opcode_text : opcode_binary, false};
}

void send_message(py::handle self, py::handle message, py::handle footer_dict, bool compress) {
  py::object webs = self.attr("webs");
  vmr::check_assert(!webs.is_none());
  Outgoing out = prepare_message(self, message, footer_dict, compress);
  send_frame(webs, out.payload, out.opcode, out.owned);
}

py::object api_primitive(py::handle self, py::handle request, bool reconnect, bool compress,
                         bool start_multi_part_app_to_node, bool start_multi_part_node_to_app,
                         bool retry_connecting) {
  vmr::check_assert(!(start_multi_part_app_to_node && start_multi_part_node_to_app),
                    "Cannot start a multi-part send and receive in the same communication");
  py::object webs = self.attr("webs");
  if (reconnect || webs.is_none() || !vmr::truthy(webs.attr("connected"))) connect_with_retries(self, retry_connecting);

  py::object footer_api = py::reinterpret_borrow<py::object>(api_footer.get());
  py::dict req_footer_dict;
  if (start_multi_part_app_to_node) {
    self.attr("multi_part_app_to_node") = py::bool_(true);
    req_footer_dict[footer_api.attr("START_MULTI_PART_APP_TO_NODE")] = py::bool_(true);
    debug(self, py::str("Starting multi-part app to node"));
  }
  if (start_multi_part_node_to_app) {
    self.attr("multi_part_node_to_app") = py::bool_(true);
    req_footer_dict[footer_api.attr("START_MULTI_PART_NODE_TO_APP")] = py::bool_(true);
    debug(self, py::str("Starting multi-part Worker Node to app"));
  }

  py::tuple pair;
  if (start_multi_part_node_to_app) {
    // A stream that fails, or ends without its stop footer, leaves no stream state behind: the
    // next exchange on this client is an ordinary one again.
    try {
      send_message(self, request.attr("to_json")(), req_footer_dict, compress);
      pair = receive_loop(self);
    } VMR_PASS_FORCED_UNWIND catch (...) {
      reset_multi_part_state(self);
      throw;
    }
    if (vmr::truthy(self.attr("multi_part_node_to_app"))) reset_multi_part_state(self);
  } else {
    send_message(self, request.attr("to_json")(), req_footer_dict, compress);
    pair = receive_loop(self);
  }
  py::object body = pair[0], op_result = pair[1];
  if (op_result.is_none()) op_result = success_result();
  return py::make_tuple(body, op_result);
}

}  // namespace sockline
