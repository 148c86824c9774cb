#include "velmoracore/support/data/arrow_columns.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <unordered_map>

#include "velmoracore/support/data/columns.hpp"
#include "velmoracore/support/data/missing.hpp"
#include "velmoracore/support/data/utf8_check.hpp"
#include "velmoracore/support/interop/cpython.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/parts.hpp"

namespace vmr {
namespace {

constinit Import pandas_series{"pandas", "Series"};
constinit Import string_dtype{"pandas", "StringDtype"};
constinit Import arrow_string_array{"pandas", "arrays.ArrowStringArray"};
constinit Import arrow_dtype{"pandas", "ArrowDtype"};
constinit Import arrow_extension_array{"pandas", "arrays.ArrowExtensionArray"};
constinit Import boolean_array{"pandas", "arrays.BooleanArray"};
constinit Import boolean_array_of{"pandas", "arrays.BooleanArray._simple_new"};
constinit Import integer_array{"pandas", "arrays.IntegerArray"};
constinit Import pa_array{"pyarrow", "array"};
constinit Import pa_string{"pyarrow", "string"};
constinit Import pa_large_string{"pyarrow", "large_string"};
constinit Import pa_bool{"pyarrow", "bool_"};
constinit Import pa_int32{"pyarrow", "int32"};
constinit Import pa_int64{"pyarrow", "int64"};
constinit Import pa_from_buffers{"pyarrow", "Array.from_buffers"};
constinit Import pa_py_buffer{"pyarrow", "py_buffer"};

constinit Name dtype_name{"dtype"};
constinit Name array_name{"array"};
constinit Name pa_array_name{"_pa_array"};
constinit Name type_name{"type"};
constinit Name num_chunks_name{"num_chunks"};
constinit Name chunk_name{"chunk"};
constinit Name buffers_name{"buffers"};
constinit Name offset_name{"offset"};
constinit Name null_count_name{"null_count"};
constinit Name na_value_name{"na_value"};
constinit Name storage_name{"storage"};
constinit Name pyarrow_dtype_name{"pyarrow_dtype"};

// The address a buffer (a pyarrow Buffer) exposes, kept readable while `held` lives; its size in
// `size`.
const char* address_of(py::handle buffer, std::vector<BufferView>& held, Py_ssize_t& size) {
  size = 0;
  if (buffer.is_none()) return nullptr;
  held.emplace_back(buffer.ptr());
  size = held.back().size();
  return held.back().data();
}

// `obj.<name>` as a Py_ssize_t (the host's error where it is none).
Py_ssize_t size_attr(py::handle obj, Name& name) {
  py::object v = obj.attr(name.get());
  const Py_ssize_t n = PyLong_AsSsize_t(v.ptr());
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return n;
}

// The Arrow type of the values of an answer of `kind` on a column of `holder` held as pandas'
// Arrow dtype (the table in the header).
py::object arrow_answer_type(ArrowHolder holder, Answer kind) {
  switch (kind) {
    case Answer::texts: return holder == ArrowHolder::arrow_string ? pa_string.get()() : pa_large_string.get()();
    case Answer::truths: return pa_bool.get()();
    case Answer::counts: return holder == ArrowHolder::arrow_string ? pa_int32.get()() : pa_int64.get()();
    case Answer::positions: return pa_int64.get()();
  }
  return pa_int64.get()();
}

// The chunked arrays whose rows were all found well-formed UTF-8, by their address, each with a
// weak reference that tells whether the one at that address is still the same object. Read and
// written with the interpreter lock held; never destroyed (views may be made while the process
// exits).
// Each also keeps whether every byte of its cells was found ASCII.
struct KnownArray {
  py::object ref;
  bool ascii = false;
};
std::unordered_map<PyObject*, KnownArray>& known_well_formed() {
  static auto* known = new std::unordered_map<PyObject*, KnownArray>();
  return *known;
}

// What is known of `chunked`: nothing, or that it is well-formed (and whether ASCII).
const KnownArray* known_array(py::handle chunked) {
  auto& known = known_well_formed();
  const auto found = known.find(chunked.ptr());
  if (found == known.end() || !cpython::weakly_refers_to(found->second.ref.ptr(), chunked.ptr())) return nullptr;
  return &found->second;
}

// Eight truths (bytes of 0 or 1, the first lowest) as the bits of one byte, the first lowest.
inline std::uint8_t bits_of(const bool* b) {
  std::uint64_t x;
  std::memcpy(&x, b, 8);
  return static_cast<std::uint8_t>((x * 0x0102040810204080ull) >> 56);
}

// `n` truths packed into Arrow's bits (negated when `negate`), into a new numpy array of bytes.
py::array_t<std::uint8_t> packed_bits(const bool* b, Py_ssize_t n, bool negate) {
  py::array_t<std::uint8_t> out((n + 7) / 8);
  std::uint8_t* w = out.mutable_data();
  const std::uint8_t flip = negate ? 0xFF : 0;
  Py_ssize_t i = 0;
  for (; i + 8 <= n; i += 8) w[i / 8] = bits_of(b + i) ^ flip;
  if (i < n) {
    std::uint8_t last = 0;
    for (Py_ssize_t j = 0; i + j < n; ++j) last |= static_cast<std::uint8_t>((b[i + j] != negate) << j);
    w[i / 8] = last;
  }
  return out;
}

// A one-dimensional C-contiguous numpy array of `T`, or nothing.
template <class T>
std::optional<py::array_t<T>> plain_array_of(py::handle a) {
  if (!py::isinstance<py::array_t<T, py::array::c_style>>(a)) return std::nullopt;
  auto arr = py::reinterpret_borrow<py::array_t<T, py::array::c_style>>(a);
  if (arr.ndim() != 1) return std::nullopt;
  return arr;
}

// The answers as an Arrow array of their type, its buffers written here (the values' own for
// 64-bit integers): truths and the validity packed to bits, counts on 32-bit offsets narrowed.
// Nothing for values of another kind, or counts that do not fit (the general path then).
std::optional<py::object> arrow_values_of(ArrowHolder holder, Answer kind, py::handle values, py::handle mask) {
  const auto missing = plain_array_of<bool>(mask);
  if (!missing) return std::nullopt;
  const Py_ssize_t n = missing->shape(0);
  const bool* m = missing->data();
  Py_ssize_t nulls = 0;
  for (Py_ssize_t i = 0; i < n; ++i) nulls += m[i];
  py::object type = arrow_answer_type(holder, kind);
  py::object data;
  if (kind == Answer::truths) {
    const auto truths = plain_array_of<bool>(values);
    if (!truths || truths->shape(0) != n) return std::nullopt;
    data = packed_bits(truths->data(), n, false);
  } else {
    const auto numbers = plain_array_of<std::int64_t>(values);
    if (!numbers || numbers->shape(0) != n) return std::nullopt;
    if (py::object(type).equal(pa_int32.get()())) {
      py::array_t<std::int32_t> narrow(n);
      const std::int64_t* v = numbers->data();
      std::int32_t* w = narrow.mutable_data();
      bool fits = true;
      for (Py_ssize_t i = 0; i < n; ++i) {
        fits &= v[i] == static_cast<std::int32_t>(v[i]) || m[i];
        w[i] = static_cast<std::int32_t>(v[i]);
      }
      if (!fits) return std::nullopt;
      data = std::move(narrow);
    } else {
      data = *numbers;
    }
  }
  py::handle py_buffer = pa_py_buffer.get();
  py::object validity = nulls ? py_buffer(packed_bits(m, n, true)) : py::none();
  py::list buffers;
  buffers.append(validity);
  buffers.append(py_buffer(data));
  return pa_from_buffers.get()(type, n, buffers, py::arg("null_count") = nulls);
}

}  // namespace

void remember_well_formed(const ArrowTextColumn& c) {
  if (!c.well_formed || !c.anchor) return;
  if (const KnownArray* k = known_array(c.anchor)) {
    if (c.known_ascii && !k->ascii) known_well_formed()[c.anchor.ptr()].ascii = true;
    return;
  }
  auto& known = known_well_formed();
  if (known.size() >= 512) {
    // Those whose arrays are gone first; past a bound, all.
    for (auto it = known.begin(); it != known.end();)
      it = cpython::weak_target_gone(it->second.ref.ptr()) ? known.erase(it) : std::next(it);
    if (known.size() >= 4096) known.clear();
  }
  PyObject* ref = PyWeakref_NewRef(c.anchor.ptr(), nullptr);
  if (!ref) {
    discard_ordinary_error();  // an array that takes no weak reference is checked each time
    return;
  }
  known[c.anchor.ptr()] = {py::reinterpret_steal<py::object>(ref), c.known_ascii};
}

std::optional<ArrowHolder> arrow_holder_of(py::handle dtype) {
  if (py::isinstance(dtype, string_dtype.get())) {
    if (!py::object(dtype.attr(na_value_name.get())).is(py::handle(pandas_na()))) return std::nullopt;
    py::object storage = dtype.attr(storage_name.get());
    if (!PyUnicode_Check(storage.ptr()) || PyUnicode_CompareWithASCIIString(storage.ptr(), "pyarrow") != 0)
      return std::nullopt;
    return ArrowHolder::string_dtype;
  }
  if (Py_TYPE(dtype.ptr()) != reinterpret_cast<PyTypeObject*>(arrow_dtype.ptr())) return std::nullopt;
  py::object type = dtype.attr(pyarrow_dtype_name.get());
  if (type.equal(pa_string.get()())) return ArrowHolder::arrow_string;
  if (type.equal(pa_large_string.get()())) return ArrowHolder::arrow_large_string;
  return std::nullopt;
}

bool holds_arrow_array(ArrowHolder holder, py::handle array) {
  py::handle type = holder == ArrowHolder::string_dtype ? arrow_string_array.ptr() : arrow_extension_array.ptr();
  return Py_TYPE(array.ptr()) == reinterpret_cast<PyTypeObject*>(type.ptr());
}

py::object arrow_answer_array(ArrowHolder holder, Answer kind, py::handle values, py::handle mask) {
  if (holder != ArrowHolder::string_dtype && kind != Answer::texts)
    if (std::optional<py::object> direct = arrow_values_of(holder, kind, values, mask))
      return arrow_extension_array.get()(*direct);
  py::object masked = kind == Answer::truths ? boolean_array.get()(values, mask, py::arg("copy") = false)
                                             : integer_array.get()(values, mask, py::arg("copy") = false);
  if (holder == ArrowHolder::string_dtype) return masked;
  return arrow_extension_array.get()(pa_array.get()(masked, py::arg("type") = arrow_answer_type(holder, kind)));
}

TruthBits::TruthBits(Py_ssize_t rows, ArrowHolder holder) : rows_(rows), holder_(holder) {
  if (holder == ArrowHolder::string_dtype) {
    py::array_t<bool> values(rows), mask(rows);
    values_ = reinterpret_cast<std::uint8_t*>(values.mutable_data());
    mask_ = reinterpret_cast<std::uint8_t*>(mask.mutable_data());
    values_array_ = std::move(values);
    mask_array_ = std::move(mask);
    return;
  }
  const Py_ssize_t words = std::max<Py_ssize_t>((rows + 63) / 64, 1);
  py::array_t<std::uint64_t> t(words), p(words);
  truths_ = t.mutable_data();
  present_ = p.mutable_data();
  std::memset(truths_, 0, static_cast<size_t>(words) * 8);
  std::memset(present_, 0, static_cast<size_t>(words) * 8);
  truth_words_ = std::move(t);
  present_words_ = std::move(p);
}

void TruthBits::spread() {
  spread_ = true;
  if (values_) return;  // the bytes were written row by row
  const Py_ssize_t n = rows_, words = (n + 63) / 64;
  if (n % 64) {
    const std::uint64_t last = (std::uint64_t{1} << (n % 64)) - 1;
    truths_[words - 1] &= last;
    present_[words - 1] &= last;
  }
}

py::object TruthBits::array() {
  if (!spread_) spread();
  // The arrays are made here, both bool and of the same length: the constructor's checks of them
  // are skipped.
  if (values_) {
    // (pandas' own maker skips them; where a pandas has none, its public constructor, copying nothing)
    if (vmr::has_attr(boolean_array.get(), "_simple_new")) return boolean_array_of.get()(values_array_, mask_array_);
    return boolean_array.get()(values_array_, mask_array_, py::arg("copy") = false);
  }
  const Py_ssize_t n = rows_, words = (n + 63) / 64;
  Py_ssize_t present = 0;
  for (Py_ssize_t w = 0; w < words; ++w) present += __builtin_popcountll(present_[w]);
  py::handle py_buffer = pa_py_buffer.get();
  py::list buffers;
  if (present < n) buffers.append(py_buffer(present_words_));
  else buffers.append(py::none());
  buffers.append(py_buffer(truth_words_));
  py::object values = pa_from_buffers.get()(pa_bool.get()(), n, buffers, py::arg("null_count") = n - present);
  return arrow_extension_array.get()(values);
}

py::object as_arrow_answer(ArrowHolder holder, Answer kind, py::object result) {
  if (holder == ArrowHolder::string_dtype || kind == Answer::texts) return result;
  py::object dtype = result.attr("dtype");
  if (Py_TYPE(dtype.ptr()) != reinterpret_cast<PyTypeObject*>(arrow_dtype.ptr())) return result;
  py::object want = arrow_answer_type(holder, kind);
  if (py::object(dtype.attr("pyarrow_dtype")).equal(want)) return result;
  py::object values = arrow_extension_array.get()(result.attr("array").attr("_pa_array").attr("cast")(want));
  return series_of_values(values, result.attr("index"), result.attr("name"));
}

std::optional<ArrowTextColumn> view_arrow_text(py::handle col) {
  if (Py_TYPE(col.ptr()) != reinterpret_cast<PyTypeObject*>(pandas_series.ptr())) return std::nullopt;
  const std::optional<ArrowHolder> holder = arrow_holder_of(col.attr(dtype_name.get()));
  if (!holder) return std::nullopt;
  py::object array = col.attr(array_name.get());
  if (!holds_arrow_array(*holder, array)) return std::nullopt;
  refresh_utf8_path();
  py::object chunked = array.attr(pa_array_name.get());
  // Every chunk of a chunked array is of its type: read once, it tells the offsets' width.
  py::object type = chunked.attr(type_name.get());
  bool large = false;
  if (type.equal(pa_large_string.get()())) large = true;
  else if (!type.equal(pa_string.get()())) return std::nullopt;
  ArrowTextColumn c;
  c.series = py::reinterpret_borrow<py::object>(col);
  c.holder = *holder;
  c.anchor = chunked;
  if (const KnownArray* k = known_array(chunked)) {
    c.well_formed = true;
    c.known_ascii = k->ascii;
  }
  // Chunk by chunk: the list of them all makes a wrapper of each at once.
  const Py_ssize_t count = size_attr(chunked, num_chunks_name);
  py::object chunk_at = chunked.attr(chunk_name.get());
  c.chunks.reserve(static_cast<size_t>(count));
  c.held.reserve(static_cast<size_t>(3 * count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    py::object chunk = chunk_at(i);
    ArrowTextColumn::Chunk k;
    k.large = large;
    py::object buffers = chunk.attr(buffers_name.get())();
    if (!PyList_Check(buffers.ptr()) || PyList_GET_SIZE(buffers.ptr()) != 3) return std::nullopt;
    k.length = static_cast<Py_ssize_t>(py::len(chunk));
    k.offset = size_attr(chunk, offset_name);
    const Py_ssize_t null_count = size_attr(chunk, null_count_name);
    Py_ssize_t data_size = 0;
    auto buffer = [&](Py_ssize_t j) { return py::handle(PyList_GET_ITEM(buffers.ptr(), j)); };
    if (null_count) k.validity = reinterpret_cast<const std::uint8_t*>(address_of(buffer(0), c.held, k.validity_size));
    k.offsets = address_of(buffer(1), c.held, k.offsets_size);
    k.data = address_of(buffer(2), c.held, data_size);
    if (k.data) k.data_end = k.data + data_size;
    c.size += k.length;
    c.present += k.length - null_count;
    c.chunks.push_back(k);
  }
  return c;
}

namespace {

// Offsets that never fall from o[0] to o[n], read without a branch per row (in vectors: 64-bit
// comparisons need AVX2, taken where the machine has it). The flags are bytes and the loop is
// built with the vectoriser on: the host's -O2 leaves it a row at a time.
#define VMR_NEVER_FALLS(name, O)                                                                   \
  __attribute__((target_clones("avx2", "default"), optimize("O3"))) bool name(const O* o, Py_ssize_t n) { \
    std::uint8_t bad = 0;                                                                          \
    for (Py_ssize_t i = 0; i < n; ++i) bad |= static_cast<std::uint8_t>(o[i + 1] < o[i]);          \
    return bad == 0;                                                                               \
  }
VMR_NEVER_FALLS(never_falls64, std::int64_t)
VMR_NEVER_FALLS(never_falls32, std::int32_t)
#undef VMR_NEVER_FALLS

// Offsets that start at 0 or later and never fall; long runs of them read by up to `threads`
// threads, a share each.
template <class O>
bool rising(const O* o, Py_ssize_t n, unsigned threads) {
  if (o[0] < 0) return false;
  auto falls_not = [](const O* p, Py_ssize_t m) {
    if constexpr (sizeof(O) == 8) return never_falls64(p, m);
    else return never_falls32(p, m);
  };
  constexpr Py_ssize_t kShareFrom = Py_ssize_t{1} << 18;
  if (threads < 2 || n < 2 * kShareFrom) return falls_not(o, n);
  const auto shares = static_cast<size_t>(std::min<Py_ssize_t>(threads, n / kShareFrom));
  std::atomic<bool> ok{true};
  run_parts(shares, threads, [&](size_t i) {
    // Share i compares the pairs from its first offset to the next share's first.
    const Py_ssize_t from = n / static_cast<Py_ssize_t>(shares) * static_cast<Py_ssize_t>(i);
    const Py_ssize_t to = i + 1 == shares ? n : n / static_cast<Py_ssize_t>(shares) * static_cast<Py_ssize_t>(i + 1);
    if (!falls_not(o + from, to - from)) ok.store(false, std::memory_order_relaxed);
  });
  return ok.load();
}

bool continues(const ArrowTextColumn::Chunk& k, std::int64_t at, std::int64_t end) {
  return at < end && (static_cast<unsigned char>(k.data[at]) & 0xC0) == 0x80;
}

}  // namespace

Py_ssize_t ArrowTextColumn::Chunk::first_ill_formed() const {
  if (ascii || length == 0) return -1;
  const std::string_view all = block();
  if (all.empty()) return -1;  // every row empty
  const std::int64_t last = offset_at(length);
  const bool block_ok =
      well_formed_utf8(reinterpret_cast<const unsigned char*>(all.data()), static_cast<std::int64_t>(all.size()));
  if (block_ok) {
    // The usual case: no row begins or ends inside a character, missing rows or not. The block
    // starts and ends on a code point; each row after the first starts where the one before ends,
    // on a byte of the block (or at its end, for empty rows there), read without a branch: the
    // block's own first byte stands in for the end.
    bool split = false;
    with_offsets([&](const auto* o) {
      const auto* d = reinterpret_cast<const unsigned char*>(data);
      unsigned continued = 0;
      for (Py_ssize_t i = 1; i < length; ++i) {
        const auto at = o[i];
        continued |= (d[at < last ? at : o[0]] & 0xC0u) == 0x80u;
      }
      split = continued != 0;
    });
    if (!split) return -1;
  }
  for (Py_ssize_t i = 0; i < length; ++i) {
    if (!valid(i)) continue;
    const std::int64_t a = offset_at(i), b = offset_at(i + 1);
    if (a == b) continue;  // an empty text, wherever it points
    // In a well-formed block a row is well-formed when it starts and ends on a code point.
    const bool ok = block_ok ? !continues(*this, a, last) && !continues(*this, b, last)
                             : well_formed_utf8(reinterpret_cast<const unsigned char*>(data + a), b - a);
    if (!ok) return i;
  }
  return -1;
}

Py_ssize_t ArrowTextColumn::first_ill_formed(Py_ssize_t from, Py_ssize_t rows) const {
  const Py_ssize_t to = std::min(size, from + rows);
  Py_ssize_t row = 0;
  for (const Chunk& k : chunks) {
    const Py_ssize_t a = std::max(from, row), b = std::min(to, row + k.length);
    if (a < b) {
      const Py_ssize_t i = k.rows_from(a - row, b - a).first_ill_formed();
      if (i >= 0) return a + i;
    }
    row += k.length;
    if (row >= to) break;
  }
  return -1;
}

void ArrowTextColumn::Chunk::missing_into(bool* missing) const {
  if (!validity) {
    std::memset(missing, 0, static_cast<size_t>(length));
    return;
  }
  // Eight rows a byte where the rows start on a byte of the bitmap: each byte's rows from a table.
  static constexpr auto kRows = [] {
    std::array<std::uint64_t, 256> t{};
    for (int b = 0; b < 256; ++b)
      for (int j = 0; j < 8; ++j) t[b] |= std::uint64_t{((b >> j) & 1) == 0} << (8 * j);
    return t;
  }();
  Py_ssize_t i = 0;
  if ((offset & 7) == 0) {
    const std::uint8_t* bits = validity + offset / 8;
    for (; i + 8 <= length; i += 8) std::memcpy(missing + i, &kRows[bits[i / 8]], 8);
  }
  for (; i < length; ++i) missing[i] = !valid(i);
}

void ArrowTextColumn::Chunk::classify() {
  const std::string_view all = block();
  ascii = ascii_bytes(all.data(), static_cast<std::int64_t>(all.size()));
}

bool ArrowTextColumn::check(bool classify, unsigned threads) {
  if (checked && (classified || !classify)) return true;
  bytes = 0;
  for (Chunk& k : chunks) {
    if (k.length == 0) continue;
    static const char kEmpty[1] = {0};
    const Py_ssize_t width = k.large ? 8 : 4;
    if (!k.offsets || k.offset < 0 || (k.offset + k.length + 1) * width > k.offsets_size) return false;
    if (k.validity && (k.offset + k.length + 7) / 8 > k.validity_size) return false;
    // Offsets found rising by a pass before over the same Arrow data (which is not changed) are
    // not read again.
    const bool ordered = well_formed ||
                         (k.large ? rising(static_cast<const std::int64_t*>(k.offsets) + k.offset, k.length, threads)
                                  : rising(static_cast<const std::int32_t*>(k.offsets) + k.offset, k.length, threads));
    if (!ordered || k.offset_at(k.length) > (k.data ? k.data_end - k.data : 0)) return false;
    if (!k.data) k.data = k.data_end = kEmpty;  // every cell empty
    const std::string_view all = k.block();
    bytes += static_cast<std::int64_t>(all.size());
    if (classify) k.ascii = ascii_bytes(all.data(), static_cast<std::int64_t>(all.size()));
  }
  checked = true;
  classified = classified || classify;
  return true;
}

}  // namespace vmr
